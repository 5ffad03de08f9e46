// Size rules and the file handling of the secret store, the same on every
// system; the transformation itself is in secret_store_win/_posix.
#include <atomic>
#include <chrono>
#include <random>
#include <system_error>

#include "base/errors.h"
#include "platform/fs.h"
#include "platform/open_file.h"
#include "platform/secret_store.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

void check_size(std::string_view data) {
  if (data.empty() || data.size() > MAX_SECRET_BYTES) throw SecretStoreError(SECRET_SIZE_MESSAGE);
}

// Uniqueness only: exclusive creation is what makes the name safe to use.
std::string temporary_name() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device() ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  uint64_t value = seed + 0x9e3779b97f4a7c15ULL * ++counter;
  static const char* digits = "0123456789abcdef";
  std::string name = ".secret-";
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(value >> shift) & 15]);
  return name;
}

}  // namespace

void wipe_secret(std::string& bytes) noexcept {
  volatile char* data = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
}

std::string protect(std::string_view data) {
  check_size(data);
  return detail::protect_blob(data);
}

std::string unprotect(std::string_view data) {
  check_size(data);
  return detail::unprotect_blob(data);
}

void save_secret(const fs::path& path, std::string_view data) {
  std::string blob = protect(data);
  // load_secret refuses blobs over the limit: a secret saved that way could
  // never be read back.
  check_size(blob);
  fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  fs::path temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = folder / temporary_name();
    if (create_file_exclusive(temporary, blob)) break;
    if (attempt >= 100) {
      throw fs::filesystem_error("create", temporary, std::make_error_code(std::errc::file_exists));
    }
  }
  try {
    rename_replacing(temporary, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

std::string load_secret(const fs::path& path) {
  return unprotect(read_whole_file(path, MAX_SECRET_BYTES + 1));
}

}  // namespace arvendo
