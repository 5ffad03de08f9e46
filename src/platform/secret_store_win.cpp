// DPAPI in user scope: the blob is bound to the Windows user who wrote it.
#include <windows.h>
#include <dpapi.h>

#include <vector>

#include "base/errors.h"
#include "platform/secret_store.h"

namespace arvendo::detail {
namespace {

// Every buffer is zeroed (and Windows' released) on every path out.
std::string transform(std::string_view data, bool protecting) {
  std::vector<BYTE> input(data.begin(), data.end());
  DATA_BLOB in{static_cast<DWORD>(input.size()), input.data()};
  DATA_BLOB out{0, nullptr};
  LPWSTR description = nullptr;
  BOOL ok = protecting
                ? CryptProtectData(&in, L"Arvendo", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                : CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  std::string result;
  bool copied = false;
  try {
    if (ok) {
      result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
      copied = true;
    }
  } catch (...) {
  }
  SecureZeroMemory(input.data(), input.size());
  if (out.pbData != nullptr) {
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  if (description != nullptr) LocalFree(description);
  if (!ok) throw SecretStoreError(SECRET_REFUSED_MESSAGE);
  if (!copied) throw std::bad_alloc();
  return result;
}

}  // namespace

std::string protect_blob(std::string_view data) { return transform(data, true); }
std::string unprotect_blob(std::string_view data) { return transform(data, false); }

}  // namespace arvendo::detail
