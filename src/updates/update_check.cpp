/*
 * Checks a fetched release manifest against the state recorded in the data root. The fetch runs
 * unlocked. Reading the sequence floor and the announced keys, verifying, and writing the new
 * marker all happen under the update lock, so two checks cannot interleave between read and write.
 */
#include "updates/update_check.h"

#include <algorithm>

#include "arvendo/build_config.h"
#include "common/crypto.h"

namespace arvendo {

VerifiedRelease check_update(const std::filesystem::path& root, const ManifestFetch& fetch) {
  const Json envelope = fetch();  // outside the lock: the network may be slow
  FileLock lock = update_lock(root);
  long long highest = read_sequence_marker(root);
  // The built-in key, and every key that an accepted manifest announced.
  std::vector<std::string> announced = read_announced_keys(root);
  std::vector<std::string> trusted{built_in_release_key()};
  trusted.insert(trusted.end(), announced.begin(), announced.end());
  VerifiedRelease release = verify_manifest(envelope, trusted, build::VERSION, highest);
  if (release.next_public_key) {
    std::string key = base64_decode(*release.next_public_key).value_or(std::string());
    // A key that is already trusted is not recorded again. Past the cap, the oldest announced keys
    // are erased from the front, keeping the newest MAX_ANNOUNCED_KEYS.
    if (std::find(trusted.begin(), trusted.end(), key) == trusted.end()) {
      announced.push_back(key);
      if (announced.size() > MAX_ANNOUNCED_KEYS)
        announced.erase(announced.begin(), announced.end() - static_cast<std::ptrdiff_t>(MAX_ANNOUNCED_KEYS));
    }
  }
  write_sequence_marker(root, release.sequence, announced);
  return release;
}

}  // namespace arvendo
