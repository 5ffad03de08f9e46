/*
 * Runs the simulator for a test and drives it over HTTPS. It starts either as a child process here
 * or, when launcher_url() gives one, through the launcher, which hands back the folder and origin.
 * Impl holds all the state: how the simulator was started, its temporary folder, origin, port,
 * admin token, a cached key and the saved environment. Every admin call sends the token read from
 * dir/tls/admin-token. The constructor cleans up when start fails, and the destructor stops the
 * simulator, restores what use_as_matrix() saved and then removes the folder.
 */
#include "support/matrix_sim.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/launcher_client.h"

#ifndef ARVENDO_MATRIX_SIM_PATH
#error "ARVENDO_MATRIX_SIM_PATH must name the arvendo-matrix-sim executable"
#endif

namespace arvendo::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Same order as the values array in use_as_matrix(): entry i gets values[i].
const char* const ENV_NAMES[] = {"ARVENDO_MATRIX_ORIGIN", "ARVENDO_CA_BUNDLE", "ARVENDO_RELEASE_PUBLIC_KEY"};

// create_directory returns false when the name already exists, so a name already taken just draws
// another random one. Other filesystem errors throw out of the loop.
fs::path make_temp_dir() {
  for (;;) {
    fs::path dir = fs::temp_directory_path() / ("arvendo-sim-" + random_hex(6));
    if (fs::create_directory(dir)) return dir;
  }
}

}  // namespace

// Throws with the status and the raw body, so a test failure shows what the simulator sent instead
// of JSON.
Json SimResponse::json() const {
  auto value = parse_json(body);
  if (!value) throw std::runtime_error("MatrixSim: answer is not JSON (HTTP " + std::to_string(status) + "): " + body);
  return *value;
}

struct MatrixSim::Impl {
  // Started here, or by the launcher (then launcher_id is its number there).
  std::optional<Process> process;
  // -1 means the simulator was not started by the launcher. stop() and wait_exit() branch on it.
  long long launcher_id = -1;
  fs::path dir;
  std::string origin;
  int port = 0;
  std::string admin_token;
  // Mutable so the const release_public_key() can fill it on first use. Empty means not fetched
  // yet.
  mutable std::string public_key;
  // Each variable's value from before the first use_as_matrix(), or nullopt when it was unset. The
  // destructor restores these.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;

  // Only options above zero or non-empty become flags, so the program's own defaults hold for the
  // rest.
  void start(const MatrixSimOptions& options) {
    std::vector<std::string> args;
    if (options.untrusted) args.push_back("--untrusted");
    if (options.lease_seconds > 0) args.insert(args.end(), {"--lease-seconds", std::to_string(options.lease_seconds)});
    if (options.login_interval > 0)
      args.insert(args.end(), {"--login-interval", std::to_string(options.login_interval)});
    if (options.login_expires_in > 0)
      args.insert(args.end(), {"--login-expires-in", std::to_string(options.login_expires_in)});
    if (!options.jobs_file.empty()) args.insert(args.end(), {"--jobs", utf8_from_path(options.jobs_file)});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    if (auto url = launcher_url()) {
      start_through_launcher(*url, args, options.start_timeout);
    } else {
      start_here(args, options.start_timeout);
    }
    port = std::stoi(origin.substr(origin.rfind(':') + 1));
    // Both start paths have set `dir` by now. A missing token aborts the start, and the
    // constructor then stops the simulator.
    auto token = read_file(dir / "tls" / "admin-token");
    if (!token) throw std::runtime_error("MatrixSim: no admin token");
    admin_token = *token;
  }

