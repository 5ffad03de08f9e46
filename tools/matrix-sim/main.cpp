// arvendo-matrix-sim: the reference matrix server for tests, the demo and
// benchmarks. Real HTTPS on 127.0.0.1 with real state and switchable faults.
// When it listens it prints one line, "origin https://127.0.0.1:PORT"; it
// stops on SIGTERM, SIGINT or the admin shutdown call.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "portal.h"
#include "proxy.h"
#include "routes.h"
#include "server.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::sim;

namespace {

// Reads and parses a whole JSON file given on the command line. A missing file and text that is
// not JSON both become runtime errors, which main reports with exit status 1.
Json read_json_or_throw(const fs::path& file) {
  auto text = read_file(file);
  if (!text) throw std::runtime_error("cannot read " + utf8_from_path(file));
  auto value = parse_json(*text);
  if (!value) throw std::runtime_error(utf8_from_path(file) + " is not JSON");
  return *value;
}

// The admin token: read from the file, or made and written owner-only.
std::string admin_token_from(const fs::path& file) {
  // An existing file wins. Trailing CR and LF characters are trimmed, so a token saved with a
  // final newline still matches the header byte for byte. An empty or newline-only file falls
  // through and gets a new token.
  if (auto text = read_file(file)) {
    std::string token = *text;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!token.empty()) return token;
  }
  std::string token = random_hex(24);
  // The old file is removed first so that the O_EXCL create below can make it anew with mode 0600.
  // Without the remove, an existing empty token file would make open fail.
  fs::remove(file);
  // O_EXCL makes the call fail rather than write through a file that appeared between the remove
  // and the open. Either failure, to open or to write the whole token, ends start-up with an
  // error.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()))
    throw std::runtime_error("cannot write " + utf8_from_path(file));
  ::close(fd);
  return token;
}

