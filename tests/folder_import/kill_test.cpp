// A folder import killed (SIGKILL) on its way: the next import finishes the
// journalled item from its journal, uploads nothing twice and archives every
// file once.
#include <condition_variable>
#include <mutex>

#include "common/text.h"
#include "folder_import/folder_import.h"
#include "platform/process.h"
#include "runtime_support.h"
#include "scratch.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

// A child whose output is followed line by line as it arrives.
class Child {
 public:
  // Starts the child importer on the folder with the kill point as its last argument. The output
  // callback holds its own copy of the shared State, so the text it appends to lives as long as
  // either the callback or this object.
  Child(const fs::path& folder, const std::string& kill_at) : state_(std::make_shared<State>()) {
    ProcessOptions options;
    options.args = {FOLDER_IMPORT_CHILD, utf8_from_path(folder), kill_at};
    auto state = state_;
    options.on_output = [state](std::string_view piece) {
      {
        std::lock_guard lock(state->mutex);
        state->text.append(piece);
      }
      // Notifying after the lock is released means a woken waiter does not block at once on a
      // mutex the notifier still holds.
      state->changed.notify_all();
    };
    // The child's error stream goes straight to the test's own, so it never mixes into the text
    // that wait_for_line searches.
    options.errors = Stream::inherit;
    process_ = Process::start(std::move(options));
  }
  std::string text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }
  // Returns true once the whole line, followed by its line end, is in the output. The predicate is
  // checked under the lock on each wake, and the result is false when the limit passes first.
  // Requiring the line end keeps "AT send:2" from matching a partial or longer line such as "AT
  // send:20".
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] {
      // A Windows child's text-mode output ends its lines with "\r\n".
      return state_->text.find(line + "\n") != std::string::npos ||
             state_->text.find(line + "\r\n") != std::string::npos;
    });
  }
  Process& process() { return process_; }

 private:
  // Everything the child has printed so far, guarded by mutex; changed is signalled after each
  // piece is appended.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
  };
  std::shared_ptr<State> state_;
  Process process_;
};

class FolderImportKill : public RuntimeFixture {};

TEST_F(FolderImportKill, NextImportResumesTheJournalledItemWithoutRepeatingAnUpload) {
  auto runtime = logged_in();  // stores the login the children restore
  // The counter is incremented before each use, so the two kill points get the distinct units
  // "81000001" and "81000002" and their jobs never share a UC.
  int uc = 81000000;
  // Each kill point is a full run, and its prefix decides which journal phase is expected after
  // the kill.
  for (const std::string kill_at : {"send:2", "confirm:2"}) {
    SCOPED_TRACE(kill_at);
    Scratch scratch("kill");
    const std::string unit = std::to_string(++uc);
    std::map<std::string, std::string> jobs;  // file name -> job id
    std::map<std::string, std::string> digests;
    for (const char* month : {"2024-05", "2024-06", "2024-07", "2024-08"}) {
      const std::string name = unit + " " + month + ".pdf";
      // The content carries the kill point and the month, so every file in both runs has its own
      // digest and none reads as a duplicate.
      const std::string bytes = pdf_bytes(kill_at + " " + month);
      Scratch::write(scratch.root / name, bytes);
      digests[name] = sha256_hex(bytes);
      jobs[name] = sim_->seed_job(
          Json{{"uc", unit}, {"holder", holder()}, {"mode", "segunda-via"}, {"competence", month}});
    }
    const std::string killed_name = unit + " 2024-06.pdf";

    Child first(scratch.root, kill_at);
    // The child announces the kill point with an "AT" line. If it never arrives within 60s the run
    // stops here and prints the output.
    ASSERT_TRUE(first.wait_for_line("AT " + kill_at, 60s)) << first.text();
    // The child is ended at the announced point, and the wait means the journal is only read after
    // the process has exited.
    first.process().terminate();
    first.process().wait();
    EXPECT_NE(first.text().find("ITEM " + unit + " 2024-05.pdf\tarchived"), std::string::npos) << first.text();

    // The killed item's journal, as the kill left it.
    fs::path work;
    // The killed item's work folder is the spool entry whose receipt was never written.
    for (const auto& entry : fs::directory_iterator(spool()))
      if (!fs::exists(entry.path() / "matrix-receipt.private.json")) work = entry.path();
    ASSERT_FALSE(work.empty());
    const Json before = journal(work);
    EXPECT_EQ(before["lease"]["job_id"], jobs[killed_name]);
    // rfind with position 0 tests for a prefix: "send:2" must leave the journal in "upload" and
    // "confirm:2" in "complete".
    EXPECT_EQ(before["phase"], kill_at.rfind("send", 0) == 0 ? "upload" : "complete");

    // With "none" the second child runs to the end; it must exit with 0 within 120s.
    Child second(scratch.root, "none");
    ASSERT_EQ(second.process().wait_for(120s), 0) << second.text();
    const std::string out = second.text();
    // The first file is already archived: the scan leaves it out.
    EXPECT_EQ(out.find("ITEM " + unit + " 2024-05.pdf"), std::string::npos) << out;
    for (const char* month : {"2024-06", "2024-07", "2024-08"})
      EXPECT_NE(out.find("ITEM " + unit + " " + month + ".pdf\tarchived"), std::string::npos) << month << out;

    const Json after = journal(work);
    EXPECT_EQ(after["request_id"], before["request_id"]) << "the completion repeats the same request";
    EXPECT_TRUE(fs::exists(work / "matrix-receipt.private.json"));
    // The simulator's records keep growing across both runs. Digests and job ids differ per run,
    // so each count below only sees this run's files.
    const auto confirmed = confirmed_hashes(runtime->root);
    for (const auto& [name, digest] : digests) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(confirmed.contains(digest));
      size_t uploads = 0, completions = 0, leases = 0;
      // Each comparison adds 1 when it matches and 0 otherwise.
      for (const auto& upload : sim_->uploads()) uploads += upload["sha256"] == digest;
      for (const auto& completion : sim_->completions()) completions += completion["job_id"] == jobs[name];
      for (const auto& lease : sim_->leases()) leases += lease["job_id"] == jobs[name];
      EXPECT_EQ(uploads, 1u) << "no upload repeated";
      EXPECT_EQ(completions, 1u);
      EXPECT_EQ(leases, 1u) << "the journalled item is finished under its own lease";
    }
  }
}

}  // namespace