  void start_here(const std::vector<std::string>& sim_args, std::chrono::milliseconds timeout) {
    dir = make_temp_dir();
    ProcessOptions run;
    // --make-ca writes the fresh authority and certificates into the instance's own tls folder.
    run.args = {ARVENDO_MATRIX_SIM_PATH, "--make-ca", utf8_from_path(dir / "tls")};
    run.args.insert(run.args.end(), sim_args.begin(), sim_args.end());
    // The simulator's stderr goes straight to the test's output, which the "ended before it
    // listened" error points to.
    run.errors = Stream::inherit;
    // Shared with the reader thread, which goes on reading (and skipping)
    // after the origin line has arrived.
    struct Lines {
      std::mutex mutex;
      std::condition_variable arrived;
      std::string buffer;
      std::optional<std::string> origin;
    };
    // Held by shared_ptr because the output callback keeps running, and keeps the Lines alive,
    // after this function returns.
    auto lines = std::make_shared<Lines>();
    // Reads stdout until the "origin ..." line; other lines are skipped.
    run.on_output = [lines](std::string_view chunk) {
      std::lock_guard lock(lines->mutex);
      // Once the origin is known, later output is dropped without being buffered.
      if (lines->origin) return;
      lines->buffer.append(chunk);
      // Only complete lines are taken. A partial line stays in the buffer until the next chunk
      // ends it.
      for (size_t nl; (nl = lines->buffer.find('\n')) != std::string::npos;) {
        std::string line = lines->buffer.substr(0, nl);
        lines->buffer.erase(0, nl + 1);
        if (line.rfind("origin ", 0) == 0) {
          lines->origin = line.substr(7);
          lines->arrived.notify_all();
          return;
        }
      }
    };
    process = Process::start(std::move(run));
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(lines->mutex);
    while (!lines->origin) {
      // Woken by the origin line; every 50 ms it also looks whether the
      // simulator has ended instead.
      if (lines->arrived.wait_for(lock, std::chrono::milliseconds(50), [&] { return lines->origin.has_value(); }))
        break;
      // The mutex is released while checking the process, so the output callback is not blocked
      // meanwhile.
      lock.unlock();
      bool ended = process->wait_for(std::chrono::milliseconds(0)).has_value();
      lock.lock();
      // Re-checked after relocking, so an origin line that arrived just before the process ended
      // still counts.
      if (lines->origin) break;
      if (ended) throw std::runtime_error("MatrixSim: the simulator ended before it listened (see its stderr)");
      // The deadline is only checked once per 50 ms round, so the wait can overrun `timeout` by up
      // to one round.
      if (Clock::now() > deadline) throw std::runtime_error("MatrixSim: no origin line in time");
    }
    origin = *lines->origin;
  }

  void start_through_launcher(const std::string&, const std::vector<std::string>& sim_args,
                              std::chrono::milliseconds timeout) {
    // The launcher makes the folder and CA itself and answers with its id for the simulator, the
    // folder and the origin.
    Json answer = ask_launcher("/start", {{"args", sim_args}, {"timeout_ms", timeout.count()}});
    launcher_id = answer.at("id").get<long long>();
    dir = path_from_utf8(answer.at("dir").get<std::string>());
    origin = answer.at("origin").get<std::string>();
  }

  // Can be called more than once: process is reset and launcher_id set to -1, so a second call
  // does nothing.
  void stop() {
    if (process) {
      process->terminate();
      process->wait();
      process.reset();
    }
    if (launcher_id >= 0) {
      try {
        ask_launcher("/stop", {{"id", launcher_id}});
      } catch (const std::exception&) {
        // The launcher stops it anyway when this program ends.
      }
      // Cleared even when the stop request failed, so the destructor does not ask again.
      launcher_id = -1;
    }
  }

