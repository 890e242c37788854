/* The start-up benchmark's reference: a shared library with one exported function and no code
 * that runs, so preloading it costs only what preloading any library costs (mapping it, and
 * passing over its symbol table in every symbol lookup of the process). */
void quarrow_empty_preload(void) {}
