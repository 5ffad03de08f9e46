#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/win32/reparse.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD code = GetLastError()) {
  throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(code), std::system_category()));
}

struct Handle {
  HANDLE value;
  explicit Handle(HANDLE h) : value(h) {}
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE && value != nullptr) CloseHandle(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void close() {
    if (value != INVALID_HANDLE_VALUE && value != nullptr) CloseHandle(value);
    value = INVALID_HANDLE_VALUE;
  }
};

void write_all(HANDLE file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) fail("write", path);
    bytes.remove_prefix(written);
  }
}

// Writes and flushes to the device; on any failure the file is deleted.
void fill(Handle& file, std::string_view bytes, const fs::path& path) {
  try {
    write_all(file.value, bytes, path);
    if (!FlushFileBuffers(file.value)) fail("flush", path);
  } catch (...) {
    file.close();
    DeleteFileW(path.c_str());
    throw;
  }
  file.close();
}

}  // namespace

void replace_file_atomically(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the temporary's name is
  // replaced, never written through.
  Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.value == INVALID_HANDLE_VALUE) fail("open", temporary);
  fill(file, bytes, temporary);
  try {
    rename_replacing(temporary, target);
  } catch (...) {
    DeleteFileW(temporary.c_str());
    throw;
  }
}

namespace {

// The rename with POSIX semantics (Windows 10 1709 and later, on NTFS and
// ReFS): a target that a reader holds open with delete sharing is replaced,
// and the reader goes on seeing the old content.
struct PosixRename {
  DWORD code = 0;        // 0 on success
  bool renamed = false;  // the rename itself happened (a flush may still fail)
  std::wstring file_system;
};

PosixRename rename_posix(const fs::path& from, const fs::path& to) {
  PosixRename result;
  // The temporary itself is renamed, never a link's target; write access lets
  // the flush below make the new name durable.
  Handle file(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.value == INVALID_HANDLE_VALUE) {
    result.code = GetLastError();
    return result;
  }
  std::error_code ignored;
  std::wstring name = fs::absolute(to, ignored).wstring();
  if (name.empty()) name = to.wstring();
  std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  // FileRenameInfoEx (22), which the headers only name for newer targets.
  constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  if (!SetFileInformationByHandle(file.value, RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size()))) {
    result.code = GetLastError();
    wchar_t file_system[MAX_PATH + 1] = {};
    if (GetVolumeInformationByHandleW(file.value, nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                      MAX_PATH + 1))
      result.file_system = file_system;
    return result;
  }
  result.renamed = true;
  if (!FlushFileBuffers(file.value)) result.code = GetLastError();
  return result;
}

// Windows 10 1709 (build 16299) brought the POSIX rename. The version is
// asked of ntdll: GetVersionEx answers what the manifest declares.
bool system_has_posix_rename() {
  static const bool has = [] {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll ? reinterpret_cast<RtlGetVersion>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!get || get(&version) != 0) return false;
    return detail::version_has_posix_rename(version.dwMajorVersion, version.dwBuildNumber);
  }();
  return has;
}

// Someone else has the target (or the temporary) open in a way that stops the
// rename: an antivirus or indexer reading it, a reader without delete sharing.
// Such holds are short.
bool sharing_conflict(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

namespace detail {

bool version_has_posix_rename(unsigned long major, unsigned long build) {
  return major > 10 || (major == 10 && build >= 16299);
}

bool posix_rename_unsupported(unsigned long code, std::wstring_view file_system) {
  // A file system or filter driver that says it does not do this.
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) return true;
  // An unknown information class: expected only from a volume that predates
  // the POSIX rename (FAT, exFAT, a network share). On NTFS or ReFS it is a
  // fault, not a reason to go quietly another way.
  if (code == ERROR_INVALID_PARAMETER) return file_system != L"NTFS" && file_system != L"ReFS";
  return false;
}

}  // namespace detail

void rename_replacing(const fs::path& from, const fs::path& to) {
  // About two seconds in all before a conflict counts as a failure.
  constexpr DWORD PAUSES_MS[] = {10, 20, 40, 80, 160, 320, 500, 500, 500};
  bool posix = system_has_posix_rename();
  for (size_t attempt = 0;; ++attempt) {
    DWORD code = 0;
    if (posix) {
      PosixRename attempt_result = rename_posix(from, to);
      code = attempt_result.code;
      // Renamed but not made durable: the caller must not take it as written.
      if (attempt_result.renamed && code != 0) fail("flush", to, code);
      // The volume (a FAT stick, a network share) lacks it: the classic move.
      if (code != 0 && detail::posix_rename_unsupported(code, attempt_result.file_system)) posix = false;
    }
    if (!posix) {
      code = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                 ? 0
                 : GetLastError();
    }
    if (code == 0) return;
    if (!sharing_conflict(code) || attempt >= std::size(PAUSES_MS)) fail("rename", to, code);
    if (detail::replace_retry_observer) detail::replace_retry_observer();
    Sleep(PAUSES_MS[attempt]);
  }
}

