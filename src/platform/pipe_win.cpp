// Named pipes in message mode with overlapped I/O, so that every wait has a
// limit and interrupt() (a manual-reset event) can end it from another thread.
#include <windows.h>
#include <sddl.h>

#include <stdexcept>
#include <vector>

#include "base/utf.h"
#include "platform/pipe.h"

namespace arvendo {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(PipeFailure failure, DWORD code, const std::string& what) {
  throw PipeError(failure, static_cast<int>(code), what);
}

// Turns a Windows error into the category callers act on. A cancelled I/O ends with
// ERROR_OPERATION_ABORTED and counts as closed.
PipeFailure classify(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return PipeFailure::not_found;
    case ERROR_PIPE_BUSY:
      return PipeFailure::busy;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
      return PipeFailure::closed;
    default:
      return PipeFailure::other;
  }
}

[[noreturn]] void fail_with(DWORD code, const std::string& what) { fail(classify(code), code, what); }

// Pipe names are UTF-8 like every narrow string at this seam.
std::wstring widen(const std::string& text) { return utf16_from_utf8<wchar_t>(text); }

HANDLE new_event() {
  // Manual reset, created unset: once set, an event stays visible to every later wait and to
  // is_set until reset.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) fail(PipeFailure::other, GetLastError(), "CreateEvent");
  return event;
}

void close_handle(HANDLE& handle) noexcept {
  // CreateFile-style handles fail as INVALID_HANDLE_VALUE and events as nullptr; both are skipped,
  // and the reset to nullptr makes a second close harmless.
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

Clock::time_point deadline_of(PipeWait limit) {
  // Limits over a year count as forever, so now() + limit cannot overflow for values near
  // PipeWait::max().
  if (limit == PIPE_WAIT_FOREVER || limit > std::chrono::hours(24 * 365)) return Clock::time_point::max();
  return Clock::now() + limit;
}

DWORD remaining_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  // Rounds up so a remainder of 2.3 ms waits 3 ms, not 2; a timed wait never becomes 0 early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Capped below INFINITE so a finite deadline never turns into an endless wait.
  return static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

bool is_set(HANDLE event) { return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// One overlapped operation on `handle`. `started` and `start_error` are what
// the call that began it returned. Gives the bytes moved and the final error
// (0, or for example ERROR_MORE_DATA); throws closed when a cancel event
// fires first and timed_out at `deadline`, after cancelling the operation.
DWORD complete(HANDLE handle, OVERLAPPED& overlapped, BOOL started, DWORD start_error, HANDLE cancel,
               HANDLE other_cancel, Clock::time_point deadline, DWORD& error) {
  error = started ? 0 : start_error;
  // An immediate failure other than ERROR_IO_PENDING is not waited on: 0 bytes, with the error
  // left for the caller.
  if (!started && start_error != ERROR_IO_PENDING) return 0;
  if (!started) {
    // With bWaitAll FALSE the lowest signalled index is reported, so a completion that races an
    // interrupt still counts as done.
    HANDLE waits[3] = {overlapped.hEvent, cancel, other_cancel};
    DWORD count = other_cancel != nullptr ? 3 : 2;
    DWORD result = WaitForMultipleObjects(count, waits, FALSE, remaining_ms(deadline));
    if (result != WAIT_OBJECT_0) {
      // The cancelled operation is waited out before throwing, because the OVERLAPPED and the
      // buffer live in the caller's frame and the system must not write to them after it returns.
      CancelIoEx(handle, &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
      if (result == WAIT_TIMEOUT) fail(PipeFailure::timed_out, 0, "pipe wait timed out");
      if (result == WAIT_FAILED) fail(PipeFailure::other, GetLastError(), "WaitForMultipleObjects");
      fail(PipeFailure::closed, 0, "pipe interrupted");
    }
  }
  DWORD bytes = 0;
  // Also reached for a synchronous start; with ERROR_MORE_DATA the byte count is the part that fit
  // in the buffer.
  error = GetOverlappedResult(handle, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
  return bytes;
}

// Only the current user may open the pipe: a protected DACL with one entry.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};

  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail(PipeFailure::other, GetLastError(), "token");
    DWORD size = 0;
    // This call only learns the buffer size; it fails by design.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    BOOL ok = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    // Read before CloseHandle, which could overwrite the last error.
    DWORD code = GetLastError();
    CloseHandle(token);
    if (!ok) fail(PipeFailure::other, code, "token user");
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      fail(PipeFailure::other, GetLastError(), "sid");
    }
    // A protected DACL ("P": nothing inherited) with one allow entry granting generic all to the
    // current user's SID; everyone else is denied by omission.
    std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    // The descriptor is freed in the destructor, and attributes points into it, so an OwnerOnly
    // must outlive the CreateNamedPipeW call that uses it.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      fail(PipeFailure::other, GetLastError(), "security descriptor");
    }
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
};

}  // namespace

struct PipeServer::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE cancel = nullptr;    // interrupt(): manual reset, stays set
  HANDLE io_event = nullptr;  // ConnectNamedPipe
  // Set by accept and cleared by the server-side connection's destructor; accept refuses while it
  // is true.
  bool connected = false;     // an accepted connection holds the one instance

  ~Impl() {
    close_handle(pipe);
    close_handle(cancel);
    close_handle(io_event);
  }
};

