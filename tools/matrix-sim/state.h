#pragma once
// The simulator's whole state, shared by every site it serves (the matrix API,
// its pages, the admin API and later the portal imitation). One mutex guards
// it; handlers hold it only while they read or change records, never while
// they wait.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "tls.h"

namespace arvendo::sim {

struct Settings {
  int lease_seconds = 300;
  int login_interval = 1;
  int login_expires_in = 600;
  int token_ttl = 8 * 3600;
  long long max_pdf_bytes = 26214400;
};

struct Job {
  std::string job_id;
  std::string tenant;
  Json uc;
  Json holder;
  Json mode;
  Json competence;
  Json history_count;
  std::string state = "queued";  // queued, leased, done, not_available, error
  long long last_fence = 0;      // fences grow with every lease of the job
  std::string lease_id;          // the current (latest) lease
  std::string outcome;
  std::string collection_method;
  Json archived_upload_ids = Json::array();
  long long order = 0;
};

struct Lease {
  std::string lease_id;
  std::string job_id;
  std::string tenant;
  std::string device_id;
  long long fence = 1;
  Instant expires_at;
  Instant created_at;
  std::string state = "active";  // active, completed, superseded
  bool bump_on_heartbeat = false;
  int heartbeats = 0;
};

struct Login {
  std::string device_code;
  std::string user_code;
  std::string form_token;  // ties the verification form to its page
  std::string requested_tenant;
  std::string device_name;
  std::string version;
  Instant created_at;
  Instant expires_at;
  std::string status = "pending";  // pending, approved, denied, issued
  Json approval = Json::object();
  int polls = 0;
};

struct Device {
  std::string device_id;
  std::string device_name;
  bool is_master = false;
  std::vector<std::string> allowed_tenants;
  std::vector<std::string> scopes;
  bool assisted_pdf = false;
  bool revoked = false;
};

struct Token {
  std::string token;
  std::string device_id;
  std::string tenant;
  std::vector<std::string> scopes;
  Instant expires_at;
  bool revoked = false;
};

struct Upload {
  std::string upload_id;
  std::string lease_id;
  std::string job_id;
  std::string tenant;
  long long fence = 0;
  std::string sha256;
  size_t size = 0;
  Instant received_at;
  std::string bytes;
};

// Answers remembered under an idempotency key: a repeat gets the first answer.
struct Remembered {
  std::string body_sha256;
  int status = 200;
  Json answer;
};

struct Release {
  std::optional<std::string> payload;  // signed on every request
  std::optional<Json> envelope;        // served as given (tests of bad envelopes)
  std::map<std::string, std::string> packages;  // name -> bytes
};

class SimState {
 public:
  explicit SimState(ReleaseKey release_key) : release_key(std::move(release_key)) {}

  std::mutex mutex;
  Settings settings;
  std::map<std::string, Job> jobs;
  long long job_order = 0;
  std::map<std::string, Lease> leases;
  std::vector<std::string> lease_order;
  std::map<std::string, Login> logins;  // by device code
  std::vector<std::string> login_order;
  std::map<std::string, Device> devices;
  std::map<std::string, Token> tokens;
  std::map<std::string, Upload> uploads;
  std::vector<std::string> upload_order;
  std::map<std::string, Remembered> remembered;  // "<operation>|<tenant>|<key>"
  Json completions = Json::array();
  Json observations = Json::array();
  Json receipts = Json::array();
  Json registry_refreshes = Json::array();
  Json auto_approve = nullptr;
  int refuse_skip = 0;  // uploads still accepted before the refusals start
  int refuse_pdfs = 0;  // then N uploads refused (-1: all)
  int refuse_status = 422;
  Release release;
  ReleaseKey release_key;

  // Request log of the matrix site.
  std::deque<Json> requests;
  void log_request(Json record);

  // Seeds one job; throws std::invalid_argument for a bad description.
  Job& add_job(const Json& description);

  // Records as the admin API shows them (no PDF bytes, no tokens).
  Json job_json(const Job& job) const;
  Json lease_json(const Lease& lease) const;  // as the agent receives it
  Json lease_record(const Lease& lease) const;
  Json login_json(const Login& login) const;
  Json upload_json(const Upload& upload) const;
  Json snapshot() const;

  // Stop flag; wait_stop returns early when stopping.
  void request_stop();
  bool stopping() const { return stopping_; }
  void wait_stop(int ms);
  void wait_until_stopped();

 private:
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
};

}  // namespace arvendo::sim