bool create_file_exclusive(const fs::path& path, std::string_view bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.value == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
    fail("open", path, code);
  }
  fill(file, bytes, path);
  return true;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  // Backup semantics opens folders too; the reparse flag looks at a link
  // itself, not at its target.
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.value == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.value, &info)) return std::nullopt;
  auto join = [](DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; };
  // FILETIME counts 100 ns from 1601; identities use ns from 1970 as on Linux.
  constexpr int64_t EPOCH_DIFFERENCE = 116444736000000000LL;
  int64_t ticks = static_cast<int64_t>(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  return FileIdentity{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                      join(info.nFileSizeHigh, info.nFileSizeLow), (ticks - EPOCH_DIFFERENCE) * 100};
}

// The reparse point itself is opened (never its target) to read its tag.
bool is_link_or_junction(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // A reparse point we cannot look into is not trusted to be a plain file.
  if (file.value == INVALID_HANDLE_VALUE) return true;
  return win32::is_name_surrogate(file.value);
}

void make_owner_only(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail("stat", path);
  if (is_link_or_junction(path)) fail("set security", path, ERROR_CANT_ACCESS_FILE);

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("token", path);
  Handle token_handle(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) fail("token", path);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  std::vector<BYTE> acl_bytes(acl_size);
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  // What a folder later holds inherits the same single entry.
  DWORD inherit = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid)) {
    fail("acl", path);
  }
  std::wstring name = path.wstring();
  // Protected: the entries inherited from the parent folder go.
  DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, acl, nullptr);
  if (result != ERROR_SUCCESS) fail("set security", path, result);
}

namespace {

// The extended-length form of a path ("\\?\C:\..." or "\\?\UNC\server\..."),
// which the system takes at any length whatever its long-path setting. It
// turns off the system's own clean-up of the path, so the path is made
// absolute and clean first.
std::wstring extended_length(const fs::path& path, std::error_code& error) {
  std::wstring text = fs::absolute(path, error).lexically_normal().wstring();
  if (error) return {};
  std::replace(text.begin(), text.end(), L'/', L'\\');
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  if (text.rfind(LR"(\\?\)", 0) == 0 || text.rfind(LR"(\\.\)", 0) == 0) return text;
  if (text.rfind(LR"(\\)", 0) == 0) return LR"(\\?\UNC\)" + text.substr(2);
  return LR"(\\?\)" + text;
}

std::error_code system_error_code(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

EntryKind kind_of(const WIN32_FIND_DATAW& data) {
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(data.dwReserved0))
    return EntryKind::link;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::folder;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::other;
  return EntryKind::file;
}

struct Search {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Search() {
    if (value != INVALID_HANDLE_VALUE) FindClose(value);
  }
};

// The entry `path` itself (not what it holds), as its folder records it.
std::optional<WIN32_FIND_DATAW> entry_of(const std::wstring& extended, std::error_code& error) {
  WIN32_FIND_DATAW data{};
  Search search{FindFirstFileExW(extended.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0)};
  if (search.value == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) error = system_error_code(code);
    return std::nullopt;
  }
  return data;
}

}  // namespace

std::vector<FolderEntry> list_folder(const fs::path& folder, std::error_code& error) {
  std::vector<FolderEntry> entries;
  error.clear();
  std::wstring pattern = extended_length(folder, error);
  if (error) return entries;
  pattern += pattern.back() == L'\\' ? L"*" : L"\\*";
  WIN32_FIND_DATAW data{};
  Search search{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH)};
  if (search.value == INVALID_HANDLE_VALUE) {
    error = system_error_code(GetLastError());
    return entries;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({folder / data.cFileName, kind_of(data)});
  } while (FindNextFileW(search.value, &data));
  if (const DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES) {
    error = system_error_code(code);
    entries.clear();
  }
  return entries;
}

std::uintmax_t remove_tree(const fs::path& path, std::error_code& error) {
  error.clear();
  const std::wstring extended = extended_length(path, error);
  if (error) return 0;
  const std::optional<WIN32_FIND_DATAW> entry = entry_of(extended, error);
  if (!entry) return 0;
  const EntryKind kind = kind_of(*entry);
  const bool folder_like = (entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::uintmax_t removed = 0;
  if (kind == EntryKind::folder) {
    std::error_code listed;
    for (const FolderEntry& inner : list_folder(path, listed)) {
      std::error_code failure;
      removed += remove_tree(inner.path, failure);
      if (failure && !error) error = failure;
    }
    if (listed && !error) error = listed;
  }
  // A folder, or a link or junction to one, goes with RemoveDirectory (which
  // removes the link, not its target); anything else with DeleteFile, once
  // more without its read-only mark when that is what stopped it.
  auto remove = [&] { return folder_like ? RemoveDirectoryW(extended.c_str()) : DeleteFileW(extended.c_str()); };
  BOOL done = remove();
  if (!done && GetLastError() == ERROR_ACCESS_DENIED && (entry->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(extended.c_str(), entry->dwFileAttributes & ~FILE_ATTRIBUTE_READONLY))
    done = remove();
  if (done) {
    ++removed;
  } else if (!error) {
    error = system_error_code(GetLastError());
  }
  return removed;
}

}  // namespace arvendo
