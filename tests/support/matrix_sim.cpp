#include "support/matrix_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/text.h"

#ifndef ARVENDO_MATRIX_SIM_PATH
#error "ARVENDO_MATRIX_SIM_PATH must name the arvendo-matrix-sim executable"
#endif

namespace arvendo::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const ENV_NAMES[] = {"ARVENDO_MATRIX_ORIGIN", "ARVENDO_CA_BUNDLE", "ARVENDO_RELEASE_PUBLIC_KEY"};

fs::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/arvendo-sim-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("MatrixSim: mkdtemp failed");
  return pattern;
}

}  // namespace

Json SimResponse::json() const {
  auto value = parse_json(body);
  if (!value) throw std::runtime_error("MatrixSim: answer is not JSON (HTTP " + std::to_string(status) + "): " + body);
  return *value;
}

struct MatrixSim::Impl {
  pid_t pid = -1;
  fs::path dir;
  std::string origin;
  int port = 0;
  std::string admin_token;
  mutable std::string public_key;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;

  void start(const MatrixSimOptions& options) {
    dir = make_temp_dir();
    std::vector<std::string> args = {ARVENDO_MATRIX_SIM_PATH, "--make-ca", utf8_from_path(dir / "tls")};
    if (options.untrusted) args.push_back("--untrusted");
    if (options.lease_seconds > 0) args.insert(args.end(), {"--lease-seconds", std::to_string(options.lease_seconds)});
    if (options.login_interval > 0)
      args.insert(args.end(), {"--login-interval", std::to_string(options.login_interval)});
    if (options.login_expires_in > 0)
      args.insert(args.end(), {"--login-expires-in", std::to_string(options.login_expires_in)});
    if (!options.jobs_file.empty()) args.insert(args.end(), {"--jobs", utf8_from_path(options.jobs_file)});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("MatrixSim: pipe failed");
    pid_t parent = getpid();
    pid = fork();
    if (pid < 0) throw std::runtime_error("MatrixSim: fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The simulator dies with us.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line = read_origin(out[0], options.start_timeout);
    close(out[0]);
    origin = line;
    port = std::stoi(origin.substr(origin.rfind(':') + 1));
    auto token = read_file(dir / "tls" / "admin-token");
    if (!token) throw std::runtime_error("MatrixSim: no admin token");
    admin_token = *token;
  }

  // Reads stdout until the "origin ..." line; other lines are skipped.
  std::string read_origin(int fd, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string buffer;
    for (;;) {
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.rfind("origin ", 0) == 0) return line.substr(7);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("MatrixSim: no origin line in time");
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("MatrixSim: the simulator ended before it listened (see its stderr)");
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
  }

  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path((dir / "tls" / "ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(10);
    c->set_read_timeout(60);
    c->set_write_timeout(60);
    return c;
  }

  SimResponse send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& content_type, const std::multimap<std::string, std::string>& extra) const {
    auto c = client();
    httplib::Headers headers(extra.begin(), extra.end());
    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (method == "GET")
      result = c->Get(path, headers);
    else if (method == "POST")
      result = c->Post(path, headers, body, content_type);
    else if (method == "PUT")
      result = c->Put(path, headers, body, content_type);
    else if (method == "DELETE")
      result = c->Delete(path, headers, body, content_type);
    else
      throw std::invalid_argument("MatrixSim: unsupported method " + method);
    SimResponse response;
    if (!result) {
      response.error = httplib::to_string(result.error());
      return response;
    }
    response.status = result->status;
    response.body = result->body;
    for (const auto& [name, value] : result->headers) response.headers.emplace(name, value);
    return response;
  }

  Json admin(const std::string& method, const std::string& path, const std::string& body,
             const std::string& content_type = "application/json") const {
    // "/jobs" and "/__admin/jobs" name the same call.
    std::string full = path.rfind("/__admin/", 0) == 0 ? path : "/__admin" + path;
    SimResponse r = send(method, full, body, content_type, {{"X-Sim-Admin", admin_token}});
    if (r.status < 200 || r.status > 299) {
      throw std::runtime_error("MatrixSim: admin " + method + " " + path + " answered " +
                               (r.status == 0 ? r.error : std::to_string(r.status) + " " + r.body));
    }
    return r.json();
  }

  // Retries while the simulator has no pending login yet.
  Json login_action(const std::string& action, const Json& options, std::chrono::milliseconds wait) const {
    auto deadline = Clock::now() + wait;
    for (;;) {
      SimResponse r = send("POST", "/__admin/logins/" + action, dump_json(options), "application/json",
                           {{"X-Sim-Admin", admin_token}});
      if (r.status == 200) return r.json();
      if (r.status != 404 || Clock::now() > deadline)
        throw std::runtime_error("MatrixSim: " + action + " login answered " +
                                 (r.status == 0 ? r.error : std::to_string(r.status) + " " + r.body));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

MatrixSim::MatrixSim(MatrixSimOptions options) : impl_(std::make_unique<Impl>()) {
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
  impl_->stop();
  for (const auto& [name, value] : impl_->saved_env) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::error_code ignored;
  fs::remove_all(impl_->dir, ignored);
}

const std::string& MatrixSim::origin() const { return impl_->origin; }
int MatrixSim::port() const { return impl_->port; }
fs::path MatrixSim::ca_bundle_path() const { return impl_->dir / "tls" / "ca.pem"; }
fs::path MatrixSim::dir() const { return impl_->dir; }

std::string MatrixSim::release_public_key() const {
  if (impl_->public_key.empty()) impl_->public_key = admin("GET", "/release/public-key")["public_key"];
  return impl_->public_key;
}

void MatrixSim::use_as_matrix() {
  std::string key = release_public_key();
  const std::string values[] = {origin(), utf8_from_path(ca_bundle_path()), key};
  for (size_t i = 0; i < 3; ++i) {
    bool saved = false;
    for (const auto& entry : impl_->saved_env) saved = saved || entry.first == ENV_NAMES[i];
    if (!saved) {
      const char* old = std::getenv(ENV_NAMES[i]);
      impl_->saved_env.emplace_back(ENV_NAMES[i], old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv(ENV_NAMES[i], values[i].c_str(), 1);
  }
}

SimResponse MatrixSim::request(const std::string& method, const std::string& path, const std::string& body,
                               const std::string& content_type,
                               const std::multimap<std::string, std::string>& headers) const {
  return impl_->send(method, path, body, content_type, headers);
}

Json MatrixSim::admin(const std::string& method, const std::string& path, const Json& body) const {
  return impl_->admin(method, path, body.is_null() ? std::string() : dump_json(body));
}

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

void MatrixSim::put_release_package(const std::string& name, const std::string& bytes) const {
  impl_->admin("PUT", "/release/packages/" + name, bytes, "application/zip");
}

void MatrixSim::set_settings(const Json& settings) const { admin("POST", "/settings", settings); }

void MatrixSim::stop() { impl_->stop(); }

bool MatrixSim::wait_exit(std::chrono::milliseconds limit) {
  if (impl_->pid <= 0) return true;
  auto deadline = Clock::now() + limit;
  int status = 0;
  while (waitpid(impl_->pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->pid = -1;
  return true;
}

}  // namespace arvendo::test
