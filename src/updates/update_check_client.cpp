#include "matrix/client.h"
#include "updates/update_check.h"

namespace arvendo {

VerifiedRelease check_update(const std::filesystem::path& root) {
  return check_update(root, [] {
    // A short-lived client of our own, never the session's: no authorization,
    // so no bearer token is sent and a device that is not logged in still learns
    // that it must update.
    MatrixClient client;
    return client.release_manifest();
  });
}

}  // namespace arvendo
