// The matrix API: device login, tenants, queue, leases with fences, uploads,
// completions, archive receipts, releases and the health page.
#include <algorithm>
#include <stdexcept>

#include "common/crypto.h"
#include "routes.h"

namespace arvendo::sim {
namespace {

using httplib::Request;
using httplib::Response;

// Scopes a device gets when its approval options give none.
const char* const DEFAULT_SCOPES[] = {"queue:read", "queue:execute", "pdf:upload", "registry:refresh"};
// The outcomes /leases/complete accepts; the completion handler maps each to a job state.
const char* const OUTCOMES[] = {"downloaded",         "not_available",    "technical_failure",    "cancelled",
                                "portal_unavailable", "security_challenge", "registration_mismatch"};
const char* const EVIDENCE[] = {"invoice_rows", "portal_empty_message", "partial_page"};

// Compares by std::string equality against each C string, a linear scan of the array.
template <size_t N>
bool one_of(const std::string& value, const char* const (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Prefixes the API constant, so route patterns here are written as the part after it.
std::string path(const char* tail) { return std::string(API) + tail; }

// The request body as a JSON object, or nullopt after answering 400.
std::optional<Json> body_object(const Request& req, Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) {
    send_json(res, 400, {{"error", "invalid_json"}});
    return std::nullopt;
  }
  return body;
}

// An instant exactly equal to now already counts as expired.
bool expired(Instant at) { return at <= utc_now(); }

// Each of eight random bytes picks one of the 20 letters by remainder, with a dash after the
// fourth, giving codes shaped "XXXX-XXXX"; a byte of 45 gives index 5, 'H'.
std::string user_code() {
  static constexpr char LETTERS[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string raw = random_bytes(8);
  std::string code;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) code += '-';
    code += LETTERS[static_cast<unsigned char>(raw[i]) % 20];
  }
  return code;
}

Json token_answer(const Token& token) {
  return {{"status", "approved"},
          {"access_token", token.token},
          {"token_type", "Bearer"},
          {"device_id", token.device_id},
          {"tenant", token.tenant},
          {"scopes", token.scopes},
          {"expires_at", format_iso8601(std::chrono::floor<std::chrono::seconds>(token.expires_at))}};
}

// The token inherits the device's scopes, lives token_ttl seconds from now, and is stored keyed by
// its own random value.
Token& issue_token(SimState& s, const Device& device, const std::string& tenant) {
  Token token;
  token.token = random_hex(24);
  token.device_id = device.device_id;
  token.tenant = tenant;
  token.scopes = device.scopes;
  token.expires_at = utc_now() + std::chrono::seconds(s.settings.token_ttl);
  auto [it, inserted] = s.tokens.emplace(token.token, std::move(token));
  (void)inserted;
  return it->second;
}

// The caller's token for a scoped call, or nullptr after answering 401/403.
// The state's mutex is held.
Token* authenticate(SimState& s, const Request& req, Response& res, const std::string& scope) {
  // Without the exact "Bearer " prefix the lookup is skipped and the call fails as an unknown
  // token.
  std::string header = req.get_header_value("Authorization");
  static const std::string BEARER = "Bearer ";
  auto it = header.compare(0, BEARER.size(), BEARER) == 0 ? s.tokens.find(header.substr(BEARER.size()))
                                                          : s.tokens.end();
  // Any of unknown, revoked, expired token or a revoked device gives 401; only a valid token
  // lacking the scope gets 403.
  if (it == s.tokens.end() || it->second.revoked || expired(it->second.expires_at) ||
      s.devices.at(it->second.device_id).revoked) {
    send_json(res, 401, {{"error", "invalid_token"}});
    return nullptr;
  }
  const auto& scopes = it->second.scopes;
  if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) {
    send_json(res, 403, {{"error", "insufficient_scope"}});
    return nullptr;
  }
  return &it->second;
}

// A leased job whose lease is gone, no longer active or past its expiry can be claimed again, so
// expired leases need no sweep.
bool claimable(const SimState& s, const Job& job) {
  if (job.state == "queued") return true;
  if (job.state != "leased") return false;
  auto it = s.leases.find(job.lease_id);
  return it == s.leases.end() || it->second.state != "active" || expired(it->second.expires_at);
}

// Reports a job whose lease ran out as "queued", matching what a claim would do.
std::string shown_state(const SimState& s, const Job& job) { return claimable(s, job) ? "queued" : job.state; }

// An idempotent repeat: the first answer again, or 422 when the key came back
// with another body. Returns true when it answered.
bool repeat(SimState& s, const std::string& key, const Request& req, Response& res) {
  // Callers prefix the key with the operation and tenant, so equal keys in different operations or
  // tenants never collide; the replay runs before any lease check, so a repeat answers the same
  // even after the lease changed.
  auto it = s.remembered.find(key);
  if (it == s.remembered.end()) return false;
  if (it->second.body_sha256 != sha256_hex(req.body)) {
    send_json(res, 422, {{"error", "idempotency_key_reused"}});
  } else {
    send_json(res, it->second.status, it->second.answer);
  }
  return true;
}

// Stores a digest of the raw body rather than the body, which is enough for repeat() to tell a
// differing body apart.
void remember(SimState& s, const std::string& key, const Request& req, int status, const Json& answer) {
  s.remembered[key] = Remembered{sha256_hex(req.body), status, answer};
}

struct LeaseCheck {
  bool check_expiry = true;
};

// The lease named by lease_id/job_id/fence, or nullptr after answering.
Lease* find_lease(SimState& s, const Token& token, const Json& lease_id, const Json& job_id, const Json& fence,
                  Response& res, LeaseCheck check = {}) {
  // Checks run in a fixed order: shape gives 400, an unknown lease 409, another tenant's lease
  // 403, then one conflict chosen by priority.
  if (!lease_id.is_string() || !job_id.is_string() || !fence.is_number_integer()) {
    send_json(res, 400, {{"error", "lease_receipt_required"}});
    return nullptr;
  }
  auto it = s.leases.find(lease_id.get<std::string>());
  if (it == s.leases.end()) {
    send_json(res, 409, {{"error", "unknown_lease"}});
    return nullptr;
  }
  Lease& lease = it->second;
  if (lease.tenant != token.tenant) {
    send_json(res, 403, {{"error", "lease_of_other_tenant"}});
    return nullptr;
  }
  // Only the first failing condition is reported, so a superseded lease with a wrong fence reports
  // lease_superseded; the answer carries the lease's current fence.
  const char* conflict = nullptr;
  if (lease.job_id != job_id.get<std::string>()) conflict = "job_mismatch";
  else if (lease.state != "active") conflict = lease.state == "completed" ? "lease_completed" : "lease_superseded";
  else if (lease.fence != fence.get<long long>()) conflict = "fence_mismatch";
  else if (check.check_expiry && expired(lease.expires_at)) conflict = "lease_expired";
  if (conflict != nullptr) {
    send_json(res, 409, {{"error", conflict}, {"fence", lease.fence}});
    return nullptr;
  }
  return &lease;
}

// A lease never outlives the token that took or renewed it: with lease_seconds 120 and a token
// expiring in 30 seconds the lease ends in 30 seconds.
Instant renewal_expiry(const SimState& s, const Token& token) {
  return std::min(utc_now() + std::chrono::seconds(s.settings.lease_seconds), token.expires_at);
}

void device_routes(SimServer& server) {
  SimState& s = server.state();

  server.post(path("/device/authorize"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    Json tenant = body->value("tenant", Json(""));
    // An empty tenant is accepted and leaves the choice to approve_login, which then uses its
    // default.
    if (!tenant.is_string() || (!tenant.get<std::string>().empty() && !is_tenant_code(tenant.get<std::string>()))) {
      send_json(res, 400, {{"error", "invalid_tenant"}});
      return;
    }
    std::lock_guard lock(s.mutex);
    Login login;
    login.device_code = random_hex(32);
    login.user_code = user_code();
    login.form_token = random_hex(16);
    login.requested_tenant = tenant.get<std::string>();
    Json name = body->value("device_name", Json(""));
    login.device_name = name.is_string() ? name.get<std::string>() : "";
    Json version = body->value("version", Json(""));
    login.version = version.is_string() ? version.get<std::string>() : "";
    login.created_at = utc_now();
    login.expires_at = login.created_at + std::chrono::seconds(s.settings.login_expires_in);
    // login_order keeps creation order, which the map keyed by device code does not.
    Login& stored = s.logins.emplace(login.device_code, login).first->second;
    s.login_order.push_back(login.device_code);
    // With auto-approval set the login is approved before answering, so the first token poll
    // already gets a token.
    if (!s.auto_approve.is_null()) approve_login(s, stored, s.auto_approve);
    send_json(res, 200,
              {{"device_code", stored.device_code},
               {"user_code", stored.user_code},
               {"verification_path", path("/verify?user_code=") + stored.user_code},
               {"expires_in", s.settings.login_expires_in},
               {"interval", s.settings.login_interval}});
  });

  server.post(path("/device/token"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Json code = body->value("device_code", Json(""));
    auto it = code.is_string() ? s.logins.find(code.get<std::string>()) : s.logins.end();
    if (it == s.logins.end()) {
      send_json(res, 400, {{"error", "invalid_grant"}});
      return;
    }
    Login& login = it->second;
    // Polls are counted for every known code, including finished logins.
    ++login.polls;
    // A code yields a token only once; after that it is invalid_grant, and expiry is checked only
    // while the login is pending, so an approved login still issues after its expiry.
    if (login.status == "issued") {
      send_json(res, 400, {{"error", "invalid_grant"}});
    } else if (login.status == "denied") {
      send_json(res, 403, {{"error", "access_denied"}});
    } else if (login.status == "pending" && expired(login.expires_at)) {
      send_json(res, 400, {{"error", "expired_token"}});
    } else if (login.status == "pending") {
      send_json(res, 200, {{"status", "authorization_pending"}});
    } else {
      // The remaining status is "approved", whose approval holds the device and tenant chosen by
      // approve_login.
      const Device& device = s.devices.at(login.approval["device_id"].get<std::string>());
      Token& token = issue_token(s, device, login.approval["tenant"].get<std::string>());
      login.status = "issued";
      send_json(res, 200, token_answer(token));
    }
  });

  server.get(path("/me"), [&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:read");
    if (token == nullptr) return;
    const Device& device = s.devices.at(token->device_id);
    send_json(res, 200,
              {{"device_id", device.device_id},
               {"device_name", device.device_name},
               {"tenant", token->tenant},
               {"is_master", device.is_master},
               {"allowed_tenants", device.allowed_tenants},
               {"capabilities", {{"assisted_pdf", device.assisted_pdf}}},
               {"scopes", token->scopes},
               {"expires_at", format_iso8601(std::chrono::floor<std::chrono::seconds>(token->expires_at))}});
  });

  // Switching issues a fresh token for another allowed tenant; the calling token is left as it is.
  server.post(path("/device/switch"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:read");
    if (token == nullptr) return;
    Json tenant = body->value("tenant", Json(nullptr));
    if (!tenant.is_string() || !is_tenant_code(tenant.get<std::string>())) {
      send_json(res, 400, {{"error", "invalid_tenant"}});
      return;
    }
    const Device& device = s.devices.at(token->device_id);
    const auto& allowed = device.allowed_tenants;
    if (std::find(allowed.begin(), allowed.end(), tenant.get<std::string>()) == allowed.end()) {
      send_json(res, 403, {{"error", "tenant_not_allowed"}});
      return;
    }
    send_json(res, 200, token_answer(issue_token(s, device, tenant.get<std::string>())));
  });

  server.post(path("/device/revoke-self"), [&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:read");
    if (token == nullptr) return;
    Device& device = s.devices.at(token->device_id);
    // Marking the device revoked already fails every later authenticate for its tokens; the tokens
    // are revoked as well.
    device.revoked = true;
    for (auto& [value, t] : s.tokens)
      if (t.device_id == device.device_id) t.revoked = true;
    send_json(res, 200, {{"revoked", true}, {"device_id", device.device_id}});
  });
}

void queue_routes(SimServer& server) {
  SimState& s = server.state();

  server.get(path("/pending"), [&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:read");
    if (token == nullptr) return;
    std::vector<const Job*> rows;
    for (const auto& [id, job] : s.jobs)
      if (job.tenant == token->tenant && (job.state == "queued" || job.state == "leased")) rows.push_back(&job);
    std::sort(rows.begin(), rows.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
    Json items = Json::array();
    for (const Job* job : rows) {
      items.push_back({{"job_id", job->job_id},
                       {"uc", job->uc},
                       {"holder", job->holder},
                       {"mode", job->mode},
                       {"competence", job->competence},
                       {"history_count", job->history_count},
                       {"status", shown_state(s, *job)}});
    }
    send_json(res, 200, {{"tenant", token->tenant}, {"items", items}});
  });

  server.post(path("/leases"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:execute");
    if (token == nullptr) return;
    std::string key = req.get_header_value("Idempotency-Key");
    // The key is optional; without one every call claims afresh.
    std::string remembered_key = "claim|" + token->tenant + "|" + key;
    if (!key.empty() && repeat(s, remembered_key, req, res)) return;
    Job* chosen = nullptr;
    if (body->contains("job_id")) {
      const Json& wanted = (*body)["job_id"];
      if (!wanted.is_string()) {
        send_json(res, 400, {{"error", "invalid_job_id"}});
        return;
      }
      auto it = s.jobs.find(wanted.get<std::string>());
      // A named job that is missing, of another tenant or not claimable still gets 200 with a null
      // lease.
      if (it != s.jobs.end() && it->second.tenant == token->tenant && claimable(s, it->second)) chosen = &it->second;
    } else {
      // Without job_id the claimable job with the lowest order is taken.
      for (auto& [id, job] : s.jobs)
        if (job.tenant == token->tenant && claimable(s, job) && (chosen == nullptr || job.order < chosen->order))
          chosen = &job;
    }
    Json answer = {{"lease", nullptr}};
    if (chosen != nullptr) {
      auto previous = s.leases.find(chosen->lease_id);
      // An old lease still marked active, even if expired, becomes superseded, so its holder's
      // later calls get lease_superseded.
      if (previous != s.leases.end() && previous->second.state == "active") previous->second.state = "superseded";
      Lease lease;
      lease.lease_id = "lease-" + random_hex(12);
      lease.job_id = chosen->job_id;
      lease.tenant = chosen->tenant;
      lease.device_id = token->device_id;
      // Fences grow per job: a job whose last fence was 3 gets a lease with fence 4.
      lease.fence = ++chosen->last_fence;
      lease.created_at = utc_now();
      lease.expires_at = renewal_expiry(s, *token);
      chosen->state = "leased";
      chosen->lease_id = lease.lease_id;
      s.lease_order.push_back(lease.lease_id);
      const Lease& stored = s.leases.emplace(lease.lease_id, lease).first->second;
      answer["lease"] = s.lease_json(stored);
    }
    // An empty result is remembered too, so a repeat with the same key returns null even if a job
    // became claimable.
    if (!key.empty()) remember(s, remembered_key, req, 200, answer);
    send_json(res, 200, answer);
  });

  server.post(path("/leases/heartbeat"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:execute");
    if (token == nullptr) return;
    Lease* lease = find_lease(s, *token, body->value("lease_id", Json()), body->value("job_id", Json()),
                              body->value("fence", Json()), res);
    if (lease == nullptr) return;
    // find_lease checked expiry, so an expired lease cannot be renewed and gets lease_expired.
    lease->expires_at = renewal_expiry(s, *token);
    ++lease->heartbeats;
    if (lease->bump_on_heartbeat) {
      // A renewal that moves the fence: the agent must notice the change.
      lease->bump_on_heartbeat = false;
      Job& job = s.jobs.at(lease->job_id);
      // With fence 4 and last_fence 4 the lease moves to 5 and the job records 5, so the next
      // claim gets 6.
      lease->fence = std::max(lease->fence, job.last_fence) + 1;
      job.last_fence = lease->fence;
    }
    send_json(res, 200, {{"lease", s.lease_json(*lease)}});
  });

  server.post(path("/leases/observations"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:execute");
    if (token == nullptr) return;
    std::string key = req.get_header_value("Idempotency-Key");
    std::string remembered_key = "observe|" + token->tenant + "|" + key;
    if (!key.empty() && repeat(s, remembered_key, req, res)) return;
    Lease* lease = find_lease(s, *token, body->value("lease_id", Json()), body->value("job_id", Json()),
                              body->value("fence", Json()), res);
    if (lease == nullptr) return;
    const Json& observation = body->value("segunda_via_observacao", Json());
    const Json& evidence = body->value("evidence", Json());
    // Checked after the lease so a lease conflict is reported first; only jobs of mode
    // "segunda-via" take observations.
    if (s.jobs.at(lease->job_id).mode != Json("segunda-via")) {
      send_json(res, 422, {{"error", "not_a_second_copy_job"}});
      return;
    }
    if (!observation.is_object() || observation.value("schema_version", Json()) != Json(1) ||
        !evidence.is_string() || !one_of(evidence.get<std::string>(), EVIDENCE)) {
      send_json(res, 422, {{"error", "invalid_observation"}});
      return;
    }
    std::string id = "obs-" + random_hex(12);
    s.observations.push_back({{"observation_id", id},
                              {"lease_id", lease->lease_id},
                              {"job_id", lease->job_id},
                              {"tenant", lease->tenant},
                              {"fence", lease->fence},
                              {"request_id", key},
                              {"evidence", evidence},
                              {"observation", observation},
                              {"received_at", format_iso8601(utc_now())}});
    Json answer = {{"accepted", true}, {"observation_id", id}, {"job_id", lease->job_id}};
    if (!key.empty()) remember(s, remembered_key, req, 200, answer);
    send_json(res, 200, answer);
  });

  // The lease id comes from the path and the fence from the query string, since the body is the
  // PDF itself.
  server.post(path(R"(/leases/([A-Za-z0-9][A-Za-z0-9_-]*)/pdf)"), [&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "pdf:upload");
    if (token == nullptr) return;
    std::string fence_text = req.get_param_value("fence");
    // At most 18 digits keeps stoll below its limit, since every 18-digit number is under 9.2e18.
    if (fence_text.empty() || fence_text.size() > 18 ||
        !std::all_of(fence_text.begin(), fence_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      send_json(res, 400, {{"error", "fence_required"}});
      return;
    }
    std::string lease_id = req.matches[1];
    auto existing = s.leases.find(lease_id);
    // The job id is taken from the lease itself so it always matches; an unknown lease passes an
    // empty one and gets unknown_lease.
    Lease* lease = find_lease(s, *token, Json(lease_id),
                              Json(existing != s.leases.end() ? existing->second.job_id : std::string()),
                              Json(std::stoll(fence_text)), res);
    if (lease == nullptr) return;
    if (media_type(req.get_header_value("Content-Type")) != "application/pdf") {
      send_json(res, 415, {{"error", "pdf_required"}});
      return;
    }
    if (static_cast<long long>(req.body.size()) > s.settings.max_pdf_bytes) {
      send_json(res, 413, {{"error", "pdf_too_large"}});
      return;
    }
    std::string digest = sha256_hex(req.body);
    // The key must equal the SHA-256 hex of the body, so a retried upload of the same bytes has
    // the same key.
    if (req.get_header_value("Idempotency-Key") != digest) {
      send_json(res, 400, {{"error", "idempotency_key_must_be_sha256"}});
      return;
    }
    // A repeat of an accepted upload on this lease is answered before the content and refusal
    // checks, so it never consumes a refusal.
    for (const auto& id : s.upload_order) {
      const Upload& u = s.uploads.at(id);
      if (u.lease_id == lease->lease_id && u.sha256 == digest) {
        send_json(res, 200, {{"upload_id", u.upload_id}, {"sha256", u.sha256}, {"size", u.size},
                             {"lease_id", u.lease_id}, {"job_id", u.job_id}, {"accepted", true}});
        return;
      }
    }
    // compare returns nonzero for a body shorter than five bytes, so short bodies are rejected
    // too.
    if (req.body.compare(0, 5, "%PDF-") != 0) {
      send_json(res, 422, {{"error", "not_a_pdf"}});
      return;
    }
    // refuse_skip uploads pass first, then refuse_pdfs uploads are refused with refuse_status;
    // with skip 1 and refuse 2 the first upload passes, the next two are refused, later ones pass,
    // and a negative refuse_pdfs never runs out.
    if (s.refuse_pdfs != 0 && s.refuse_skip > 0) {
      --s.refuse_skip;
    } else if (s.refuse_pdfs != 0) {
      if (s.refuse_pdfs > 0) --s.refuse_pdfs;
      send_json(res, s.refuse_status, {{"error", "pdf_refused"}});
      return;
    }
    Upload upload;
    upload.upload_id = "upl-" + random_hex(12);
    upload.lease_id = lease->lease_id;
    upload.job_id = lease->job_id;
    upload.tenant = lease->tenant;
    upload.fence = lease->fence;
    upload.sha256 = digest;
    upload.size = req.body.size();
    upload.received_at = utc_now();
    upload.bytes = req.body;
    s.upload_order.push_back(upload.upload_id);
    // upload_order keeps arrival order, which the dedupe loop above walks.
    const Upload& u = s.uploads.emplace(upload.upload_id, std::move(upload)).first->second;
    send_json(res, 200, {{"upload_id", u.upload_id}, {"sha256", u.sha256}, {"size", u.size},
                         {"lease_id", u.lease_id}, {"job_id", u.job_id}, {"accepted", true}});
  });

  server.post(path("/leases/complete"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:execute");
    if (token == nullptr) return;
    std::string key = req.get_header_value("Idempotency-Key");
    // Unlike the other routes, completion requires an idempotency key.
    if (key.empty()) {
      send_json(res, 400, {{"error", "idempotency_key_required"}});
      return;
    }
    std::string remembered_key = "complete|" + token->tenant + "|" + key;
    if (repeat(s, remembered_key, req, res)) return;
    // The expiry is not examined: a lease that ran out is still completed as
    // long as no other lease of its job replaced it.
    Lease* lease = find_lease(s, *token, body->value("lease_id", Json()), body->value("job_id", Json()),
                              body->value("fence", Json()), res, LeaseCheck{false});
    if (lease == nullptr) return;
    const Json outcome = body->value("outcome", Json());
    const Json method = body->value("collection_method", Json("automated_browser"));
    const Json ids = body->value("uploaded_ids", Json());
    auto refuse = [&](const char* error) { send_json(res, 422, {{"error", error}}); };
    // Validation order fixes which error wins: outcome, method, then the id list of at most 12
    // known, distinct uploads of this lease.
    if (!outcome.is_string() || !one_of(outcome.get<std::string>(), OUTCOMES)) return refuse("invalid_outcome");
    if (!method.is_string() || (method != "automated_browser" && method != "user_selected_pdf"))
      return refuse("invalid_collection_method");
    if (!ids.is_array() || ids.size() > 12) return refuse("invalid_uploaded_ids");
    std::vector<std::string> seen;
    for (const auto& id : ids) {
      if (!id.is_string()) return refuse("invalid_uploaded_ids");
      auto u = s.uploads.find(id.get<std::string>());
      if (u == s.uploads.end() || u->second.lease_id != lease->lease_id) return refuse("unknown_upload");
      if (std::find(seen.begin(), seen.end(), id.get<std::string>()) != seen.end()) return refuse("repeated_upload");
      seen.push_back(id.get<std::string>());
    }
    // A download must name at least one upload.
    if (outcome == "downloaded" && ids.empty()) return refuse("download_without_upload");
    // The user-selected PDF method is allowed only for one tenant and only with a cancelled or
    // downloaded outcome.
    if (method == "user_selected_pdf" &&
        (lease->tenant != "VORELIA" || (outcome != "cancelled" && outcome != "downloaded")))
      return refuse("assisted_pilot_only");

    Job& job = s.jobs.at(lease->job_id);
    // A completed lease fails every later find_lease, so only a repeat with the same key can
    // complete it again.
    lease->state = "completed";
    job.outcome = outcome.get<std::string>();
    job.collection_method = method.get<std::string>();
    bool downloaded = outcome == "downloaded";
    if (downloaded) {
      job.state = "done";
      job.archived_upload_ids = ids;
    } else if (outcome == "not_available") {
      job.state = "not_available";
    } else if (outcome == "security_challenge" || outcome == "registration_mismatch") {
      job.state = "error";
    } else {
      // The job becomes claimable again at once, and claimable accepts "queued" without looking at
      // the old lease.
      job.state = "queued";  // cancelled and transient failures go back to the queue
    }
    Json answer = {{"accepted", true},
                   {"downloaded", downloaded},
                   {"status", job.state},
                   {"archive_verified", downloaded},
                   {"job_id", job.job_id},
                   {"uploaded_ids", ids},
                   {"collection_method", method},
                   {"outcome", outcome}};
    // Remembered before logging, and only on success, so a rejected attempt can be retried with
    // the same key.
    remember(s, remembered_key, req, 200, answer);
    s.completions.push_back({{"request_id", key},
                             {"lease_id", lease->lease_id},
                             {"job_id", job.job_id},
                             {"tenant", lease->tenant},
                             {"fence", lease->fence},
                             {"request", *body},
                             {"answer", answer},
                             {"at", format_iso8601(utc_now())}});
    send_json(res, 200, answer);
  });

  // Needs only queue:read and no fence, so a receipt can be checked after the lease ended.
  server.post(path("/leases/archive-receipt"), [&s](const Request& req, Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "queue:read");
    if (token == nullptr) return;
    Json lease_id = body->value("lease_id", Json());
    Json job_id = body->value("job_id", Json());
    Json ids = body->value("uploaded_ids", Json());
    if (!lease_id.is_string() || !job_id.is_string() || !ids.is_array()) {
      send_json(res, 400, {{"error", "lease_receipt_required"}});
      return;
    }
    auto it = s.leases.find(lease_id.get<std::string>());
    if (it == s.leases.end() || it->second.job_id != job_id.get<std::string>()) {
      send_json(res, 404, {{"error", "unknown_lease"}});
      return;
    }
    if (it->second.tenant != token->tenant) {
      send_json(res, 403, {{"error", "lease_of_other_tenant"}});
      return;
    }
    const Job& job = s.jobs.at(it->second.job_id);
    // JSON array equality means the ids must match in the same order as at completion.
    bool verified = job.state == "done" && job.archived_upload_ids == ids;
    Json answer = {{"archive_verified", verified},
                   {"accepted", verified},
                   {"downloaded", verified},
                   {"status", shown_state(s, job)},
                   {"job_id", job.job_id},
                   {"uploaded_ids", verified ? ids : job.archived_upload_ids},
                   {"collection_method", job.collection_method.empty() ? "automated_browser" : job.collection_method}};
    s.receipts.push_back({{"lease_id", lease_id},
                          {"job_id", job_id},
                          {"uploaded_ids", ids},
                          {"answer", answer},
                          {"at", format_iso8601(utc_now())}});
    send_json(res, 200, answer);
  });

  // The unit id is only recorded from the path; nothing checks that the unit exists.
  server.post(path(R"(/units/([A-Za-z0-9][A-Za-z0-9_-]*)/registry-refresh)"), [&s](const Request& req,
                                                                                   Response& res) {
    auto body = body_object(req, res);
    if (!body) return;
    std::lock_guard lock(s.mutex);
    Token* token = authenticate(s, req, res, "registry:refresh");
    if (token == nullptr) return;
    std::string key = req.get_header_value("Idempotency-Key");
    std::string remembered_key = "refresh|" + token->tenant + "|" + key;
    if (!key.empty() && repeat(s, remembered_key, req, res)) return;
    std::string unit = req.matches[1];
    Json answer = {{"accepted", true}, {"unit_id", unit}, {"status", "queued"}};
    s.registry_refreshes.push_back(
        {{"unit_id", unit}, {"tenant", token->tenant}, {"request_id", key}, {"at", format_iso8601(utc_now())}});
    if (!key.empty()) remember(s, remembered_key, req, 200, answer);
    send_json(res, 200, answer);
  });
}

void release_routes(SimServer& server) {
  SimState& s = server.state();
  server.get(path("/releases/manifest.json"), [&s](const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    // A stored envelope is served as it is; otherwise the payload is signed on each request and
    // both are base64 encoded.
    if (s.release.envelope) {
      send_json(res, 200, *s.release.envelope);
    } else if (s.release.payload) {
      const std::string& payload = *s.release.payload;
      send_json(res, 200,
                {{"payload", base64_encode(payload)}, {"signature", base64_encode(s.release_key.sign(payload))}});
    } else {
      send_json(res, 404, {{"error", "no_release"}});
    }
  });
  server.get(path("/releases/(.+)"), [&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    auto it = s.release.packages.find(req.matches[1]);
    if (it == s.release.packages.end()) {
      send_json(res, 404, {{"error", "no_package"}});
      return;
    }
    res.status = 200;
    // Package bytes are sent raw rather than as JSON.
    res.set_content(it->second, "application/zip");
  });
}

}  // namespace

