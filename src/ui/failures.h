#pragma once
// How the window tells failures apart: a message of either error family is a
// user text and is shown as it is; anything else gets the handler's fixed text.
#include <exception>
#include <filesystem>
#include <ios>
#include <string>
#include <system_error>

#include "common/errors.h"

namespace arvendo::ui {

inline bool is_value_failure(const std::exception& failure) {
  return dynamic_cast<const ProtocolError*>(&failure) != nullptr;
}
inline bool is_runtime_failure(const std::exception& failure) {
  return dynamic_cast<const RuntimeFamilyError*>(&failure) != nullptr;
}
// File-system failures: what the standard library raises for files and folders.
inline bool is_file_system_failure(const std::exception& failure) {
  return dynamic_cast<const std::system_error*>(&failure) != nullptr ||
         dynamic_cast<const std::ios_base::failure*>(&failure) != nullptr;
}

// The status text of a failed task or handler.
inline std::string failure_text(const std::exception_ptr& failure, const char* fixed) {
  try {
    std::rethrow_exception(failure);
  } catch (const ArvendoError& known) {
    return known.what();
  } catch (...) {
    return fixed;
  }
}

}  // namespace arvendo::ui
