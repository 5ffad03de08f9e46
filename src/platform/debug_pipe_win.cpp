#include "platform/debug_pipe.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <system_error>

#include "base/utf.h"
#include "platform/win32/child_process.h"

namespace arvendo {

namespace {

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
  win32::Start start;
  start.application = options.executable;
  start.args.push_back(utf8_from_path(options.executable));
  start.args.insert(start.args.end(), options.arguments.begin(), options.arguments.end());
  start.environment = options.environment;
  start.inherit = {command_read, reply_write};
  start.startup.cbReserved2 = static_cast<WORD>(crt.size());
  start.startup.lpReserved2 = crt.data();
  // The browser and all its helpers end when the job's last handle closes,
  // so a crash of the agent never leaves the isolated browser behind; a
  // browser that cannot be put into the job is not started.
  impl_->job = win32::kill_on_close_job(false);
  PROCESS_INFORMATION info = win32::create_suspended(start);
  win32::run_in_job(impl_->job, info);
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
