// The native host as Chrome runs it: the built executable, the extension's
// origin as its argument, frames on its standard input and output, and the
// agent's end of a real pipe behind it.
#include <gtest/gtest.h>

#include <sstream>

#include "../chrome/scratch.h"
#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "common/text.h"
#include "fake_agent.h"
#include "host/host.h"
#include "platform/process.h"

using namespace std::chrono_literals;
using namespace arvendo;
using chrome_testing::FakeAgent;

namespace {

// Writes n as four bytes, lowest first: le32(50) gives the bytes 50, 0, 0, 0, the length prefix in
// front of each frame these tests build.
std::string le32(uint32_t n) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((n >> shift) & 0xff));
  return bytes;
}

// A frame around raw text, so that tests can send what encode() would refuse.
std::string raw_frame(const std::string& text) { return le32(static_cast<uint32_t>(text.size())) + text; }

// Reads until read_frame returns nothing; a broken frame throws out of here, and run_host turns
// that into a test failure.
std::vector<Json> frames_in(const std::string& bytes) {
  std::istringstream input(bytes);
  std::vector<Json> frames;
  while (auto frame = read_frame(input)) frames.push_back(*frame);
  return frames;
}

// 64 characters; the tests below expect the host to refuse 64 uppercase letters and this nonce
// less its first character.
const std::string NONCE = std::string(32, 'a') + std::string(32, '7');

// Takes the id as Json so tests can pass ids of any type: text, negative or beyond 32 bits.
Json host_info_request(Json id) { return Json{{"id", std::move(id)}, {"op", "host_info"}, {"nonce", NONCE}}; }

// Every refusal in these tests has this shape: the request's id, ok false, and a code with its
// text.
Json error_reply(int id, const char* code, const char* text) {
  return Json{{"id", id}, {"ok", false}, {"error_code", code}, {"error", text}};
}

// The host gives this answer when it has no session to hand a task to.
Json waiting_reply(int id) { return Json{{"id", id}, {"ok", true}, {"waiting", true}}; }

// Each test gets its own scratch folder, and run_host points LOCALAPPDATA and
// ARVENDO_SECRET_KEY_DIR inside it. A descriptor a test writes under scratch.bridge_root() is then
// what the host finds.
class HostExecutable : public ::testing::Test {
 protected:
  chrome_testing::Scratch scratch;

  struct Run {
    int status = -1;
    std::string output;
    std::vector<Json> replies;
  };

  // An empty origin runs the host with no argument at all; the default is the extension's own
  // origin.
  Run run_host(const std::string& input, std::optional<std::string> origin = EXTENSION_ORIGIN()) {
    std::vector<std::string> args{ARVENDO_HOST_EXE};
    if (origin) args.push_back(*origin);
    // All input is handed over up front, so the host meets end of input after the last frame. The
    // 60-second cap keeps a hung host from stalling the suite, and a timeout counts as a failure.
    ProcessResult result = run_and_capture(
        args, {{"LOCALAPPDATA", utf8_from_path(scratch / "local")}, {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(scratch / "keys")}},
        60s, input);
    EXPECT_FALSE(result.timed_out);
    Run run{result.exit_code, result.output, {}};
    // Replies are parsed even when the host fails, so tests can count the frames written before it
    // stopped.
    try {
      run.replies = frames_in(result.output);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the host wrote a broken frame: " << error.what();
    }
    return run;
  }
  // Frames each request and sends them all, in order, in one input.
  Run run_requests(const std::vector<Json>& requests) {
    std::string input;
    for (const auto& request : requests) input += frame_bytes(request);
    return run_host(input);
  }
};

}  // namespace

