// Windows test programs under Wine: the peers run in the simulator launcher
// on the build machine (see loopback_peer.h).
#include "support/loopback_peer.h"

#include "common/text.h"
#include "support/launcher_client.h"

namespace arvendo::test {

struct LoopbackPeer::Impl {
  long long id = -1;
  int port = 0;
  std::string origin;
};

namespace {

const char* kind_name(PeerKind kind) {
  switch (kind) {
    case PeerKind::silent:
      return "silent";
    case PeerKind::plain_http:
      return "plain_http";
    case PeerKind::garbage_tls:
      return "garbage_tls";
  }
  return "";
}

}  // namespace

LoopbackPeer::LoopbackPeer(PeerKind kind, const std::filesystem::path& tls_dir) : impl_(std::make_unique<Impl>()) {
  Json answer = ask_launcher("/peer", {{"kind", kind_name(kind)}, {"tls_dir", utf8_from_path(tls_dir)}});
  impl_->id = answer.at("id").get<long long>();
  impl_->port = answer.at("port").get<int>();
  impl_->origin = answer.at("origin").get<std::string>();
}

LoopbackPeer::~LoopbackPeer() {
  try {
    ask_launcher("/peer/stop", {{"id", impl_->id}});
  } catch (const std::exception&) {
    // The launcher ends its peers when this program ends.
  }
}

int LoopbackPeer::port() const { return impl_->port; }
std::string LoopbackPeer::origin() const { return impl_->origin; }

std::string LoopbackPeer::closed_origin() {
  return ask_launcher("/closed-origin", Json::object()).at("origin").get<std::string>();
}

}  // namespace arvendo::test
