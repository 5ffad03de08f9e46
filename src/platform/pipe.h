#pragma once
// A local message pipe between two processes of the same user.
//
// Windows: a named pipe `\\.\pipe\<name>` in message mode, one instance (one
// client at a time; the next client waits in WaitNamedPipe), created as the
// first instance only (FILE_FLAG_FIRST_PIPE_INSTANCE, so nobody can squat the
// name first), refusing remote clients (PIPE_REJECT_REMOTE_CLIENTS), with a
// DACL that admits the current user alone.
//
// Linux stand-in: an AF_UNIX SOCK_SEQPACKET socket (message boundaries kept)
// in an owner-only folder `/tmp/arvendo-pipes-<uid>`; the name keeps its
// `\\.\pipe\<name>` form and its last part names the socket file. The folder
// is fixed, not taken from the environment, because the agent and the host
// that Chrome starts must find the same path from the name alone. A peer of
// another user is refused (SO_PEERCRED). Clients beyond the one being served
// queue in the listen backlog rather than waiting in a busy loop.
//
// Every message is sent whole; an empty message is never sent (end of stream
// and an empty message would look alike). All waits have limits, and
// interrupt() wakes a waiting accept or receive from another thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace arvendo {

// What went wrong, in the terms the callers act on.
enum class PipeFailure {
  not_found,  // no such pipe, or nobody listens on it (ERROR_FILE_NOT_FOUND; ENOENT, ECONNREFUSED)
  busy,       // the pipe kept serving another client for the whole wait (ERROR_PIPE_BUSY)
  closed,     // end of stream: the other end went away or was interrupted (ERROR_BROKEN_PIPE,
              // ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED; EPIPE, ECONNRESET)
  timed_out,  // nothing arrived within the limit
  too_large,  // a message longer than the receiver accepts (it is consumed)
  other,      // any other system error (for example the name is already taken)
};

class PipeError : public std::system_error {
 public:
  // os_code: the Windows error or errno; 0 when the system reported none
  // (end of stream, time-out, an oversized message).
  PipeError(PipeFailure failure, int os_code, const std::string& what);
  PipeFailure failure() const noexcept { return failure_; }
  int os_code() const noexcept { return code().value(); }

 private:
  PipeFailure failure_;
};

using PipeWait = std::chrono::milliseconds;
inline constexpr PipeWait PIPE_WAIT_FOREVER = PipeWait::max();

class PipeConnection {
 public:
  PipeConnection();
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }

  // Sends one whole message (1 byte or more; std::invalid_argument for an
  // empty one). Throws PipeError.
  void send(std::string_view message, PipeWait limit = std::chrono::seconds(10));
  // The next whole message, of at most max_bytes. Throws PipeError: timed_out
  // after `limit`, closed at the end of the stream, too_large for a longer
  // message (which is read away).
  std::string receive(size_t max_bytes, PipeWait limit);
  // Thread-safe: a waiting or later receive/send fails with `closed`.
  void interrupt() noexcept;
  // Ends the connection. On the server side of Windows this disconnects the
  // instance for the next client and discards what the client has not read
  // yet, so a protocol ends with the client's acknowledgement.
  void close() noexcept;

  struct Impl;
  explicit PipeConnection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class PipeServer {
 public:
  // Creates the pipe. Throws std::invalid_argument for a malformed name and
  // PipeError (`other`) when the name exists already or cannot be created.
  explicit PipeServer(const std::string& name);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // The next client, waiting up to `limit`. Throws PipeError: timed_out, or
  // closed after interrupt(). Close the previous connection first: the pipe
  // serves one client at a time.
  PipeConnection accept(PipeWait limit = PIPE_WAIT_FOREVER);
  // Thread-safe: a waiting or later accept fails with `closed`, and so do the
  // waits of every connection this server accepted. Ending the server does
  // the same; the name goes with it (on Windows once a connection still
  // open has closed too).
  void interrupt() noexcept;
  const std::string& name() const { return name_; }

  struct Impl;

 private:
  std::string name_;
  std::shared_ptr<Impl> impl_;
};

// Connects to the pipe `name`, waiting up to `busy_wait` while it serves
// another client. Throws PipeError (not_found, busy, other) or
// std::invalid_argument for a malformed name.
PipeConnection connect_pipe(const std::string& name, PipeWait busy_wait);

// True for a name this system can use: `\\.\pipe\` followed by 1 to 64
// characters from A-Z, a-z, 0-9, '-', '_' and '.' (not starting with '.').
bool valid_pipe_name(std::string_view name);

}  // namespace arvendo
