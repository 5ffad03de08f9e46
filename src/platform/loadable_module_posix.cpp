/*
 * Implements load_module_entry with dlopen and dlsym; the handle is never closed, so the library
 * stays mapped.
 */
#include "platform/loadable_module.h"

#include <dlfcn.h>

namespace arvendo {

void* load_module_entry(const std::filesystem::path& path, const char* entry) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw ModuleLoadError(reason != nullptr ? reason : path.string());
  }
  ::dlerror();
  void* address = ::dlsym(handle, entry);
  if (address == nullptr) {
    const char* reason = ::dlerror();
    throw ModuleLoadError(reason != nullptr ? reason : std::string(entry) + ": not found");
  }
  return address;
}

}  // namespace arvendo
