// A supervising process for the test of a worker outliving its parent: runs a
// batch of the stored login and prints each worker's process id.
// With --silent it is instead a worker that never says a word.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "batch/supervisor.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--silent") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
  }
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