// Each case is a separate run. Only an empty input or good frames with integer ids from 0 up end
// with 0. Any broken frame or bad id ends with 1 and nothing after it is answered, yet earlier
// good frames keep their replies.
TEST_F(HostExecutable, FramesAndIdentifiersDecideTheExitStatus) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    size_t replies;
  };
  const std::string good = frame_bytes(host_info_request(5));
  const std::vector<Case> cases = {
      {"empty input", "", 0, 0},
      {"3 bytes", std::string("\x05\x00\x00", 3), 1, 0},
      {"length 0", le32(0), 1, 0},
      {"length 32769", le32(32769) + std::string(32769, ' '), 1, 0},
      {"body cut short", le32(50) + "{\"id\":1}", 1, 0},
      {"not an object", raw_frame("[1]"), 1, 0},
      {"boolean id", raw_frame(R"({"id":true,"op":"host_info","nonce":")" + NONCE + "\"}"), 1, 0},
      {"id 2147483648", frame_bytes(host_info_request(2147483648LL)), 1, 0},
      {"negative id", frame_bytes(host_info_request(-1)), 1, 0},
      {"float id", raw_frame(R"({"id":1.0,"op":"host_info","nonce":")" + NONCE + "\"}"), 1, 0},
      {"text id", frame_bytes(host_info_request("1")), 1, 0},
      {"no id", frame_bytes(Json{{"op", "host_info"}, {"nonce", NONCE}}), 1, 0},
      {"two good frames", good + good, 0, 2},
      {"good frame, then a broken one", good + le32(0), 1, 1},
      {"good frame, then a boolean id", good + raw_frame(R"({"id":false,"op":"ping"})"), 1, 1},
  };
  for (const auto& c : cases) {
    Run run = run_host(c.input);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.replies.size(), c.replies) << c.name;
  }
}

// 2147483647 is echoed as it came and 0 is answered too. The three refusals carry their own ids,
// and the run still ends with 0, so a refused request does not end the loop.
TEST_F(HostExecutable, HostInfoEchoesTheLargestIdAndRefusesABadNonce) {
  Run run = run_requests({host_info_request(2147483647), host_info_request(0),
                      Json{{"id", 3}, {"op", "host_info"}, {"nonce", std::string(64, 'A')}},
                      Json{{"id", 4}, {"op", "host_info"}, {"nonce", NONCE}, {"extra", 1}},
                      Json{{"id", 5}, {"op", "host_info"}, {"nonce", NONCE.substr(1)}}});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.replies.size(), 5u);
  EXPECT_EQ(run.replies[0], (Json{{"id", 2147483647}, {"ok", true}, {"nonce", NONCE}, {"version", build::VERSION},
                                  {"protocol", 1}}));
  EXPECT_EQ(run.replies[1]["id"], 0);
  for (int i = 2; i < 5; ++i) {
    // Replies 2 to 4 answer ids 3 to 5, hence i + 1.
    EXPECT_EQ(run.replies[i], error_reply(i + 1, LOCAL_CONNECTION_FAILED_CODE, LOCAL_CONNECTION_FAILED_TEXT)) << i;
  }
}

// The origin must match exactly. No argument, another extension, the right origin less its last
// character or with a trailing blank each end with 2 and write nothing.
TEST_F(HostExecutable, ForeignOriginOrNoArgumentEndsWithTwoWithoutReading) {
  const std::string input = frame_bytes(host_info_request(1));
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>(), std::optional<std::string>("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"),
        std::optional<std::string>(EXTENSION_ORIGIN().substr(0, EXTENSION_ORIGIN().size() - 1)),
        std::optional<std::string>(EXTENSION_ORIGIN() + " ")}) {
    Run run = run_host(input, origin);
    EXPECT_EQ(run.status, 2) << origin.value_or("(none)");
    EXPECT_EQ(run.output, "") << origin.value_or("(none)");
  }
}

