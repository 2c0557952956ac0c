// A provider image that loads but has no provider entry points: acquiring a context through it
// fails with NTE_PROVIDER_DLL_FAIL.
extern "C" __attribute__((visibility("default"))) int tavi_broken_csp_marker(void) { return 1; }
