#pragma once
// One HTTPS site of the simulator on 127.0.0.1. Routes registered with
// get/post/put/del answer through the fault table and are written to the
// request log; the *_plain variants (the admin API) bypass both.
//
// The matrix is one site; another (the portal imitation) can be a second
// SimServer with its own port and certificate sharing the same SimState.
#include <httplib.h>

#include <functional>
#include <string>

#include "faults.h"
#include "state.h"
#include "tls.h"

namespace arvendo::sim {

class SimServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  SimServer(const Certificate& certificate, SimState& state, FaultTable& faults);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  void put(const std::string& pattern, Handler handler);
  void del(const std::string& pattern, Handler handler);
  void get_plain(const std::string& pattern, Handler handler);
  void post_plain(const std::string& pattern, Handler handler);
  void put_plain(const std::string& pattern, Handler handler);
  void delete_plain(const std::string& pattern, Handler handler);

  // Binds 127.0.0.1:port (0: any free port); returns the port or throws.
  int bind(int port);
  // Serves until stop(); call on a thread of its own.
  void run();
  void stop();
  // "https://127.0.0.1:PORT" once bound.
  const std::string& origin() const { return origin_; }
  SimState& state() { return state_; }
  FaultTable& faults() { return faults_; }

 private:
  Handler wrap(Handler handler);
  bool apply(const Fault& fault, const httplib::Request& req, httplib::Response& res);

  httplib::SSLServer server_;
  SimState& state_;
  FaultTable& faults_;
  std::string origin_;
};

// Answers `status` with a JSON body.
void send_json(httplib::Response& res, int status, const Json& body);
// The media type of a header value, lower-cased, without parameters.
std::string media_type(const std::string& content_type);

}  // namespace arvendo::sim
