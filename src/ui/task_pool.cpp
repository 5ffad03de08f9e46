/*
 * One jthread drains a blocking queue of optional items. The nullopt that shutdown() queues once
 * is the stop marker, so tasks submitted before it still run. A task's exception is caught and
 * passed to its done callback, which gets a null pointer on success.
 */
#include "ui/task_pool.h"

namespace arvendo::ui {

TaskPool::TaskPool() {
  worker_ = std::jthread([this] {
    while (true) {
      std::optional<Item> item = queue_.get();
      if (!item) return;
      std::exception_ptr failure;
      try {
        item->task();
      } catch (...) {
        failure = std::current_exception();
      }
      if (item->done) item->done(failure);
    }
  });
}

TaskPool::~TaskPool() { join(); }

void TaskPool::join() {
  shutdown();
  if (worker_.joinable()) worker_.join();
}

void TaskPool::submit(std::function<void()> task, Done done) {
  if (shut_down_) return;
  queue_.put(Item{std::move(task), std::move(done)});
}

void TaskPool::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  queue_.put(std::nullopt);
}

}  // namespace arvendo::ui
