/*
 * Implements SimState's bookkeeping: the capped request log, validated job seeding, the JSON views
 * of records for the admin API and the agent, and the stop flag. Callers hold the state mutex
 * around the record functions. The stop functions use their own stop_mutex_ and condition
 * variable, so waiting never holds the main mutex. snapshot lists jobs by their insertion counter,
 * leases, logins and uploads by their order vectors, and devices in device_id key order.
 */
#include "state.h"

#include <algorithm>
#include <stdexcept>

#include "common/crypto.h"

namespace arvendo::sim {

// Keeps only the newest 2000 records, dropping the oldest first; the caller holds the state mutex.
void SimState::log_request(Json record) {
  requests.push_back(std::move(record));
  while (requests.size() > 2000) requests.pop_front();
}

Job& SimState::add_job(const Json& d) {
  if (!d.is_object()) throw std::invalid_argument("a job is a JSON object");
  Job job;
  // A missing or non-string job_id becomes "job-" plus random_hex(8); an explicit empty string is
  // refused, as is an id already present.
  job.job_id = d.contains("job_id") && d["job_id"].is_string() ? d["job_id"].get<std::string>()
                                                               : "job-" + random_hex(8);
  if (job.job_id.empty()) throw std::invalid_argument("job_id must not be empty");
  if (jobs.count(job.job_id) != 0) throw std::invalid_argument("job_id already exists: " + job.job_id);
  // The tenant defaults to VORELIA; mode, competence and history_count default to "segunda-via",
  // "" and 1.
  job.tenant = d.value("tenant", std::string("VORELIA"));
  if (!d.contains("uc")) throw std::invalid_argument("a job needs uc");
  if (!d.contains("holder")) throw std::invalid_argument("a job needs holder");
  // Values are kept as given, so tests can seed jobs the agent must refuse.
  job.uc = d["uc"];
  job.holder = d["holder"];
  job.mode = d.contains("mode") ? d["mode"] : Json("segunda-via");
  job.competence = d.contains("competence") ? d["competence"] : Json("");
  job.history_count = d.contains("history_count") ? d["history_count"] : Json(1);
  if (d.contains("state")) job.state = d["state"].get<std::string>();
  // Each job takes the next counter value (the first seeded is 1, the next 2), because the map
  // itself iterates by job_id.
  job.order = ++job_order;
  // Insertion always succeeds here, since duplicate ids were refused above.
  auto [it, inserted] = jobs.emplace(job.job_id, std::move(job));
  (void)inserted;
  return it->second;
}

Json SimState::job_json(const Job& job) const {
  Json j;
  j["job_id"] = job.job_id;
  j["tenant"] = job.tenant;
  j["uc"] = job.uc;
  j["holder"] = job.holder;
  j["mode"] = job.mode;
  j["competence"] = job.competence;
  j["history_count"] = job.history_count;
  j["state"] = job.state;
  j["fence"] = job.last_fence;
  j["lease_id"] = job.lease_id;
  j["outcome"] = job.outcome;
  j["collection_method"] = job.collection_method;
  j["archived_upload_ids"] = job.archived_upload_ids;
  return j;
}

Json SimState::lease_json(const Lease& lease) const {
  // jobs.at throws std::out_of_range if the lease names a job that is not in the map.
  const Job& job = jobs.at(lease.job_id);
  Json j;
  j["lease_id"] = lease.lease_id;
  j["job_id"] = lease.job_id;
  j["tenant"] = lease.tenant;
  j["uc"] = job.uc;
  j["mode"] = job.mode;
  j["holder"] = job.holder;
  j["competence"] = job.competence;
  j["history_count"] = job.history_count;
  j["fence"] = lease.fence;
  // Expiry is floored to whole seconds, so 12:00:05.7 is sent as 12:00:05 and the agent never sees
  // an expiry later than the real one; lease_record keeps the full value.
  j["expires_at"] = format_iso8601(std::chrono::floor<std::chrono::seconds>(lease.expires_at));
  return j;
}

Json SimState::lease_record(const Lease& lease) const {
  Json j;
  j["lease_id"] = lease.lease_id;
  j["job_id"] = lease.job_id;
  j["tenant"] = lease.tenant;
  j["device_id"] = lease.device_id;
  j["fence"] = lease.fence;
  j["expires_at"] = format_iso8601(lease.expires_at);
  j["created_at"] = format_iso8601(lease.created_at);
  j["state"] = lease.state;
  // Computed at call time, and already true at the exact expiry instant.
  j["expired"] = lease.expires_at <= utc_now();
  j["heartbeats"] = lease.heartbeats;
  return j;
}

Json SimState::login_json(const Login& login) const {
  Json j;
  j["device_code"] = login.device_code;
  j["user_code"] = login.user_code;
  j["requested_tenant"] = login.requested_tenant;
  j["device_name"] = login.device_name;
  j["version"] = login.version;
  j["status"] = login.status;
  j["created_at"] = format_iso8601(login.created_at);
  j["expires_at"] = format_iso8601(login.expires_at);
  j["expired"] = login.expires_at <= utc_now();
  j["approval"] = login.approval;
  j["polls"] = login.polls;
  return j;
}

Json SimState::upload_json(const Upload& upload) const {
  Json j;
  j["upload_id"] = upload.upload_id;
  j["lease_id"] = upload.lease_id;
  j["job_id"] = upload.job_id;
  j["tenant"] = upload.tenant;
  j["fence"] = upload.fence;
  j["sha256"] = upload.sha256;
  j["size"] = upload.size;
  j["received_at"] = format_iso8601(upload.received_at);
  return j;
}

Json SimState::snapshot() const {
  Json s;
  Json jobs_out = Json::array();
  std::vector<const Job*> ordered;
  for (const auto& [id, job] : jobs) ordered.push_back(&job);
  // Sorting by order puts jobs in seeding order, so "job-b" seeded before "job-a" is listed first.
  std::sort(ordered.begin(), ordered.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
  for (const Job* job : ordered) jobs_out.push_back(job_json(*job));
  s["jobs"] = jobs_out;
  Json leases_out = Json::array();
  for (const auto& id : lease_order) leases_out.push_back(lease_record(leases.at(id)));
  s["leases"] = leases_out;
  Json logins_out = Json::array();
  for (const auto& code : login_order) logins_out.push_back(login_json(logins.at(code)));
  s["logins"] = logins_out;
  Json devices_out = Json::array();
  for (const auto& [id, d] : devices) {
    devices_out.push_back({{"device_id", d.device_id},
                           {"device_name", d.device_name},
                           {"is_master", d.is_master},
                           {"allowed_tenants", d.allowed_tenants},
                           {"scopes", d.scopes},
                           {"assisted_pdf", d.assisted_pdf},
                           {"revoked", d.revoked}});
  }
  s["devices"] = devices_out;
  Json uploads_out = Json::array();
  for (const auto& id : upload_order) uploads_out.push_back(upload_json(uploads.at(id)));
  s["uploads"] = uploads_out;
  s["completions"] = completions;
  s["observations"] = observations;
  s["receipts"] = receipts;
  s["registry_refreshes"] = registry_refreshes;
  return s;
}

void SimState::request_stop() {
  {
    // The flag is set under stop_mutex_ before notifying, so a waiter cannot check the predicate,
    // miss the change and then sleep through the notification.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

void SimState::wait_stop(int ms) {
  std::unique_lock lock(stop_mutex_);
  // Returns after ms milliseconds, or as soon as stopping is set; with ms <= 0 it checks the flag
  // and returns at once.
  stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void SimState::wait_until_stopped() {
  std::unique_lock lock(stop_mutex_);
  // Blocks with no timeout until request_stop is called; it returns immediately if that has
  // already happened.
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

}  // namespace arvendo::sim