// The first run refuses an older version, no version and a number in place of text, and leaves no
// receipt. Only the build's own version writes one, equal to setup_receipt for that nonce and
// version.
TEST_F(HostExecutable, SetupCheckWritesTheReceiptOnlyForThisVersion) {
  const auto receipt = scratch.bridge_root() / SETUP_RECEIPT_FILE;
  Run refused = run_requests({Json{{"id", 1}, {"op", "setup_check"}, {"nonce", NONCE}, {"version", "0.2.19"}},
                          Json{{"id", 2}, {"op", "setup_check"}, {"nonce", NONCE}},
                          Json{{"id", 3}, {"op", "setup_check"}, {"nonce", NONCE}, {"version", 20}}});
  ASSERT_EQ(refused.replies.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(refused.replies[i], error_reply(i + 1, LOCAL_CONNECTION_FAILED_CODE, LOCAL_CONNECTION_FAILED_TEXT));
  }
  EXPECT_FALSE(std::filesystem::exists(receipt));

  Run accepted = run_requests({Json{{"id", 9}, {"op", "setup_check"}, {"nonce", NONCE}, {"version", build::VERSION}}});
  ASSERT_EQ(accepted.replies.size(), 1u);
  EXPECT_EQ(accepted.replies[0], (Json{{"id", 9}, {"ok", true}, {"nonce", NONCE}, {"version", build::VERSION}}));
  EXPECT_EQ(decode(chrome_testing::read_bytes(receipt)), setup_receipt(NONCE, build::VERSION));
}

// A fresh scratch has no session descriptor. Both tasks, with or without a launch, are told to
// wait, while a ping and a message without op get the session-unavailable refusal.
TEST_F(HostExecutable, WithoutASessionATaskWaitsAndAnythingElseFails) {
  Run run = run_requests({Json{{"id", 1}, {"op", "task"}, {"version", build::VERSION}},
                      Json{{"id", 2}, {"op", "task"}, {"version", build::VERSION}, {"launch", std::string(48, 'a')}},
                      Json{{"id", 3}, {"op", "ping"}, {"session", std::string(48, 'b')}},
                      Json{{"id", 4}, {"no_op", true}}});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.replies.size(), 4u);
  EXPECT_EQ(run.replies[0], waiting_reply(1));
  EXPECT_EQ(run.replies[1], waiting_reply(2));
  EXPECT_EQ(run.replies[2], error_reply(3, SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT));
  EXPECT_EQ(run.replies[3], error_reply(4, SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT));
}

// A descriptor left by a gone agent changes one answer: a task with a launch now fails like a
// ping, and only the plain task still waits.
TEST_F(HostExecutable, StaleSessionLetsOnlyAPlainTaskWait) {
  // The descriptor of a session whose agent is gone: its pipe no longer exists.
  { FakeAgent gone(scratch.bridge_root(), [](const Json&) { return Json{{"ok", true}}; }); }
  // The agent in the block above has been built and destroyed, so its descriptor file remains
  // while its pipe is gone.
  ASSERT_TRUE(read_session_descriptor(scratch.bridge_root()));
  Run run = run_requests({Json{{"id", 1}, {"op", "task"}, {"version", build::VERSION}},
                      Json{{"id", 2}, {"op", "task"}, {"version", build::VERSION}, {"launch", std::string(48, 'a')}},
                      Json{{"id", 3}, {"op", "ping"}, {"session", std::string(48, 'b')}}});
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0], waiting_reply(1));
  EXPECT_EQ(run.replies[1], error_reply(2, SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT));
  EXPECT_EQ(run.replies[2], error_reply(3, SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT));
}

// The handler's id 999 must not reach Chrome, because each reply carries the request's own id.
// host_info is answered by the host alone, so the agent sees two requests.
TEST_F(HostExecutable, RelaysEachRequestOnItsOwnConnectionAndKeepsTheRequestsId) {
  FakeAgent agent(scratch.bridge_root(), [](const Json& request) -> std::optional<Json> {
    // An agent that (wrongly) puts an id of its own in the reply.
    return Json{{"id", 999}, {"ok", true}, {"seen", request["op"]}, {"texto", "S\u00e3o Paulo"}};
  });
  const Json ping{{"id", 7}, {"op", "ping"}, {"session", std::string(48, 'c')}};
  const Json task{{"id", 8}, {"op", "task"}, {"version", build::VERSION}, {"launch", std::string(48, 'd')}};
  Run run = run_requests({ping, task, host_info_request(9)});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.replies.size(), 3u);
  EXPECT_EQ(run.replies[0], (Json{{"id", 7}, {"ok", true}, {"seen", "ping"}, {"texto", "S\u00e3o Paulo"}}));
  EXPECT_EQ(run.replies[1]["id"], 8);
  EXPECT_EQ(run.replies[1]["seen"], "task");
  EXPECT_EQ(run.replies[2]["version"], build::VERSION) << "host_info never reaches the agent";
  EXPECT_NE(run.output.find("S\\u00e3o"), std::string::npos) << "non-ASCII leaves the host escaped";
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], ping) << "relayed unchanged, with its id";
  EXPECT_EQ(requests[1], task);
  // The host sends back {"received": true} after each reply it takes, once per relayed request.
  EXPECT_EQ(agent.acknowledgements(), 2);
}

