// Stands in for Chrome (or any program the agent starts) in tests: writes
// the number of its arguments and then each argument, one per line, to the
// file named by ARVENDO_RECORD_ARGUMENTS_TO. The file appears complete, in
// one rename, so a test can wait for it to exist.
#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.h"
#include "platform/environment.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
  auto target = arvendo::environment_variable("ARVENDO_RECORD_ARGUMENTS_TO");
  if (!target) return 2;
  std::string text = std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
  std::filesystem::path file = arvendo::path_from_utf8(*target);
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  arvendo::replace_file_atomically(file, temporary, text);
  return 0;
}
