#pragma once
// Build constants with their development overrides. Release builds compile the
// environment lookups out, so the constants are exactly what was built in.
#include <string>

#include "arvendo/build_config.h"
#include "platform/environment.h"

namespace arvendo {

// The value of environment variable `name` when development overrides are
// compiled in and it is set and non-empty; otherwise `compiled`.
inline std::string build_setting(const char* name, const char* compiled) {
  std::string value = dev_override(name);
  return value.empty() ? std::string(compiled) : value;
}

inline std::string matrix_origin() { return build_setting("ARVENDO_MATRIX_ORIGIN", build::MATRIX_ORIGIN); }
inline std::string portal_origin() { return build_setting("ARVENDO_PORTAL_ORIGIN", build::PORTAL_ORIGIN); }
inline std::string release_public_key() {
  return build_setting("ARVENDO_RELEASE_PUBLIC_KEY", build::RELEASE_PUBLIC_KEY);
}
inline std::string extra_ca_bundle() { return dev_override("ARVENDO_CA_BUNDLE"); }
inline bool headless_requested() { return dev_override("ARVENDO_HEADLESS") == "1"; }

}  // namespace arvendo
