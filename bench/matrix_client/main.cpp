// Round trips per second of MatrixClient for GET /me against arvendo-matrix-sim
// on loopback, next to one `curl` invocation fetching the same URL N times
// with the same trusted root and bearer header (both reuse one connection).
//
//   matrix_client_bench [N]     (default 500)
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;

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

  auto start = Clock::now();
  for (int i = 0; i < n; ++i) client.status();
  const double client_rate = n / seconds_since(start);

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
  start = Clock::now();
  const int rc = run(curl);
  const double curl_seconds = seconds_since(start);
  fs::remove(header);
  if (rc != 0) {
    std::fprintf(stderr, "curl failed (exit %d)\n", rc);
    return 1;
  }
  const double curl_rate = n / curl_seconds;

  std::printf("GET %s/me on loopback, %d round trips each\n", std::string(API_PREFIX).c_str(), n);
  std::printf("MatrixClient: %10.1f round trips/s\n", client_rate);
  std::printf("curl        : %10.1f round trips/s (one invocation, start included)\n", curl_rate);
  std::printf("ratio       : %10.2f (MatrixClient / curl)\n", client_rate / curl_rate);
  return 0;
}
