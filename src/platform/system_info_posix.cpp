/*
 * Reports the system name and machine type from uname, with empty text when uname fails, and local
 * time through localtime_r.
 */
#include <sys/utsname.h>

#include "platform/system_info.h"

namespace arvendo {

std::string system_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  return names.sysname;
}

std::string machine_type() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  return names.machine;
}

std::tm local_calendar(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  return local;
}

}  // namespace arvendo
