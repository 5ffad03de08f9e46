/*
 * Runs this test program itself in child modes through child_args and checks what the process
 * layer hands back. run_and_capture starts a child, optionally feeds it input, and returns a
 * ProcessResult with both streams, the exit code and a timed_out flag. A Process from
 * Process::start is driven step by step with write_input, close_input, wait_for, terminate and
 * take_output. wait_for and exit_code give an empty optional while the child still runs. Output
 * passed to on_output is appended under a mutex, because the test thread reads the same string
 * while the child is still writing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/utf.h"
#include "platform/process.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace arvendo;
using testing_support::child_args;

namespace {

// Encodes each argument as lowercase hex on its own line, so the child's report can be compared
// byte for byte; for example {"ab", ""} becomes "6162\n\n".
std::string hex_lines(const std::vector<std::string>& values) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (const auto& value : values) {
    for (unsigned char c : value) {
      // c is unsigned char, so both nibbles fall in 0..15; for example the byte 0xc3 gives 'c'
      // then '3'.
      text.push_back(digits[c >> 4]);
      text.push_back(digits[c & 15]);
    }
    // The newline is written even for an empty value, so an empty argument still shows up as its
    // own empty line.
    text.push_back('\n');
  }
  return text;
}

}  // namespace

TEST(Process, ArgumentsArriveExactlyAsGiven) {
  // Blanks, quotes, trailing and inner backslashes, tabs, empty arguments and
  // shell characters must each arrive as one argument, unchanged.
  std::vector<std::string> values{"plain",     "two words", "",          "quote\"inside", "trailing\\",
                                  "\\\\server\\share\\", "ends with \\\"", "tab\there", "a&b|c>d<e^%PATH%$HOME;`x`",
                                  "\xc3\xa7\xc3\xa3o"};
  std::vector<std::string> mode{"args"};
  // The mode name goes first and the values follow it, so the child sees the values as its
  // remaining arguments.
  mode.insert(mode.end(), values.begin(), values.end());
  // The empty map asks for no environment changes.
  ProcessResult result = run_and_capture(child_args(mode), {}, 20s);
  // After a time-out the output would be partial, so the test stops here instead of comparing it.
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.errors;
  EXPECT_EQ(result.output, hex_lines(values));
}

TEST(Process, CapturesBothStreamsAndExitCodes) {
  // 200 is above 127, so the exit code must come back as given and not be truncated to a signed
  // byte.
  for (int code : {0, 1, 7, 200}) {
    ProcessResult result = run_and_capture(child_args({"exit", std::to_string(code)}), {}, 20s);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, code);
    // The child writes "out" and "err" without newlines, so any mixing of the two streams or any
    // extra bytes breaks the equality.
    EXPECT_EQ(result.output, "out");
    EXPECT_EQ(result.errors, "err");
  }
}

TEST(Process, InputIsWrittenAndClosed) {
  // Larger than any pipe buffer, so feeding and reading must overlap.
  std::string input(256 * 1024, '\0');
  // Because 7 is odd, every run of 256 indices covers all byte values, zero included; for example
  // i = 37 gives 259 & 0xff = 3.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 7) & 0xff);
  ProcessResult result = run_and_capture(child_args({"cat"}), {}, 30s, input);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  // The size is checked on its own, and the contents with EXPECT_TRUE, so a failure does not print
  // 256 KiB of bytes.
  EXPECT_EQ(result.output.size(), input.size());
  EXPECT_TRUE(result.output == input);

  // Without input the child reads an empty stream instead of waiting for one.
  ProcessResult empty = run_and_capture(child_args({"cat"}), {}, 20s);
  ASSERT_FALSE(empty.timed_out);
  EXPECT_EQ(empty.output, "");
}

TEST(Process, InputPipeStaysOpenUntilClosed) {
  ProcessOptions options;
  options.args = child_args({"cat"});
  // With this set, standard input stays open after start, and the cat child can only end once
  // close_input is called.
  options.keep_input_open = true;
  std::mutex mutex;
  std::string seen;
  options.on_output = [&](std::string_view chunk) {
    std::lock_guard lock(mutex);
    seen.append(chunk);
  };
  Process child = Process::start(options);
  EXPECT_TRUE(child.write_input("first "));
  EXPECT_TRUE(child.write_input("second"));
  // An empty result after 200ms shows the child is still waiting on its open input.
  EXPECT_FALSE(child.wait_for(200ms)) << "the child ended before its input was closed";
  child.close_input();
  // Closing the input gives the child end-of-file, so it exits with 0.
  ASSERT_EQ(child.wait_for(20s), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "first second");
  // Output already delivered to on_output is not kept for take_output as well.
  EXPECT_EQ(child.take_output(), "") << "streamed output is not collected twice";
}

TEST(Process, EnvironmentIsAddedOverriddenAndRemoved) {
  testing_support::ScopedEnv inherited("ARVENDO_TEST_INHERITED", "from parent");
  testing_support::ScopedEnv replaced("ARVENDO_TEST_REPLACED", "old");
  testing_support::ScopedEnv removed("ARVENDO_TEST_REMOVED", "inherited");
  // ENV_REMOVED removes the inherited variable, and removing one that was never set must not fail
  // the start.
  std::map<std::string, std::string> env{{"ARVENDO_TEST_ADDED", "new value"},
                                         {"ARVENDO_TEST_REPLACED", "new"},
                                         {"ARVENDO_TEST_ACCENTED", "C:\\Users\\Jos\xc3\xa9"},
                                         {"ARVENDO_TEST_REMOVED", ENV_REMOVED},
                                         {"ARVENDO_TEST_NEVER_SET", ENV_REMOVED}};
  // Exit code 3 with empty output is what a case expects when the variable must be absent in the
  // child.
  struct Case {
    const char* name;
    int code;
    const char* value;
  } cases[] = {{"ARVENDO_TEST_INHERITED", 0, "from parent"},
               {"ARVENDO_TEST_ADDED", 0, "new value"},
               {"ARVENDO_TEST_REPLACED", 0, "new"},
               {"ARVENDO_TEST_ACCENTED", 0, "C:\\Users\\Jos\xc3\xa9"},
               {"ARVENDO_TEST_REMOVED", 3, ""},
               {"ARVENDO_TEST_NEVER_SET", 3, ""}};
  for (const auto& c : cases) {
    // The same change map is used for every case, so each run checks one variable against all of
    // the changes.
    ProcessResult result = run_and_capture(child_args({"env", c.name}), env, 20s);
    EXPECT_EQ(result.exit_code, c.code) << c.name;
    EXPECT_EQ(result.output, c.value) << c.name;
  }
}

TEST(Process, WorkingDirectoryIsUsed) {
  testing_support::ScratchFolder folder;
  // The folder name has a blank and a non-ASCII character, and it is created before the child
  // starts.
  const fs::path work = folder.path() / path_from_utf8("pasta de trabalho \xc3\xa7");
  fs::create_directories(work);
  ProcessOptions options;
  options.args = child_args({"cwd"});
  options.working_directory = work;
  Process child = Process::start(options);
  ASSERT_EQ(child.wait_for(20s), 0);
  // fs::equivalent compares the folders themselves, not the way the path is spelled.
  EXPECT_TRUE(fs::equivalent(path_from_utf8(child.take_output()), work));
}

TEST(Process, TimeOutThenTerminate) {
  // Long enough for the child to start and report even under Wine.
  ProcessResult result = run_and_capture(child_args({"sleep", "30000"}), {}, 2s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.output, "sleeping\n") << "output before the time-out is kept";

  ProcessOptions options;
  options.args = child_args({"sleep", "30000"});
  Process child = Process::start(options);
  EXPECT_GT(child.pid(), 0);
  // The child is still sleeping, so both the wait and exit_code give nothing yet.
  EXPECT_FALSE(child.wait_for(100ms));
  EXPECT_FALSE(child.exit_code());
  child.terminate();
  // After terminate the code is non-zero, and exit_code keeps giving the same value.
  auto code = child.wait_for(10s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_EQ(child.exit_code(), code);
  // pid still answers after the child has ended.
  EXPECT_FALSE(testing_support::process_alive(child.pid()));
}

TEST(Process, TerminateEndsTheWholeTree) {
  ProcessOptions options;
  options.args = child_args({"tree"});
  std::mutex mutex;
  std::string seen;
  options.on_output = [&](std::string_view chunk) {
    std::lock_guard lock(mutex);
    seen.append(chunk);
  };
  Process child = Process::start(options);
  int64_t grandchild = 0;
  // Polls for up to 400 × 25ms = 10s until the child has printed its own child's id and a newline.
  for (int i = 0; i < 400 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(25ms);
    std::lock_guard lock(mutex);
    // stoll reads the leading digits and stops at the newline.
    if (seen.find('\n') != std::string::npos) grandchild = std::stoll(seen);
  }
  ASSERT_GT(grandchild, 0) << "the child never reported its own child";
  EXPECT_TRUE(testing_support::process_alive(grandchild));
  child.terminate();
  ASSERT_TRUE(child.wait_for(10s));
  bool gone = false;
  // The grandchild may end shortly after the child, so the check retries for up to 200 × 25ms =
  // 5s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !testing_support::process_alive(grandchild);
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived the terminated child";
}

TEST(Process, DroppingARunningProcessEndsIt) {
  int64_t pid = 0;
  {
    ProcessOptions options;
    options.args = child_args({"sleep", "30000"});
    // Discards output and inherits errors, so this child runs with the other Stream choices.
    options.output = Stream::discard;
    options.errors = Stream::inherit;
    Process child = Process::start(options);
    pid = child.pid();
    Process moved = std::move(child);
    EXPECT_EQ(moved.pid(), pid);
    // The moved-from object keeps pid -1, so its destructor has no process left to end.
    EXPECT_EQ(child.pid(), -1);
  }
  // The check runs right after the scope closes, with no polling, so the destructor must already
  // have ended the child.
  EXPECT_FALSE(testing_support::process_alive(pid));
}

TEST(Process, FailedStartCarriesTheSystemCode) {
  testing_support::ScratchFolder folder;
  // Uses ScratchFolder's operator/ to name a file inside the fresh folder.
  fs::path missing = folder / "no-such-program.exe";
  try {
    run_and_capture({utf8_from_path(missing)}, {}, 5s);
    FAIL() << "a missing program started";
  } catch (const ProcessStartError& error) {
    // ERROR_FILE_NOT_FOUND on Windows, ENOENT on Linux: both are 2.
    EXPECT_EQ(error.os_code(), 2);
  }
  // A file that is no program at all.
  fs::path text = folder / "not-a-program.exe";
  // The file exists and has an executable's name but holds plain text, so starting it must still
  // fail.
  testing_support::write_all(text, "just text");
  EXPECT_THROW(run_and_capture({utf8_from_path(text)}, {}, 5s), ProcessStartError);
  // An empty argv is refused as invalid_argument, not as a failed start.
  EXPECT_THROW(run_and_capture({}, {}, 5s), std::invalid_argument);
  // The explicit length keeps the embedded NUL, which no argument can carry, so the call is
  // refused.
  EXPECT_THROW(run_and_capture(child_args({"args", std::string("nul\0inside", 10)}), {}, 5s), std::invalid_argument);
}

TEST(Process, DetachedProgramOutlivesItsProcessObject) {
  int64_t pid = start_detached(child_args({"sleep", "60000"}));
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(testing_support::process_alive(pid));
  // Nothing owns a detached program, so the test has to end it itself.
  testing_support::kill_process(pid);
  EXPECT_THROW(start_detached({"/no/such/program"}), ProcessStartError);
}

// The user's Chrome, opened by a batch worker (a child in our kill-on-close
// job), stays open when that worker is ended.
TEST(Process, DetachedProgramOutlivesTheChildThatStartedIt) {
  ProcessOptions options;
  options.args = child_args({"detach"});
  Process child = Process::start(options);
  ASSERT_EQ(child.wait_for(30s), 0) << child.take_output() << child.take_errors();
  std::string output = child.take_output();
  // rfind at position 0 checks for the prefix only, and the ASSERT stops before stoll could throw.
  ASSERT_EQ(output.rfind("started ", 0), 0u) << output;
  // substr(8) skips the eight characters of "started ".
  int64_t detached = std::stoll(output.substr(8));
  child.terminate();  // the child's whole job (or process group) goes
  // Assigning an empty Process destroys the old one, which ends whatever it still owned.
  child = Process();
  EXPECT_TRUE(testing_support::process_alive(detached));
  testing_support::kill_process(detached);
}

#ifdef _WIN32
// Inside a job that forbids breaking away, a program started "detached"
// would die with us: that is a failed start, not a quiet fallback.
TEST(Process, DetachedStartFailsInsideAJobThatKeepsItsProcesses) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Kill-on-close without any breakaway flag keeps every process of the job tied to the job.
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  // This test runs alone in its process, so the job ends with it.
  ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess()));
  try {
    int64_t pid = start_detached(child_args({"sleep", "60000"}));
    // If the start wrongly succeeds, the program is ended before the failure is reported.
    testing_support::kill_process(pid);
    FAIL() << "started inside a job that would end it";
  } catch (const ProcessStartError& error) {
    EXPECT_EQ(error.os_code(), ERROR_ACCESS_DENIED);
  }
}
#endif

TEST(Process, CurrentExecutablePathNamesThisProgram) {
  fs::path self = current_executable_path();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(self));
  // The executable's own name must contain "platform_tests", so the path names this test program.
  EXPECT_NE(utf8_from_path(self.filename()).find("platform_tests"), std::string::npos);
}

namespace arvendo {
namespace {

// A claimed standard output carries only what is written to the claimed
// stream; whatever else prints to standard output lands on standard error.
TEST(StandardStreams, ClaimedOutputIsAPrivateChannel) {
  ProcessResult result = run_and_capture(testing_support::child_args({"claim"}), {}, std::chrono::seconds(20));
  ASSERT_EQ(result.exit_code, 0) << result.errors;
  // Only what went to the claimed stream reaches the parent's output.
  EXPECT_EQ(result.output, "beforechannel");
  // Text written to standard output through cout or printf is expected in the errors stream.
  EXPECT_NE(result.errors.find("stray-cout"), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find("stray-printf"), std::string::npos) << result.errors;
}

}  // namespace
}  // namespace arvendo
