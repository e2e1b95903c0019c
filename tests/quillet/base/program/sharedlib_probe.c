/* A library the shared-library tests load at run time. */
int probe_answer(void) { return 42; }
