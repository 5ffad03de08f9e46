#pragma once
// The two error families. Their roots, ProtocolError and SecretStoreError
// live in base/errors.h (the platform layer raises them too); the other kinds
// are here. Messages of either family are user texts and are shown verbatim.
#include <optional>
#include <string>

#include "base/errors.h"

namespace arvendo {

// Value family.
ARVENDO_ERROR_CLASS(PDFRejected, ProtocolError);
// The lease changed on the matrix. `reason` is the matrix's own word for the
// change when it gave one ("lease_superseded", "fence_mismatch", ...).
class LeaseConflict : public ProtocolError {
 public:
  explicit LeaseConflict(const std::string& message, std::string reason = "")
      : ProtocolError(message), reason(std::move(reason)) {}
  const char* class_name() const noexcept override { return "LeaseConflict"; }
  std::string reason;
};
ARVENDO_ERROR_CLASS(ChromeConnectionError, ProtocolError);
ARVENDO_ERROR_CLASS(NativeHostBlocked, ProtocolError);

// Runtime family.
class MatrixUnavailable : public RuntimeFamilyError {
 public:
  explicit MatrixUnavailable(const std::string& message, std::optional<double> retry_after = std::nullopt,
                             std::string reason = "")
      : RuntimeFamilyError(message), retry_after(retry_after), reason(std::move(reason)) {}
  const char* class_name() const noexcept override { return "MatrixUnavailable"; }
  std::optional<double> retry_after;  // seconds
  std::string reason;
};

ARVENDO_ERROR_CLASS(MatrixTrustError, RuntimeFamilyError);
ARVENDO_ERROR_CLASS(AccessDenied, RuntimeFamilyError);
// A runtime-family failure with no more specific class (for example
// "Atualizacao obrigatoria antes da coleta.").
ARVENDO_ERROR_CLASS(RuntimeFailure, RuntimeFamilyError);

}  // namespace arvendo
