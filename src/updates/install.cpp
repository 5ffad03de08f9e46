/*
 * Installs a verified release beside the running one and starts it. install_update calls
 * prepare_update, which holds the update lock around _prepare_update. That streams the package
 * into a fresh AttemptFolder and verifies it against the manifest, then checks its entries with
 * _entries. It then either extracts them to staging and renames that into versions/<version>, or
 * proves a tree already there. Every path built from a package or version name passes _safe_path.
 * install_update then runs the start check, host check and shortcut update, starts the new
 * executable detached and stores its id for take_hand_over; new_version_took_over watches the lock
 * afterwards.
 */
#include "updates/install.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "arvendo/build_config.h"
#include "common/crypto.h"
#include "common/text.h"
#include "matrix/client.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/publish.h"
#include "updates/shortcut.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// Every attempt folder under updates/<version> starts with this prefix, and AttemptFolder clears
// any folder that has it before making its own.
constexpr const char* ATTEMPT_PREFIX = "attempt-";

// Guards hand_over_pid, which install_update sets after starting the new version and
// take_hand_over reads and clears.
std::mutex hand_over_mutex;
std::optional<int64_t> hand_over_pid;

// A new file for streaming into: created exclusively first (the C++ library's
// noreplace flag is not honoured by every C runtime it runs on, the mingw
// one among them), then opened for writing without truncation.
std::ofstream create_new_stream(const fs::path& path) {
  if (!create_file_exclusive(path, {})) {
    throw fs::filesystem_error("create", path, std::make_error_code(std::errc::file_exists));
  }
  // ios::in together with ios::out opens only an existing file and keeps its contents, so the
  // stream writes into the empty file just created and cannot truncate another.
  std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) throw fs::filesystem_error("open", path, std::make_error_code(std::errc::io_error));
  return out;
}

void put(const StatusCallback& status, const std::string& text) {
  if (status) status(text);
}

void checkpoint(const InstallOptions& options, std::string_view name) {
  if (options.checkpoint) options.checkpoint(name);
}

