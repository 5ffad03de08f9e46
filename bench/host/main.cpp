// What Chrome waits for when it talks to the native host, next to the cost of
// starting any process at all:
//   host_info  spawn ArvendoChromeHost, one frame in, its reply out, exit;
//   relayed    the same for a ping relayed to a listening agent (pipe, key
//              proof both ways, request, reply, acknowledgement);
//   /bin/true  spawn and exit.
// Interleaved: each round runs the three in turn, the order rotating, so the
// drift of a shared machine falls on all of them alike. Wall time from spawn
// to exit, and the child's CPU time.
//
//   host_bench [runs] [host]     (default 200 rounds, the host of this build;
//                                 another build's host can be measured)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "platform/pipe.h"
#include "platform/secret_store.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double wall_us = 0;
  double cpu_us = 0;
};

// Spawns args with `input` on its standard input and returns its output
// once it has exited; `sample` (when given) gets its wall and CPU time.
std::string run(const std::vector<std::string>& args, const std::string& input, Sample* sample = nullptr) {
  const auto start = Clock::now();
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::close(in[1]);
  std::string output;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (sample != nullptr) {
    sample->wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    sample->cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  }
  return output;
}

struct Figures {
  std::vector<double> wall;
  std::vector<double> cpu;
  void add(const Sample& sample) {
    wall.push_back(sample.wall_us);
    cpu.push_back(sample.cpu_us);
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path scratch = fs::temp_directory_path() / ("arvendo-host-bench-" + arvendo::random_hex(8));
  ::setenv("LOCALAPPDATA", scratch.c_str(), 1);
  // Release builds ignore ARVENDO_SECRET_KEY_DIR: keep the key out of the
  // real configuration folder either way.
  ::setenv("ARVENDO_SECRET_KEY_DIR", (scratch / "keys").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  const std::vector<std::string> host{argc > 2 ? argv[2] : ARVENDO_HOST_EXE, arvendo::EXTENSION_ORIGIN()};

  const std::string info = arvendo::frame_bytes(arvendo::Json{{"id", 1}, {"op", "host_info"}, {"nonce", arvendo::new_nonce()}});
  if (run(host, info).size() < 20) {
    std::fprintf(stderr, "the host did not answer host_info\n");
    return 1;
  }

  // A listening agent: key proof, then an {"ok": true} for every request.
  const std::string pipe = std::string(arvendo::PIPE_PREFIX) + arvendo::random_hex(16);
  const std::string key = arvendo::random_bytes(32);
  arvendo::PipeServer server(pipe);
  arvendo::save_secret(scratch / "Arvendo" / "chrome-bridge" / arvendo::SESSION_FILE,
                       arvendo::encode(arvendo::session_descriptor(pipe, key)));
  std::thread agent([&] {
    while (true) {
      arvendo::PipeConnection connection;
      try {
        connection = server.accept();
      } catch (const arvendo::PipeError&) {
        return;
      }
      try {
        arvendo::prove_key_as_server(connection, key, std::chrono::seconds(5));
        connection.receive(arvendo::MAX_MESSAGE, std::chrono::seconds(5));
        connection.send(arvendo::encode(arvendo::Json{{"ok", true}}));
        connection.receive(arvendo::MAX_MESSAGE, std::chrono::seconds(1));
      } catch (...) {
      }
    }
  });
  const std::string ping =
      arvendo::frame_bytes(arvendo::Json{{"id", 2}, {"op", "ping"}, {"session", std::string(48, 'a')}});
  if (run(host, ping).find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "the host did not relay the ping\n");
    return 1;
  }

  Figures host_info, relayed, bin_true;
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 3; ++k) {
      Sample sample;
      switch ((i + k) % 3) {
        case 0:
          run(host, info, &sample);
          host_info.add(sample);
          break;
        case 1:
          run(host, ping, &sample);
          relayed.add(sample);
          break;
        default:
          run({"/bin/true"}, "", &sample);
          bin_true.add(sample);
          break;
      }
    }
  }
  server.interrupt();
  agent.join();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  const double true_wall = median(bin_true.wall);
  const double true_cpu = median(bin_true.cpu);
  std::printf("%-34s %10s %8s %10s %8s\n", "", "wall us", "ratio", "CPU us", "ratio");
  auto line = [&](const char* name, const Figures& f) {
    std::printf("%-34s %10.0f %7.1fx %10.0f %7.1fx\n", name, median(f.wall), median(f.wall) / true_wall, median(f.cpu),
                true_cpu > 0 ? median(f.cpu) / true_cpu : 0.0);
  };
  line("host_info (spawn, frame, exit)", host_info);
  line("relayed ping (+ pipe, key proof)", relayed);
  line("/bin/true", bin_true);
  std::printf("(medians of %d interleaved rounds; ratios to /bin/true)\n", runs);
  return 0;
}