  SimResponse send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& content_type, const std::multimap<std::string, std::string>& extra) const {
    // Passes the instance's ca.pem as the authority to trust for this request.
    return http_exchange(origin + path, method, body, content_type, extra, utf8_from_path(dir / "tls" / "ca.pem"));
  }

  Json admin(const std::string& method, const std::string& path, const std::string& body,
             const std::string& content_type = "application/json") const {
    // "/jobs" and "/__admin/jobs" name the same call.
    std::string full = path.rfind("/__admin/", 0) == 0 ? path : "/__admin" + path;
    // The per-instance admin token is sent as X-Sim-Admin on every admin call.
    SimResponse r = send(method, full, body, content_type, {{"X-Sim-Admin", admin_token}});
    // A status of 0 means no HTTP answer at all, so the transport's error text is reported instead
    // of a body.
    if (r.status < 200 || r.status > 299) {
      throw std::runtime_error("MatrixSim: admin " + method + " " + path + " answered " +
                               (r.status == 0 ? r.error : std::to_string(r.status) + " " + r.body));
    }
    return r.json();
  }

  // Retries while the simulator has no pending login yet.
  Json login_action(const std::string& action, const Json& options, std::chrono::milliseconds wait) const {
    // The deadline is checked only after a 404, so even a zero `wait` makes one attempt.
    auto deadline = Clock::now() + wait;
    for (;;) {
      // No options is an empty object, never JSON null.
      const Json body = options.is_null() ? Json::object() : options;
      SimResponse r = send("POST", "/__admin/logins/" + action, dump_json(body), "application/json",
                           {{"X-Sim-Admin", admin_token}});
      if (r.status == 200) return r.json();
      // A 404 means no pending login yet and is retried every 50 ms. Any other status fails at
      // once.
      if (r.status != 404 || Clock::now() > deadline)
        throw std::runtime_error("MatrixSim: " + action + " login answered " +
                                 (r.status == 0 ? r.error : std::to_string(r.status) + " " + r.body));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

MatrixSim::MatrixSim(MatrixSimOptions options) : impl_(std::make_unique<Impl>()) {
  // A request that meets a server already closing its TLS connection writes
  // to a closed socket; that must be an error of the request, never a
  // SIGPIPE that ends the program.
  ignore_broken_pipes();
  // A throwing constructor never runs the destructor, so this catch stops the simulator and
  // removes the folder itself before rethrowing.
  try {
    impl_->start(options);
  } catch (...) {
    impl_->stop();
    std::error_code ignored;
    if (!impl_->dir.empty()) fs::remove_all(impl_->dir, ignored);
    throw;
  }
}

MatrixSim::~MatrixSim() {
  // Stopped before the folder is removed, since the simulator uses the files in it.
  impl_->stop();
  for (const auto& [name, value] : impl_->saved_env) {
    if (value)
      set_environment(name, *value);
    else
      unset_environment(name);
  }
  std::error_code ignored;
  fs::remove_all(impl_->dir, ignored);
}

const std::string& MatrixSim::origin() const { return impl_->origin; }
int MatrixSim::port() const { return impl_->port; }
fs::path MatrixSim::ca_bundle_path() const { return impl_->dir / "tls" / "ca.pem"; }
fs::path MatrixSim::dir() const { return impl_->dir; }

std::string MatrixSim::release_public_key() const {
  // Fetched once from the admin API, then served from the cache.
  if (impl_->public_key.empty()) impl_->public_key = admin("GET", "/release/public-key")["public_key"];
  return impl_->public_key;
}

void MatrixSim::use_as_matrix() {
  std::string key = release_public_key();
  const std::string values[] = {origin(), utf8_from_path(ca_bundle_path()), key};
  for (size_t i = 0; i < 3; ++i) {
    bool saved = false;
    // Only the first save of each name is kept, so a second call does not overwrite the original
    // value with the simulator's own.
    for (const auto& entry : impl_->saved_env) saved = saved || entry.first == ENV_NAMES[i];
    if (!saved) {
      impl_->saved_env.emplace_back(ENV_NAMES[i], environment_variable(ENV_NAMES[i]));
    }
    set_environment(ENV_NAMES[i], values[i]);
  }
}

SimResponse MatrixSim::request(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& content_type,
                               const std::multimap<std::string, std::string>& headers) const {
  return impl_->send(method, path, body, content_type, headers);
}

Json MatrixSim::admin(const std::string& method, const std::string& path, const Json& body) const {
  // A null body becomes an empty string, which sends no body at all.
  return impl_->admin(method, path, body.is_null() ? std::string() : dump_json(body));
}

// Wraps the job in a one-element array. at(0) throws if the answer has no ids.
std::string MatrixSim::seed_job(const Json& job) const { return seed_jobs(Json::array({job})).at(0); }

std::vector<std::string> MatrixSim::seed_jobs(const Json& jobs) const {
  Json answer = admin("POST", "/jobs", jobs);
  return answer["job_ids"].get<std::vector<std::string>>();
}

Json MatrixSim::approve_login(const Json& options, std::chrono::milliseconds wait) const {
  return impl_->login_action("approve", options, wait);
}

Json MatrixSim::deny_login(const Json& options, std::chrono::milliseconds wait) const {
  return impl_->login_action("deny", options, wait);
}

void MatrixSim::auto_approve(const Json& options) const { admin("POST", "/auto-approve", options); }

int MatrixSim::add_fault(const Json& fault) const { return admin("POST", "/faults", fault)["id"].get<int>(); }
void MatrixSim::clear_faults() const { admin("DELETE", "/faults"); }
Json MatrixSim::faults() const { return admin("GET", "/faults"); }
void MatrixSim::release_fault(int id) const { admin("POST", "/faults/" + std::to_string(id) + "/release"); }

Json MatrixSim::state() const { return admin("GET", "/state"); }
Json MatrixSim::jobs() const { return admin("GET", "/state/jobs"); }
Json MatrixSim::logins() const { return admin("GET", "/state/logins"); }
Json MatrixSim::leases() const { return admin("GET", "/state/leases"); }
Json MatrixSim::uploads() const { return admin("GET", "/state/uploads"); }
Json MatrixSim::completions() const { return admin("GET", "/state/completions"); }
Json MatrixSim::observations() const { return admin("GET", "/state/observations"); }
Json MatrixSim::receipts() const { return admin("GET", "/state/receipts"); }
Json MatrixSim::requests() const { return admin("GET", "/requests"); }
void MatrixSim::clear_requests() const { admin("DELETE", "/requests"); }

std::string MatrixSim::proxy_origin() const { return admin("GET", "/proxy").at("origin").get<std::string>(); }
Json MatrixSim::proxy_connects() const { return admin("GET", "/proxy").at("connects"); }
void MatrixSim::refuse_proxy(int status) const { admin("POST", "/proxy", {{"refuse", status}}); }

void MatrixSim::expire_lease(const std::string& lease_id) const { admin("POST", "/leases/" + lease_id + "/expire"); }
void MatrixSim::set_fence(const std::string& lease_id, long long fence) const {
  admin("POST", "/leases/" + lease_id, {{"fence", fence}});
}
void MatrixSim::bump_fence_on_heartbeat(const std::string& lease_id) const {
  admin("POST", "/leases/" + lease_id, {{"bump_fence_on_heartbeat", true}});
}

void MatrixSim::refuse_pdfs(int count, int status, int skip) const {
  admin("POST", "/refuse-pdfs", {{"count", count}, {"status", status}, {"skip", skip}});
}

void MatrixSim::set_release_manifest(const Json& manifest) const {
  admin("POST", "/release", {{"manifest", manifest}});
}

// expires_at is set 24 hours from now, so the manifest stays valid for the length of a test run.
void MatrixSim::announce_release(const std::string& version, const std::string& minimum, int sequence) const {
  set_release_manifest(Json{{"product", "arvendo-windows"},
                            {"platform", "windows-x64"},
                            {"version", version},
                            {"minimum_version", minimum},
                            {"sequence", sequence},
                            {"expires_at", format_iso8601(utc_now() + std::chrono::hours(24))},
                            {"download_path", "/oauth/local-agent/releases/Arvendo-" + version + ".zip"},
                            {"sha256", std::string(64, 'a')},
                            {"size", 1000}});
}

void MatrixSim::put_release_package(const std::string& name, const std::string& bytes) const {
  // Goes to Impl::admin directly so the raw bytes are sent as application/zip rather than
  // serialised as JSON.
  impl_->admin("PUT", "/release/packages/" + name, bytes, "application/zip");
}

void MatrixSim::set_settings(const Json& settings) const { admin("POST", "/settings", settings); }

void MatrixSim::stop() { impl_->stop(); }

bool MatrixSim::wait_exit(std::chrono::milliseconds limit) {
  // A simulator of the launcher's is watched there, not here.
  if (impl_->launcher_id >= 0) throw std::logic_error("MatrixSim::wait_exit: the simulator runs under the launcher");
  // No process here, for example after stop(), counts as already ended.
  if (!impl_->process) return true;
  if (!impl_->process->wait_for(limit)) return false;
  // Reset once the process has ended, so a later stop() or the destructor does not terminate it
  // again.
  impl_->process.reset();
  return true;
}

}  // namespace arvendo::test