std::vector<std::string> split_name(std::string_view name) {
  std::string text(name);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  // Every separator starts a new part, so empty parts are kept: "a//b" gives {"a", "", "b"}, "a/"
  // gives {"a", ""}, and an empty name gives {""}.
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The entry name as the rules compare it: "/" separators, no trailing "/",
// and no empty parts ("Arvendo//x" is the file the extraction writes,
// "Arvendo/x"), so the duplicate rule and the proof of an installed tree
// see the same name as the file system.
std::string entry_name(std::string_view raw) {
  std::string name;
  for (char c : raw) {
    if (c == '\\') c = '/';
    if (c == '/' && !name.empty() && name.back() == '/') continue;
    name += c;
  }
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// A C0 control byte or DEL: never part of a name in any encoding.
bool is_control_byte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// Any control character of UTF-8 text: C0, DEL and the C1 range U+0080..U+009F.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_control_byte(text[i])) return true;
    // 0xC2 followed by 0x80..0x9F is the two-byte UTF-8 form of U+0080..U+009F; the bounds check
    // keeps a lone 0xC2 at the end from reading past the text.
    if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Names as the archive stores them, before the reader decodes (or refuses)
// them: a control byte is refused here, before anything is extracted.
void refuse_control_bytes_in_stored_names(const fs::path& package) {
  for (const auto& name : stored_entry_names(package, MAX_PACKAGE_ENTRIES + 1))
    if (std::any_of(name.begin(), name.end(), is_control_byte)) throw ProtocolError(UNSAFE_PATH);
}

bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at a link itself, so a dangling link still counts as existing.
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Compares whole path elements, not text: folder /r holds /r/a and /r itself, but not /rx/a; a
// path shorter than the folder fails at p == path.end().
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Never follows a link or junction planted inside: only the tree itself goes.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  // Errors are dropped: an attempt tree that cannot be removed now is cleared by the next
  // AttemptFolder under the same folder.
  remove_tree(path, ignored);
}

// The attempt folder lives exactly as long as this object.
class AttemptFolder {
 public:
  explicit AttemptFolder(const fs::path& downloads) {
    // Left by a process that was killed: under the update lock no attempt can
    // be running, so it goes now.
    for (const auto& entry : fs::directory_iterator(downloads)) {
      // rfind from position 0 matches only at the start, so this is a prefix test.
      if (utf8_from_path(entry.path().filename()).rfind(ATTEMPT_PREFIX, 0) == 0) remove_quietly(entry.path());
    }
    for (;;) {
      // On a name that already exists the loop draws new random hex instead of reusing that
      // folder.
      path_ = downloads / (ATTEMPT_PREFIX + random_hex(8));
      if (fs::create_directory(path_)) break;  // fresh, never one that existed
    }
  }
  // Takes the package and whatever is left in extracted/ with it; after a successful rename the
  // staged tree already lives on as versions/<version>.
  ~AttemptFolder() { remove_quietly(path_); }
  AttemptFolder(const AttemptFolder&) = delete;
  AttemptFolder& operator=(const AttemptFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void download_package(const VerifiedRelease& manifest, const fs::path& package, const StatusCallback& status,
                      const InstallOptions& options) {
  put(status, "Baixando aplicativo " + manifest.version + "...");
  MatrixClientOptions client_options;
  client_options.download_timeout = options.download_timeout;
  MatrixClient client(std::nullopt, client_options);

  std::ofstream out = create_new_stream(package);
  std::string piece;
  piece.reserve(PACKAGE_READ_PIECE);
  // manifest.size is above zero here, since _prepare_update refuses anything else, so the percent
  // below never divides by zero.
  const auto size = static_cast<uint64_t>(manifest.size);
  uint64_t total = 0;
  std::optional<uint64_t> reported_step;
  auto write_piece = [&] {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) throw fs::filesystem_error("write", package, std::make_error_code(std::errc::io_error));
    piece.clear();
    // With a 20 MiB package the first 1 MiB piece gives total 1048576, percent 5, step 1; the next
    // gives 10, step 2. A status line is added only when the 5% step changes, so at most 21 are
    // shown.
    uint64_t percent = total * 100 / size;
    if (!reported_step || *reported_step != percent / 5) {
      reported_step = percent / 5;
      put(status, "Baixando aplicativo " + manifest.version + ": " + std::to_string(percent) + "%");
    }
    checkpoint(options, "piece");
  };
  // The network hands over smaller chunks; they are gathered into 1 MiB
  // pieces, and the total is checked on every chunk so that an oversized
  // answer stops at once.
  const auto started = std::chrono::steady_clock::now();
  auto check = [&] {
    if (options.cancel && options.cancel->is_set()) throw ProtocolError(DOWNLOAD_CANCELLED);
    if (std::chrono::steady_clock::now() - started > options.download_deadline) throw ProtocolError(DOWNLOAD_TOO_SLOW);
  };
  client.download(manifest.download_path, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      // take never crosses a piece boundary: with 1 MiB minus 10 bytes gathered and a 64 KiB
      // chunk, 10 bytes fill the piece, it is written, and the rest of the chunk starts the next
      // piece.
      size_t take = std::min(chunk.size(), PACKAGE_READ_PIECE - piece.size());
      // Checked before the bytes are appended, so no byte past the signed size is ever written; a
      // short download is left to verify_download.
      if (total + take > size) throw ProtocolError(PACKAGE_EXCEEDS_MANIFEST);
      total += take;
      piece.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (piece.size() == PACKAGE_READ_PIECE) write_piece();
    }
  }, check);
  // The last partial piece; a package that is an exact multiple of the piece size has nothing left
  // here.
  if (!piece.empty()) write_piece();
  out.close();
  // close flushes the buffer, so a full disk may only show at this point.
  if (!out) throw fs::filesystem_error("close", package, std::make_error_code(std::errc::io_error));
}

void write_entry(const ZipPackage& zip, const ZipEntry& entry, const fs::path& target) {
  std::ofstream out = create_new_stream(target);
  zip.read(entry, [&](std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw fs::filesystem_error("write", target, std::make_error_code(std::errc::io_error));
  });
  out.close();
  if (!out) throw fs::filesystem_error("close", target, std::make_error_code(std::errc::io_error));
  if (entry.executable) {
    // perm_options::add sets execute for owner, group and others and keeps the bits the file
    // already had.
    fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  }
}

void extract_fresh(const ZipPackage& zip, const std::vector<ZipEntry>& entries, const fs::path& staging,
                   const InstallOptions& options) {
  for (const auto& entry : entries) {
    // Each name passes the path rules against the staging folder, so extraction never writes
    // outside it or through a link there.
    const fs::path out = _safe_path(staging, entry.name);
    if (entry.directory) {
      fs::create_directories(out);
    } else {
      // A file's parent folders are made here whether or not the archive listed them as entries.
      fs::create_directories(out.parent_path());
      write_entry(zip, entry, out);
    }
    checkpoint(options, "entry");
  }
}

