#pragma once
// The update check: fetch the signed release manifest from the matrix, verify
// it under the update lock and record the accepted sequence in the data root.
#include <filesystem>
#include <functional>

#include "common/json.h"
#include "updates/manifest.h"

namespace arvendo {

// Returns the manifest envelope as the matrix answered it.
using ManifestFetch = std::function<Json()>;

// Fetches GET API_PREFIX/releases/manifest.json with a MatrixClient that holds
// no authorization (no bearer token is sent), then verifies and records it.
VerifiedRelease check_update(const std::filesystem::path& root);

// The same check with the fetch supplied by the caller. The fetch runs before
// the lock is taken; its failures end the check with the marker untouched.
// Under update_lock(root): read the floor and the announced keys from
// update-sequence.json, verify with the built-in release key or an announced
// one and the program version, then write the accepted sequence (and the key
// the manifest announces, if new) through update-sequence.tmp.
VerifiedRelease check_update(const std::filesystem::path& root, const ManifestFetch& fetch);

}  // namespace arvendo
