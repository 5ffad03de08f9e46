/*
 * Copies argv verbatim into strings; attaching a parent console does nothing.
 */
#include "platform/command_line.h"

namespace arvendo {

std::vector<std::string> command_line_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void attach_parent_console() {}

}  // namespace arvendo
