#include "updates/update_check.h"

#include "arvendo/build_config.h"

namespace arvendo {

VerifiedRelease check_update(const std::filesystem::path& root, const ManifestFetch& fetch) {
  const Json envelope = fetch();  // outside the lock: the network may be slow
  FileLock lock = update_lock(root);
  long long highest = read_sequence_marker(root);
  VerifiedRelease release = verify_manifest(envelope, built_in_release_key(), build::VERSION, highest);
  write_sequence_marker(root, release.sequence);
  return release;
}

}  // namespace arvendo
