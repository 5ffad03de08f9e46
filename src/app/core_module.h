#pragma once
// The agent as a module of its own (Linux): the executable is a thin start
// that answers `--version` itself and loads the module, from its own folder,
// for every other mode. `--version` then maps no library beyond the C
// library, while the modes that work load what they need. The module is
// built from the same tree as the executable, and refused when its version
// differs (a module left from another installation).

// The one symbol the module offers: the agent's main, given the
// executable's arguments and environment untouched.
#define ARVENDO_CORE_MODULE_ENTRY "arvendo_core_main"
// And its version (build::VERSION), asked before the entry is called.
#define ARVENDO_CORE_MODULE_VERSION "arvendo_core_version"
extern "C" {
using ArvendoCoreMain = int (*)(int argc, char** argv);
using ArvendoCoreVersion = const char* (*)();
}
