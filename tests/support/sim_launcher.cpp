// arvendo-sim-launcher: starts arvendo-matrix-sim instances for the Windows
// test programs that run under Wine. Wine starts a Linux program but hands
// back no handle to wait on and no pipe to read, so those tests ask this
// launcher, a program of the build machine, over loopback HTTP. scripts/wine-run
// starts one launcher beside each Windows program it runs and passes its
// address on in ARVENDO_SIM_LAUNCHER.
//
//   arvendo-sim-launcher --wine-prefix DIR
//
// Prints "port N" once it listens on 127.0.0.1:N. Ends, stopping every
// simulator it started, when its standard input closes.
//
//   POST /start {"args": [...], "timeout_ms": N}
//        -> {"id": N, "origin": "https://localhost:PORT", "portal": ..., "dir": "Z:\\tmp\\..."}
//   POST /stop  {"id": N} -> {}
//   POST /peer  {"kind": "silent" | "plain_http" | "garbage_tls", "tls_dir": ...}
//        -> {"id": N, "port": N, "origin": "https://localhost:PORT"}   (see loopback_peer.h)
//   POST /peer/stop {"id": N} -> {}
//   POST /closed-origin {} -> {"origin": ...}
//
// Arguments that are Windows paths ("C:\..." or "C:/...") are handed to the
// simulator as the Linux paths Wine maps them to; the simulator's folder
// comes back as a Windows path on drive Z: (the Linux root in every prefix).
// Origins name localhost, not 127.0.0.1: Schannel matches the server's name
// against DNS names only.
#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/process.h"
#include "support/loopback_peer.h"

#ifndef ARVENDO_MATRIX_SIM_PATH
#error "ARVENDO_MATRIX_SIM_PATH must name the arvendo-matrix-sim executable"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using arvendo::Json;
using arvendo::test::LoopbackPeer;
using arvendo::test::PeerKind;

namespace {

fs::path wine_prefix;

std::string linux_path(const std::string& arg) {
  if (arg.size() < 3 || !std::isalpha(static_cast<unsigned char>(arg[0])) || arg[1] != ':' ||
      (arg[2] != '\\' && arg[2] != '/'))
    return arg;
  std::string rest = arg.substr(3);
  for (char& c : rest)
    if (c == '\\') c = '/';
  std::string drive(1, static_cast<char>(std::tolower(static_cast<unsigned char>(arg[0]))));
  return (wine_prefix / "dosdevices" / (drive + ":") / rest).string();
}

std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string localhost(std::string origin) {
  const std::string numeric = "://127.0.0.1:";
  if (size_t at = origin.find(numeric); at != std::string::npos) origin.replace(at, numeric.size(), "://localhost:");
  return origin;
}

struct Sim {
  arvendo::Process process;
  fs::path dir;
};

class Launcher {
 public:
  Json start(const Json& request) {
    fs::path dir = make_dir();
    arvendo::ProcessOptions run;
    run.args = {ARVENDO_MATRIX_SIM_PATH, "--make-ca", (dir / "tls").string()};
    for (const auto& arg : request.at("args")) run.args.push_back(linux_path(arg.get<std::string>()));
    run.errors = arvendo::Stream::inherit;
    auto lines = std::make_shared<Lines>();
    run.on_output = [lines](std::string_view chunk) { lines->add(chunk); };
    Sim sim{arvendo::Process::start(std::move(run)), dir};
    auto deadline = Clock::now() + std::chrono::milliseconds(request.value("timeout_ms", 15000));
    std::optional<std::string> origin;
    while (!(origin = lines->wait("origin ", std::chrono::milliseconds(50)))) {
      if (sim.process.wait_for(std::chrono::milliseconds(0)) || Clock::now() > deadline) {
        remove(sim);
        throw std::runtime_error("the simulator did not start (see its stderr)");
      }
    }
    Json answer = {{"origin", localhost(*origin)}, {"dir", windows_path(dir)}};
    if (auto portal = lines->wait("portal ", std::chrono::milliseconds(0))) answer["portal"] = localhost(*portal);
    std::lock_guard lock(mutex_);
    answer["id"] = next_id_;
    sims_.emplace(next_id_++, std::move(sim));
    return answer;
  }

  void stop(long long id) {
    std::optional<Sim> sim;
    {
      std::lock_guard lock(mutex_);
      auto found = sims_.find(id);
      if (found == sims_.end()) return;
      sim.emplace(std::move(found->second));
      sims_.erase(found);
    }
    remove(*sim);
  }

