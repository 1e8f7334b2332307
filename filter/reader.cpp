// The filter text reader replaces this placeholder.
