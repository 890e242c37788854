/* Capability libraries that the dynamic loader refuses to link, so that nothing here ever runs:
   one needs a library that is not in the library path (the build leaves it no run path), the
   other calls a function that no object defines. */
#ifdef FIXTURE_CALLS_UNDEFINED
void quarrow_fixture_defined_nowhere(void);
__attribute__((constructor)) static void start(void) { quarrow_fixture_defined_nowhere(); }
#else
int quarrow_fixture_unlinkable;
#endif