  Json start_peer(const Json& request) {
    const std::string kind = request.at("kind").get<std::string>();
    const PeerKind kinds[] = {PeerKind::silent, PeerKind::plain_http, PeerKind::garbage_tls};
    const char* names[] = {"silent", "plain_http", "garbage_tls"};
    for (int i = 0; i < 3; ++i) {
      if (kind != names[i]) continue;
      auto peer = std::make_unique<LoopbackPeer>(kinds[i], linux_path(request.value("tls_dir", "")));
      Json answer = {{"port", peer->port()}, {"origin", localhost(peer->origin())}};
      std::lock_guard lock(mutex_);
      answer["id"] = next_id_;
      peers_.emplace(next_id_++, std::move(peer));
      return answer;
    }
    throw std::invalid_argument("unknown peer kind " + kind);
  }

  void stop_peer(long long id) {
    std::unique_ptr<LoopbackPeer> peer;
    std::lock_guard lock(mutex_);
    if (auto found = peers_.find(id); found != peers_.end()) {
      peer = std::move(found->second);
      peers_.erase(found);
    }
  }

  ~Launcher() {
    for (auto& [id, sim] : sims_) remove(sim);
  }

 private:
  // The simulator's output lines, kept until asked for.
  struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::string buffer;
    std::vector<std::string> complete;

    void add(std::string_view chunk) {
      std::lock_guard lock(mutex);
      buffer.append(chunk);
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        complete.push_back(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
      changed.notify_all();
    }

    std::optional<std::string> find(const std::string& prefix) {
      for (const auto& line : complete)
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      return std::nullopt;
    }

    std::optional<std::string> wait(const std::string& prefix, std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, limit, [&] { return find(prefix).has_value(); });
      return find(prefix);
    }
  };

  static fs::path make_dir() {
    const char* base = std::getenv("TMPDIR");
    fs::path root = base != nullptr && *base == '/' ? fs::path(base) : fs::path("/tmp");
    for (;;) {
      fs::path dir = root / ("arvendo-sim-" + arvendo::random_hex(6));
      if (fs::create_directory(dir)) return dir;
    }
  }

  static void remove(Sim& sim) {
    sim.process.terminate();
    sim.process.wait();
    std::error_code ignored;
    fs::remove_all(sim.dir, ignored);
  }

  std::mutex mutex_;
  std::map<long long, Sim> sims_;
  std::map<long long, std::unique_ptr<LoopbackPeer>> peers_;
  long long next_id_ = 1;
};

void answer_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(arvendo::dump_json(body), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--wine-prefix") wine_prefix = argv[i + 1];
  if (wine_prefix.empty()) {
    std::cerr << "usage: arvendo-sim-launcher --wine-prefix DIR\n";
    return 2;
  }
  // Simulators are started from the server's worker threads, which live as
  // long as the server; each dies with the launcher (the platform's children do).
  Launcher launcher;
  httplib::Server server;
  auto handle = [&](const httplib::Request& request, httplib::Response& response, auto action) {
    try {
      auto body = arvendo::parse_json(request.body);
      if (!body || !body->is_object()) return answer_json(response, 400, {{"error", "JSON object expected"}});
      answer_json(response, 200, action(*body));
    } catch (const std::exception& e) {
      answer_json(response, 500, {{"error", e.what()}});
    }
  };
  server.Post("/start", [&](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, [&](const Json& body) { return launcher.start(body); });
  });
  server.Post("/stop", [&](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, [&](const Json& body) {
      launcher.stop(body.at("id").get<long long>());
      return Json::object();
    });
  });
  server.Post("/peer", [&](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, [&](const Json& body) { return launcher.start_peer(body); });
  });
  server.Post("/peer/stop", [&](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, [&](const Json& body) {
      launcher.stop_peer(body.at("id").get<long long>());
      return Json::object();
    });
  });
  server.Post("/closed-origin", [&](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, [&](const Json&) { return Json{{"origin", localhost(LoopbackPeer::closed_origin())}}; });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "arvendo-sim-launcher: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::cout << "port " << port << std::endl;
  // Whoever started us holds our standard input; its end is ours.
  char ignored[256];
  while (std::cin.read(ignored, sizeof ignored) || std::cin.gcount() > 0) {
  }
  server.stop();
  serving.join();
  return 0;
}
