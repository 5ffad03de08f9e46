/*
 * Sets up the Chrome integration in a fixed order. prepare_chrome checks the package's manifest
 * key and version and runs the native host once through verify_native_host. It then copies the
 * package into the bridge folder with install_extension_files, writes and registers the host
 * manifest, and last records which Chrome profile lists the extension. Each installed copy carries
 * an inventory of SHA-256 digests in .installation.json, and an existing copy is replaced only
 * while its files still match it. Profile discovery only reads Chrome's Preferences, Secure
 * Preferences and Local State.
 */
#include "chrome/setup.h"

#include <algorithm>
#include <sstream>

#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/debug_pipe.h"
#include "platform/fs.h"
#include "platform/native_host_registry.h"
#include "platform/paths.h"
#include "platform/publish.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// The text put into the error messages: a missing code shows as a fixed word instead of a number.
std::string code_text(std::optional<int> code) { return code ? std::to_string(*code) : "indisponivel"; }

// The exact answer: the same keys and values, and the same JSON types (a
// true is no 1, a 1.0 no 1).
bool expected_answer(const Json& reply, const std::string& nonce, const std::string& version) {
  auto integer_one = [](const Json& value) { return value.is_number_integer() && value.get<int64_t>() == 1; };
  return has_exact_keys(reply, {"id", "ok", "nonce", "version", "protocol"}) && integer_one(reply["id"]) &&
         reply["ok"].is_boolean() && reply["ok"].get<bool>() && reply["nonce"].is_string() && reply["nonce"] == nonce &&
         reply["version"].is_string() && reply["version"] == version && integer_one(reply["protocol"]);
}

// Reads the digest map that install_extension_files writes. Nothing means a damaged inventory:
// oversized, not a JSON object, or holding any value that is not 64 lowercase hex digits. A file
// that read_file cannot read but that is not oversized, a missing one included, throws a
// filesystem_error instead, so the caller fails with that error rather than with
// EXTENSION_ALTERED.
std::optional<std::map<std::string, std::string>> recorded_inventory(const fs::path& file) {
  // Bounded like every state file: what we wrote is a few KiB.
  auto text = read_file(file, MAX_JSON_BYTES);
  if (!text) {
    std::error_code error;
    // The size only tells an oversized file from a missing or unreadable one; if file_size itself
    // fails, the missing-file error is thrown.
    const auto size = fs::file_size(file, error);
    if (!error && size > MAX_JSON_BYTES) return std::nullopt;  // not ours: a damaged inventory
    throw fs::filesystem_error("read", file, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> inventory;
  for (auto it = value->begin(); it != value->end(); ++it) {
    // One bad entry rejects the whole inventory, so a partly valid file never stands for the
    // folder.
    if (!it.value().is_string() || !is_lower_hex(it.value().get_ref<const std::string&>(), 64)) return std::nullopt;
    inventory[it.key()] = it.value().get<std::string>();
  }
  return inventory;
}

// The inverse of recorded_inventory: a flat object of file name to digest, filled in name order
// from the map.
Json inventory_json(const std::map<std::string, std::string>& inventory) {
  Json out = Json::object();
  for (const auto& [name, digest] : inventory) out[name] = digest;
  return out;
}

// symlink_status does not follow links, so a dangling link or junction counts as present; an error
// other than not_found gives a status that also counts as present.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// The real path of a folder that need not exist yet: its parent resolved.
fs::path real_parent(const fs::path& path) { return fs::weakly_canonical(path).parent_path(); }

// Cleanup of a path being abandoned after another failure; errors from remove_tree are dropped so
// they never replace that failure.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  remove_tree(path, ignored);
}

// Falls back to the absolute, unresolved path when weakly_canonical fails, so comparisons still
// get a full path.
fs::path real_path(const fs::path& path) {
  std::error_code error;
  fs::path real = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path) : real;
}

