// The module's entry: what main() does in a build that links the agent into
// its executable (main.cpp).
#include <string>
#include <vector>

#include "app/core_module.h"
#include "app/launcher.h"
#include "arvendo/build_config.h"
#include "platform/command_line.h"

extern "C" __attribute__((visibility("default"))) int arvendo_core_main(int argc, char** argv) {
  arvendo::attach_parent_console();
  std::vector<std::string> arguments = arvendo::command_line_arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return arvendo::app::launcher_main(static_cast<int>(arguments.size()), pointers.data());
}

extern "C" __attribute__((visibility("default"))) const char* arvendo_core_version() {
  return arvendo::build::VERSION;
}
