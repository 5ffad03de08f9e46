// Linux stand-in for DPAPI: AES-256-GCM under a per-user key.
// Blob: version byte 1 | 12-byte nonce | ciphertext | 16-byte tag, with
// "Arvendo" as associated data.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/errors.h"
#include "platform/environment.h"
#include "platform/secret_store.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// unprotect_blob refuses a blob whose first byte differs.
constexpr unsigned char VERSION = 1;
constexpr size_t KEY_BYTES = 32;
constexpr size_t NONCE_BYTES = 12;
constexpr size_t TAG_BYTES = 16;
constexpr std::string_view DESCRIPTION = "Arvendo";

// Every failure gives the user the same message, whatever went wrong.
[[noreturn]] void refuse() { throw SecretStoreError(SECRET_REFUSED_MESSAGE); }

struct Key {
  std::array<unsigned char, KEY_BYTES> bytes{};
  // OPENSSL_cleanse zeroes the key even though the memory is about to be freed.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The development override comes first, then XDG_CONFIG_HOME if it is an absolute path, then
// HOME/.config; with no HOME it refuses.
fs::path key_folder() {
  if (auto chosen = dev_override("ARVENDO_SECRET_KEY_DIR"); !chosen.empty()) return chosen;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    return fs::path(config) / "arvendo";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') refuse();
  return fs::path(home) / ".config" / "arvendo";
}

// Reads the key; false when there is none yet. A key that is not a private
// regular file of ours with exactly 32 bytes is refused rather than used.
bool read_key(const fs::path& file, Key& key) {
  // O_NOFOLLOW refuses a link at the key's name. Only a missing file reports false, which leads to
  // a new key being created.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    refuse();
  }
  struct stat info {};
  // The checks use the open descriptor, so the file checked is the file read.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(KEY_BYTES);
  size_t got = 0;
  while (ok && got < KEY_BYTES) {
    ssize_t n = ::read(fd, key.bytes.data() + got, KEY_BYTES - got);
    // Interrupted reads are retried and short reads continue; an end before 32 bytes refuses.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) refuse();
  return true;
}

// The key appears whole or not at all: it is written to a private temporary
// and linked into place, so a racing process either wins or reads ours.
void create_key(const fs::path& folder, const fs::path& file) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) refuse();
  struct stat info {};
  // lstat refuses a link in place of the folder. Group and other permissions are then removed.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) refuse();
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) refuse();

  std::string pattern = (folder / ".key-XXXXXX").native();
  // mkostemp creates the file exclusively under a unique name.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) refuse();
  Key key;
  bool ok = RAND_bytes(key.bytes.data(), KEY_BYTES) == 1 && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.bytes.data(), KEY_BYTES) == static_cast<ssize_t>(KEY_BYTES) && ::fsync(fd) == 0;
  ::close(fd);
  // EEXIST means another process linked its key first; the key is then read again in load_key. The
  // temporary is removed either way.
  if (ok && ::link(pattern.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(pattern.c_str());
  if (!ok) refuse();
}

void load_key(Key& key) {
  fs::path folder = key_folder();
  fs::path file = folder / "secret-store.key";
  if (read_key(file, key)) return;
  create_key(folder, file);
  // Reads whichever key ended up linked, ours or a racing process's.
  if (!read_key(file, key)) refuse();
}

struct CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

namespace detail {

std::string protect_blob(std::string_view data) {
  Key key;
  load_key(key);
  // A 10-byte secret gives 1 + 12 + 10 + 16 = 39 bytes.
  std::string blob(1 + NONCE_BYTES + data.size() + TAG_BYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = VERSION;
  unsigned char* nonce = out + 1;
  unsigned char* body = nonce + NONCE_BYTES;
  CipherContext cipher;
  int length = 0;
  if (cipher.context == nullptr || RAND_bytes(nonce, NONCE_BYTES) != 1 ||
      EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(cipher.context, nullptr, &length, bytes_of(DESCRIPTION), DESCRIPTION.size()) != 1 ||
      EVP_EncryptUpdate(cipher.context, body, &length, bytes_of(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.context, body + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, body + data.size()) != 1) {
    refuse();
  }
  return blob;
}

std::string unprotect_blob(std::string_view blob) {
  // The least accepted is 30 bytes, that is one byte of secret; the first byte must be VERSION.
  if (blob.size() < 1 + NONCE_BYTES + TAG_BYTES + 1 || static_cast<unsigned char>(blob[0]) != VERSION) refuse();
  Key key;
  load_key(key);
  const unsigned char* nonce = bytes_of(blob) + 1;
  const unsigned char* body = nonce + NONCE_BYTES;
  size_t body_size = blob.size() - 1 - NONCE_BYTES - TAG_BYTES;
  std::array<unsigned char, TAG_BYTES> tag{};
  // The tag is copied out because setting it takes a non-const pointer.
  std::copy(body + body_size, body + body_size + TAG_BYTES, tag.begin());
  std::string secret(body_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(secret.data());
  CipherContext cipher;
  int length = 0;
  bool ok = cipher.context != nullptr &&
            EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(cipher.context, nullptr, &length, bytes_of(DESCRIPTION), DESCRIPTION.size()) == 1 &&
            EVP_DecryptUpdate(cipher.context, out, &length, body, static_cast<int>(body_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(cipher.context, out + length, &length) == 1;
  if (!ok) {
    // Never hand out what an unauthenticated blob decrypted to.
    wipe_secret(secret);
    refuse();
  }
  return secret;
}

}  // namespace detail
}  // namespace arvendo
