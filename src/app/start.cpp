// The agent's executable on Linux: a start that needs only the C library.
// `Arvendo --version` is answered here; every other start loads the agent
// (ArvendoCore.so) from this executable's own folder, never from the library
// path or the current folder, and hands it the arguments.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/core_module.h"
#include "arvendo/build_config.h"

namespace {

constexpr int EXIT_FAILED = 1;

int cannot_load(const char* reason) {
  std::fprintf(stderr, "Arvendo: O Arvendo nao pode ser carregado: %s\n", reason);
  return EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly the one argument: any other use of --version goes through the
  // agent's own parser (and its usage errors).
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", arvendo::build::VERSION);
    return std::fflush(stdout) == 0 ? 0 : EXIT_FAILED;
  }

  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return cannot_load("/proc/self/exe");
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  const size_t name_length = std::strlen(ARVENDO_CORE_MODULE_NAME);
  if (slash == nullptr || static_cast<size_t>(slash + 1 - path) + name_length >= sizeof path)
    return cannot_load(path);
  std::memcpy(slash + 1, ARVENDO_CORE_MODULE_NAME, name_length + 1);

  // Functions bound on their first call, as for a library the executable
  // links: a worker binds only what it uses.
  void* module = ::dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    return cannot_load(reason != nullptr ? reason : path);
  }
  auto version = reinterpret_cast<ArvendoCoreVersion>(::dlsym(module, ARVENDO_CORE_MODULE_VERSION));
  const char* module_version = version != nullptr ? version() : nullptr;
  if (module_version == nullptr || std::strcmp(module_version, arvendo::build::VERSION) != 0) {
    std::fprintf(stderr, "Arvendo: O Arvendo nao pode ser carregado: %s pertence a outra versao (%s, esperada %s)\n",
                 path, module_version != nullptr ? module_version : "sem versao", arvendo::build::VERSION);
    return EXIT_FAILED;
  }
  auto entry = reinterpret_cast<ArvendoCoreMain>(::dlsym(module, ARVENDO_CORE_MODULE_ENTRY));
  if (entry == nullptr) {
    const char* reason = ::dlerror();
    return cannot_load(reason != nullptr ? reason : ARVENDO_CORE_MODULE_ENTRY);
  }
  return entry(argc, argv);
}
