#pragma once
// The roots of the two error families, and the classes the platform layer
// raises. Header-only and below everything else, so that src/platform and
// src/common can both use them without either depending on the other;
// common/errors.h adds the remaining kinds.
//
// Messages of either family are user texts and are shown verbatim; anything
// else that escapes is replaced by a handler's fixed text. Every error knows
// its class name because some user texts show it.
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace arvendo {

// Any exception of ours that knows its class name (PortalResult stands apart
// from the two families but is named too).
class NamedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* class_name() const noexcept = 0;
};

// Base of both families: its message is a user text.
class ArvendoError : public NamedError {
 public:
  using NamedError::NamedError;
};

// Declares an error class that reports its own name. Left defined for
// common/errors.h.
#define ARVENDO_ERROR_CLASS(Name, Base)                                      \
  class Name : public Base {                                                 \
   public:                                                                   \
    using Base::Base;                                                        \
    const char* class_name() const noexcept override { return #Name; }       \
  }

// Value family: a refusal of something that came in (a wire value, a file, a
// peer), and a lock held elsewhere.
ARVENDO_ERROR_CLASS(ProtocolError, ArvendoError);

// Runtime family: the environment failed us.
class RuntimeFamilyError : public ArvendoError {
 public:
  using ArvendoError::ArvendoError;
};

ARVENDO_ERROR_CLASS(SecretStoreError, RuntimeFamilyError);

// The class name of any exception, for reports that show it.
inline std::string error_class_name(const std::exception& error) {
  if (auto* own = dynamic_cast<const NamedError*>(&error)) return own->class_name();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::ios_base::failure*>(&error)) return "OSError";
  return "RuntimeError";
}

}  // namespace arvendo
