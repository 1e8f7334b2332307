// (filled in by the change that uses it)
