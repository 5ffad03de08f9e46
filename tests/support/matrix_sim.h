#pragma once
// MatrixSim: runs the real `arvendo-matrix-sim` program as a child process for
// integration tests, over real HTTPS on 127.0.0.1, with a test certificate
// authority made fresh for each instance.
//
//   arvendo::test::MatrixSim sim;            // starts it, waits for its origin
//   sim.use_as_matrix();                     // ARVENDO_MATRIX_ORIGIN, ARVENDO_CA_BUNDLE,
//                                            // ARVENDO_RELEASE_PUBLIC_KEY for this process
//   std::string job = sim.seed_job({{"uc", "12345678"}, ...});
//   ... the code under test begins a device login ...
//   sim.approve_login();                     // waits for the pending login, approves it
//   sim.add_fault({{"path", "/oauth/local-agent/pending"}, {"kind", "status"},
//                  {"status", 429}, {"headers", {{"Retry-After", "30"}}}});
//   Json uploads = sim.uploads();
//
// Every admin call goes to the simulator's admin API (paths under /__admin,
// authenticated by a per-instance admin token) and throws std::runtime_error
// when the simulator answers with anything but 2xx. The destructor stops the
// simulator (SIGTERM, then SIGKILL after 5 s), restores the environment
// variables that use_as_matrix() changed, and removes the temporary folder.
//
// Fault objects (add_fault) have these members; only `kind` is required:
//   kind      "status" | "delay" | "redirect" | "content_type" | "oversized" |
//             "empty" | "no_content" | "drop" | "patch" | "hold" | "trickle"
//   path      exact request path (without query) the fault applies to
//   prefix    ...or a path prefix          (neither: every matrix request)
//   method    "GET", "POST", ... (absent: any method)
//   count     how many matching requests it hits (default 1); -1 = always
//   status    for "status" (default 503) and "redirect" (default 302)
//   headers   for "status": extra answer headers, e.g. {"Retry-After": "30"}
//   body      for "status": answer body (default {"error": "fault"})
//   delay_ms  for "delay": wait this long, then answer normally; for
//             "trickle": the pause before each step of the real answer's body
//   after     for "delay": handle the request first, then hold the answer
//   location  for "redirect" (default: the origin followed by "/")
//   size      for "oversized": body bytes (default 2000001); for "trickle":
//             body bytes sent at each step (default 1)
//   patch     for "patch": object merged (JSON merge patch) into the real answer
// A "hold" fault keeps each request it takes waiting, before it is handled,
// until release_fault(id) or clear_faults(); its `hits` (faults()) count the
// requests that arrived.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace arvendo::test {

struct MatrixSimOptions {
  // Serve with a certificate from an authority that ca_bundle_path() does not
  // hold (the trust-failure case).
  bool untrusted = false;
  // Seconds of each lease and renewal (the program's default is 300).
  int lease_seconds = 0;
  // `interval` and `expires_in` of device logins (program defaults: 1 and 600).
  int login_interval = 0;
  int login_expires_in = 0;
  // A JSON file of jobs to load at start (see seed_job for the members).
  std::filesystem::path jobs_file;
  // Any further command-line options for the program.
  std::vector<std::string> extra_args;
  // How long to wait for the origin line.
  std::chrono::milliseconds start_timeout{15000};
};

struct SimResponse {
  int status = 0;                                     // 0: no HTTP answer (connection failed)
  std::string body;
  std::multimap<std::string, std::string> headers;    // names as the server sent them
  std::string error;                                  // the client library's error text when status is 0
  Json json() const;                                  // body parsed; throws when it is not JSON
};

class MatrixSim {
 public:
  explicit MatrixSim(MatrixSimOptions options = {});
  ~MatrixSim();
  MatrixSim(const MatrixSim&) = delete;
  MatrixSim& operator=(const MatrixSim&) = delete;

  // "https://127.0.0.1:PORT", without a trailing slash.
  const std::string& origin() const;
  int port() const;
  // PEM file of the test authority that signed the server certificate
  // (unless the instance is `untrusted`).
  std::filesystem::path ca_bundle_path() const;
  // The instance's temporary folder (certificates, admin token).
  std::filesystem::path dir() const;
  // Base64 of the raw 32-byte Ed25519 public key that signs release manifests.
  std::string release_public_key() const;

