#pragma once
// LocalRuntime: the agent's session with one tenant. It owns the tenant's
// folder in the data root, the matrix client with its authorization, the stop
// event running work obeys and the tenant's execution lock; it logs the device
// in, runs jobs from lease to verified receipt, pauses unfinished work and
// switches tenants.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/event.h"
#include "common/json.h"
#include "matrix/client.h"
#include "platform/file_lock.h"
#include "protocol/collector.h"
#include "protocol/wire.h"
#include "runtime/journal.h"

namespace arvendo {

inline constexpr const char* RESTORE_FAILED = "Login protegido indisponivel; entre novamente.";
inline constexpr const char* LOGIN_UNREADABLE =
    "Login protegido deste contratante nao pode ser lido (autorizacao ou chave de protecao danificada). Entre "
    "novamente; nenhuma tarefa foi reservada.";
inline constexpr const char* EXECUTION_LOCK_MESSAGE = "Ja existe uma coleta deste contratante neste computador.";

// Limits of the runtime; the defaults are the product's, tests shrink them.
struct RuntimeOptions {
  MatrixClientOptions client;
  std::chrono::milliseconds heartbeat_period{30000};  // between renewals
  std::chrono::milliseconds heartbeat_retry{5000};    // after MatrixUnavailable
  std::chrono::milliseconds heartbeat_join{35000};    // wait for the heartbeat thread
  // The isolated-profile collector used when a job is run without a manual or
  // Chrome collector. Empty: such a job ends as a technical failure.
  DefaultCollector default_collector;
};

// The stored authorization, keys in the order Authorization::parse reads.
Json authorization_data(const Authorization& authorization);
// The tenant of last-tenant.json, VORELIA for anything else.
std::string last_tenant();

// The lease being renewed: replaced by the heartbeat thread, read by the job's
// thread. Always holds a complete lease record.
class LeaseSlot {
 public:
  explicit LeaseSlot(Lease lease) : lease_(std::move(lease)) {}
  Lease get() const {
    std::lock_guard lock(mutex_);
    return lease_;
  }
  void set(Lease lease) {
    std::lock_guard lock(mutex_);
    lease_ = std::move(lease);
  }

 private:
  mutable std::mutex mutex_;
  Lease lease_;
};

class LocalRuntime {
 public:
  LocalRuntime(const std::string& tenant, StatusCallback status = {}, RuntimeOptions options = {});
  ~LocalRuntime();
  LocalRuntime(const LocalRuntime&) = delete;
  LocalRuntime& operator=(const LocalRuntime&) = delete;

  // Device login through the matrix's verification page opened in Chrome.
  bool login(bool open_browser = true);
  void adopt_authorization(const Authorization& authorization);
  void logout();
  void set_pdf_folder(const std::string& folder);
  std::string panel_url();
  FileLock execution_lock();

  // One job from lease to receipt; at most one of `manual` and `chrome`.
  Json run_one(const std::string& job_id = "", const ManualCollector& manual = {}, const ChromeCollector& chrome = {},
               bool batch = false);

  // Sets the stop event and pauses every unfinished job: {"paused": N}.
  Json stop_and_release();
  void switch_tenant(const std::string& tenant);

  // Journal steps (called under the execution lock by the job execution).
  // `last_renewal`, when given, ends the lease's renewals before the journal
  // leaves upload, so that it never keeps a lease a renewal replaced since.
  void upload_saved_files(LeaseSlot& current, Json& pending, const std::filesystem::path& folder,
                          const CheckCallback& check, const std::function<void()>& last_renewal = {});
  Json resume_upload(const Lease& lease, Json& pending, const std::filesystem::path& folder);
  Json finish(const Lease& lease, Json& pending, const std::filesystem::path& folder);

  // Session fields.
  std::string tenant;
  StatusCallback status;
  std::filesystem::path root;
  std::string pdf_folder;
  std::filesystem::path secret;
  // Shared with the heartbeat thread of a running lease, which may outlive
  // the session by the time of one request.
  std::shared_ptr<MatrixClient> client;
  std::shared_ptr<Event> stop;
  RuntimeOptions options;

 private:
  Json _run_one(const std::string& job_id, const ManualCollector& manual, const ChromeCollector& chrome, bool batch);
  // The journal walk: earlier work carried on without the portal. A job
  // result when it answers this execution, nothing when a lease is to be claimed.
  std::optional<Json> _recover(const std::string& job_id, bool batch);
  // The spool must be a plain folder of ours that takes files before a job is claimed.
  void _check_spool();
  // A claimed lease from heartbeat and collector to receipt.
  Json _collect(const Lease& claimed, const ManualCollector& manual, const ChromeCollector& chrome);
  // Marks a journal whose lease the matrix gave to another lease for good as
  // final, keeping its files, and raises LeaseLost.
  [[noreturn]] void _lose_lease(const Lease& lease, Json& pending, const std::filesystem::path& folder,
                                const char* detail = LEASE_LOST_DETAIL);
  // The job asked for again after a conflict (the key journalled first): its
  // new lease, journalled; else final when `lost`, or a ProtocolError that
  // says the matrix has not released it yet.
  Lease _reclaim(const Lease& stored, Json& pending, const std::filesystem::path& folder, bool lost);
  // The claim of a fresh job, its key written first so that a crash before
  // the answer replays it; nothing when the matrix gave no lease.
  std::optional<Lease> _claim(const std::string& job_id);
  // Completes a lease this execution cannot use as cancelled, so that its job
  // goes back to the queue now; false when the matrix did not take it.
  bool _hand_back(const Lease& lease);
  // Refuses a renewed lease that describes another job.
  static void _same_job(const Lease& stored, const Lease& renewed);
  void report(const std::string& text) const;
  // The stored login was there but could not be read: what a run without an
  // authorization then says, instead of asking for the right tenant.
  bool restore_failed_ = false;
  void load_preferences();
  void restore_authorization();
  // Before a device login: every place an authorization may be stored in,
  // and the secret store itself, can take one, so no approval is wasted.
  void check_authorization_storable() const;
};

}  // namespace arvendo