struct PipeConnection::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE cancel = nullptr;
  HANDLE io_event = nullptr;
  // Server side: the instance belongs to the server and is disconnected for
  // the next client instead of closed.
  std::shared_ptr<PipeServer::Impl> server;

  ~Impl() {
    if (server) {
      // Disconnecting instead of closing keeps the single instance for the next accept.
      DisconnectNamedPipe(pipe);
      server->connected = false;
    } else {
      close_handle(pipe);
    }
    close_handle(cancel);
    close_handle(io_event);
  }
  // Client connections have no server, so only their own interrupt applies.
  HANDLE server_cancel() const { return server ? server->cancel : nullptr; }
  // Checked before starting I/O: an operation that completes at once never reaches the wait in
  // complete, so an already-set cancel would otherwise go unnoticed.
  void check_interrupt() const {
    if (is_set(cancel) || is_set(server_cancel())) fail(PipeFailure::closed, 0, "pipe interrupted");
  }
};

PipeConnection::PipeConnection() = default;
PipeConnection::PipeConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConnection::~PipeConnection() = default;
PipeConnection::PipeConnection(PipeConnection&& other) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept = default;

void PipeConnection::send(std::string_view message, PipeWait limit) {
  if (!impl_) fail(PipeFailure::closed, 0, "pipe not connected");
  if (message.empty()) throw std::invalid_argument("empty pipe message");
  // WriteFile takes a DWORD length.
  if (message.size() > 0x7fffffff) throw std::invalid_argument("pipe message too large");
  impl_->check_interrupt();
  OVERLAPPED overlapped{};
  overlapped.hEvent = impl_->io_event;
  // io_event is reused by every operation of this connection; resetting it keeps an old signal
  // from passing for this completion.
  ResetEvent(overlapped.hEvent);
  BOOL started = WriteFile(impl_->pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped);
  DWORD error = 0;
  DWORD written = complete(impl_->pipe, overlapped, started, started ? 0 : GetLastError(), impl_->cancel,
                           impl_->server_cancel(), deadline_of(limit), error);
  if (error != 0) fail_with(error, "pipe send");
  // In message mode a short write means the message did not go whole.
  if (written != message.size()) fail(PipeFailure::other, ERROR_WRITE_FAULT, "pipe message split");
}

std::string PipeConnection::receive(size_t max_bytes, PipeWait limit) {
  if (!impl_) fail(PipeFailure::closed, 0, "pipe not connected");
  impl_->check_interrupt();
  auto deadline = deadline_of(limit);
  // At least 1 byte so ReadFile has room, at most what a DWORD length holds.
  std::string buffer(std::min<size_t>(std::max<size_t>(max_bytes, 1), 0x7fffffff), '\0');
  OVERLAPPED overlapped{};
  overlapped.hEvent = impl_->io_event;
  ResetEvent(overlapped.hEvent);
  BOOL started = ReadFile(impl_->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
  DWORD error = 0;
  DWORD got = complete(impl_->pipe, overlapped, started, started ? 0 : GetLastError(), impl_->cancel,
                       impl_->server_cancel(), deadline, error);
  // The message was longer than the buffer: with max_bytes 100 and a 300-byte message, 100 bytes
  // arrive here and the remaining 200 are drained below in 64 KiB reads.
  if (error == ERROR_MORE_DATA) {
    // Read the rest away so the next message starts clean, then refuse.
    std::string rest(65536, '\0');
    while (error == ERROR_MORE_DATA) {
      OVERLAPPED more{};
      more.hEvent = impl_->io_event;
      ResetEvent(more.hEvent);
      BOOL again = ReadFile(impl_->pipe, rest.data(), static_cast<DWORD>(rest.size()), nullptr, &more);
      // The drain counts against the same deadline as the first read.
      complete(impl_->pipe, more, again, again ? 0 : GetLastError(), impl_->cancel, impl_->server_cancel(), deadline,
               error);
    }
    // A failure while draining is reported as itself, not as too_large.
    if (error != 0) fail_with(error, "pipe receive");
    fail(PipeFailure::too_large, 0, "pipe message too large");
  }
  if (error != 0) fail_with(error, "pipe receive");
  // The stand-in cannot tell an empty message from the end of the stream;
  // neither side sends one, so both systems read it as the end.
  if (got == 0) fail(PipeFailure::closed, 0, "end of pipe stream");
  // Only reachable when max_bytes is 0: the 1-byte buffer then catches a byte, and any message is
  // too large.
  if (got > max_bytes) fail(PipeFailure::too_large, 0, "pipe message too large");
  buffer.resize(got);
  return buffer;
}

void PipeConnection::interrupt() noexcept {
  // The event stays set, so every later send or receive on this connection fails with closed at
  // check_interrupt.
  if (impl_ && impl_->cancel != nullptr) SetEvent(impl_->cancel);
}

// Later calls find no impl_ and fail with closed.
void PipeConnection::close() noexcept { impl_.reset(); }

PipeServer::PipeServer(const std::string& name) : name_(name), impl_(std::make_shared<Impl>()) {
  // Validated before any handle is created.
  if (!valid_pipe_name(name)) throw std::invalid_argument("invalid pipe name");
  std::wstring wide = widen(name);
  impl_->cancel = new_event();
  impl_->io_event = new_event();
  // Needed only while the pipe is created.
  OwnerOnly security;
  // One instance and 64 KiB buffers each way; a default time-out of 0 leaves WaitNamedPipe to the
  // system default, which connect_pipe never asks for.
  impl_->pipe = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 65536, 65536, 0, &security.attributes);
  if (impl_->pipe == INVALID_HANDLE_VALUE) {
    // impl_ is already built, so its destructor closes the two events when the exception leaves
    // the constructor.
    fail(PipeFailure::other, GetLastError(), "pipe " + name + " cannot be created");
  }
}