// The agent must receive exactly the bytes of the frame, so a relay that decoded and re-encoded
// would fail both cases.
TEST_F(HostExecutable, RelaysTheBytesChromeSentNotARecodingOfThem) {
  FakeAgent agent(scratch.bridge_root(), [](const Json&) { return Json{{"ok", true}}; });
  // What Chrome sends: UTF-8 left unescaped, its own spacing and key order.
  std::string accents;
  // These 10 000 two-byte characters take 20 000 bytes raw but six bytes each once escaped. The
  // raw text stays within MAX_MESSAGE, as the assertion below checks.
  for (int i = 0; i < 10000; ++i) accents += (i % 2 ? "\xc3\xa7" : "\xc3\xa3");  // c and a with their marks
  const std::string session(48, 'c');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"10 000 non-ASCII characters (60 000 bytes once escaped)",
       R"({"op":"stage","session":")" + session + R"(","id":4,"code":")" + accents + R"("})"},
      {"blanks, escapes and a key order of its own",
       R"({ "session" : ")" + session + R"(", "op": "ping",  "id" : 5, "x": "a\/b\u0041", "n": 1.50 })"},
  };
  for (const auto& [name, text] : cases) {
    ASSERT_LE(text.size(), MAX_MESSAGE) << name;
    Run run = run_host(raw_frame(text));
    EXPECT_EQ(run.status, 0) << name;
    ASSERT_EQ(run.replies.size(), 1u) << name;
    EXPECT_EQ(run.replies[0]["ok"], true) << name << ": " << run.replies[0].dump();
    auto seen = agent.request_bytes();
    ASSERT_FALSE(seen.empty()) << name;
    // request_bytes keeps every request, so back() is the one from this case's run.
    EXPECT_TRUE(seen.back() == text) << name << ": the agent got " << seen.back().size() << " bytes of " << text.size();
  }
}

// Each breakage below gets the same local-connection refusal for both a ping and a plain task,
// unlike the case where no descriptor exists.
TEST_F(HostExecutable, BrokenSessionsFailAsLocalConnectionFailures) {
  const Json ping{{"id", 1}, {"op", "ping"}, {"session", std::string(48, 'c')}};
  const Json task{{"id", 2}, {"op", "task"}, {"version", build::VERSION}};
  const auto file = scratch.bridge_root() / SESSION_FILE;
  auto expect_failed = [&](const char* what) {
    Run run = run_requests({ping, task});
    ASSERT_EQ(run.replies.size(), 2u) << what;
    EXPECT_EQ(run.replies[0], error_reply(1, LOCAL_CONNECTION_FAILED_CODE, LOCAL_CONNECTION_FAILED_TEXT)) << what;
    EXPECT_EQ(run.replies[1], error_reply(2, LOCAL_CONNECTION_FAILED_CODE, LOCAL_CONNECTION_FAILED_TEXT)) << what;
  };
  {
    FakeAgent agent(scratch.bridge_root(), [](const Json&) { return Json{{"ok", true}}; });
    // The same pipe, another key: the agent refuses the proof.
    save_secret(file, encode(session_descriptor(agent.pipe(), random_bytes(32))));
    expect_failed("another key");
    EXPECT_TRUE(agent.requests().empty()) << "nothing reaches the agent without the key";
  }
  save_secret(file, encode(Json{{"pipe", "\\\\.\\pipe\\Elsewhere"}, {"authkey", std::string(64, 'a')}}));
  expect_failed("descriptor naming another pipe");
  // Written without save_secret, so the file is not in the protected form the host reads.
  chrome_testing::write_bytes(file, "not a protected blob");
  expect_failed("damaged descriptor");
  {
    // The fake agent sends a Json string as its raw text, so the host receives bytes that are not
    // JSON.
    FakeAgent agent(scratch.bridge_root(), [](const Json&) { return Json("not json"); });
    expect_failed("reply that is not JSON");
  }
  {
    // The reply fits the pipe, but once the host adds the request's id it no longer fits one
    // frame, and the test expects a refusal.
    FakeAgent agent(scratch.bridge_root(),
                    [](const Json&) { return Json{{"ok", true}, {"pad", std::string(MAX_MESSAGE - 20, 'x')}}; });
    expect_failed("reply that outgrows a frame with the id");
  }
}

