#pragma once
// The agent's only way to talk to the matrix: a fixed set of HTTPS operations
// under API_PREFIX on MATRIX_ORIGIN. Every HTTP and network failure leaves as
// one of the error classes of common/errors.h with a fixed user text.
//
// One client may be used by two threads at once (a job's thread and its
// lease heartbeat). Each request takes the authorization once at its start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "protocol/wire.h"

namespace arvendo {

// Limits of the client. Tests shrink them; the defaults are the product's.
struct MatrixClientOptions {
  std::chrono::milliseconds timeout{20000};           // connect and each read, every other path
  std::chrono::milliseconds pending_timeout{45000};   // "/pending"
  std::chrono::milliseconds complete_timeout{130000}; // "/leases/complete"
  std::chrono::milliseconds retry_pause{2000};        // before the single retry of a GET
  std::chrono::milliseconds download_timeout{60000};  // connect and each read of a release download
};

// A request body: none, a JSON map (sent as JSON text, non-ASCII escaped) or
// raw bytes sent unchanged.
using RequestBody = std::variant<std::monostate, Json, std::string>;

inline constexpr size_t MAX_MATRIX_ANSWER_BYTES = MAX_JSON_BYTES;
inline constexpr double MIN_RATE_LIMIT_PAUSE = 120.0;  // seconds

class MatrixClient {
 public:
  // The connection settings (trusted roots, no redirects, time-outs) are
  // fixed here. In development builds ARVENDO_CA_BUNDLE adds one trusted root.
  explicit MatrixClient(std::optional<Authorization> authorization = std::nullopt,
                        MatrixClientOptions options = {});
  ~MatrixClient();
  MatrixClient(const MatrixClient&) = delete;
  MatrixClient& operator=(const MatrixClient&) = delete;

  // The current authorization (a copy), or nothing.
  std::optional<Authorization> authorization() const;
  // The runtime session adopts an authorization through this.
  void set_authorization(std::optional<Authorization> authorization);
  void clear_authorization();
  const MatrixClientOptions& options() const { return options_; }

  // Told, on the uploading thread, how many bytes of a PDF upload have gone
  // out and the PDF's size, each time the count grows. Set it before the
  // client is used; it must not throw.
  using UploadProgress = std::function<void(uint64_t sent, uint64_t total)>;
  void set_upload_progress(UploadProgress observer) { upload_progress_ = std::move(observer); }

  // Operations. Paths are relative to API_PREFIX.
  Json begin_login(std::string_view tenant, std::string_view device_name);  // POST /device/authorize
  bool poll_login(const Json& device_code);                                 // POST /device/token
  Json status();                                                            // GET /me
  Authorization switch_tenant(std::string_view tenant);                     // POST /device/switch
  Json pending();                                                           // GET /pending
  // POST /leases. An empty job id claims the next job. Nothing when no job was leased.
  std::optional<Lease> claim(std::string_view request_id, std::string_view job_id = "");
  Lease heartbeat(const Lease& lease);  // POST /leases/heartbeat
  Json observe_second_copy(const Lease& lease, const Json& observation, const Json& evidence,
                           std::string_view request_id);  // POST /leases/observations
  // POST /leases/{lease_id}/pdf?fence={fence}; `spool` is the lease's work folder.
  Json upload_pdf(const Lease& lease, const std::filesystem::path& pdf, const std::filesystem::path& spool);
  Json complete(const Lease& lease, std::string_view outcome, const std::vector<std::string>& uploaded_ids,
                std::string_view request_id,
                std::string_view collection_method = "automated_browser");  // POST /leases/complete
  Json refresh_registry(std::string_view unit_id, std::string_view request_id);  // POST /units/{id}/registry-refresh
  Json archive_receipt(const Lease& lease, const std::vector<std::string>& uploaded_ids);  // POST /leases/archive-receipt
  void logout();                                                                           // POST /device/revoke-self
  // GET /releases/manifest.json without a scope (no bearer token); the signed envelope.
  Json release_manifest();

  // The request layer: up to two exchanges (a GET that met MatrixUnavailable
  // without a pause is tried once more after the retry pause). `path` is
  // relative to API_PREFIX and must begin with "/".
  Json _request(std::string_view method, std::string_view path, const RequestBody& body = {},
                std::string_view scope = "", std::string_view request_id = "",
                std::string_view content_type = "application/json");
  // One exchange.
  Json _request_once(std::string_view method, std::string_view path, const RequestBody& body = {},
                     std::string_view scope = "", std::string_view request_id = "",
                     std::string_view content_type = "application/json");

  // Streams a GET of `path` (a full path beginning with API_PREFIX + "/releases/")
  // through the same connection settings, without any header of the agent's
  // own, with download_timeout for the connection and for each read. `sink`
  // receives the body piece by piece (each at most 1 MiB); an exception from
  // it ends the download and is rethrown. A status other than 2xx, a redirect
  // included, fails with MatrixUnavailable; TLS and network failures map as
  // for every other request. `check`, when given, is called about once a
  // second while the download lasts, whether bytes arrive or not; an
  // exception from it (a total deadline passed, a cancel) ends the download
  // and is rethrown.
  void download(std::string_view path, const std::function<void(std::string_view)>& sink,
                const std::function<void()>& check = {});

  // A GET of `path` (a full path from the origin's root, for example
  // "/api/v1/health") through the same connection settings, with `user_agent`
  // as its only header of our own and `timeout` for the connection and for
  // each read. Returns the status of any complete answer, an error or a
  // redirect status included (a redirect is never followed; the body is
  // discarded). TLS and network failures map as for every other request; an
  // answer that is not HTTP at all raises ProtocolError.
  long probe(std::string_view path, std::string_view user_agent, std::chrono::milliseconds timeout);

 private:
  struct Connections;
  Json exchange(std::string_view method, std::string_view path, const RequestBody& body, std::string_view scope,
                std::string_view request_id, std::string_view content_type, std::optional<Authorization>* used);
  Json request(std::string_view method, std::string_view path, const RequestBody& body, std::string_view scope,
               std::string_view request_id, std::string_view content_type, std::optional<Authorization>* used);
  // The authorization for a lease operation: held, of the lease's tenant.
  Authorization lease_authorization(const Lease& lease) const;
  void check_lease(const Lease& lease) const;
  // Clears the authorization when it is still the one a failed request used.
  void drop_authorization(const std::optional<Authorization>& used);

  MatrixClientOptions options_;
  UploadProgress upload_progress_;
  mutable std::mutex mutex_;
  std::optional<Authorization> authorization_;
  std::unique_ptr<Connections> connections_;
};

}  // namespace arvendo