// A profile folder name as Chrome makes them ("Default", "Profile 1"): one
// plain name, never a path.
bool plain_profile_name(const std::string& name) {
  // Rejects empty names, names over 255 bytes, the dot names and a leading '-'.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.front() == '-') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Chrome's preference files are a few hundred KiB; a bigger one is not read.
constexpr size_t MAX_PREFERENCES_BYTES = 16 * 1024 * 1024;

// Nothing when read_file gives nothing, or when the text does not parse or is not an object;
// callers treat each of these as a file that says nothing.
std::optional<Json> read_chrome_json(const fs::path& file) {
  auto text = read_file(file, MAX_PREFERENCES_BYTES);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Chrome keeps an extension's entry in Preferences or, for those it guards,
// in Secure Preferences; an uninstalled extension leaves neither.
bool profile_lists_extension(const fs::path& profile, const std::string& extension_id) {
  // Secure Preferences is read first; a match in either file is enough, and a file that gives
  // nothing is passed over.
  for (const char* name : {"Secure Preferences", "Preferences"}) {
    auto preferences = read_chrome_json(profile / name);
    if (!preferences) continue;
    const Json* node = &*preferences;
    // Walks extensions then settings; a missing or non-object level sets node to null so the
    // lookup below is skipped for this file.
    for (const char* key : {"extensions", "settings"}) {
      auto found = node->find(key);
      if (found == node->end() || !found->is_object()) {
        node = nullptr;
        break;
      }
      node = &*found;
    }
    // Only an object under the extension id counts; a scalar under that key does not.
    if (node && node->contains(extension_id) && (*node)[extension_id].is_object()) return true;
  }
  return false;
}

}  // namespace

// Collects every direct subfolder of user_data with a plain profile name, not a link or junction,
// whose preferences list the extension. An iteration error ends the scan with what was found so
// far. Sorting makes the last fallback fixed: with holders "Profile 2" and "Profile 1", no usable
// last_used and no "Default", "Profile 1" is returned.
std::optional<std::string> profile_with_extension(const fs::path& user_data, const std::string& extension_id) {
  std::vector<std::string> holding;
  std::error_code error;
  for (fs::directory_iterator it(user_data, error), end; !error && it != end; it.increment(error)) {
    // A failing is_directory sets error, which also ends the loop at its next condition check.
    if (!it->is_directory(error) || is_link_or_junction(it->path())) continue;
    std::string name = utf8_from_path(it->path().filename());
    if (plain_profile_name(name) && profile_lists_extension(it->path(), extension_id)) holding.push_back(name);
  }
  if (holding.empty()) return std::nullopt;
  std::sort(holding.begin(), holding.end());
  auto holds = [&](const std::string& name) {
    return std::find(holding.begin(), holding.end(), name) != holding.end();
  };
  // Local State's profile.last_used wins only when that profile is itself a holder; a last-used
  // profile without the extension is ignored.
  if (auto state = read_chrome_json(user_data / "Local State")) {
    auto profile = state->find("profile");
    if (profile != state->end() && profile->is_object()) {
      auto last = profile->find("last_used");
      if (last != profile->end() && last->is_string() && holds(last->get<std::string>())) return last->get<std::string>();
    }
  }
  if (holds("Default")) return std::string("Default");
  return holding.front();
}

// Searches the user-data folders in the order chrome_user_data_folders gives and stops at the
// first with a holding profile. The record is rewritten or removed on every call, so an earlier
// record does not outlast a run that finds nothing.
std::optional<std::string> record_chrome_profile(const fs::path& bridge) {
  std::optional<std::string> found;
  for (const fs::path& user_data : chrome_user_data_folders()) {
    found = profile_with_extension(user_data, EXTENSION_ID());
    if (found) break;
  }
  const fs::path file = bridge / CHROME_SETTINGS_FILE;
  if (found) {
    write_json_file(file, Json{{"profile_directory", *found}}, JSON_PRETTY_UTF8);
  } else {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return found;
}

// Applies the same checks a fresh name gets: exactly one key and a plain profile name, so a record
// holding a path or extra fields yields nothing.
std::optional<std::string> recorded_chrome_profile(const fs::path& bridge) {
  auto settings = read_chrome_json(bridge / CHROME_SETTINGS_FILE);
  if (!settings || !has_exact_keys(*settings, {"profile_directory"})) return std::nullopt;
  const Json& name = (*settings)["profile_directory"];
  if (!name.is_string() || !plain_profile_name(name.get<std::string>())) return std::nullopt;
  return name.get<std::string>();
}

// Returns the exception instead of throwing it; verify_native_host rethrows it. Without a code the
// result is a ProtocolError.
std::exception_ptr host_start_failure(std::optional<int> code) {
  if (code && (*code == 577 || *code == 4551 || *code == 1260)) {
    return std::make_exception_ptr(NativeHostBlocked(
        "O Windows bloqueou ArvendoChromeHost.exe (codigo " + code_text(code) +
        "). A integracao anterior foi preservada. Nao desative a protecao; este componente precisa de aprovacao do "
        "Windows."));
  }
  return std::make_exception_ptr(ProtocolError("Nao foi possivel iniciar ArvendoChromeHost.exe (codigo " +
                                               code_text(code) + "). Verifique a instalacao do aplicativo."));
}

// Writes exactly one framed host_info request with a fresh nonce to the host's input, passes the
// extension origin as its argument and waits at most `limit`. A timeout, a nonzero exit, a
// malformed frame or an answer that does not echo this nonce and `version` each throw
// ProtocolError; true is the only value returned.
bool verify_native_host(const fs::path& host, const std::string& version, std::chrono::milliseconds limit) {
  const std::string nonce = new_nonce();
  const std::string request = frame_bytes(Json{{"id", 1}, {"op", "host_info"}, {"nonce", nonce}});
  ProcessResult result;
  try {
    result = run_and_capture({utf8_from_path(host), EXTENSION_ORIGIN()}, {}, limit, request);
  } catch (const ProcessStartError& error) {
    std::optional<int> code;
    // An os_code of 0 is read as no code from the system, so only a real code can choose the
    // blocked message.
    if (error.os_code() != 0) code = error.os_code();
    std::rethrow_exception(host_start_failure(code));
  }
  if (result.timed_out) throw ProtocolError(HOST_CHECK_TIMEOUT);
  if (result.exit_code != 0) {
    throw ProtocolError("ArvendoChromeHost.exe encerrou sem responder (codigo " + std::to_string(result.exit_code) +
                        "). A integracao anterior foi preservada.");
  }
  // The captured output is parsed as a stream; a malformed frame's own ProtocolError is replaced
  // by the wrong-answer message.
  std::istringstream output(result.output);
  std::optional<Json> reply;
  try {
    reply = read_frame(output);
  } catch (const ProtocolError&) {
    throw ProtocolError(HOST_WRONG_ANSWER);
  }
  // peek must reach end of file: any bytes after the frame, a second frame for instance, reject
  // the answer.
  if (!reply || !expected_answer(*reply, nonce, version) || output.peek() != std::char_traits<char>::eof()) {
    throw ProtocolError(HOST_WRONG_ANSWER);
  }
  return true;
}

fs::path extension_path() { return current_executable_path().parent_path() / "chrome_extension"; }

// Direct entries only. The first entry that is not a regular file empties the whole result, even
// one that `skip` names, because the kind is checked before the name.
std::optional<std::map<std::string, std::string>> folder_inventory(const fs::path& folder, const std::string& skip) {
  std::map<std::string, std::string> inventory;
  for (const FolderEntry& entry : list_folder(folder)) {
    const fs::path& path = entry.path;
    if (entry.kind != EntryKind::file) return std::nullopt;
    std::string name = utf8_from_path(path.filename());
    if (name == skip) continue;
    inventory[name] = sha256_file(path);
  }
  return inventory;
}

fs::path install_extension_files(const fs::path& root, const fs::path& source) {
  // The package is measured first: one with subfolders or links, or with fewer than
  // MIN_EXTENSION_FILES files, is refused before anything is touched.
  auto package = folder_inventory(source);
  if (!package || package->size() < MIN_EXTENSION_FILES) throw ProtocolError(PACKAGE_INVALID);

  const fs::path target = root / EXTENSION_FOLDER;
  const bool present = exists_no_follow(target);
  if (present) {
    if (is_link_or_junction(target)) throw ProtocolError(EXTENSION_FOLDER_IS_LINK);
    // A folder whose inventory cannot be read is not replaced.
    auto recorded = recorded_inventory(target / INSTALLATION_FILE);
    if (!recorded) throw ProtocolError(EXTENSION_ALTERED);
    // The installed folder is compared without its own inventory file; an added, missing or
    // changed file makes it altered.
    auto actual = folder_inventory(target, INSTALLATION_FILE);
    if (!actual || *actual != *recorded) throw ProtocolError(EXTENSION_ALTERED);
    // Already identical to the package: nothing is copied or renamed.
    if (*actual == *package) return target;
  }

  // Random suffixes keep staging and backup from colliding with folders left by an earlier run.
  const fs::path staging = root / ("extension-new-" + random_hex(8));
  const fs::path backup = root / ("extension-previous-" + random_hex(8));
  // Each of the three paths must resolve to a direct child of the canonical root before anything
  // is created.
  const fs::path real_root = fs::canonical(root);
  for (const fs::path& path : {target, staging, backup}) {
    if (real_parent(path) != real_root) throw ProtocolError(EXTENSION_OUTSIDE_ROOT);
  }

  try {
    // create_directory, copy_file and the writes throw on failure; the catch removes the partial
    // staging folder and rethrows.
    fs::create_directory(staging);
    for (const auto& [name, digest] : *package) {
      fs::copy_file(source / path_from_utf8(name), staging / path_from_utf8(name));
    }
    write_text_file(staging / INSTALLATION_FILE, dump_json(inventory_json(*package), JSON_PRETTY_UTF8));
    // The package may have changed while it was copied: install only what
    // the inventory describes.
    if (folder_inventory(staging, INSTALLATION_FILE) != package) throw ProtocolError(PACKAGE_INVALID);
  } catch (...) {
    remove_quietly(staging);
    throw;
  }

  // Folder renames wait out a scanner that holds a fresh file for a moment;
  // neither ever replaces what appeared under the new name meanwhile.
  auto move = [](const fs::path& from, const fs::path& to) {
    // rename_folder_no_replace reports failure as false; turning it into a filesystem_error sends
    // both moves through the same catch below.
    if (!rename_folder_no_replace(from, to))
      throw fs::filesystem_error("rename", to, std::make_error_code(std::errc::file_exists));
  };
  // Set only once the old copy has left the target name, so recovery moves something back only
  // when there is something to restore.
  bool moved_away = false;
  try {
    if (present) {
      move(target, backup);
      moved_away = true;
    }
    move(staging, target);
  } catch (...) {
    // The backup goes back only when nothing holds the target name; otherwise the old copy stays
    // under the backup name.
    if (moved_away && !exists_no_follow(target)) {
      try {
        move(backup, target);
      } catch (...) {
        // The previous copy stays under its backup name, whole.
      }
    }
    // Staging is dropped on every failure path; after a successful move it no longer exists under
    // that name.
    remove_quietly(staging);
    throw;
  }
  return target;
}

// allowed_origins holds only the extension's origin, so Chrome starts this host for that extension
// alone.
Json native_host_manifest(const fs::path& host) {
  return Json{{"name", HOST_NAME},
              {"description", "Arvendo - Chrome"},
              {"path", utf8_from_path(host)},
              {"type", "stdio"},
              {"allowed_origins", Json::array({EXTENSION_ORIGIN()})}};
}

// Compares resolved paths, so a start through a link to the installed executable counts; a
// same-named executable elsewhere does not.
bool installed_mode() {
  const fs::path running = real_path(current_executable_path());
  const fs::path expected =
      data_root() / "versions" / build::VERSION / "Arvendo" / current_executable_path().filename();
  std::error_code error;
  return fs::is_regular_file(expected, error) && real_path(expected) == running;
}

// Every check runs before the bridge folder is created or written: host and manifest present, key
// giving EXTENSION_ID, version equal to build::VERSION, host answering. A failure in any of them
// changes nothing on disk.
fs::path prepare_chrome(const fs::path& root, const std::optional<fs::path>& host_exe,
                        const std::optional<fs::path>& extension) {
  fs::path host;
  if (host_exe) {
    host = *host_exe;
  } else {
    if (!installed_mode()) throw ProtocolError(NOT_INSTALLED);
    // The agent's own extension (".exe" on Windows) names the host's too.
    const fs::path agent = current_executable_path();
    host = agent.parent_path() / "ChromeHost" / ("ArvendoChromeHost" + utf8_from_path(agent.extension()));
  }
  // Both are resolved before the checks, so the manifest records the host's real location.
  host = real_path(host);
  const fs::path package = real_path(extension ? *extension : extension_path());

  std::error_code error;
  if (!fs::is_regular_file(host, error) || !fs::is_regular_file(package / "manifest.json", error)) {
    throw ProtocolError(PACKAGE_INCOMPLETE);
  }
  auto text = read_file(package / "manifest.json");
  std::optional<Json> manifest = text ? parse_json(*text) : std::nullopt;
  if (!manifest || !manifest->is_object()) throw ProtocolError(PACKAGE_INCOMPLETE);
  auto key = manifest->find("key");
  std::optional<std::string> id;
  // A missing or non-string key leaves id empty, which never equals EXTENSION_ID() and fails as a
  // differing identity.
  if (key != manifest->end() && key->is_string()) id = extension_id_from_key(key->get_ref<const std::string&>());
  if (id != EXTENSION_ID()) throw ProtocolError(EXTENSION_IDENTITY_DIFFERS);
  auto version = manifest->find("version");
  // Compared as JSON, so a version that is not the same string, a number for instance, never
  // matches.
  if (version == manifest->end() || *version != build::VERSION) throw ProtocolError(EXTENSION_VERSION_DIFFERS);

  // Uses HOST_CHECK_LIMIT and throws on any failure; its true result needs no test.
  verify_native_host(host, build::VERSION);

  fs::path bridge = root / "chrome-bridge";
  fs::create_directories(bridge);
  // Canonical after creation, so install_extension_files compares its paths against the real root.
  bridge = fs::canonical(bridge);
  fs::path installed = install_extension_files(bridge, package);
  const fs::path manifest_file = bridge / NATIVE_HOST_MANIFEST_FILE;
  write_json_file(manifest_file, native_host_manifest(host), JSON_PRETTY_UTF8);
  register_native_host(HOST_NAME, manifest_file);
  // The profile is a preference of the launch, not part of the integration:
  // Chrome's files that cannot be read leave the launch to Chrome's choice.
  try {
    record_chrome_profile(bridge);
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove(bridge / CHROME_SETTINGS_FILE, ignored);
  }
  return installed;
}

// Starts Chrome detached on its extensions page, with the sandbox switch only where
// browser_needs_no_sandbox asks for it.
void open_extension_settings() {
  auto chrome = chrome_path();
  if (!chrome) throw ProtocolError(SETTINGS_CHROME_NOT_FOUND);
  std::vector<std::string> args{utf8_from_path(*chrome)};
  // The Linux stand-in as root: Chromium refuses to start without it.
  if (browser_needs_no_sandbox()) args.push_back("--no-sandbox");
  args.push_back("chrome://extensions/");
  start_detached(args);
}

}  // namespace arvendo
