#include <windows.h>

#include "platform/environment.h"
#include "platform/system_info.h"

namespace arvendo {

std::string system_name() { return "Windows"; }

std::string machine_type() {
  // A 32-bit process on 64-bit Windows sees the machine's own type only in
  // PROCESSOR_ARCHITEW6432; otherwise PROCESSOR_ARCHITECTURE holds it.
  for (const char* name : {"PROCESSOR_ARCHITEW6432", "PROCESSOR_ARCHITECTURE"}) {
    auto value = environment_variable(name);
    if (value && !value->empty()) return *value;
  }
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    default:
      return "";
  }
}

std::tm local_calendar(std::time_t moment) {
  std::tm local{};
  localtime_s(&local, &moment);
  return local;
}

}  // namespace arvendo
