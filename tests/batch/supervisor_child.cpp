// A supervising process for the test of a worker outliving its parent: runs a
// batch of the stored login and prints each worker's process id.
// With --silent it is instead a worker that never says a word and never reads
// its input. With --script NAME it is a stand-in worker that behaves as NAME
// says (below), and ends when its input ends (its stop event).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "batch/channel.h"
#include "batch/supervisor.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

namespace {

using namespace arvendo;
using namespace std::chrono_literals;

bool read_exactly(char* buffer, size_t size) {
  for (size_t got = 0; got < size;) {
    size_t n = std::fread(buffer + got, 1, size - got, stdin);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

std::optional<Json> read_start() {
  unsigned char header[4];
  if (!read_exactly(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  std::string text(size, '\0');
  if (!read_exactly(text.data(), size)) return std::nullopt;
  return parse_json(text);
}

constexpr const char* JOB = "job-1";

// Scripts, each about the job JOB (a worker whose start record skips JOB
// says `complete` at once):
//   repeat          one status text, again and again, with `access` between
//   same-upload     an upload whose byte count never grows
//   alternate       two texts in turn, for ever
//   slow-upload     an upload that grows a little every 50 ms for SLOW_UPLOAD,
//                   then the job's result and `complete`
//   result-on-stop  nothing until stopped; then the job's result
int script(const std::string& name) {
  use_raw_standard_streams();
  std::FILE* stream = claim_standard_output();
  if (stream == nullptr) return 1;
  batch::MessageChannel output(stream);
  auto start = read_start();
  if (!start || !start->is_object()) return 1;
  static std::atomic<bool> stopped{false};
  std::thread([] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    stopped = true;
  }).detach();

  for (const auto& job : start->value("skipped", Json::array()))
    if (job == JOB) {
      output.send("complete");
      return 0;
    }
  const Json result = Json::array({JOB, {{"accepted", true}, {"downloaded", true}, {"outcome", "downloaded"},
                                          {"detail", "PDF arquivado."}}});
  output.send("job", JOB);
  if (name == "slow-upload") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    for (uint64_t sent = 1; std::chrono::steady_clock::now() < until && !stopped; ++sent) {
      output.send(batch::UPLOAD_KIND, Json::array({sent * 1000, 25u << 20}));
      std::this_thread::sleep_for(50ms);
    }
    output.send("result", result);
    output.send("complete");
    return 0;
  }
  for (int turn = 0; !stopped; ++turn) {
    if (name == "repeat") {
      output.send("status", "Aguardando o portal...");
      output.send("access", Json::array({Json::array({"VORELIA"}), "VORELIA", ""}));
    } else if (name == "same-upload") {
      output.send(batch::UPLOAD_KIND, Json::array({4096, 25u << 20}));
    } else if (name == "alternate") {
      output.send("status", turn % 2 ? "Aguardando o portal..." : "Conferindo o portal...");
    } else if (name != "result-on-stop") {
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (name == "result-on-stop") output.send("result", result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--silent") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--script") == 0) return script(argv[2]);
  arvendo::ignore_broken_pipes();
  arvendo::LocalRuntime runtime("VORELIA");
  arvendo::EventQueue events;
  arvendo::batch::WorkerContext context;
  context.command = {ARVENDO_EXE, arvendo::batch::BATCH_WORKER_ARG};
  context.started = [](int64_t pid) {
    std::printf("%lld\n", static_cast<long long>(pid));
    std::fflush(stdout);
  };
  arvendo::batch::supervise_batch(runtime, events, context, 600, 600);
  return 0;
}
