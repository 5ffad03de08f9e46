// Round trips per second of MatrixClient for GET /me against arvendo-matrix-sim
// on loopback, next to one `curl` invocation fetching the same URL N times
// with the same trusted root and bearer header (both reuse one connection).
// The two alternate in BLOCKS blocks of N round trips each (which goes first
// alternating too), so that a shared machine's drift falls on both; the
// figure is the median of the blocks' ratios.
//
//   matrix_client_bench [N] [BLOCKS]     (default 400 round trips, 12 blocks)
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "matrix/client.h"
#include "support/matrix_sim.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace arvendo;
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  const int blocks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 12;

  test::MatrixSim sim;
  sim.use_as_matrix();
  sim.auto_approve(Json::object());

  MatrixClient client;
  Json started = client.begin_login("VORELIA", "bench");
  if (!client.poll_login(started["device_code"])) {
    std::fprintf(stderr, "login was not approved\n");
    return 1;
  }
  for (int i = 0; i < 5; ++i) client.status();  // connection and session warm

  // curl reads the bearer header from an owner-only file, not the command line.
  const fs::path dir = sim.dir();
  const fs::path header = dir / "bench-header.txt";
  const fs::path config = dir / "bench-curl.cfg";
  {
    std::ofstream h(header);
    h << "Authorization: Bearer " << client.authorization()->token() << "\n";
  }
  ::chmod(header.c_str(), 0600);
  {
    std::ofstream c(config);
    const std::string url = sim.origin() + std::string(API_PREFIX) + "/me";
    for (int i = 0; i < n; ++i) c << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const std::vector<std::string> curl = {"curl", "-sS", "--fail", "--cacert", utf8_from_path(sim.ca_bundle_path()),
                                         "-H", "@" + utf8_from_path(header), "-H", "Accept: application/json",
                                         "-K", utf8_from_path(config)};

  auto client_block = [&] {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) client.status();
    return n / seconds_since(start);
  };
  auto curl_block = [&] {
    auto start = Clock::now();
    const int rc = run(curl);
    const double seconds = seconds_since(start);
    if (rc != 0) {
      std::fprintf(stderr, "curl failed (exit %d)\n", rc);
      std::exit(1);
    }
    return n / seconds;
  };
  std::vector<double> client_rates, curl_rates, ratios;
  for (int b = 0; b < blocks; ++b) {
    double client_rate = 0, curl_rate = 0;
    if (b % 2 == 0) {
      client_rate = client_block();
      curl_rate = curl_block();
    } else {
      curl_rate = curl_block();
      client_rate = client_block();
    }
    client_rates.push_back(client_rate);
    curl_rates.push_back(curl_rate);
    ratios.push_back(client_rate / curl_rate);
  }
  fs::remove(header);
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());

  std::printf("GET %s/me on loopback, %d blocks of %d round trips each, alternating\n", std::string(API_PREFIX).c_str(),
              blocks, n);
  std::printf("MatrixClient: %10.1f round trips/s (median of the blocks)\n", median(client_rates));
  std::printf("curl        : %10.1f round trips/s (one invocation a block, start included)\n", median(curl_rates));
  std::printf("ratio       : %10.2f (MatrixClient / curl, median of the blocks' ratios; %.2f to %.2f)\n",
              median(ratios), *low, *high);
  return 0;
}
