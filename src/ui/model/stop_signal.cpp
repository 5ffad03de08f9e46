#include "ui/model/stop_signal.h"

#include <algorithm>

#include "common/errors.h"

namespace arvendo::ui {

void run_scheduled_batch(StopSignal& stop, const ScheduledBatch& run) {
  while (!stop.is_set()) {
    try {
      if (run.current_tenant() != run.tenant) {
        // The switch releases the previous tenant's work, which sets the stop
        // event; a switch the matrix could not take sets it too, and the
        // batch must still be retried. A "Parar" meanwhile stays.
        try {
          run.switch_tenant(run.tenant);
        } catch (const MatrixUnavailable&) {
          stop.clear_unless_pressed();
          throw;
        }
        stop.clear_unless_pressed();
        if (stop.is_set()) return;
      }
      run.batch();
      return;
    } catch (const MatrixUnavailable& unavailable) {
      run.status(unavailable.what());
      auto pause = run.retry;
      if (unavailable.retry_after)
        pause = std::max(pause, std::chrono::milliseconds(static_cast<long long>(*unavailable.retry_after * 1000)));
      if (stop.event().wait_for(pause)) return;
    }
  }
}

}  // namespace arvendo::ui
