/*
 * Runs a script under the system's Windows PowerShell. windows_powershell locates the executable
 * through SystemRoot, and encode_powershell_command turns the UTF-8 script into Base64 of its
 * UTF-16LE text. run_powershell joins the two with fixed flags, the caller's variables and a time
 * limit, and turns a timeout into an exception.
 */
#include "updates/powershell.h"

#include "common/crypto.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace arvendo {

// An unset SystemRoot and an empty one are treated alike, so a relative System32 path is never
// returned.
std::optional<fs::path> windows_powershell() {
  auto system_root = environment_variable("SystemRoot");
  if (!system_root || system_root->empty()) return std::nullopt;
  return path_from_utf8(*system_root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

std::string encode_powershell_command(std::string_view script) {
  std::string bytes;
  bytes.reserve(script.size() * 2);
  auto put = [&bytes](uint32_t unit) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  for (size_t i = 0; i < script.size();) {
    auto byte = static_cast<unsigned char>(script[i]);
    uint32_t code = 0xFFFD;
    size_t length = 1;
    // The lead byte picks the sequence length and keeps its payload bits. For example, "é" is C3
    // A9: C3>>5 is 6, so code starts at 3 with length 2, and A9 adds its low six bits to give
    // 0xE9, written as E9 00.
    if (byte < 0x80) {
      code = byte;
    } else if ((byte >> 5) == 0x6) {
      code = byte & 0x1F, length = 2;
    } else if ((byte >> 4) == 0xE) {
      code = byte & 0x0F, length = 3;
    } else if ((byte >> 3) == 0x1E) {
      code = byte & 0x07, length = 4;
    }
    if (length > 1) {
      if (i + length > script.size()) throw std::invalid_argument("script is not UTF-8");
      for (size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(script[i + k]);
        if ((next >> 6) != 0x2) throw std::invalid_argument("script is not UTF-8");
        code = (code << 6) | (next & 0x3F);
      }
    } else if (byte >= 0x80) {
      throw std::invalid_argument("script is not UTF-8");
    }
    i += length;
    // Code points above 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction, giving D83D then DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  return base64_encode(bytes);
}

PowerShellResult run_powershell(std::string_view script, const std::map<std::string, std::string>& env,
                                std::chrono::milliseconds limit) {
  auto program = windows_powershell();
  if (!program) throw std::runtime_error("Windows PowerShell indisponivel: SystemRoot ausente.");
  std::map<std::string, std::string> child_env = env;
  // Without the caller's module path, Windows PowerShell loads only its own
  // modules.
  child_env["PSModulePath"] = ENV_REMOVED;
  ProcessResult result = run_and_capture({utf8_from_path(*program), "-NoProfile", "-NonInteractive", "-WindowStyle",
                                          "Hidden", "-EncodedCommand", encode_powershell_command(script)},
                                         child_env, limit);
  if (result.timed_out) throw PowerShellTimeout();
  return PowerShellResult{result.exit_code, std::move(result.output), std::move(result.errors)};
}

}  // namespace arvendo