// {"manifest": {...}, "package": "path"} or the bare manifest members.
void load_release(SimState& state, const fs::path& file) {
  Json spec = read_json_or_throw(file);
  if (!spec.is_object()) throw std::runtime_error(utf8_from_path(file) + ": a release is a JSON object");
  if (!spec.contains("manifest") && !spec.contains("payload") && !spec.contains("envelope"))
    spec = Json{{"manifest", spec}};
  if (spec.contains("package")) {
    fs::path package = spec["package"].get<std::string>();
    // A relative package path resolves against the release file's directory, not the working
    // directory.
    if (package.is_relative()) package = file.parent_path() / package;
    auto bytes = read_file(package);
    if (!bytes) throw std::runtime_error("cannot read " + utf8_from_path(package));
    const std::string prefix = std::string(API) + "/releases/";
    // The download path defaults to the prefix plus the package's file name, so package
    // "dist/app.zip" gives prefix + "app.zip". A given download_path must keep that prefix,
    // because the package bytes are stored under the rest of the path.
    std::string download = spec["manifest"].value("download_path", prefix + utf8_from_path(package.filename()));
    if (download.compare(0, prefix.size(), prefix) != 0)
      throw std::runtime_error("download_path must begin with " + prefix);
    spec["manifest"]["download_path"] = download;
    // The key is the path after the prefix, so ".../releases/app.zip" is stored as "app.zip". The
    // manifest above is updated to the same path first.
    state.release.packages[download.substr(prefix.size())] = *bytes;
  }
  set_release(state, spec);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reference matrix server for tests, the demo and benchmarks (HTTPS on 127.0.0.1)",
               "arvendo-matrix-sim"};
  int port = 0;
  std::string make_ca_dir, tls_dir, jobs_file, release_key_file, release_file, admin_token_file;
  bool untrusted = false;
  Settings settings;
  // Port 0 lets the system choose; the chosen port appears only in the printed origin line.
  app.add_option("--port", port, "Port on 127.0.0.1 (0: any free port)")->check(CLI::Range(0, 65535));
  app.add_option("--make-ca", make_ca_dir,
                 "Make a test authority and a server certificate in DIR (ca.pem, ca-key.pem, server.pem, "
                 "server-key.pem) and serve with them");
  app.add_option("--tls-dir", tls_dir, "Serve with DIR/server.pem and DIR/server-key.pem");
  app.add_flag("--untrusted", untrusted,
               "Serve with a certificate from a fresh authority that no bundle holds (trust-failure tests)");
  app.add_option("--jobs", jobs_file, "JSON file of jobs to queue at start (a list, or {\"jobs\": [...]})");
  app.add_option("--release-key", release_key_file, "Ed25519 private key (PEM) that signs the release manifest");
  app.add_option("--release", release_file,
                 "JSON file with the release manifest: {\"manifest\": {...}, \"package\": \"file.zip\"}");
  app.add_option("--admin-token-file", admin_token_file,
                 "File with the admin token (made when missing); default DIR/admin-token of the certificates");
  app.add_option("--lease-seconds", settings.lease_seconds, "Seconds of a lease and of each renewal")
      ->check(CLI::Range(1, 86400));
  app.add_option("--login-interval", settings.login_interval, "Poll interval given to device logins (seconds)")
      ->check(CLI::Range(0, 3600));
  app.add_option("--login-expires-in", settings.login_expires_in, "Lifetime of a device login (seconds)")
      ->check(CLI::Range(1, 86400));
  app.add_option("--token-ttl", settings.token_ttl, "Lifetime of an access token (seconds)")
      ->check(CLI::Range(1, 31536000));
  app.add_option("--max-pdf-bytes", settings.max_pdf_bytes, "Largest PDF upload accepted")
      ->check(CLI::Range(1LL, 1LL << 31));
  int portal_port = -1;
  app.add_option("--portal-port", portal_port,
                 "Also serve the portal imitation over plain HTTP on 127.0.0.1:PORT (0: any free port); "
                 "prints \"portal http://127.0.0.1:PORT\"")
      ->check(CLI::Range(0, 65535));
  bool with_proxy = false;
  app.add_flag("--proxy", with_proxy,
               "Also run an HTTP proxy on 127.0.0.1 that tunnels CONNECT to this machine (its origin in the admin API)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors end with status 2, like the agent's own command line.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  // Exactly one certificate source is required, since the server speaks only HTTPS.
  if (make_ca_dir.empty() && tls_dir.empty() && !untrusted) {
    std::cerr << "arvendo-matrix-sim: give --make-ca DIR, --tls-dir DIR or --untrusted\n";
    return 2;
  }

  // Signals go to one place: the main thread waits for them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocking here, before any server thread starts, makes every later thread inherit the mask.
  // SIGTERM and SIGINT then stay pending until sigtimedwait in the main loop takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A dropped-connection fault makes later writes fail; that must not kill us.
  signal(SIGPIPE, SIG_IGN);

  try {
    // cert_dir stays empty only when --untrusted is the only source. Then there is no default
    // admin token file below.
    fs::path cert_dir = !make_ca_dir.empty() ? path_from_utf8(make_ca_dir) : path_from_utf8(tls_dir);
    // make_ca writes the files that load_server_certificate reads from the same directory next.
    if (!make_ca_dir.empty()) make_ca(make_ca_dir);
    Certificate certificate = untrusted ? make_untrusted_certificate() : load_server_certificate(cert_dir);

    // Without --release-key a fresh key is generated, so each run signs its release manifest with
    // a different key.
    SimState state(release_key_file.empty() ? ReleaseKey::generate() : ReleaseKey::load(release_key_file));
    state.settings = settings;
    if (!jobs_file.empty()) {
      Json jobs = read_json_or_throw(jobs_file);
      // Both a bare list and {"jobs": [...]} are accepted; anything else ends start-up.
      if (jobs.is_object() && jobs.contains("jobs")) jobs = jobs["jobs"];
      if (!jobs.is_array()) throw std::runtime_error(jobs_file + ": jobs must be a list");
      for (const auto& job : jobs) state.add_job(job);
    }
    if (!release_file.empty()) load_release(state, release_file);

    // With neither a token file nor a certificate directory the token stays empty. The portal's
    // admin guard refuses every call when its token is empty.
    std::string admin_token;
    if (!admin_token_file.empty())
      admin_token = admin_token_from(admin_token_file);
    else if (!cert_dir.empty())
      admin_token = admin_token_from(cert_dir / "admin-token");

    FaultTable faults;
    SimServer matrix(certificate, state, faults);
    register_matrix_routes(matrix);
    register_page_routes(matrix);
    // The shutdown call only requests a stop; the main loop below notices it and does the
    // tear-down.
    register_admin_routes(matrix, admin_token, [&state] { state.request_stop(); });
    // Further sites (the portal imitation) bind here, each with its own
    // SimServer on its own port, sharing `state`.
    std::unique_ptr<PortalSite> portal;
    // The default of -1 means no portal; 0 asks for any free port.
    if (portal_port >= 0) {
      portal = std::make_unique<PortalSite>(state);
      portal->register_admin_routes(matrix, admin_token);
      portal->start(portal_port);
    }
    ConnectProxy proxy;
    if (with_proxy) {
      proxy.register_admin_routes(matrix, admin_token);
      proxy.start();
    }
    // Binding happens before the origin line is printed, so the port a reader sees is already
    // listening.
    matrix.bind(port);

    // run blocks, so it gets its own thread and the main thread stays free to wait for signals.
    std::thread serving([&matrix] { matrix.run(); });
    // Readers stop at the origin line, so the portal's comes first.
    if (portal) std::cout << "portal " << portal->origin() << std::endl;
    // std::endl flushes, so a reader on a pipe sees each line at once.
    std::cout << "origin " << matrix.origin() << std::endl;

    // The 200 ms tick lets the loop notice a stop requested through the admin API even when no
    // signal arrives.
    timespec tick{0, 200 * 1000 * 1000};
    while (!state.stopping()) {
      // sigtimedwait returns the signal number when one arrives and -1 on timeout, so only a real
      // SIGTERM or SIGINT requests the stop.
      if (sigtimedwait(&signals, nullptr, &tick) > 0) state.request_stop();
    }
    // The matrix server is stopped and its thread joined first; the portal and the proxy follow.
    matrix.stop();
    serving.join();
    if (portal) portal->stop();
    proxy.stop();
  } catch (const std::exception& e) {
    std::cerr << "arvendo-matrix-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
