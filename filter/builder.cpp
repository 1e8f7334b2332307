// The filter builder replaces this placeholder.
