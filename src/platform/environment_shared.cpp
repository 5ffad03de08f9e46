/*
 * Reads the variable only when the build enables development overrides; otherwise returns empty
 * text.
 */
#include "arvendo/build_config.h"
#include "platform/environment.h"

namespace arvendo {

std::string dev_override(std::string_view name) {
  if constexpr (build::DEV_OVERRIDES) {
    if (auto value = environment_variable(name)) return *value;
  }
  return {};
}

}  // namespace arvendo
