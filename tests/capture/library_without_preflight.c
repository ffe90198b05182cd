/* A library that loads but offers no preflight function. */
__attribute__((visibility("default"))) int somethingElse(void) { return 0; }
