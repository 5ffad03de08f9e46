#include "browser/core.h"
#include "browser/locator_engine_js.h"

namespace arvendo::browser_detail {

// The engine's source is locator_engine.js, embedded by the build.
const char* const LOCATOR_ENGINE = LOCATOR_ENGINE_JS;

}  // namespace arvendo::browser_detail
