/*
 * Turns a Start description into a suspended Windows child. command_line quotes the UTF-8
 * arguments into one wide string, environment_block merges overrides into a sorted copy of our
 * environment, and create_suspended passes both to CreateProcessW with an explicit list of
 * inherited handles. The caller then makes a job with kill_on_close_job and hands the child to
 * run_in_job, which resumes it only once it is inside that job. Win32 failures are thrown with the
 * Windows error code.
 */
#include "platform/win32/child_process.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "base/utf.h"
#include "platform/process.h"

namespace arvendo::win32 {
namespace {

// A NUL would end the wide string early wherever Windows reads it as NUL-terminated, so it is
// refused rather than cutting an argument or environment entry short.
std::wstring widen(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("NUL byte in a process argument");
  return utf16_from_utf8<wchar_t>(text);
}

// One argument quoted the way CommandLineToArgvW and the C runtime parse it
// back: quotes only when needed; backslashes doubled where they precede a
// quote or the closing quote; inner quotes escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument takes the quoted path and becomes a pair of quotes; left bare it would
  // vanish when the line is split.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes matter only before a quote: before an inner quote the run is doubled and one
    // more escapes the quote, so a\"b is written a\\\"b; before any other character the run is
    // copied as it is.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line.push_back(c);
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The default reads GetLastError at the call, so callers that clean up first pass the code they
// saved before that.
[[noreturn]] void fail(const char* what, DWORD code = GetLastError()) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

}  // namespace

std::wstring command_line(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) throw std::invalid_argument("empty process arguments");
  std::wstring program = widen(args[0]);
  // The program name is parsed without escapes: it can only be quoted whole.
  if (program.find(L'"') != std::wstring::npos) throw std::invalid_argument("quote in a program name");
  // The extension check works on a lowercased copy, so X.BAT and y.Cmd are refused too.
  std::wstring lower = program;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
  for (std::wstring_view extension : {L".bat", L".cmd"}) {
    if (lower.size() >= extension.size() &&
        lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0)
      throw std::invalid_argument("batch files are not started directly");
  }
  // Only spaces and tabs force quotes around the program, and then it is wrapped whole.
  std::wstring line = program.find_first_of(L" \t") != std::wstring::npos ? L"\"" + program + L"\"" : program;
  for (size_t i = 1; i < args.size(); ++i) {
    line.push_back(L' ');
    append_quoted(line, widen(args[i]));
  }
  return line;
}

std::vector<wchar_t> environment_block(const Environment& overrides) {
  // entries holds what goes into the block; added holds the overrides, where empty text marks a
  // removal.
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // name, "name=value"
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [key, value] : overrides) {
    std::wstring name = widen(key);
    if (name.empty() || name.find(L'=') != std::wstring::npos) throw std::invalid_argument("bad environment name");
    // A later override of the same name wins.
    std::erase_if(added, [&](const auto& a) { return same_name(a.first, name); });
    // A removed variable still hides the inherited one; it is left out below.
    added.emplace_back(name, value == ENV_REMOVED ? std::wstring() : name + L"=" + widen(value));
  }
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The environment is a run of NUL-terminated entries ended by an empty one; each step skips an
    // entry and its terminator.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring text(entry);
      // Names such as "=C:" start with '='; the separator is the next one.
      std::wstring name = text.substr(0, text.find(L'=', 1));
      // An inherited variable that any override names, set or removed, is dropped so the override
      // alone decides it.
      bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& a) { return same_name(a.first, name); });
      if (!replaced) entries.emplace_back(std::move(name), std::move(text));
    }
    FreeEnvironmentStringsW(block);
  }
  // Removals carry empty text and are skipped, so the name is absent from the child's environment.
  for (auto& entry : added)
    if (!entry.second.empty()) entries.push_back(std::move(entry));
  // stable_sort keeps the input order of names that compare equal without case.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::vector<wchar_t> block;
  for (const auto& entry : entries) {
    block.insert(block.end(), entry.second.begin(), entry.second.end());
    block.push_back(L'\0');
  }
  // With no variables the block still needs two NULs; otherwise the extra NUL after the last entry
  // ends it.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

HANDLE kill_on_close_job(bool breakaway_ok) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) fail("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (breakaway_ok ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0);
  // The error code is read before CloseHandle, which may change it.
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    DWORD code = GetLastError();
    CloseHandle(job);
    fail("SetInformationJobObject", code);
  }
  return job;
}

PROCESS_INFORMATION create_suspended(const Start& start) {
  const std::string program = start.args.empty() ? std::string() : start.args[0];
  std::wstring line = command_line(start.args);
  std::vector<wchar_t> block = environment_block(start.environment);
  std::vector<HANDLE> inherit;
  for (HANDLE h : start.inherit)
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);

  STARTUPINFOEXW startup{};
  startup.StartupInfo = start.startup;
  // cb is the size of the extended structure, which with EXTENDED_STARTUPINFO_PRESENT lets
  // CreateProcessW read lpAttributeList.
  startup.StartupInfo.cb = sizeof startup;
  std::vector<BYTE> storage;
  auto* attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(nullptr);
  if (!inherit.empty()) {
    // Only these handles reach the child, even when another thread starts a
    // process at the same moment with inheritable handles of its own. Without
    // the list every inheritable handle would leak into the child, so a list
    // that cannot be set up ends the start.
    SIZE_T size = 0;
    // This first call only reports the size a one-attribute list needs; its result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      throw ProcessStartError(static_cast<int>(GetLastError()), program);
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD code = GetLastError();
      DeleteProcThreadAttributeList(attributes);
      throw ProcessStartError(static_cast<int>(code), program);
    }
    startup.lpAttributeList = attributes;
  }
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | start.flags |
                (attributes != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  std::wstring application = start.application.wstring();
  std::wstring directory = start.working_directory.wstring();
  PROCESS_INFORMATION info{};
  // Handles are inherited only when the attribute list exists, so an empty inherit list lets no
  // handle reach the child. A null application or directory leaves Windows to take the program
  // from the command line and use our working directory.
  BOOL ok = CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                           attributes != nullptr, flags, block.data(), directory.empty() ? nullptr : directory.c_str(),
                           &startup.StartupInfo, &info);
  // Read before DeleteProcThreadAttributeList can overwrite it.
  DWORD error = GetLastError();
  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  if (!ok) throw ProcessStartError(static_cast<int>(error), program);
  return info;
}

void run_in_job(HANDLE job, PROCESS_INFORMATION& info) {
  // A child outside the job is terminated and waited on, both handles closed and info zeroed, so
  // the caller holds nothing to close again.
  if (!AssignProcessToJobObject(job, info.hProcess)) {
    DWORD code = GetLastError();
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    info = PROCESS_INFORMATION{};
    fail("AssignProcessToJobObject", code);
  }
  // Runs only after the assignment succeeded, so the child never executes outside the job.
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  info.hThread = nullptr;
}

}  // namespace arvendo::win32