// The time limits, shrunk, against the host's loop in this process.
TEST(HostRelay, AgentThatNeverAnswersTimesOutAndOneThatHangsUpEndsTheSession) {
  // Runs serve and local_request in this process, so the timing can be shrunk without the
  // executable.
  chrome_testing::Scratch scratch;
  // Only the limit under test is short: a busy machine may take its time
  // with everything else without changing the answer.
  const HostTiming short_reply{20000ms, 20000ms, 300ms};
  const HostTiming patient{20000ms, 20000ms, 20000ms};
  HostTiming timing = short_reply;
  // The handler reads timing by reference, so switching it to patient below affects later runs
  // with the same handler.
  auto handler = [&](const Json& message, std::string_view bytes) {
    return local_request(message, bytes, timing, scratch.bridge_root());
  };
  const Json ping{{"id", 1}, {"op", "ping"}, {"session", std::string(48, 'c')}};
  const Json task{{"id", 2}, {"op", "task"}, {"version", build::VERSION}};
  auto serve_all = [&](std::vector<Json> requests) {
    std::stringstream input;
    for (const auto& request : requests) write_frame(input, request);
    std::ostringstream output;
    // Both blocks end with 0: timeouts and dropped connections are answered per request and do not
    // end the loop.
    EXPECT_EQ(serve(EXTENSION_ORIGIN(), input, output, handler), 0);
    return frames_in(output.str());
  };
  {
    // The agent holds each connection open without replying, so each request waits out the 300 ms
    // limit and gets the timeout refusal.
    FakeAgent silent(scratch.bridge_root(), [](const Json&) { return std::nullopt; });
    auto replies = serve_all({ping, task});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], error_reply(1, APP_TIMEOUT_CODE, APP_TIMEOUT_TEXT));
    EXPECT_EQ(replies[1], error_reply(2, APP_TIMEOUT_CODE, APP_TIMEOUT_TEXT));
  }
  timing = patient;
  {
    // The agent drops each connection after reading the request. That is answered like having no
    // session, except for a plain task, which waits.
    FakeAgent hangs_up(scratch.bridge_root(), [](const Json&) -> std::optional<Json> { throw std::runtime_error("drop"); });
    Json launch = task;
    launch["launch"] = std::string(48, 'e');
    launch["id"] = 3;
    auto replies = serve_all({ping, task, launch});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], error_reply(1, SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT));
    EXPECT_EQ(replies[1], waiting_reply(2));
    EXPECT_EQ(replies[2], error_reply(3, SESSION_UNAVAILABLE_CODE, SESSION_UNAVAILABLE_TEXT));
  }
}

TEST(HostLoop, FailedWriteEndsWithOne) {
  std::stringstream input;
  write_frame(input, host_info_request(1));
  std::ostringstream output;
  // With badbit set, writing the first reply fails, and serve returns 1.
  output.setstate(std::ios::badbit);
  EXPECT_EQ(serve(EXTENSION_ORIGIN(), input, output, [](const Json&, std::string_view) { return Json{{"ok", true}}; }), 1);
}
