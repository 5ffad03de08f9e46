// Writes the folder-import fixture (see import_folder.h) and prints its
// manifest's path.
//   make_import_folder ROOT [--ready N] [--padding BYTES]
#include <cstring>
#include <iostream>
#include <string>

#include "common/text.h"
#include "import_folder.h"

int main(int argc, char** argv) {
  arvendo::test::ImportFolderOptions options;
  std::string root;
  // "--ready" and "--padding" each take the next argument as a number, and the first other
  // argument not starting with "--" is the root. A second root, an unknown flag or a flag without
  // its value clears root. For example "out --ready" clears root, so the usage line prints and the
  // exit code is 2.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--ready" || arg == "--padding") && i + 1 < argc) {
      size_t value = std::stoul(argv[++i]);
      (arg == "--ready" ? options.ready : options.padding) = value;
    } else if (root.empty() && arg.rfind("--", 0) != 0) {
      root = arg;
    } else {
      root.clear();
      break;
    }
  }
  if (root.empty()) {
    std::cerr << "usage: make_import_folder ROOT [--ready N] [--padding BYTES]\n";
    return 2;
  }
  try {
    arvendo::test::build_import_folder(arvendo::path_from_utf8(root), options);
  } catch (const std::exception& e) {
    std::cerr << "make_import_folder: " << e.what() << "\n";
    return 1;
  }
  // The manifest path is built from root exactly as it was given.
  std::cout << root << "/manifest.json\n";
  return 0;
}
