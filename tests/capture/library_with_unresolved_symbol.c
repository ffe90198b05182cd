/* A stand-in for the privacy framework that needs a function no loaded
 * library defines. Bound lazily it would load and answer "denied"; with every
 * symbol bound at load time it does not load at all. */
extern int corvelaFunctionNobodyDefines(void);

__attribute__((visibility("default"))) int TCCAccessPreflight(const void* service,
                                                              const void* options) {
  (void)service;
  (void)options;
  return 1;
}

__attribute__((visibility("default"))) int callsTheMissingFunction(void) {
  return corvelaFunctionNobodyDefines();
}
