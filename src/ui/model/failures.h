#pragma once
// How the window tells failures apart: a message of either error family is a
// user text and is shown as it is; anything else gets the handler's fixed text.
#include <exception>
#include <filesystem>
#include <ios>
#include <optional>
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

// The kinds of failure a handler shows and survives, as a set of bits.
enum Failures : unsigned { FILE_SYSTEM = 1, VALUE = 2, RUNTIME = 4 };
inline bool is_one_of(const std::exception& failure, unsigned kinds) {
  return ((kinds & FILE_SYSTEM) && is_file_system_failure(failure)) ||
         ((kinds & VALUE) && is_value_failure(failure)) || ((kinds & RUNTIME) && is_runtime_failure(failure));
}

// Runs `step`: nothing when it succeeds, the failure's message when it fails
// with one of `kinds`; any other failure goes on to the caller.
template <typename Step>
std::optional<std::string> failure_of(Step&& step, unsigned kinds) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& failure) {
    if (!is_one_of(failure, kinds)) throw;
    return std::string(failure.what());
  }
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
