/*
 * Starts the agent: after attach_parent_console, rebuilds argv from the UTF-8 arguments and
 * returns launcher_main's status as the exit status.
 */
#include <vector>

#include "app/launcher.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  arvendo::attach_parent_console();
  // The arguments as UTF-8, whatever the system's code page.
  std::vector<std::string> arguments = arvendo::command_line_arguments(argc, argv);
  // Each pointer points into a string of `arguments`, so that vector must stay unchanged until
  // launcher_main returns.
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  // As in a real argv, argv[argc] is null.
  pointers.push_back(nullptr);
  return arvendo::app::launcher_main(static_cast<int>(arguments.size()), pointers.data());
}
