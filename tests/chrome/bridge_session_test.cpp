// An open bridge session with its real pipe, reached through the real native
// host as Chrome starts it: the descriptor and the lock, the relay of
// requests and replies, and what the listener does with connections it
// cannot serve.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge_support.h"
#include "chrome/bridge.h"
#include "chrome/native_protocol.h"
#include "platform/pipe.h"
#include "platform/secret_store.h"
#include "scratch.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::chrome_testing;
using namespace std::chrono_literals;

namespace {

Lease make_lease() {
  return Lease("lease-1", "job-1", "VORELIA", "12345678", "segunda-via", utc_now() + 10min, 3,
               Holder{"Maria da Silva", "12345678901", "31/12/1980"}, "2024-06", 1);
}

// Polls the bridge as the collection loop does, on its own thread, until it
// is destroyed; the test reads the session's state only after that.
class Poller {
 public:
  explicit Poller(ChromeBridge& bridge)
      : thread_([&bridge](std::stop_token stop) {
          while (!stop.stop_requested()) {
            bridge.poll({});
            bridge.wait_for_request(20ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

class BridgeSession : public ::testing::Test {
 protected:
  std::unique_ptr<ChromeBridge> bridge(BridgeTiming timing = {}) {
    return std::make_unique<ChromeBridge>(make_lease(), [](UiEvent) {}, false, timing);
  }
  Scratch scratch_;
  HostClient host_;
};

TEST_F(BridgeSession, OpenPublishesTheDescriptorAndHoldsTheLockUntilClosed) {
  auto first = bridge();
  first->open();
  auto descriptor = read_session_descriptor(scratch_.bridge_root());
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->pipe.rfind(PIPE_PREFIX, 0), 0u);
  EXPECT_TRUE(fs::exists(scratch_.bridge_root() / "active.lock"));

  auto second = bridge();
  try {
    second->open();
    FAIL() << "a second session opened";
  } catch (const ProtocolError& busy) {
    EXPECT_STREQ(busy.what(), "Outra janela ja esta conectada ao Chrome.");
  }
  second.reset();
  EXPECT_EQ(read_session_descriptor(scratch_.bridge_root())->pipe, descriptor->pipe)
      << "a session that did not open leaves the open one alone";

  first->close();
  EXPECT_FALSE(fs::exists(scratch_.bridge_root() / "session.dpapi"));
  EXPECT_THROW(connect_pipe(descriptor->pipe, 200ms), PipeError);
  auto third = bridge();
  EXPECT_NO_THROW(third->open());
  EXPECT_NE(read_session_descriptor(scratch_.bridge_root())->pipe, descriptor->pipe) << "a fresh pipe per session";
}

TEST_F(BridgeSession, RequestsTravelThroughTheHostAndRepliesCarryTheirId) {
  auto b = bridge();
  b->open();
  {
    Poller poller(*b);
    Json reply = host_.send(Json{{"id", 2147483647}, {"op", "task"}, {"version", build::VERSION}});
    EXPECT_EQ(reply["id"], 2147483647);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["session"], b->session);
    EXPECT_EQ(reply["task"]["uc"], "12345678");

    Json pong = host_.send(Json{{"id", 5}, {"op", "ping"}, {"session", b->session}});
    EXPECT_EQ(pong.size(), 2u);
    EXPECT_EQ(pong["ok"], true);
    EXPECT_EQ(pong["id"], 5);
    Json refused = host_.send(Json{{"id", 6}, {"op", "ping"}, {"session", std::string(48, '0')}});
    EXPECT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Evento recusado; confira a tarefa e o PDF no aplicativo.");
    EXPECT_EQ(refused["id"], 6);
    EXPECT_EQ(host_.op(b->session, "stage", {{"code", "login_form"}})["ok"], true);
  }
  EXPECT_TRUE(b->connected);
  EXPECT_EQ(b->stage, "login_form");
}

TEST_F(BridgeSession, ARequestNotTakenUpInTimeIsDroppedAndNeverApplied) {
  BridgeTiming timing;
  timing.reply_wait = 300ms;
  auto b = bridge(timing);
  b->open();
  // Nobody polls: the listener gives the request up and the host reports
  // the session as unavailable.
  Json reply = host_.op(b->session, "stage", {{"code", "login_form"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error_code"], "session_unavailable");
  // Polling later finds the abandoned request and leaves the session as it was.
  b->poll({});
  EXPECT_FALSE(b->stage);
  {
    Poller poller(*b);
    EXPECT_EQ(host_.op(b->session, "stage", {{"code", "login_fill"}})["ok"], true);
  }
  EXPECT_EQ(b->stage, "login_fill");
}

TEST_F(BridgeSession, AClientWithoutTheKeyIsDroppedAndTheNextOneServed) {
  BridgeTiming timing;
  timing.first_message = 300ms;
  auto b = bridge(timing);
  b->open();
  Poller poller(*b);
  auto descriptor = read_session_descriptor(scratch_.bridge_root());
  ASSERT_TRUE(descriptor);
  {
    PipeConnection intruder = connect_pipe(descriptor->pipe, 2s);
    EXPECT_ANY_THROW(prove_key_as_client(intruder, std::string(32, 'k'), 2s));
  }
  {
    // A client that proves the key but then says nothing is dropped too.
    PipeConnection silent = connect_pipe(descriptor->pipe, 2s);
    prove_key_as_client(silent, descriptor_key(*descriptor), 2s);
  }
  EXPECT_EQ(host_.send(Json{{"op", "ping"}, {"session", b->session}})["ok"], true);
}

TEST_F(BridgeSession, ClosingEndsTheListenerAndTheHostFindsNoSession) {
  auto b = bridge();
  b->open();
  auto descriptor = read_session_descriptor(scratch_.bridge_root());
  b->close();
  EXPECT_EQ(host_.send(Json{{"op", "ping"}, {"session", b->session}})["error_code"], "session_unavailable");
  Json waiting = host_.task();
  EXPECT_EQ(waiting["ok"], true);
  EXPECT_EQ(waiting["waiting"], true);
  // A descriptor left behind by a session that died points nowhere: the host
  // answers a plain task with waiting.
  save_secret(scratch_.bridge_root() / "session.dpapi", encode(session_descriptor(descriptor->pipe, std::string(32, 'k'))));
  EXPECT_EQ(host_.task()["waiting"], true);
}

}  // namespace