// The pipe handle itself closes when impl_'s last owner, possibly a connection still open,
// releases it.
PipeServer::~PipeServer() { interrupt(); }

PipeConnection PipeServer::accept(PipeWait limit) {
  // The cancel event stays set, so an interrupted server never accepts again.
  if (is_set(impl_->cancel)) fail(PipeFailure::closed, 0, "pipe interrupted");
  if (impl_->connected) fail(PipeFailure::other, ERROR_PIPE_BUSY, "previous pipe connection still open");
  auto deadline = deadline_of(limit);
  while (true) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = impl_->io_event;
    ResetEvent(overlapped.hEvent);
    BOOL started = ConnectNamedPipe(impl_->pipe, &overlapped);
    DWORD start_error = started ? 0 : GetLastError();
    DWORD error = 0;
    // A client connected before ConnectNamedPipe ran; this counts as success and the event is not
    // signalled, so there is nothing to wait for.
    if (start_error == ERROR_PIPE_CONNECTED) {
      error = 0;
    } else {
      // Only the server's cancel applies here; no connection is involved yet.
      complete(impl_->pipe, overlapped, started, start_error, impl_->cancel, nullptr, deadline, error);
    }
    if (error == ERROR_NO_DATA) {
      // The client came and went before we looked; wait for the next one.
      DisconnectNamedPipe(impl_->pipe);
      continue;
    }
    // Errors here are reported as other rather than through classify.
    if (error != 0) fail(PipeFailure::other, error, "pipe accept");
    auto connection = std::make_unique<PipeConnection::Impl>();
    // The connection borrows the server's handle; its destructor disconnects rather than closes
    // it.
    connection->pipe = impl_->pipe;
    connection->server = impl_;
    // If new_event throws, the half-built connection's destructor disconnects the client and
    // clears connected.
    connection->cancel = new_event();
    connection->io_event = new_event();
    impl_->connected = true;
    return PipeConnection(std::move(connection));
  }
}

void PipeServer::interrupt() noexcept { SetEvent(impl_->cancel); }

PipeConnection connect_pipe(const std::string& name, PipeWait busy_wait) {
  if (!valid_pipe_name(name)) throw std::invalid_argument("invalid pipe name");
  std::wstring wide = widen(name);
  auto deadline = deadline_of(busy_wait);
  auto impl = std::make_unique<PipeConnection::Impl>();
  // Created once, before the loop, and reused for every later operation on the connection.
  impl->cancel = new_event();
  impl->io_event = new_event();
  while (true) {
    // SECURITY_IDENTIFICATION: whoever serves the pipe may learn who we are
    // but never act as us.
    HANDLE pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      impl->pipe = pipe;
      break;
    }
    DWORD code = GetLastError();
    // Only a busy pipe is retried; not found and other errors go through classify.
    if (code != ERROR_PIPE_BUSY) fail_with(code, "pipe " + name);
    DWORD wait = remaining_ms(deadline);
    // 0 would mean the pipe's default wait.
    if (wait == 0) fail(PipeFailure::busy, ERROR_PIPE_BUSY, "pipe " + name + " busy");
    // A free instance may be taken by another client before CreateFileW runs again, so the loop
    // opens again and may wait once more until the deadline.
    if (!WaitNamedPipeW(wide.c_str(), wait == INFINITE ? NMPWAIT_WAIT_FOREVER : wait)) {
      DWORD waited = GetLastError();
      // The wait ran out: the pipe stayed busy.
      if (waited == ERROR_SEM_TIMEOUT) fail(PipeFailure::busy, ERROR_PIPE_BUSY, "pipe " + name + " busy");
      fail_with(waited, "pipe " + name);
    }
  }
  // The client end opens in byte read mode; message mode makes ReadFile return one message and
  // ERROR_MORE_DATA for a longer one, which receive relies on.
  DWORD mode = PIPE_READMODE_MESSAGE;
  // On failure impl's destructor closes the handle, since a client connection has no server.
  if (!SetNamedPipeHandleState(impl->pipe, &mode, nullptr, nullptr)) fail_with(GetLastError(), "pipe mode");
  return PipeConnection(std::move(impl));
}

}  // namespace arvendo