void prove_existing(const ZipPackage& zip, const std::vector<ZipEntry>& entries, const fs::path& target) {
  std::set<std::string> expected;
  for (const auto& entry : entries) {
    // Installed names are resolved with the same rules as extraction, so a link inside the
    // existing version fails the proof.
    const fs::path installed = _safe_path(target, entry.name);
    const std::string name = entry_name(entry.name);
    expected.insert(name);
    if (entry.directory) continue;
    std::error_code error;
    // The installed file must be a plain file, not a link, with the entry's exact size; an error
    // from any of these checks also counts as incomplete.
    if (is_link_or_junction(installed) || !fs::is_regular_file(installed, error) ||
        fs::file_size(installed, error) != entry.size || error) {
      throw ProtocolError(EXISTING_INCOMPLETE);
    }
    Sha256 hash;
    // Hashes the entry's bytes as the archive gives them and compares with the installed file's
    // SHA-256, so equal sizes with different content are refused.
    zip.read(entry, [&](std::string_view bytes) { hash.update(bytes); });
    if (hash.hex_digest() != sha256_file(installed)) throw ProtocolError(EXISTING_DIFFERENT);
  }
  // The second pass walks the whole installed tree so that no extra file is accepted: each
  // non-folder path must be one of the entry names collected above.
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    const std::u8string generic = it->path().lexically_relative(target).generic_u8string();
    const std::string relative(generic.begin(), generic.end());
    // Called only for its checks, refusing a link, control character or unsafe name anywhere in
    // the installed tree.
    _safe_path(target, relative);
    if (it->is_directory() && !it->is_symlink()) continue;
    // Names compare exactly here, while _entries compared them casefolded.
    if (!expected.count(relative)) throw ProtocolError(EXISTING_UNEXPECTED);
  }
}

fs::path real_path(const fs::path& path) {
  std::error_code error;
  // weakly_canonical resolves links and dot parts in the part of the path that exists and keeps
  // the rest as written; on an error the path is only made absolute.
  fs::path real = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path) : real;
}

}  // namespace

fs::path _safe_path(const fs::path& root, std::string_view name) {
  const std::vector<std::string> parts = split_name(name);
  // An absolute name is refused here because split_name would show it only as an empty first part,
  // which the join below skips.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) throw ProtocolError(UNSAFE_PATH);
  if (has_control_character(name)) throw ProtocolError(UNSAFE_PATH);
  for (const auto& part : parts) {
    // A colon would let a part name a drive or an alternate data stream on Windows.
    if (part == "." || part == ".." || part.find(':') != std::string::npos) throw ProtocolError(UNSAFE_PATH);
    // Windows drops trailing dots and spaces from names, so "a." and "a" would reach the same
    // file.
    if (!part.empty() && (part.back() == ' ' || part.back() == '.')) throw ProtocolError(UNSAFE_PATH);
  }
  fs::path path = root;
  // Empty parts from doubled or trailing separators add nothing: "a//b/" joins as root/a/b.
  for (const auto& part : parts)
    if (!part.empty()) path /= path_from_utf8(part);

  // The path and every folder above it, up to and including root.
  const size_t depth = static_cast<size_t>(std::count_if(parts.begin(), parts.end(), [](auto& p) { return !p.empty(); }));
  fs::path walk = path;
  // For "versions/1.2" depth is 2, so the loop checks root/versions/1.2, root/versions and root; a
  // level that does not exist yet is passed over, so a new install target is allowed.
  for (size_t level = 0; level <= depth; ++level) {
    if (exists_no_follow(walk) && is_link_or_junction(walk)) throw ProtocolError(LINK_IN_INSTALLATION);
    walk = walk.parent_path();
  }
  // Both sides are resolved the same way, so links above root affect them alike and only an escape
  // from root fails.
  if (!is_inside(real_path(path), real_path(root))) throw ProtocolError(OUTSIDE_AUTHORIZED_FOLDER);
  return path;
}

