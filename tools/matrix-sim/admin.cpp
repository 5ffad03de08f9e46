// The admin API for tests and the demo, under /__admin (a prefix the matrix
// API never uses). Every call carries the instance's admin token in the
// X-Sim-Admin header.
#include <openssl/crypto.h>

#include <stdexcept>

#include "common/crypto.h"
#include "routes.h"

namespace arvendo::sim {
namespace {

using httplib::Request;
using httplib::Response;

const std::string ADMIN = "/__admin";

// Both complete_manifest and the package upload reply use this prefix, so a download_path returned
// by PUT /release/packages is exactly one that complete_manifest can map back to a stored package.
std::string releases_prefix() { return std::string(API) + "/releases/"; }

// Finds the login an approve/deny/expire call means: by user_code or
// device_code, else the newest pending one. The state's mutex is held.
Login* chosen_login(SimState& s, const Json& options) {
  // device_code wins when both selectors are present. It is a direct key lookup, and an unknown
  // code yields null rather than falling back to the newest login. A non-text code makes get throw
  // a JSON exception, which admin_guard answers with 400.
  if (options.contains("device_code")) {
    auto it = s.logins.find(options["device_code"].get<std::string>());
    return it == s.logins.end() ? nullptr : &it->second;
  }
  if (options.contains("user_code")) {
    // Linear scan that returns the first login whose user_code matches, whatever its status. The
    // caller rejects logins that are not pending.
    for (auto& [code, login] : s.logins)
      if (login.user_code == options["user_code"].get<std::string>()) return &login;
    return nullptr;
  }
  // login_order is walked from its end, newest first. Logins that are no longer pending or whose
  // expiry has passed are skipped, so an expired but still "pending" login is never chosen here.
  for (auto it = s.login_order.rbegin(); it != s.login_order.rend(); ++it) {
    Login& login = s.logins.at(*it);
    if (login.status == "pending" && login.expires_at > utc_now()) return &login;
  }
  return nullptr;
}

// Fills sha256 and size of a manifest from the package at its download path
// when the caller left them out.
void complete_manifest(SimState& s, Json& manifest) {
  // Any manifest without a text download_path is left exactly as given.
  if (!manifest.is_object() || !manifest.contains("download_path") || !manifest["download_path"].is_string()) return;
  std::string download = manifest["download_path"].get<std::string>();
  // Only paths under the simulated releases route are filled in. For example, API +
  // "/releases/app.zip" looks up the package stored under the name "app.zip".
  if (download.compare(0, releases_prefix().size(), releases_prefix()) != 0) return;
  auto it = s.release.packages.find(download.substr(releases_prefix().size()));
  if (it == s.release.packages.end()) return;
  // Values the caller supplied are kept even when they do not match the package, so a spec can
  // describe a package that fails its checks.
  if (!manifest.contains("sha256")) manifest["sha256"] = sha256_hex(it->second);
  if (!manifest.contains("size")) manifest["size"] = it->second.size();
}

}  // namespace

// The three forms are checked in the order envelope, payload, manifest, so the first one present
// wins. Setting one form resets the other, leaving at most one of payload and envelope set. The
// caller holds the state's mutex, and uploaded packages are untouched.
void set_release(SimState& s, const Json& spec) {
  if (!spec.is_object()) throw std::invalid_argument("release must be an object");
  if (spec.contains("envelope")) {
    s.release.envelope = spec["envelope"];
    s.release.payload.reset();
  } else if (spec.contains("payload")) {
    if (!spec["payload"].is_string()) throw std::invalid_argument("payload must be a text");
    s.release.payload = spec["payload"].get<std::string>();
    s.release.envelope.reset();
  } else if (spec.contains("manifest")) {
    Json manifest = spec["manifest"];
    complete_manifest(s, manifest);
    s.release.payload = dump_json(manifest);
    s.release.envelope.reset();
  } else {
    throw std::invalid_argument("release needs manifest, payload or envelope");
  }
}

// The length check comes before CRYPTO_memcmp, whose time does not depend on where the bytes
// differ. An empty configured token makes every admin call answer 403. Only invalid_argument and
// JSON exceptions from the handler become 400 replies.
SimServer::Handler admin_guard(std::string admin_token, SimServer::Handler handler) {
  return [admin_token = std::move(admin_token), handler = std::move(handler)](const Request& req, Response& res) {
    std::string given = req.get_header_value("X-Sim-Admin");
    if (admin_token.empty() || given.size() != admin_token.size() ||
        CRYPTO_memcmp(given.data(), admin_token.data(), given.size()) != 0) {
      send_json(res, 403, {{"error", "admin_token_required"}});
      return;
    }
    try {
      handler(req, res);
    } catch (const std::invalid_argument& e) {
      send_json(res, 400, {{"error", e.what()}});
    } catch (const nlohmann::json::exception& e) {
      send_json(res, 400, {{"error", e.what()}});
    }
  };
}

void register_admin_routes(SimServer& server, std::string admin_token, std::function<void()> shutdown) {
  SimState& s = server.state();
  FaultTable& faults = server.faults();

  auto guarded = [admin_token](SimServer::Handler handler) { return admin_guard(admin_token, std::move(handler)); };
  // An empty body counts as an empty object, so calls without options need no body. A body that is
  // not JSON is refused with 400 through admin_guard.
  auto body_of = [](const Request& req) {
    if (req.body.empty()) return Json::object();
    auto body = parse_json(req.body);
    if (!body) throw std::invalid_argument("body is not JSON");
    return *body;
  };

  // ---- state ----
  server.get_plain(ADMIN + "/state", guarded([&s](const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    send_json(res, 200, s.snapshot());
  }));
  // The section must be a top-level member of the snapshot; the pattern admits only lowercase
  // letters and underscores.
  server.get_plain(ADMIN + "/state/([a-z_]+)", guarded([&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    Json all = s.snapshot();
    std::string section = req.matches[1];
    if (!all.contains(section)) {
      send_json(res, 404, {{"error", "unknown section"}});
      return;
    }
    send_json(res, 200, all[section]);
  }));
  server.get_plain(ADMIN + "/requests", guarded([&s](const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    Json out = Json::array();
    for (const auto& r : s.requests) out.push_back(r);
    send_json(res, 200, out);
  }));
  server.delete_plain(ADMIN + "/requests", guarded([&s](const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    s.requests.clear();
    send_json(res, 200, {{"cleared", true}});
  }));
  // The stored bytes are returned as they were uploaded, always labelled as PDF.
  server.get_plain(ADMIN + "/uploads/([A-Za-z0-9_-]+)/content", guarded([&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    auto it = s.uploads.find(req.matches[1]);
    if (it == s.uploads.end()) {
      send_json(res, 404, {{"error", "unknown upload"}});
      return;
    }
    res.status = 200;
    res.set_content(it->second.bytes, "application/pdf");
  }));

  // ---- jobs ----
  server.post_plain(ADMIN + "/jobs", guarded([&s, body_of](const Request& req, Response& res) {
    // Three shapes are accepted: a bare array, {"jobs": [...]}, or a single job object, which is
    // wrapped into a one-item list. The body is parsed before the mutex is taken, and the job ids
    // come back in the order given.
    Json body = body_of(req);
    Json list = body.is_array() ? body : body.contains("jobs") ? body["jobs"] : Json::array({body});
    if (!list.is_array()) throw std::invalid_argument("jobs must be a list");
    std::lock_guard lock(s.mutex);
    Json ids = Json::array();
    for (const auto& job : list) ids.push_back(s.add_job(job).job_id);
    send_json(res, 200, {{"job_ids", ids}});
  }));
  server.post_plain(ADMIN + "/jobs/([A-Za-z0-9_-]+)", guarded([&s, body_of](const Request& req, Response& res) {
    Json body = body_of(req);
    std::lock_guard lock(s.mutex);
    auto it = s.jobs.find(req.matches[1]);
    if (it == s.jobs.end()) {
      send_json(res, 404, {{"error", "unknown job"}});
      return;
    }
    // Only the job's state can be changed here; any other member of the body is ignored.
    if (body.contains("state")) it->second.state = body["state"].get<std::string>();
    send_json(res, 200, s.job_json(it->second));
  }));

  // ---- logins ----
  for (std::string action : {"approve", "deny", "expire"}) {
    // One route per action, built from the same handler. action is captured by value, so each
    // route keeps its own name after the loop ends.
    server.post_plain(ADMIN + "/logins/" + action, guarded([&s, body_of, action](const Request& req, Response& res) {
      Json options = body_of(req);
      std::lock_guard lock(s.mutex);
      Login* login = chosen_login(s, options);
      // A login found by an explicit code may already be approved, denied or expired; those are
      // refused the same way as no match at all.
      if (login == nullptr || login->status != "pending") {
        send_json(res, 404, {{"error", "no pending login"}});
        return;
      }
      if (action == "approve") {
        // The selector members are removed, so only the remaining options reach approve_login.
        Json approval = options;
        approval.erase("device_code");
        approval.erase("user_code");
        send_json(res, 200, approve_login(s, *login, approval));
      } else if (action == "deny") {
        login->status = "denied";
        send_json(res, 200, s.login_json(*login));
      } else {
        // Expiring moves expires_at one second into the past instead of changing the status, so
        // the login reads as expired through its time alone.
        login->expires_at = utc_now() - std::chrono::seconds(1);
        send_json(res, 200, s.login_json(*login));
      }
    }));
  }
  server.post_plain(ADMIN + "/auto-approve", guarded([&s, body_of](const Request& req, Response& res) {
    // An empty body stores null, unlike body_of, which would turn an empty body into an empty
    // object.
    Json options = req.body.empty() ? Json(nullptr) : body_of(req);
    if (!options.is_null() && !options.is_object()) throw std::invalid_argument("options must be an object or null");
    std::lock_guard lock(s.mutex);
    s.auto_approve = options;
    send_json(res, 200, {{"auto_approve", options}});
  }));
  server.post_plain(ADMIN + "/tokens/expire", guarded([&s, body_of](const Request& req, Response& res) {
    Json options = body_of(req);
    std::lock_guard lock(s.mutex);
    int count = 0;
    for (auto& [value, token] : s.tokens) {
      // Without device_id every token is expired; with it only that device's tokens are. The reply
      // counts the tokens changed.
      if (options.contains("device_id") && token.device_id != options["device_id"].get<std::string>()) continue;
      token.expires_at = utc_now() - std::chrono::seconds(1);
      ++count;
    }
    send_json(res, 200, {{"expired", count}});
  }));

  // ---- faults ----
  server.post_plain(ADMIN + "/faults", guarded([&faults, body_of](const Request& req, Response& res) {
    Json body = body_of(req);
    // A single fault object is treated as a one-item list. "id" carries the lone id only when
    // exactly one fault was added, otherwise null.
    Json list = body.is_array() ? body : Json::array({body});
    Json ids = Json::array();
    for (const auto& spec : list) ids.push_back(faults.add(Fault::from_json(spec)));
    send_json(res, 200, {{"id", ids.size() == 1 ? ids[0] : Json(nullptr)}, {"ids", ids}});
  }));
  server.get_plain(ADMIN + "/faults", guarded([&faults](const Request&, Response& res) {
    send_json(res, 200, faults.list());
  }));
  // Release works through the table's released set, which wakes any request waiting on a hold
  // fault with this id.
  server.post_plain(ADMIN + R"(/faults/(\d+)/release)", guarded([&faults](const Request& req, Response& res) {
    int id = std::stoi(req.matches[1]);
    faults.release(id);
    send_json(res, 200, {{"released", id}});
  }));
  server.delete_plain(ADMIN + "/faults", guarded([&faults](const Request&, Response& res) {
    faults.clear();
    send_json(res, 200, {{"cleared", true}});
  }));

  // ---- leases and uploads ----
  server.post_plain(ADMIN + "/leases/([A-Za-z0-9_-]+)(/expire)?",
                    guarded([&s, body_of](const Request& req, Response& res) {
    Json body = body_of(req);
    std::lock_guard lock(s.mutex);
    auto it = s.leases.find(req.matches[1]);
    if (it == s.leases.end()) {
      send_json(res, 404, {{"error", "unknown lease"}});
      return;
    }
    Lease& lease = it->second;
    // The /expire suffix overrides any expires_in in the body with -1, putting the lease's expiry
    // one second in the past.
    if (req.matches[2].length() > 0) body["expires_in"] = -1;
    if (body.contains("fence")) {
      // Setting a fence also raises the job's last_fence to at least that value; it never lowers
      // it.
      lease.fence = body["fence"].get<long long>();
      Job& job = s.jobs.at(lease.job_id);
      job.last_fence = std::max(job.last_fence, lease.fence);
    }
    // expires_in counts seconds from now and may be negative to produce an already expired lease.
    if (body.contains("expires_in")) lease.expires_at = utc_now() + std::chrono::seconds(body["expires_in"].get<int>());
    if (body.contains("bump_fence_on_heartbeat")) lease.bump_on_heartbeat = body["bump_fence_on_heartbeat"].get<bool>();
    send_json(res, 200, s.lease_record(lease));
  }));
  // Two paths lead to the same handler. Defaults are count 1, status 422 and skip 0; count may be
  // -1, and status must be in the 400–599 range.
  server.post_plain(ADMIN + "/(?:refuse-pdfs|pdf-refusal)", guarded([&s, body_of](const Request& req, Response& res) {
    Json body = body_of(req);
    int count = body.value("count", 1);
    int status = body.value("status", 422);
    int skip = body.value("skip", 0);
    if (count < -1 || skip < 0) throw std::invalid_argument("count must be -1 or more, skip 0 or more");
    if (status < 400 || status > 599) throw std::invalid_argument("status must be an error status");
    std::lock_guard lock(s.mutex);
    s.refuse_pdfs = count;
    s.refuse_status = status;
    s.refuse_skip = skip;
    send_json(res, 200, {{"count", count}, {"status", status}, {"skip", skip}});
  }));

  // ---- releases ----
  server.post_plain(ADMIN + "/release", guarded([&s, body_of](const Request& req, Response& res) {
    Json body = body_of(req);
    std::lock_guard lock(s.mutex);
    set_release(s, body);
    // The reply shows the stored payload text, or null when the release was set as a ready
    // envelope.
    send_json(res, 200, {{"payload", s.release.payload ? Json(*s.release.payload) : Json(nullptr)}});
  }));
  // Clears only the served release; uploaded packages stay stored.
  server.delete_plain(ADMIN + "/release", guarded([&s](const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    s.release.payload.reset();
    s.release.envelope.reset();
    send_json(res, 200, {{"cleared", true}});
  }));
  server.put_plain(ADMIN + "/release/packages/([A-Za-z0-9._-]+)", guarded([&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    std::string name = req.matches[1];
    // Storing under an existing name replaces that package's bytes. The reply gives what a
    // manifest needs to point at the package.
    s.release.packages[name] = req.body;
    send_json(res, 200, {{"name", name},
                         {"download_path", releases_prefix() + name},
                         {"sha256", sha256_hex(req.body)},
                         {"size", req.body.size()}});
  }));
  server.get_plain(ADMIN + "/release/public-key", guarded([&s](const Request&, Response& res) {
    std::lock_guard lock(s.mutex);
    send_json(res, 200, {{"public_key", base64_encode(s.release_key.public_key_raw())}});
  }));

  // ---- settings and life ----
  server.post_plain(ADMIN + "/settings", guarded([&s, body_of](const Request& req, Response& res) {
    Json body = body_of(req);
    std::lock_guard lock(s.mutex);
    // Changes are made on a copy and validated together, so a request with any out-of-range value
    // leaves every setting as it was. login_interval alone may be 0.
    Settings next = s.settings;
    next.lease_seconds = body.value("lease_seconds", next.lease_seconds);
    next.login_interval = body.value("login_interval", next.login_interval);
    next.login_expires_in = body.value("login_expires_in", next.login_expires_in);
    next.token_ttl = body.value("token_ttl", next.token_ttl);
    next.max_pdf_bytes = body.value("max_pdf_bytes", next.max_pdf_bytes);
    if (next.lease_seconds < 1 || next.login_interval < 0 || next.login_expires_in < 1 || next.token_ttl < 1 ||
        next.max_pdf_bytes < 1)
      throw std::invalid_argument("settings out of range");
    s.settings = next;
    send_json(res, 200,
              {{"lease_seconds", next.lease_seconds},
               {"login_interval", next.login_interval},
               {"login_expires_in", next.login_expires_in},
               {"token_ttl", next.token_ttl},
               {"max_pdf_bytes", next.max_pdf_bytes}});
  }));
  server.post_plain(ADMIN + "/shutdown", guarded([shutdown](const Request&, Response& res) {
    // The response is filled in before shutdown() is called.
    send_json(res, 200, {{"stopping", true}});
    shutdown();
  }));
}

}  // namespace arvendo::sim
