#pragma once
// The program's own start: its arguments as UTF-8 and, for a windowed
// program, the console it was typed in.
#include <string>
#include <vector>

namespace arvendo {

// The arguments the program was started with, as UTF-8 text. On Windows they
// come from the wide command line: `argv` holds them in the ANSI code page,
// which loses every character outside it (an accented folder on a system
// whose code page lacks the accent). Elsewhere `argv` as it is.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// A windowed program started from a console writes its help, version and
// messages there: the standard output and error that the parent did not hand
// over (a console start gives a windowed program none) go to the parent's
// console, when it has one. Streams the parent redirected (a pipe, a file)
// stay as they are, and a start with no console (a double-click, a scheduled
// task) opens none. Nothing to do outside Windows.
void attach_parent_console();

}  // namespace arvendo
