#pragma once
// "Parar" as the window's running work sees it: the runtime's stop event plus
// the fact that the user pressed it. Work that must clear the event itself (a
// tenant switch releases the previous tenant's work, which sets it) clears it
// only when no press came, so a press is never erased.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/event.h"

namespace arvendo::ui {

class StopSignal {
 public:
  explicit StopSignal(std::shared_ptr<Event> event) : event_(std::move(event)) {}

  // "Parar" (UI thread): the press first, then the event, so a worker that
  // clears the event in between sees the press and sets it again.
  void press() {
    pressed_.store(true);
    event_->set();
  }
  // Before a new task starts (UI thread, the worker idle): a fresh start.
  void rearm() {
    pressed_.store(false);
    event_->clear();
  }
  // The worker, after work that set the event on its own.
  void clear_unless_pressed() {
    event_->clear();
    if (pressed_.load()) event_->set();
  }
  bool pressed() const { return pressed_.load(); }
  bool is_set() const { return event_->is_set(); }
  Event& event() { return *event_; }

 private:
  std::shared_ptr<Event> event_;
  std::atomic<bool> pressed_{false};
};

// The body of a scheduled batch, on the worker: switch to the entry's tenant
// when the runtime has another, run the batch, and while the matrix is
// unavailable say so and try again after the larger of `retry` and the
// matrix's own pause; "Parar" ends the wait at once and no later try starts.
struct ScheduledBatch {
  std::string tenant;
  std::function<std::string()> current_tenant;
  std::function<void(const std::string&)> switch_tenant;
  std::function<void()> batch;
  std::function<void(const std::string&)> status;
  std::chrono::milliseconds retry{120000};
};
void run_scheduled_batch(StopSignal& stop, const ScheduledBatch& run);

}  // namespace arvendo::ui
