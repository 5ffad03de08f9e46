#pragma once
// The one blocking queue between threads, and the (kind, value) pair it
// usually carries: UI events put by background work, commands a dialog puts
// for a waiting task, messages of the batch worker.
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace arvendo {

// Thread-safe first-in-first-out queue. A capacity of 0 means unbounded;
// otherwise put() waits while the queue is full.
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity = 0) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return capacity_ == 0 || items_.size() < capacity_; });
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
  }

  // False when the queue stayed full for `timeout` (the item is dropped).
  template <typename Rep, typename Period>
  bool put_for(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait_for(lock, timeout, [&] { return capacity_ == 0 || items_.size() < capacity_; })) {
      return false;
    }
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  T get() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return take(lock);
  }

  // The next item, or nullopt when none arrived within `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return take(lock);
  }

  // The next item without waiting (the UI thread drains this way).
  std::optional<T> try_get() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  T take(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
};

// A (kind, value) pair. `value` is empty for kinds that carry nothing (for
// example "assisted_close" or "cancel"); readers std::any_cast it by kind.
struct UiEvent {
  std::string kind;
  std::any value;
};

// Background work -> the window's UI thread.
using EventQueue = BlockingQueue<UiEvent>;
// A dialog on the UI thread -> the task waiting for it (same pair shape).
using CommandQueue = BlockingQueue<UiEvent>;

}  // namespace arvendo
