#pragma once
// A company proxy in miniature: plain HTTP on 127.0.0.1 that tunnels CONNECT
// requests to the simulator on this machine, so the agent's way through a
// proxy is tested end to end (TLS to the matrix inside the tunnel). It keeps
// the target of every CONNECT, and the admin API can make it refuse them with
// a status (407 asks for proxy credentials). It tunnels to loopback only.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server.h"

namespace arvendo::sim {

class ConnectProxy {
 public:
  ConnectProxy() = default;
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // GET /__admin/proxy: {"origin", "connects"}; POST /__admin/proxy with
  // {"refuse": STATUS} (0: tunnel again).
  void register_admin_routes(SimServer& matrix, std::string admin_token);
  // Binds 127.0.0.1 on a free port and accepts on a thread of its own.
  void start();
  void stop();
  std::string origin();

 private:
  void accept_loop();
  void serve(int client);

  std::mutex mutex_;
  std::string origin_;
  std::vector<std::string> connects_;
  int refuse_ = 0;
  std::vector<int> open_;  // sockets of tunnels in use, shut down by stop()
  std::vector<std::thread> tunnels_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
};

}  // namespace arvendo::sim
