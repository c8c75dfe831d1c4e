/* A module shaped like a kernel driver for the version record tests; it is never loaded. */
int QorModTestDriverEntry(void);
int QorModTestDriverEntry(void) { return 0; }
