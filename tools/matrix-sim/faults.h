#pragma once
// Switchable faults: each rule picks requests by method and path and changes
// how the server answers them, for the next N matching requests or always.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace arvendo::sim {

enum class FaultKind { status, delay, redirect, content_type, oversized, empty, no_content, drop, patch, hold, trickle };

struct Fault {
  int id = 0;
  FaultKind kind = FaultKind::status;
  std::string method;       // empty: any
  std::string path;         // exact path without the query
  std::string prefix;       // or a path prefix; both empty: any path
  int remaining = 1;        // -1: always
  int hits = 0;
  int status = 0;
  Json headers = Json::object();
  std::optional<std::string> body;
  int delay_ms = 0;
  bool after = false;       // "delay": hold the answer after the request was handled
  std::string location;
  size_t size = 2000001;     // "oversized": body bytes; "trickle": bytes per step (default 1)
  Json patch = Json::object();

  // Parses the admin description; throws std::invalid_argument with the reason.
  static Fault from_json(const Json& spec);
  Json to_json() const;
};

class FaultTable {
 public:
  int add(Fault fault);
  // Clearing releases every held request too.
  void clear();
  // A "hold" rule keeps each request it takes waiting until it is released
  // (or `stopping` says the server ends); then the request goes on normally.
  void release(int id);
  void wait_released(int id, const std::function<bool()>& stopping);
  Json list() const;
  // The first live rule that matches, with its count taken; nullopt when none.
  // A "patch" rule is taken only by take_patch, the others only by take.
  std::optional<Fault> take(const std::string& method, const std::string& path);
  std::optional<Fault> take_patch(const std::string& method, const std::string& path);

 private:
  std::optional<Fault> take_if(const std::string& method, const std::string& path, bool patch);
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  std::set<int> released_;
  std::vector<Fault> faults_;
  int next_id_ = 1;
};

}  // namespace arvendo::sim
