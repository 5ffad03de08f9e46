#pragma once
// The agent's entry: selects one mode per start and ends with its status.
#include <filesystem>
#include <optional>
#include <string>

namespace arvendo::app {

struct LaunchOptions {
  bool diagnostic = false;
  bool browser_check = false;
  bool ui_check = false;
  bool login = false;
  bool update = false;
  bool run_once = false;
  bool scheduled = false;
  bool supervisor_check = false;
  std::string tenant = "VORELIA";
  std::string job_id;
  std::optional<std::filesystem::path> report_dir;
};

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// The first argument that marks a start as the batch worker process
// (batch::BATCH_WORKER_ARG) is recognised before option parsing, so it never
// reaches the parser.

int launcher_main(int argc, char** argv);

// Application lock: up to `attempts` tries with `pause_seconds` between them.
inline constexpr int APPLICATION_LOCK_ATTEMPTS = 21;
inline constexpr double APPLICATION_LOCK_PAUSE = 0.25;

}  // namespace arvendo::app
