#include "app/modes.h"

namespace arvendo::app {

DefaultCollector default_collector() { return {}; }

}  // namespace arvendo::app
