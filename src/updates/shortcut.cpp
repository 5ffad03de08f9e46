/*
 * Updates the Start-menu shortcut by running the embedded script through run_powershell. The JSON
 * payload goes to the script in an environment variable, and the script's standard output is read
 * back as JSON.
 */
#include "updates/shortcut.h"

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "updates/shortcut_ps1.h"

namespace fs = std::filesystem;

namespace arvendo {

std::string_view shortcut_script() { return SHORTCUT_PS1; }

Json shortcut_payload(const fs::path& executable, const fs::path& root, const std::optional<fs::path>& programs) {
  return Json{{"exe", utf8_from_path(executable)},
              {"sha", sha256_file(executable)},
              {"backups", utf8_from_path(fs::absolute(root) / SHORTCUT_BACKUPS)},
              {"programs", programs ? utf8_from_path(fs::absolute(*programs)) : std::string()}};
}

Json update_shortcut(const fs::path& executable, const fs::path& root, const std::optional<fs::path>& programs,
                     std::chrono::milliseconds limit) {
  if (!windows_powershell()) throw ProtocolError(SHORTCUT_NEEDS_WINDOWS);
  // Resolving links means the hash and the path handed to the script name the same real file.
  const fs::path real = fs::canonical(executable);  // must exist
  Json payload = shortcut_payload(real, root, programs);
  PowerShellResult result =
      run_powershell(shortcut_script(), {{"ARVENDO_SHORTCUT_JSON", dump_json(payload, JSON_LINE)}}, limit);
  if (result.exit_code != 0) throw ProtocolError(SHORTCUT_FAILED);
  std::string_view output = result.output;
  // Drops a leading UTF-8 byte-order mark, which would otherwise make Json::parse fail.
  if (output.substr(0, 3) == "\xEF\xBB\xBF") output.remove_prefix(3);
  return Json::parse(strip(output));
}

}  // namespace arvendo
