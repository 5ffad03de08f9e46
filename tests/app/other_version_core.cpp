// A core module left from another installation: its entry must never run.
extern "C" __attribute__((visibility("default"))) const char* arvendo_core_version() { return "0.0.0-outra"; }
extern "C" __attribute__((visibility("default"))) int arvendo_core_main(int, char**) { return 42; }
