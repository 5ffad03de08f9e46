// The installer on a package of N MiB (default 100) served by arvendo-matrix-sim:
// download, SHA-256 proof and extraction by update_install_driver (one process,
// timed, its peak resident memory from the kernel), next to curl + sha256sum +
// unzip doing the same work on the same package.
//
//   update_bench [MiB [INSTALLER]]   (INSTALLER: another build of the driver)
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "support/matrix_sim.h"
#include "zip_writer.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  int status = -1;
  double seconds = 0;
};

// `output`: a file that receives the child's standard output.
Run run(const std::vector<std::string>& args, const fs::path& output = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run result;
  const auto start = Clock::now();
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return result;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
  const fs::path dir = fs::temp_directory_path() / ("arvendo-update-bench-" + arvendo::random_hex(6));
  fs::create_directories(dir);

  // A program of a third of the size, the rest in 1 MiB files: incompressible
  // bytes, stored, so the download is as large as announced.
  arvendo::testing::ZipWriter zip;
  zip.add(arvendo::testing::zip_file("Arvendo/Arvendo.exe", arvendo::random_bytes(mib / 3 * 1048576)));
  for (size_t i = 0; i < mib - mib / 3; ++i)
    zip.add(arvendo::testing::zip_file("Arvendo/data/part" + std::to_string(i), arvendo::random_bytes(1048576)));
  const std::string package = zip.bytes();

  // Loaded by the simulator from a file: its admin API takes no body this large.
  const std::string path = "/oauth/local-agent/releases/Arvendo-bench.zip";
  {
    std::ofstream(dir / "Arvendo-bench.zip", std::ios::binary) << package;
    std::ofstream(dir / "release.json") << "{\"manifest\": {\"download_path\": \"" << path
                                        << "\"}, \"package\": \"Arvendo-bench.zip\"}";
  }
  arvendo::test::MatrixSimOptions options;
  options.extra_args = {"--release", (dir / "release.json").string()};
  arvendo::test::MatrixSim sim(options);
  sim.use_as_matrix();

  const std::string installer = argc > 2 ? argv[2] : UPDATE_INSTALL_DRIVER;
  Run ours = run({installer, (dir / "root").string(), path, arvendo::sha256_hex(package),
                  std::to_string(package.size())},
                 dir / "installer.txt");
  // The installer's own high-water mark: a child's rusage would include ours,
  // inherited through the spawn.
  std::string peak = "unknown";
  {
    std::ifstream report(dir / "installer.txt");
    for (std::string line; std::getline(report, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak = line.substr(6);
  }
  Run curl = run({"curl", "-sS", "--fail", "--cacert", sim.ca_bundle_path().string(), "-o",
                  (dir / "plain.zip").string(), sim.origin() + path});
  Run hash = run({"sha256sum", (dir / "plain.zip").string()});
  Run unzip = run({"unzip", "-q", (dir / "plain.zip").string(), "-d", (dir / "plain").string()});
  const double tools = curl.seconds + hash.seconds + unzip.seconds;

  std::printf("package                     %.1f MiB, %zu entries\n", package.size() / 1048576.0, mib - mib / 3 + 1);
  std::printf("installer (status %d)        %.3f s, peak resident %s\n", ours.status, ours.seconds,
              arvendo::strip(peak).c_str());
  std::printf("curl + sha256sum + unzip    %.3f s (%.3f + %.3f + %.3f)\n", tools, curl.seconds, hash.seconds,
              unzip.seconds);
  std::printf("ratio installer / tools     %.2f\n", ours.seconds / tools);
  fs::remove_all(dir);
  return ours.status == 0 && curl.status == 0 && unzip.status == 0 ? 0 : 1;
}