std::vector<ZipEntry> _entries(const ZipPackage& package) {
  const uint64_t count = package.entry_count();
  if (count > MAX_PACKAGE_ENTRIES) throw ProtocolError(UNPACKED_LIMIT);
  std::vector<ZipEntry> entries;
  entries.reserve(count);
  uint64_t announced = 0;
  for (uint64_t i = 0; i < count; ++i) {
    entries.push_back(package.entry(i));
    announced += entries.back().size;
    // Each size is also checked alone: one entry announcing close to 2^64 bytes could wrap the sum
    // back under the limit, but fails this test.
    if (announced > MAX_PACKAGE_UNPACKED_BYTES || entries.back().size > MAX_PACKAGE_UNPACKED_BYTES)
      throw ProtocolError(UNPACKED_LIMIT);
  }
  std::set<std::string> seen;
  const std::string top = std::string(PACKAGE_TOP_FOLDER) + "/";
  for (const auto& entry : entries) {
    if (has_control_character(entry.name)) throw ProtocolError(UNSAFE_PATH);
    const std::string name = entry_name(entry.name);
    // Names are compared casefolded, since on a case-insensitive file system Arvendo/A.txt and
    // Arvendo/a.txt would be one file; a symlink entry fails the package the same way.
    if (!seen.insert(casefold(name)).second || entry.symlink) throw ProtocolError(DUPLICATE_OR_LINK);
    // Only the top folder or names under it pass: "Arvendo" and "Arvendo/x" do, "ArvendoX/x" and
    // "x" do not.
    if (name != PACKAGE_TOP_FOLDER && name.rfind(top, 0) != 0) throw ProtocolError(OUTSIDE_APP_FOLDER);
  }
  return entries;
}

fs::path _prepare_update(const fs::path& root, const VerifiedRelease& manifest, const StatusCallback& status,
                         const InstallOptions& options) {
  version_tuple(manifest.version);
  // A lower sequence than the marker is refused; an equal one passes, and with no marker any
  // sequence does.
  if (fs::exists(root / SEQUENCE_MARKER_NAME) && manifest.sequence < read_sequence_marker(root))
    throw ProtocolError(SEQUENCE_ROLLBACK);
  // Refused before any download: the piece writer's percent divides by this size.
  if (manifest.size <= 0) throw ProtocolError(DOWNLOAD_INCOMPLETE);

  // The target first: a link planted at versions/ stops us before anything is created.
  const fs::path target = _safe_path(root, "versions/" + manifest.version);
  const fs::path downloads = _safe_path(root, "updates/" + manifest.version);
  fs::create_directories(downloads);

  // The attempt folder, holding package and staging tree, is removed when this function leaves,
  // whether by return or by throw.
  AttemptFolder attempt(downloads);
  const fs::path package = attempt.path() / "package.zip";
  download_package(manifest, package, status, options);

  put(status, "Conferindo integridade do pacote...");
  // The package is proven against the manifest before the archive is opened or any name is read
  // from it.
  verify_download(package, manifest);
  checkpoint(options, "verified");

  const fs::path staging = attempt.path() / "extracted";
  fs::create_directory(staging);
  refuse_control_bytes_in_stored_names(package);
  ZipPackage zip(package);
  const std::vector<ZipEntry> entries = _entries(zip);

  // Anything already under versions/<version> is never extracted over; it must pass the proof
  // instead.
  if (exists_no_follow(target)) {
    put(status, "Conferindo versao ja instalada...");
    prove_existing(zip, entries, target);
  } else {
    put(status, "Instalando nova versao...");
    extract_fresh(zip, entries, staging, options);
    std::error_code error;
    // The executable is required in the staged tree before the rename, so a package without it
    // never becomes a version.
    if (is_link_or_junction(staging / PACKAGE_EXECUTABLE) ||
        !fs::is_regular_file(staging / PACKAGE_EXECUTABLE, error)) {
      throw ProtocolError(EXECUTABLE_MISSING);
    }
    checkpoint(options, "staged");
    fs::create_directories(target.parent_path());
    _safe_path(root, "versions/" + manifest.version);  // nothing planted meanwhile
    // One rename of the whole tree that never replaces: a folder that appeared
    // meanwhile under the name is proven like any installed version, and
    // left as it is.
    if (rename_folder_no_replace(staging, target)) {
      checkpoint(options, "installed");
    } else {
      // The rename did not happen: whatever now holds the name must prove identical, and the
      // staged copy leaves with the attempt folder.
      put(status, "Conferindo versao ja instalada...");
      prove_existing(zip, entries, target);
    }
  }
  const fs::path executable = target / PACKAGE_EXECUTABLE;
  std::error_code error;
  // Checked again on the final tree, which may be a proven existing one rather than this
  // extraction.
  if (is_link_or_junction(executable) || !fs::is_regular_file(executable, error)) throw ProtocolError(EXECUTABLE_MISSING);
  // canonical resolves the whole path, so the caller gets the executable's real location, and it
  // throws if the file is gone.
  return fs::canonical(executable);
}

fs::path prepare_update(const fs::path& root, const VerifiedRelease& manifest, const StatusCallback& status,
                        const InstallOptions& options) {
  // The lock covers all of _prepare_update, from clearing old attempt folders to returning the
  // executable path.
  FileLock lock = update_lock(root);
  return _prepare_update(root, manifest, status, options);
}

