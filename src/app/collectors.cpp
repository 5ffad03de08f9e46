/*
 * Returns the isolated-profile collector as the default collector.
 */
#include "app/modes.h"
#include "collectors/browser_collector.h"

namespace arvendo::app {

DefaultCollector default_collector() { return isolated_profile_collector(); }

}  // namespace arvendo::app
