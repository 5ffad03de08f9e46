// The message channel's framing and the progress rule, without processes.
#include <gtest/gtest.h>

#include "batch/channel.h"
#include "batch/supervisor.h"

namespace arvendo::batch {
namespace {

TEST(FrameReader, GivesWholeFramesInOrderWhateverTheChunks) {
  std::string bytes = encode_frame(Json{{"kind", "status"}, {"value", "Conferindo acesso"}}) +
                      encode_frame(Json{{"kind", "result"}, {"value", Json::array({"job-1", {{"accepted", true}}})}}) +
                      encode_frame(Json{{"kind", "complete"}, {"value", nullptr}});
  for (size_t chunk : {size_t(1), size_t(3), size_t(7), bytes.size()}) {
    FrameReader reader;
    std::vector<WorkerMessage> got;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      reader.feed(std::string_view(bytes).substr(at, chunk));
      while (auto body = reader.next()) got.push_back(*message_from_frame(*body));
    }
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0].kind, "status");
    EXPECT_EQ(got[0].value, "Conferindo acesso");
    EXPECT_EQ(got[1].value[1]["accepted"], true);
    EXPECT_EQ(got[2].kind, "complete");
    EXPECT_TRUE(got[2].value.is_null());
  }
}

TEST(FrameReader, NonMessagesAreSkippedAndAnImpossibleLengthBreaksTheChannel) {
  FrameReader reader;
  std::string junk = "nao e json";
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(junk.size());
  reader.feed(frame + junk + encode_frame(Json::array({1, 2})) + encode_frame(Json{{"kind", 3}}));
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_null());
  EXPECT_FALSE(message_from_frame(*reader.next()));  // not an object
  EXPECT_FALSE(message_from_frame(*reader.next()));  // kind not a text
  EXPECT_FALSE(reader.next());

  reader.feed(std::string("\xff\xff\xff\xff", 4) + encode_frame(Json{{"kind", "status"}}));
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.broken());
}

TEST(Progress, RepeatedTextDoesNotKeepAStuckWorkerAlive) {
  double now = 0;
  Progress progress([&now] { return now; });
  auto at = [&](double t, const std::string& kind, const Json& value) {
    now = t;
    progress.record(WorkerMessage{kind, value});
    return progress.idle();
  };
  EXPECT_EQ(at(5, "status", "a"), 0);          // first text: progress
  EXPECT_EQ(at(9, "status", "a"), 4);          // the same again: none
  EXPECT_EQ(at(10, "chrome_status", "a"), 0);  // another kind is another pair
  EXPECT_EQ(at(12, "access", Json::array()), 2);
  EXPECT_EQ(at(13, "retry", Json::object()), 3);
  EXPECT_EQ(at(14, "job", "j"), 0);            // job, rows, result always count
  EXPECT_EQ(at(15, "rows", Json::array()), 0);
  EXPECT_EQ(at(16, "result", Json::array()), 0);
  EXPECT_EQ(at(17, "status", "a"), 0);         // differs from the last progress (a result)
  now = 20;
  EXPECT_EQ(progress.idle(), 3);
}

// An upload's byte count is progress while it grows; the step (a job until
// its result) runs on however much changes meanwhile.
TEST(Progress, UploadCountsAndTheStepOfAJob) {
  double now = 0;
  Progress progress([&now] { return now; });
  auto at = [&](double t, const std::string& kind, const Json& value) {
    now = t;
    progress.record(WorkerMessage{kind, value});
    return std::pair(progress.idle(), progress.step());
  };
  using Seen = std::pair<double, double>;
  EXPECT_EQ(at(2, "job", "j"), Seen(0, 0));
  EXPECT_EQ(at(3, UPLOAD_KIND, Json::array({100, 900})), Seen(0, 1));
  EXPECT_EQ(at(5, UPLOAD_KIND, Json::array({100, 900})), Seen(2, 3));  // the same count: none
  EXPECT_EQ(at(6, UPLOAD_KIND, Json::array({400, 900})), Seen(0, 4));
  EXPECT_EQ(at(7, "status", "a"), Seen(0, 5));
  EXPECT_EQ(at(8, "status", "b"), Seen(0, 6));
  EXPECT_EQ(at(9, "result", Json::array()), Seen(0, 0));
  EXPECT_EQ(at(10, "access", Json::array()), Seen(1, 1));
}

}  // namespace
}  // namespace arvendo::batch
