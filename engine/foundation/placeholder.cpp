// Defines a single integer that starts at zero, and nothing else.
int nxFoundationPlaceholder = 0;