  // Sets ARVENDO_MATRIX_ORIGIN, ARVENDO_CA_BUNDLE and ARVENDO_RELEASE_PUBLIC_KEY
  // for this process; the destructor restores the previous values.
  void use_as_matrix();

  // ---- plain HTTPS requests to the simulator, trusting ca_bundle_path() ----
  SimResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& content_type = "application/json",
                      const std::multimap<std::string, std::string>& headers = {}) const;

  // ---- admin API ----
  // Any admin call; `path` with or without the leading "/__admin" ("/jobs" or
  // "/__admin/jobs"); `body` null sends none. Returns the JSON answer.
  Json admin(const std::string& method, const std::string& path, const Json& body = nullptr) const;

  // Job members: tenant (default "VORELIA"), uc, holder {name, document,
  // birth_date}, mode (default "segunda-via"), competence (default ""),
  // history_count (default 1), job_id (generated when absent). Returns job_id.
  std::string seed_job(const Json& job) const;
  std::vector<std::string> seed_jobs(const Json& jobs) const;

  // Approves a pending device login. Waits up to `wait` for one to appear.
  // Options: user_code or device_code (default: the newest pending login),
  // tenant (default: the tenant the login asked for, else "VORELIA"),
  // is_master, allowed_tenants, scopes, assisted_pdf. Returns
  // {"device_id", "tenant", "user_code"}.
  Json approve_login(const Json& options = Json::object(),
                     std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) const;
  Json deny_login(const Json& options = Json::object(),
                  std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) const;
  // Every new login is approved at once with these options (null: off).
  void auto_approve(const Json& options) const;

  // Faults (see the top of this file). Returns the fault's id.
  int add_fault(const Json& fault) const;
  void clear_faults() const;
  Json faults() const;  // the rules with their `hits`
  void release_fault(int id) const;

  // State queries: arrays of records as the simulator keeps them.
  Json state() const;          // everything below in one object
  Json jobs() const;
  Json logins() const;
  Json leases() const;
  Json uploads() const;        // without the PDF bytes; `sha256`, `size`
  Json completions() const;
  Json observations() const;
  Json receipts() const;       // archive-receipt requests and answers
  Json requests() const;       // the log of matrix requests (method, path, status, headers)
  void clear_requests() const;

  // With "--proxy" among the extra arguments: the CONNECT proxy in front of
  // the simulator, the targets it tunnelled to ("host:port"), and a status
  // it answers every CONNECT with from now on (0: tunnel again).
  std::string proxy_origin() const;
  Json proxy_connects() const;
  void refuse_proxy(int status) const;

  // Lease changes.
  void expire_lease(const std::string& lease_id) const;
  void set_fence(const std::string& lease_id, long long fence) const;
  // The next heartbeat of this lease answers with a fence one higher.
  void bump_fence_on_heartbeat(const std::string& lease_id) const;

  // After `skip` accepted uploads, the next `count` PDF uploads (-1: all) are
  // refused with `status` (422, 400 or 413).
  void refuse_pdfs(int count = 1, int status = 422, int skip = 0) const;

  // Release manifest: the nine members, signed by the simulator's key.
  void set_release_manifest(const Json& manifest) const;
  // A manifest announcing `version` (no package served), valid for a day:
  // the update check passes for a running `version` that `minimum` allows.
  void announce_release(const std::string& version = "0.2.20", const std::string& minimum = "0.2.20",
                        int sequence = 7) const;
  // Serve the package bytes at /oauth/local-agent/releases/<name>.
  void put_release_package(const std::string& name, const std::string& bytes) const;

  // Settings: lease_seconds, login_interval, login_expires_in, token_ttl.
  void set_settings(const Json& settings) const;

  // Stops the simulator now (the destructor does it otherwise).
  void stop();
  // Waits for the simulator to end by itself (after the admin shutdown);
  // true when it did within `limit`.
  bool wait_exit(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace arvendo::test
