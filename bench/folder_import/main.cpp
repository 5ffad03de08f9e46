// The folder scan as the import runs it, timed over several rounds, with the
// process's peak memory before and after scanning.
//   folder-scan-bench FOLDER [ROUNDS [LIST]]
// Prints key=value lines: files, hashed, bytes (of the hashed files),
// scan_seconds (one per round), rss_before_kib, rss_peak_kib; LIST receives
// the hashed files' paths, each ended by a NUL byte, for a comparison over
// exactly the same files.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "common/text.h"
#include "folder_import/folder_import.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: folder-scan-bench FOLDER [ROUNDS]\n";
    return 2;
  }
  const auto folder = arvendo::path_from_utf8(argv[1]);
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const long before = peak_rss_kib();
  arvendo::ImportItems items;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    items = arvendo::scan_folder(folder);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("scan_seconds=%.6f\n", took.count());
  }
  const long peak = peak_rss_kib();
  size_t hashed = 0;
  unsigned long long bytes = 0;
  std::ofstream list;
  if (argc > 3) list.open(argv[3], std::ios::binary);
  for (const auto& item : items) {
    if (item.sha256.empty()) continue;
    ++hashed;
    bytes += std::filesystem::file_size(item.path);
    if (list.is_open()) list << arvendo::utf8_from_path(item.path) << '\0';
  }
  std::printf("files=%zu\nhashed=%zu\nbytes=%llu\nrss_before_kib=%ld\nrss_peak_kib=%ld\n", items.size(), hashed,
              bytes, before, peak);
  return 0;
}
