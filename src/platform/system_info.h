#pragma once
// What the operating system says about itself, for diagnostic reports (UTF-8
// text, like every narrow string that crosses this layer).
#include <ctime>
#include <string>

namespace arvendo {

// The operating system's name as the system reports it ("Windows", "Linux").
std::string system_name();
// The machine type as the system reports it ("AMD64" on 64-bit Windows,
// "x86_64" or "aarch64" on Linux); empty when the system does not say.
std::string machine_type();
// The calendar fields of `moment` in the computer's local time zone.
std::tm local_calendar(std::time_t moment);

}  // namespace arvendo
