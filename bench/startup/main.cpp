// What a start of the agent costs before it does anything, next to starting
// any process at all. Not a test: prints figures.
//
//   startup-bench AGENT [pairs]     (default 300 pairs)
//
//  - `AGENT --version` against /bin/true in interleaved pairs (the order
//    swapped every pair, so drift of a shared machine falls on both): median
//    wall and CPU time of each, and the ratio of the medians;
//  - the batch worker's start: spawn to its first message on the channel
//    (the probe's start record, so no matrix and no runtime), median;
//  - the shared objects each mode maps (the dynamic loader's own account,
//    LD_DEBUG=files, of every process the mode starts), and whether any is
//    part of Qt.
//
// The data root, HOME and the matrix origin point at a scratch folder and a
// closed port (development builds), so the job modes fail fast at their first
// network step; what they have loaded by then is what every start of that
// mode loads.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double wall_us = 0;
  double cpu_us = 0;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& e : env) environment.push_back(e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "startup-bench: cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double cpu_us(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Spawns and waits, its output to the null device; a child still running
// after `timeout_s` (when given) is killed.
Run run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int timeout_s = 0) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto start = Clock::now();
  pid_t pid = spawn(args, env, null, null, null);
  ::close(null);
  rusage usage{};
  int status = 0;
  if (timeout_s > 0) {
    auto deadline = start + std::chrono::seconds(timeout_s);
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        break;
      }
      ::usleep(2000);
    }
  } else {
    ::wait4(pid, &status, 0, &usage);
  }
  return {std::chrono::duration<double, std::micro>(Clock::now() - start).count(), cpu_us(usage)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The worker's start: its start record in, its first whole frame out.
double worker_start_us(const std::string& agent, const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const std::string body = R"({"mode":"probe","hang":false})";
  std::string frame(4, '\0');
  for (size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  frame += body;
  auto start = Clock::now();
  pid_t pid = spawn({agent, "--arvendo-batch-worker"}, env, in[0], out[1], null);
  ::close(in[0]);
  ::close(out[1]);
  ::close(null);
  if (::write(in[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
  std::string got;
  char buffer[4096];
  double elapsed = -1;
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    got.append(buffer, static_cast<size_t>(n));
    if (got.size() < 4) continue;
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(got[i])) << (8 * i);
    if (got.size() >= 4 + size_t{length}) {
      elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      break;
    }
  }
  ::close(in[1]);  // the worker's stop event
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (elapsed < 0) {
    std::fprintf(stderr, "startup-bench: the worker sent no message\n");
    std::exit(1);
  }
  return elapsed;
}

struct Loaded {
  size_t processes = 0;
  size_t most = 0;           // objects of the process that mapped the most
  std::set<std::string> qt;  // Qt libraries mapped by any of them
};

// Runs one mode with the loader's account of every file each process maps.
Loaded loaded_objects(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<std::string> with = env;
  with.push_back("LD_DEBUG=files");
  with.push_back("LD_DEBUG_OUTPUT=" + (folder / "ld").string());
  run(args, with, 60);
  Loaded loaded;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
    std::ifstream log(entry.path());
    std::set<std::string> names;
    std::string line;
    while (std::getline(log, line)) {
      size_t at = line.find("file=");
      if (at == std::string::npos) continue;
      size_t end = line.find_first_of(" \t[", at + 5);
      std::string name = fs::path(line.substr(at + 5, end - at - 5)).filename().string();
      if (name.empty()) continue;
      names.insert(name);
      if (name.rfind("libQt", 0) == 0) loaded.qt.insert(name);
    }
    ++loaded.processes;
    loaded.most = std::max(loaded.most, names.size());
  }
  return loaded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup-bench AGENT [pairs]\n");
    return 2;
  }
  const std::string agent = fs::absolute(argv[1]).string();
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
  const fs::path scratch = fs::temp_directory_path() / ("arvendo-startup-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "home");
  const std::vector<std::string> env = {
      "LOCALAPPDATA=" + (scratch / "data").string(), "HOME=" + (scratch / "home").string(),
      "ARVENDO_SECRET_KEY_DIR=" + (scratch / "keys").string(), "XDG_CONFIG_HOME=" + (scratch / "config").string(),
      "ARVENDO_MATRIX_ORIGIN=https://127.0.0.1:9", "QT_QPA_PLATFORM=offscreen"};

  for (int i = 0; i < 5; ++i) {  // the page cache warm for both
    run({agent, "--version"}, env);
    run({"/bin/true"});
  }
  std::vector<double> agent_wall, agent_cpu, true_wall, true_cpu, ratios;
  for (int i = 0; i < pairs; ++i) {
    Run a, t;
    if (i % 2 == 0) {
      a = run({agent, "--version"}, env);
      t = run({"/bin/true"});
    } else {
      t = run({"/bin/true"});
      a = run({agent, "--version"}, env);
    }
    agent_wall.push_back(a.wall_us);
    agent_cpu.push_back(a.cpu_us);
    true_wall.push_back(t.wall_us);
    true_cpu.push_back(t.cpu_us);
    ratios.push_back(a.wall_us / t.wall_us);
  }
  std::printf("%-28s %12s %12s\n", "", "median wall", "median CPU");
  std::printf("%-28s %9.0f us %9.0f us\n", "Arvendo --version", median(agent_wall), median(agent_cpu));
  std::printf("%-28s %9.0f us %9.0f us\n", "/bin/true", median(true_wall), median(true_cpu));
  std::printf("%-28s %11.1fx %11.1fx   (median of the pairs' ratios %.1fx; %d interleaved pairs)\n", "ratio",
              median(agent_wall) / median(true_wall), median(true_cpu) > 0 ? median(agent_cpu) / median(true_cpu) : 0.0,
              median(ratios), pairs);

  std::vector<double> worker;
  const int worker_runs = std::max(10, pairs / 10);
  for (int i = 0; i < worker_runs; ++i) worker.push_back(worker_start_us(agent, env));
  std::printf("\nbatch worker, spawn to first message: median %.0f us (%d runs)\n", median(worker), worker_runs);

  struct Mode {
    const char* name;
    const char* folder;
    std::vector<std::string> args;
  };
  const std::vector<Mode> modes = {
      {"--version", "version", {"--version"}},
      {"--help", "help", {"--help"}},
      {"--login", "login", {"--login"}},
      {"--run-once", "run-once", {"--run-once", "--report-dir", (scratch / "reports" / "run-once").string()}},
      {"--update", "update", {"--update"}},
      {"--diagnostic", "diagnostic", {"--diagnostic", "--report-dir", (scratch / "reports" / "diagnostic").string()}},
      {"--supervisor-check (+ workers)", "supervisor",
       {"--supervisor-check", "--report-dir", (scratch / "reports" / "supervisor").string()}},
      {"--ui-check (a window mode)", "ui-check", {"--ui-check", "--report-dir", (scratch / "reports" / "ui-check").string()}},
  };
  std::printf("\n%-34s %10s %6s  %s\n", "shared objects mapped", "processes", "most", "Qt libraries");
  for (const Mode& mode : modes) {
    std::vector<std::string> args{agent};
    args.insert(args.end(), mode.args.begin(), mode.args.end());
    Loaded loaded = loaded_objects(args, env, scratch / "loader" / mode.folder);
    std::string qt = loaded.qt.empty() ? "none" : std::to_string(loaded.qt.size()) + " (" + *loaded.qt.begin() + ", ...)";
    std::printf("%-34s %10zu %6zu  %s\n", mode.name, loaded.processes, loaded.most, qt.c_str());
  }
  std::printf("(most: the shared objects of the process that mapped the most)\n");
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
