// Holds the update lock of a data root in a process of its own, for the lock
// test: prints "locked" (or "refused") and keeps the lock until its standard
// input ends.
//
//   update_lock_child ROOT
#include <iostream>

#include "common/text.h"
#include "updates/manifest.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    arvendo::FileLock lock = arvendo::update_lock(arvendo::path_from_utf8(argv[1]));
    std::cout << "locked" << std::endl;
    char ignored[64];
    while (std::cin.read(ignored, sizeof ignored) || std::cin.gcount() > 0) {
    }
  } catch (const std::exception&) {
    std::cout << "refused" << std::endl;
  }
  return 0;
}
