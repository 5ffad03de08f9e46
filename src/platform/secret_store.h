#pragma once
// Secrets bound to the current user, stored as opaque blobs.
//
// Windows: DPAPI in user scope (CryptProtectData with the description
// "Arvendo" and CRYPTPROTECT_UI_FORBIDDEN). Linux stand-in: AES-256-GCM with
// "Arvendo" as associated data, under a 32-byte key of the user kept outside
// the data root in $XDG_CONFIG_HOME/arvendo/secret-store.key (else
// ~/.config/arvendo/…), folder 0700 and key 0600, created on first use.
// Development builds honour ARVENDO_SECRET_KEY_DIR as the key's folder.
// Another key, or any changed byte, refuses the blob.
//
// Secrets and blobs are 1 to 65536 bytes. Failures raise SecretStoreError
// with the user texts below; the file operations also pass file-system
// failures on unchanged.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace arvendo {

inline constexpr size_t MAX_SECRET_BYTES = 65536;
inline constexpr const char* SECRET_SIZE_MESSAGE = "Tamanho de credencial invalido.";
inline constexpr const char* SECRET_REFUSED_MESSAGE = "O Windows nao liberou a credencial deste usuario.";

std::string protect(std::string_view data);
std::string unprotect(std::string_view data);

// Protects `data` and replaces `path` with the blob in one rename, through a
// ".secret-" temporary created exclusively beside it and synced to disk; the
// temporary never survives. Creates the missing parent folders. A secret whose
// blob would be too large to load again is refused before anything is written.
void save_secret(const std::filesystem::path& path, std::string_view data);
// Reads at most 65537 bytes of `path` and unprotects them.
std::string load_secret(const std::filesystem::path& path);

// Overwrites the bytes of a buffer that held a secret.
void wipe_secret(std::string& bytes) noexcept;

namespace detail {
// The platform transformation, called with a size-checked input.
std::string protect_blob(std::string_view data);
std::string unprotect_blob(std::string_view data);
}  // namespace detail

}  // namespace arvendo
