#pragma once
// Batches against the real simulator: the agent's own executable started as
// the worker, with the test collector standing in for Chrome.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <mutex>
#include <thread>

#include "batch/supervisor.h"
#include "common/files.h"
#include "common/time.h"
#include "runtime_support.h"

namespace arvendo::test {

// A process id that is gone or, on Linux, only a zombie (nobody may reap it
// here). On Windows the id is asked of Windows: under Wine a Windows id read
// in /proc names some unrelated Linux process.
inline bool process_ended(int64_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
#endif
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class BatchFixture : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    sim_->announce_release();
  }

  // Workers of the real executable; `collector` as ARVENDO_BATCH_TEST_COLLECTOR,
  // `retry` as the worker's retry pause.
  batch::WorkerContext context(const std::string& collector = "pdf", const std::string& retry = "120") {
    batch::WorkerContext worker;
    worker.command = {ARVENDO_EXE, batch::BATCH_WORKER_ARG};
    worker.env = {{"ARVENDO_BATCH_TEST_COLLECTOR", collector}, {"ARVENDO_STALL_SECONDS", retry}};
    worker.started = [this](int64_t pid) {
      std::lock_guard lock(mutex_);
      pids_.push_back(pid);
    };
    return worker;
  }

  std::vector<int64_t> pids() {
    std::lock_guard lock(mutex_);
    return pids_;
  }

  // Every event put so far, in order (texts for status kinds).
  std::vector<UiEvent> drain(EventQueue& events) {
    while (auto event = events.try_get()) seen_.push_back(std::move(*event));
    return seen_;
  }
  std::vector<std::string> texts(EventQueue& events, const std::string& kind = "status") {
    std::vector<std::string> found;
    for (const auto& event : drain(events))
      if (event.kind == kind) found.push_back(std::any_cast<std::string>(event.value));
    return found;
  }

  std::optional<Json> status_file(const std::string& tenant = "VORELIA") const {
    return read_json_file(home_ / "Arvendo" / tenant / "batch-status.json");
  }

  std::string seed_uc(const std::string& uc) {
    return sim_->seed_job(Json{{"tenant", "VORELIA"}, {"uc", uc}, {"holder", holder()}, {"competence", "2024-05"}});
  }

  std::mutex mutex_;
  std::vector<int64_t> pids_;
  std::vector<UiEvent> seen_;
};

}  // namespace arvendo::test
