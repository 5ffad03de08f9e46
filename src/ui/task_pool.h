#pragma once
// A pool of exactly one background worker thread. Tasks run in submission
// order; each one's completion callback runs on the worker when the task has
// returned or failed.
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "common/queue.h"

namespace arvendo::ui {

class TaskPool {
 public:
  using Done = std::function<void(std::exception_ptr failure)>;

  TaskPool();
  // Lets the tasks already submitted finish, then joins the worker.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task, Done done);
  // No further tasks; the worker ends after the running one, without the
  // caller waiting for it.
  void shutdown();
  // shutdown(), then waits for the running task to end.
  void join();

 private:
  struct Item {
    std::function<void()> task;
    Done done;
  };
  BlockingQueue<std::optional<Item>> queue_;
  std::jthread worker_;
  bool shut_down_ = false;
};

}  // namespace arvendo::ui
