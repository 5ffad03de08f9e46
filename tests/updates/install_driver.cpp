// Runs one preparation of an update in its own process, so that a test can
// end it at an exact point: the process kills itself when it reaches the
// checkpoint named on its command line for the given time (at once, with
// exit status 137, leaving its files as a kill would).
//   update_install_driver ROOT DOWNLOAD_PATH SHA256 SIZE [CHECKPOINT COUNT]
// Prints "installed PATH" on success, the failure's text otherwise, then the
// process's peak resident memory as "VmHWM: N kB" (from /proc, when present).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "updates/install.h"

int main(int argc, char** argv) {
  using namespace arvendo;
  if (argc != 5 && argc != 7) return 2;
  VerifiedRelease release;
  release.version = "0.2.21";
  release.sequence = 1;
  release.download_path = argv[2];
  release.sha256 = argv[3];
  release.size = std::stoll(argv[4]);
  InstallOptions options;
  std::string stop_at = argc == 7 ? argv[5] : "";
  int remaining = argc == 7 ? std::stoi(argv[6]) : 0;
  options.checkpoint = [&](std::string_view name) {
    if (name == stop_at && --remaining < 0) std::_Exit(137);
  };
  int status = 0;
  try {
    std::cout << "installed " << prepare_update(argv[1], release, {}, options).string() << std::endl;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    status = 1;
  }
  std::ifstream proc("/proc/self/status");
  for (std::string line; std::getline(proc, line);)
    if (line.rfind("VmHWM:", 0) == 0) std::cout << line << std::endl;
  return status;
}
