#pragma once
// Windows PowerShell as the agent runs its scripts: the script passed as
// Base64 of its UTF-16LE text with -EncodedCommand, its input as JSON in an
// environment variable, output captured, no console window, a time limit.
// The Linux stand-in runs whatever SystemRoot names the same way (tests put a
// fake powershell.exe there).
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace arvendo {

inline constexpr std::chrono::seconds POWERSHELL_LIMIT{30};

// The limit passed; the child was killed.
class PowerShellTimeout : public std::runtime_error {
 public:
  PowerShellTimeout() : std::runtime_error("Windows PowerShell nao terminou no prazo.") {}
};

struct PowerShellResult {
  int exit_code = -1;
  std::string output;
  std::string errors;
};

// SystemRoot\System32\WindowsPowerShell\v1.0\powershell.exe; nothing when
// SystemRoot is unset or empty (no Windows system folder to run it from).
std::optional<std::filesystem::path> windows_powershell();

// "-EncodedCommand" text: Base64 of the script's UTF-16LE bytes.
std::string encode_powershell_command(std::string_view script_utf8);

// Runs `script` with `env` added to our environment (PSModulePath emptied so
// that a module path of another PowerShell does not leak in). Throws
// ProcessStartError when it cannot start, PowerShellTimeout after `limit`,
// std::runtime_error when there is no Windows PowerShell.
PowerShellResult run_powershell(std::string_view script, const std::map<std::string, std::string>& env,
                                std::chrono::milliseconds limit = POWERSHELL_LIMIT);

}  // namespace arvendo