ProtocolError _launch_error(const std::exception& exc) {
  // Only a start refused with the Application Control error code gets its own message; every other
  // failure passed here becomes LAUNCH_FAILED.
  if (auto* start = dynamic_cast<const ProcessStartError*>(&exc); start && start->os_code() == APPLICATION_CONTROL_ERROR)
    return ProtocolError(APPLICATION_CONTROL_BLOCKED);
  return ProtocolError(LAUNCH_FAILED);
}

bool install_update(const fs::path& root, const VerifiedRelease& manifest, const StatusCallback& status,
                    const InstallOptions& options) {
  fs::path executable;
  try {
    // A ProtocolError passes unchanged; disk, network and TLS, and stream failures become
    // DOWNLOAD_FAILED; any other exception reaches the caller as thrown.
    executable = prepare_update(root, manifest, status, options);
  } catch (const ProtocolError&) {
    throw;
  } catch (const fs::filesystem_error&) {
    throw ProtocolError(DOWNLOAD_FAILED);
  } catch (const RuntimeFamilyError&) {  // MatrixUnavailable, MatrixTrustError: network and TLS
    throw ProtocolError(DOWNLOAD_FAILED);
  } catch (const std::ios_base::failure&) {
    throw ProtocolError(DOWNLOAD_FAILED);
  }

  put(status, "Verificando inicializacao da nova versao...");
  try {
    // The new executable runs once with --version under start_check_limit; only an exit code of 0
    // within that time lets the update go on.
    ProcessResult check = run_and_capture({utf8_from_path(executable), "--version"}, {}, options.start_check_limit);
    // ProtocolErrors thrown in this block are not among the handlers below and reach the caller
    // unchanged.
    if (check.timed_out) throw ProtocolError(START_CHECK_TOO_LONG);
    if (check.exit_code != 0) throw ProtocolError(START_CHECK_FAILED);

    put(status, "Verificando componente de integracao com o Chrome...");
    try {
      verify_native_host(executable.parent_path() / INSTALLED_HOST, manifest.version, options.host_check_limit);
    } catch (const NativeHostBlocked&) {
      // A host blocked by Windows does not stop the update; only this status line reports it, and
      // any other host failure propagates.
      put(status, HOST_BLOCKED_STATUS);
    }

    put(status, "Atualizando atalho do Menu Iniciar...");
    update_shortcut(executable, root, std::nullopt, options.shortcut_limit);

    put(status, "Abrindo nova versao...");
    // Started detached, and its id is stored only after the start check, host check and shortcut
    // update have passed.
    const int64_t pid = start_detached({utf8_from_path(executable)});
    std::lock_guard lock(hand_over_mutex);
    hand_over_pid = pid;
  } catch (const PowerShellTimeout&) {
    // A PowerShell time-out from any step in this block counts as a check that took too long.
    throw ProtocolError(START_CHECK_TOO_LONG);
  } catch (const ProcessStartError& failure) {
    throw _launch_error(failure);
  } catch (const fs::filesystem_error& failure) {
    throw _launch_error(failure);
  }
  return true;
}

std::optional<int64_t> take_hand_over() {
  std::lock_guard lock(hand_over_mutex);
  // exchange returns the stored id and clears it, so a second call gets nothing until another
  // install starts a version.
  return std::exchange(hand_over_pid, std::nullopt);
}

bool new_version_took_over(const fs::path& lock_path, int64_t pid, std::chrono::milliseconds limit,
                           std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      // Getting the lock means nobody holds it yet; the probe goes out of scope at the end of the
      // try block, before the process check.
      FileLock probe = local_lock(lock_path);
    } catch (const ProtocolError&) {
      return true;  // held: the new version has it
    }
    // The lock is tried before the process and deadline checks, so a version that took the lock is
    // seen even on the last probe; with 30000 ms and 250 ms pauses that is about 120 probes.
    if (!process_running(pid)) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
  }
}

bool ensure_current_shortcut(const fs::path& root) {
  if (!installed_mode()) return false;
  const fs::path expected = root / "versions" / build::VERSION / PACKAGE_EXECUTABLE;
  std::error_code error;
  // Both sides are resolved, so the shortcut is rewritten only when this process runs from root's
  // copy of its own version; otherwise false is returned and the shortcut is left alone.
  if (!fs::is_regular_file(expected, error) || real_path(expected) != real_path(current_executable_path()))
    return false;
  update_shortcut(expected, root);
  return true;
}

}  // namespace arvendo
