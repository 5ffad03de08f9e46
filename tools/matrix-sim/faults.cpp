/*
 * Turns JSON fault specs into validated Fault values and keeps them in FaultTable, whose single
 * mutex guards the fault list, the id counter and the released set. take and take_patch return a
 * copy of the first live fault that matches a method and path, using up one of its remaining uses;
 * patch faults are only found by take_patch and all others only by take. A hold fault's waiter
 * blocks in wait_released until release or clear puts its id in the released set, or until
 * stopping() turns true.
 */
#include "faults.h"

#include <stdexcept>

namespace arvendo::sim {
namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};
// from_json and to_json both scan this table. A kind missing from it cannot be parsed, and to_json
// would then leave out "kind".
constexpr KindName KINDS[] = {
    {FaultKind::status, "status"},       {FaultKind::delay, "delay"},
    {FaultKind::redirect, "redirect"},   {FaultKind::content_type, "content_type"},
    {FaultKind::oversized, "oversized"}, {FaultKind::empty, "empty"},
    {FaultKind::no_content, "no_content"}, {FaultKind::drop, "drop"},
    {FaultKind::patch, "patch"},         {FaultKind::hold, "hold"},
    {FaultKind::trickle, "trickle"},
};

// An absent member gives an empty text, which take_if treats as matching any method, path or
// prefix.
std::string text_member(const Json& spec, const char* key) {
  if (!spec.contains(key)) return {};
  if (!spec[key].is_string()) throw std::invalid_argument(std::string(key) + " must be a text");
  return spec[key].get<std::string>();
}

int int_member(const Json& spec, const char* key, int fallback) {
  if (!spec.contains(key)) return fallback;
  if (!spec[key].is_number_integer()) throw std::invalid_argument(std::string(key) + " must be an integer");
  return spec[key].get<int>();
}

}  // namespace

Fault Fault::from_json(const Json& spec) {
  if (!spec.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault f;
  // A missing kind becomes the empty text and is refused as an unknown kind.
  std::string kind = text_member(spec, "kind");
  bool known = false;
  for (const auto& k : KINDS) {
    if (kind == k.name) {
      f.kind = k.kind;
      known = true;
    }
  }
  if (!known) throw std::invalid_argument("unknown fault kind: " + kind);
  f.method = text_member(spec, "method");
  f.path = text_member(spec, "path");
  f.prefix = text_member(spec, "prefix");
  // Defaults to 1. The value -1 never runs out, because take_if only decrements positive counts
  // and skips faults at 0.
  f.remaining = int_member(spec, "count", 1);
  if (f.remaining == 0 || f.remaining < -1) throw std::invalid_argument("count must be -1 or at least 1");
  // The default is 302 for redirects and 503 for every other kind. The range is checked for all
  // kinds.
  f.status = int_member(spec, "status", f.kind == FaultKind::redirect ? 302 : 503);
  if (f.status < 100 || f.status > 599) throw std::invalid_argument("status out of range");
  if (spec.contains("headers")) {
    if (!spec["headers"].is_object()) throw std::invalid_argument("headers must be an object");
    // This loop only validates the header values; the object is stored whole afterwards.
    for (const auto& [name, value] : spec["headers"].items()) {
      if (!value.is_string()) throw std::invalid_argument("header values must be texts");
      (void)name;
    }
    f.headers = spec["headers"];
  }
  if (spec.contains("body")) {
    // A text body is used as is; any other JSON value is stored as its serialized text.
    if (spec["body"].is_string())
      f.body = spec["body"].get<std::string>();
    else
      f.body = dump_json(spec["body"]);
  }
  f.delay_ms = int_member(spec, "delay_ms", 0);
  if (spec.contains("after")) {
    if (!spec["after"].is_boolean()) throw std::invalid_argument("after must be true or false");
    f.after = spec["after"].get<bool>();
  }
  if ((f.kind == FaultKind::delay || f.kind == FaultKind::trickle) && f.delay_ms <= 0)
    throw std::invalid_argument("delay_ms must be positive");
  // Trickle defaults to a size of 1, which an explicit size below replaces.
  if (f.kind == FaultKind::trickle) f.size = 1;
  f.location = text_member(spec, "location");
  if (spec.contains("size")) {
    if (!spec["size"].is_number_unsigned()) throw std::invalid_argument("size must be a positive integer");
    f.size = spec["size"].get<size_t>();
  }
  if (spec.contains("patch")) {
    if (!spec["patch"].is_object()) throw std::invalid_argument("patch must be an object");
    f.patch = spec["patch"];
  }
  return f;
}

// body, location and size are not included in the listing; patch appears only for patch faults.
Json Fault::to_json() const {
  Json j;
  j["id"] = id;
  for (const auto& k : KINDS)
    if (k.kind == kind) j["kind"] = k.name;
  j["method"] = method;
  j["path"] = path;
  j["prefix"] = prefix;
  j["remaining"] = remaining;
  j["hits"] = hits;
  j["status"] = status;
  j["headers"] = headers;
  j["delay_ms"] = delay_ms;
  j["after"] = after;
  if (kind == FaultKind::patch) j["patch"] = patch;
  return j;
}

int FaultTable::add(Fault fault) {
  std::lock_guard lock(mutex_);
  // Ids come from a counter that clear does not reset, so an id is never reused.
  fault.id = next_id_++;
  faults_.push_back(std::move(fault));
  return faults_.back().id;
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  // Hold faults are released before they are dropped, so requests waiting on them wake instead of
  // staying blocked.
  for (const auto& f : faults_)
    if (f.kind == FaultKind::hold) released_.insert(f.id);
  faults_.clear();
  released_cv_.notify_all();
}

void FaultTable::release(int id) {
  std::lock_guard lock(mutex_);
  // Any id is accepted, even one that is unknown or not a hold, and it stays in the released set.
  released_.insert(id);
  released_cv_.notify_all();
}

// Each wait lasts at most 100 ms, so stopping() is checked again even when no notify arrives.
void FaultTable::wait_released(int id, const std::function<bool()>& stopping) {
  std::unique_lock lock(mutex_);
  while (released_.count(id) == 0 && !stopping()) released_cv_.wait_for(lock, std::chrono::milliseconds(100));
}

Json FaultTable::list() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& f : faults_) out.push_back(f.to_json());
  return out;
}

std::optional<Fault> FaultTable::take(const std::string& method, const std::string& path) {
  return take_if(method, path, false);
}

std::optional<Fault> FaultTable::take_patch(const std::string& method, const std::string& path) {
  return take_if(method, path, true);
}

// Faults are tried in insertion order, and the first match wins. For example, a fault with count 2
// matches twice and then stays listed with remaining 0, but no longer matches. The copy returned
// already shows the updated remaining and hits.
std::optional<Fault> FaultTable::take_if(const std::string& method, const std::string& path, bool patch) {
  std::lock_guard lock(mutex_);
  for (auto& f : faults_) {
    if ((f.kind == FaultKind::patch) != patch || f.remaining == 0) continue;
    if (!f.method.empty() && f.method != method) continue;
    if (!f.path.empty() && f.path != path) continue;
    if (!f.prefix.empty() && path.compare(0, f.prefix.size(), f.prefix) != 0) continue;
    if (f.remaining > 0) --f.remaining;
    ++f.hits;
    return f;
  }
  return std::nullopt;
}

}  // namespace arvendo::sim
