/*
 * Tests for the message pipe. PipeServer claims a name and accept hands out one PipeConnection at
 * a time; connect_pipe opens the client end. send and receive move whole messages, and each
 * receive takes a size limit and a timeout. Failures arrive as PipeError, whose failure() gives a
 * class such as timed_out or closed; failure_of runs an action and returns that class. On Windows
 * the names are real pipe names; the last test shows that elsewhere a name maps to a Unix socket
 * in a per-user folder under /tmp. Tests that need both ends blocking at once run one end on a
 * std::async thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <random>
#include <thread>

#include "platform/pipe.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using namespace arvendo;

namespace {

// A 32-hex-digit suffix gives each test its own name, so leftover or concurrent servers cannot
// answer it; 12 prefix characters plus 32 stay within the length the name check allows.
std::string fresh_name() {
  std::random_device device;
  static const char* digits = "0123456789abcdef";
  std::string name = "\\\\.\\pipe\\ArvendoTest-";
  for (int i = 0; i < 32; ++i) name.push_back(digits[device() % 16]);
  return name;
}

// Returns the class of the PipeError the action throws; any other exception propagates and fails
// the test.
PipeFailure failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PipeError& error) {
    return error.failure();
  }
  // Reaching here means the action returned normally; other is returned only because a value is
  // required.
  ADD_FAILURE() << "no PipeError";
  return PipeFailure::other;
}

}  // namespace

TEST(Pipe, MessagesKeepTheirBoundariesBothWays) {
  const std::string name = fresh_name();
  PipeServer server(name);
  // The server runs on its own thread because accept and receive block while this thread connects
  // and sends.
  auto served = std::async(std::launch::async, [&] {
    PipeConnection connection = server.accept(20s);
    std::vector<std::string> got;
    // Each receive returns exactly one message; the 32768-byte message exactly meets the limit and
    // is accepted.
    for (int i = 0; i < 3; ++i) got.push_back(connection.receive(32768, 20s));
    connection.send("reply one");
    connection.send(std::string(32768, 'z'));
    // Wait for the client's last word so nothing is discarded unread.
    got.push_back(connection.receive(16, 20s));
    return got;
  });
  PipeConnection client = connect_pipe(name, 20s);
  // Three sends before the server reads anything: still three messages.
  client.send("a");
  client.send(std::string(32768, 'x'));
  client.send("{\"op\": \"ping\"}");
  // A limit of 100 is larger than "reply one", yet only that message comes back, not it joined to
  // the next one.
  EXPECT_EQ(client.receive(100, 20s), "reply one");
  EXPECT_EQ(client.receive(32768, 20s), std::string(32768, 'z'));
  client.send("ack");
  // get() rethrows anything the server thread threw, so its failures show up here.
  auto got = served.get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], std::string(32768, 'x'));
  EXPECT_EQ(got[2], "{\"op\": \"ping\"}");
  EXPECT_EQ(got[3], "ack");
}

TEST(Pipe, OversizedMessageIsRefusedWholeAndTheNextOneArrivesIntact) {
  const std::string name = fresh_name();
  PipeServer server(name);
  PipeConnection client = connect_pipe(name, 20s);
  // connect_pipe returns before accept is called, so a single thread can open both ends in this
  // order.
  PipeConnection connection = server.accept(20s);
  // 32769 bytes is one more than the 32768 limit given to receive below.
  client.send(std::string(32769, 'y'));
  client.send("next");
  // The oversized message is dropped whole: the next receive gets "next", not the remainder of the
  // 'y' bytes.
  EXPECT_EQ(failure_of([&] { connection.receive(32768, 20s); }), PipeFailure::too_large);
  EXPECT_EQ(connection.receive(32768, 20s), "next");
  // An empty message is refused at send with invalid_argument, not with a PipeError.
  EXPECT_THROW(client.send(""), std::invalid_argument);
}

TEST(Pipe, MissingPipeIsNotFoundWithTheSystemsCode) {
  const std::string name = fresh_name();
  try {
    connect_pipe(name, 200ms);
    FAIL() << "connected to a pipe that does not exist";
  } catch (const PipeError& error) {
    EXPECT_EQ(error.failure(), PipeFailure::not_found);
#ifdef _WIN32
    // os_code keeps the raw system error alongside the class.
    EXPECT_EQ(error.os_code(), ERROR_FILE_NOT_FOUND);
#endif
  }
  // Gone again once its server ends.
  { PipeServer server(name); }
  // The server is created and destroyed inside the braces; afterwards the name is unknown again.
  EXPECT_EQ(failure_of([&] { connect_pipe(name, 200ms); }), PipeFailure::not_found);
}

TEST(Pipe, OnlyTheFirstServerGetsTheName) {
  const std::string name = fresh_name();
  PipeServer first(name);
  // A second server on a name already held throws a PipeError classed as other.
  EXPECT_EQ(failure_of([&] { PipeServer second(name); }), PipeFailure::other);
  // The refused second server must not have taken the name from the first.
  PipeConnection client = connect_pipe(name, 20s);
  PipeConnection connection = first.accept(20s);
  client.send("still first");
  EXPECT_EQ(connection.receive(64, 20s), "still first");
}

TEST(Pipe, MalformedNamesAreRefused) {
  // Refused in turn: empty, no pipe prefix, an empty tail, a slash, "..", a backslash in the tail,
  // a remote host, and a 65-character tail.
  for (const std::string& name : std::vector<std::string>{"", "ArvendoChrome-ab", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..",
                                  "\\\\.\\pipe\\a\\b", "\\\\server\\pipe\\x", "\\\\.\\pipe\\" + std::string(65, 'a')}) {
    EXPECT_FALSE(valid_pipe_name(name)) << name;
    // Both the server and the client check the name and throw invalid_argument, not PipeError.
    EXPECT_THROW(PipeServer server(name), std::invalid_argument) << name;
    EXPECT_THROW(connect_pipe(name, 10ms), std::invalid_argument) << name;
  }
  EXPECT_TRUE(valid_pipe_name("\\\\.\\pipe\\ArvendoChrome-0123456789abcdef0123456789abcdef"));
}

TEST(Pipe, TheNextClientIsServedAfterThePreviousConnectionCloses) {
  const std::string name = fresh_name();
  PipeServer server(name);
  PipeConnection first = connect_pipe(name, 20s);
  PipeConnection first_served = server.accept(20s);
  // The second client connects on another thread while the first is still being served and is
  // answered only after the next accept.
  auto second = std::async(std::launch::async, [&] {
    PipeConnection client = connect_pipe(name, 20s);
    client.send("second");
    return client.receive(64, 20s);
  });
  first.send("first");
  EXPECT_EQ(first_served.receive(64, 20s), "first");
  // Both ends of the first connection close before accept is called again.
  first_served.close();
  first.close();
  PipeConnection next = server.accept(20s);
  EXPECT_EQ(next.receive(64, 20s), "second");
  next.send("served");
  // `next` stays open until the client has read the reply.
  EXPECT_EQ(second.get(), "served");
}

TEST(Pipe, ClientWaitingForABusyPipeGivesUpAsBusy) {
#ifndef _WIN32
  GTEST_SKIP() << "the stand-in queues extra clients in the listen backlog instead";
#else
  const std::string name = fresh_name();
  PipeServer server(name);
  PipeConnection first = connect_pipe(name, 20s);
  // The one instance stays held by the first client, so a second connect has nothing to open.
  PipeConnection held = server.accept(20s);
  try {
    connect_pipe(name, 300ms);
    FAIL() << "a second client got the one instance";
  } catch (const PipeError& error) {
    EXPECT_EQ(error.failure(), PipeFailure::busy);
    EXPECT_EQ(error.os_code(), ERROR_PIPE_BUSY);
  }
#endif
}

TEST(Pipe, WaitsEndByTimeOutOrInterruptFromAnotherThread) {
  const std::string name = fresh_name();
  PipeServer server(name);
  // Nobody connects, so accept gives up after 50 ms with timed_out.
  EXPECT_EQ(failure_of([&] { server.accept(50ms); }), PipeFailure::timed_out);

  PipeConnection client = connect_pipe(name, 20s);
  PipeConnection connection = server.accept(20s);
  // Nothing has been sent, so receive times out the same way.
  EXPECT_EQ(failure_of([&] { client.receive(64, 50ms); }), PipeFailure::timed_out);
  // Interrupt may come before or after the other thread starts waiting: it is
  // sticky, so both orders end the wait.
  auto waiting_client = std::async(std::launch::async, [&] { return failure_of([&] { client.receive(64, 60s); }); });
  client.interrupt();
  // An interrupt ends the wait with closed, not timed_out, even with 60 s left.
  EXPECT_EQ(waiting_client.get(), PipeFailure::closed);
  // The server's interrupt reaches its connections and its accept.
  auto waiting_server = std::async(std::launch::async, [&] { return failure_of([&] { connection.receive(64, 60s); }); });
  server.interrupt();
  EXPECT_EQ(waiting_server.get(), PipeFailure::closed);
  // accept after the server's interrupt also returns closed at once, because the interrupt stays
  // in effect.
  EXPECT_EQ(failure_of([&] { server.accept(60s); }), PipeFailure::closed);
}

TEST(Pipe, PeerThatLeavesEndsTheStreamWithoutKillingTheWriter) {
  const std::string name = fresh_name();
  PipeServer server(name);
  PipeConnection client = connect_pipe(name, 20s);
  PipeConnection connection = server.accept(20s);
  client.close();
  // Once the peer has closed, a blocked or later receive reports closed.
  EXPECT_EQ(failure_of([&] { connection.receive(64, 20s); }), PipeFailure::closed);
  // Writing to a gone peer is an error, not a signal that ends the process.
  EXPECT_EQ(failure_of([&] { connection.send("anyone?"); }), PipeFailure::closed);
}

TEST(Pipe, ServerLeavingEndsTheClientsStream) {
  const std::string name = fresh_name();
  // A unique_ptr lets the server be destroyed at a chosen point while the client stays open.
  auto server = std::make_unique<PipeServer>(name);
  PipeConnection client = connect_pipe(name, 20s);
  {
    PipeConnection connection = server->accept(20s);
  }
  // The server goes after its accepted connection, which ended with the block above.
  server.reset();
  // The client sees closed rather than waiting out its 20 s timeout.
  EXPECT_EQ(failure_of([&] { client.receive(64, 20s); }), PipeFailure::closed);
}

#ifdef _WIN32
TEST(Pipe, OnlyTheCurrentUserIsAdmitted) {
  const std::string name = fresh_name();
  PipeServer server(name);
  // Names are ASCII (fixed prefix plus hex), so widening each char gives the UTF-16 name.
  std::wstring wide(name.begin(), name.end());
  // READ_CONTROL is enough to read the pipe's DACL, and opening takes the pipe's single instance.
  HANDLE pipe = CreateFileW(wide.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD result = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                 &descriptor);
  CloseHandle(pipe);
  ASSERT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  // Exactly one entry: only the granted user, and no group or everyone entry.
  EXPECT_EQ(dacl->AceCount, 1);
  void* entry = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &entry));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // The first call only reports the size the buffer needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  // The one allowed entry must name the same SID as this process's user.
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  // The DACL points into this descriptor, so it is freed only after the last use of dacl.
  LocalFree(descriptor);
}
#else
TEST(Pipe, SocketLivesInAPrivateFolderAndAStaleSocketIsNotFound) {
  const std::string name = fresh_name();
  // The socket folder is per effective user.
  const std::string folder = "/tmp/arvendo-pipes-" + std::to_string(::geteuid());
  // The socket file is named by the part of the pipe name after its last backslash.
  const std::string path = folder + "/" + name.substr(name.rfind('\\') + 1);
  {
    PipeServer server(name);
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    // The folder is readable only by its owner, and that owner is this user.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // Destroying the server deletes its socket file.
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the server removes its socket";

  // What a killed agent leaves: the socket file, nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // bind creates the socket file; closing without listen leaves a file nobody accepts on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  // Connecting to such a leftover file reports not_found, as if there were no server.
  EXPECT_EQ(failure_of([&] { connect_pipe(name, 200ms); }), PipeFailure::not_found);
  ::unlink(path.c_str());
}
#endif
