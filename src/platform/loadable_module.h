#pragma once
// A shared library loaded while the program runs, for a part that only some
// starts need (the agent's window on Linux, so that the command-line modes
// and the batch worker never map the widget toolkit). POSIX builds only: the
// Windows product links such parts into the executable.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace arvendo {

// The library could not be loaded, or lacks the symbol asked for; the
// message carries the loader's reason.
class ModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads `path` with every symbol bound at once and none offered to later
// loads, and gives the address of its symbol `entry`. The library stays
// loaded until the process ends (the toolkit it brings registers exit
// handlers that must outlive any caller). Loading the same path again gives
// the same library.
void* load_module_entry(const std::filesystem::path& path, const char* entry);

}  // namespace arvendo