bool is_tenant_code(const std::string& value) { return one_of(value, TENANT_CODES); }

Json approve_login(SimState& s, Login& login, const Json& options) {
  if (!options.is_object()) throw std::invalid_argument("approval options must be an object");
  if (login.status != "pending") throw std::invalid_argument("login is " + login.status);
  // The tenant comes from the options, else the tenant the login asked for, else a default code.
  std::string tenant = options.value("tenant", login.requested_tenant.empty() ? std::string("VORELIA")
                                                                              : login.requested_tenant);
  if (!is_tenant_code(tenant)) throw std::invalid_argument("unknown tenant " + tenant);
  Device device;
  device.device_id = "dev-" + random_hex(8);
  device.device_name = login.device_name;
  device.is_master = options.value("is_master", false);
  // Explicit allowed tenants win, a master device gets every tenant code, any other device only
  // its tenant.
  if (options.contains("allowed_tenants")) {
    device.allowed_tenants = options["allowed_tenants"].get<std::vector<std::string>>();
  } else if (device.is_master) {
    device.allowed_tenants.assign(std::begin(TENANT_CODES), std::end(TENANT_CODES));
  } else {
    device.allowed_tenants = {tenant};
  }
  // The chosen tenant is put first when missing: allowed ["A"] with tenant "B" becomes ["B", "A"].
  if (std::find(device.allowed_tenants.begin(), device.allowed_tenants.end(), tenant) == device.allowed_tenants.end())
    device.allowed_tenants.insert(device.allowed_tenants.begin(), tenant);
  if (options.contains("scopes"))
    device.scopes = options["scopes"].get<std::vector<std::string>>();
  else
    device.scopes.assign(std::begin(DEFAULT_SCOPES), std::end(DEFAULT_SCOPES));
  // Assisted PDF defaults to on only for the default tenant.
  device.assisted_pdf = options.value("assisted_pdf", tenant == "VORELIA");
  login.status = "approved";
  // These two fields are what the token poll reads to issue the token.
  login.approval = {{"device_id", device.device_id}, {"tenant", tenant}};
  s.devices.emplace(device.device_id, device);
  return {{"device_id", device.device_id}, {"tenant", tenant}, {"user_code", login.user_code}};
}

void register_matrix_routes(SimServer& server) {
  device_routes(server);
  queue_routes(server);
  release_routes(server);
  SimState& s = server.state();
  // The health route uses a literal path, not path(), and takes the state mutex.
  server.get("/api/v1/health", [&s](const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    send_json(res, 200, {{"status", "ok"}, {"service", "arvendo-matrix-sim"}, {"time", format_iso8601(utc_now())}});
  });
}

}  // namespace arvendo::sim
