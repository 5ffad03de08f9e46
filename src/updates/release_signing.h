#pragma once
// Ed25519 for release manifests: verification in the agent, and the signing
// side used by the release tool and the reference server.
#include <string>
#include <string_view>

#include "common/json.h"

namespace arvendo {

// True only for a 64-byte signature by the 32-byte `public_key` over exactly
// `message`. A malformed key or signature is simply false.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// A new Ed25519 private key as PKCS#8 PEM text.
std::string ed25519_generate_private_pem();
// The 32 raw public bytes of a PEM private key. std::runtime_error when the
// text is not an Ed25519 private key.
std::string ed25519_public_key(std::string_view private_pem);
// The 64-byte signature over `message`. std::runtime_error as above.
std::string ed25519_sign(std::string_view private_pem, std::string_view message);

// The manifest envelope {"payload": base64, "signature": base64} over
// exactly `payload`.
Json sign_manifest_envelope(std::string_view private_pem, std::string_view payload);

}  // namespace arvendo
