#include "platform/debug_pipe.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <cwctype>
#include <system_error>

namespace arvendo {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument quoted the way CommandLineToArgvW and the C runtime split it.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      line += c;
      backslashes = 0;
    }
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

// The current environment with `overrides` applied, as a CreateProcessW block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : overrides) wide.emplace_back(widen(name), widen(value));
  std::wstring block;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring item = entry;
      // Entries such as "=C:=C:\dir" start with '='; keep them as they are.
      size_t equals = item.find(L'=', 1);
      bool replaced = false;
      if (equals != std::wstring::npos)
        for (const auto& pair : wide) replaced = replaced || same_name(item.substr(0, equals), pair.first);
      if (!replaced) block.append(item).push_back(L'\0');
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : wide) block.append(name + L"=" + value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

struct DebugPipeProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE command_write = nullptr;  // our end of the browser's descriptor 3
  HANDLE reply_read = nullptr;     // our end of the browser's descriptor 4
  ~Impl() {
    for (HANDLE handle : {process, job, command_write, reply_read})
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

DebugPipeProcess::DebugPipeProcess(const Options& options) : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE command_read = nullptr;
  HANDLE reply_write = nullptr;
  if (!CreatePipe(&command_read, &impl_->command_write, &inherit, 0)) fail("CreatePipe");
  if (!CreatePipe(&impl_->reply_read, &reply_write, &inherit, 0)) {
    CloseHandle(command_read);
    fail("CreatePipe");
  }
  struct ChildEnds {
    HANDLE a, b;
    ~ChildEnds() {
      CloseHandle(a);
      CloseHandle(b);
    }
  } child_ends{command_read, reply_write};
  SetHandleInformation(impl_->command_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl_->reply_read, HANDLE_FLAG_INHERIT, 0);

  // The C runtime's inherited descriptors travel in lpReserved2: a count,
  // one flag byte per descriptor, then one handle per descriptor. The
  // browser reads descriptor 3 and writes descriptor 4; 0-2 stay closed.
  constexpr int COUNT = 5;
  constexpr unsigned char FOPEN = 0x01, FPIPE = 0x08;
  std::vector<unsigned char> crt(sizeof(int) + COUNT * (1 + sizeof(HANDLE)), 0);
  int count = COUNT;
  std::memcpy(crt.data(), &count, sizeof count);
  unsigned char* flags = crt.data() + sizeof(int);
  unsigned char* handles = flags + COUNT;
  for (int fd = 0; fd < COUNT; ++fd) {
    HANDLE handle = fd == 3 ? command_read : fd == 4 ? reply_write : INVALID_HANDLE_VALUE;
    flags[fd] = (fd == 3 || fd == 4) ? (FOPEN | FPIPE) : 0;
    std::memcpy(handles + fd * sizeof(HANDLE), &handle, sizeof(HANDLE));
  }

  // Only the two pipe ends are inherited, whatever else the agent has open.
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<unsigned char> attribute_storage(attribute_size);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) fail("InitializeProcThreadAttributeList");
  HANDLE inherited[2] = {command_read, reply_write};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    fail("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.cbReserved2 = static_cast<WORD>(crt.size());
  startup.StartupInfo.lpReserved2 = crt.data();
  startup.lpAttributeList = attributes;

  std::wstring application = options.executable.wstring();
  std::wstring command_line;
  append_quoted(command_line, application);
  for (const auto& argument : options.arguments) append_quoted(command_line, widen(argument));
  std::wstring environment = environment_block(options.environment);

  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                environment.data(), nullptr, &startup.StartupInfo, &info);
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    SetLastError(start_error);
    fail("CreateProcessW");
  }
  // The browser and all its helpers end when the job's last handle closes,
  // so a crash of the agent never leaves the isolated browser behind.
  impl_->job = CreateJobObjectW(nullptr, nullptr);
  if (impl_->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(impl_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!AssignProcessToJobObject(impl_->job, info.hProcess)) {
      CloseHandle(impl_->job);
      impl_->job = nullptr;
    }
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  impl_->process = info.hProcess;
  pid_ = static_cast<long>(info.dwProcessId);
  (void)options.keep_stderr;  // the browser has no console to inherit on Windows
}

DebugPipeProcess::~DebugPipeProcess() { kill(); }

bool DebugPipeProcess::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(impl_->command_write, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

size_t DebugPipeProcess::read_some(char* buffer, size_t size) {
  DWORD got = 0;
  DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!ReadFile(impl_->reply_read, buffer, chunk, &got, nullptr)) return 0;
  return got;
}

bool DebugPipeProcess::exited() {
  if (reaped_) return true;
  if (WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) {
    reaped_ = true;
    if (impl_->job != nullptr) TerminateJobObject(impl_->job, 1);  // helpers that outlived it
  }
  return reaped_;
}

bool DebugPipeProcess::wait_exit(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  DWORD wait = limit.count() < 0 ? 0 : static_cast<DWORD>(limit.count());
  if (WaitForSingleObject(impl_->process, wait) != WAIT_OBJECT_0) return false;
  return exited();
}

void DebugPipeProcess::kill() noexcept {
  if (!impl_ || impl_->process == nullptr) return;
  if (!reaped_) {
    if (impl_->job != nullptr) TerminateJobObject(impl_->job, 1);
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, INFINITE);
    reaped_ = true;
  }
}

bool browser_needs_no_sandbox() { return false; }

}  // namespace arvendo
