#pragma once
// The imitation of the distributor's customer portal, for the isolated-profile
// collector's tests, the demo and the benchmark. It serves plain HTTP on
// 127.0.0.1 (a secure context for Chromium, and no certificate for a fresh
// browser profile to trust) and takes its customers from the simulator's
// jobs: a login succeeds when a queued job names the UC and the document.
//
// What a UC's bills look like and how the portal misbehaves is set through
// the matrix site's admin API (token-checked like the rest of /__admin):
//   GET    /__admin/portal              {"origin", "config", "units", "events"}
//   PUT    /__admin/portal/config       global settings (apply to every page, the home page included)
//   PUT    /__admin/portal/units/<uc>   one UC's settings (apply once that UC is logged in)
//   DELETE /__admin/portal              forget settings, sessions and events
// Settings objects (every member optional):
//   references     list of "YYYY-MM" or {"referencia", "label", "valor", "vencimento"}
//                  (label default "MAI/2024" style, valor "R$ 1xx,yy", vencimento "10/MM/YYYY")
//   behaviours     list of:
//     pages        block (every block phrase), block_error_15, block_access_denied,
//                  block_request_blocked (one phrase each), outage ("temporariamente
//                  indisponivel"), outage_system ("sistema indisponivel"), challenge,
//                  slow (pages), persistent_session (global only: the session cookie
//                  outlives the browser)
//     login        no_form, mismatch, error_001, error_002
//     list         mismatch_after_login (the list answers with the mismatch dialog), empty,
//                  no_rows, slow_list (the list's answer), block_after_list (the list page
//                  polls the portal and turns into the block page once the UC's settings
//                  gain a block behaviour, then logs a "block_shown" event), postback (the
//                  list re-renders, its first row moved last, after each download)
//     confirmation no_confirm, confirm_ok (a dialog whose only mark is its "OK" button),
//                  confirm_popup (asked on a pop-up, whose button downloads), popup_closes
//                  (a pop-up starts the download in its opener and closes while loading)
//     download     download_drop, download_html, download_none, download_popup,
//                  download_inline (Content-Disposition inline), download_oversized (a PDF
//                  one byte over 25 MiB), download_stall (half at once, the rest after slow_ms),
//                  download_elsewhere (the bill comes from http://localhost:PORT, another
//                  origin of the same server)
//     exit         logout_error (the "Sair" link answers 500 and the session stays)
//   ask_birth_date "text" or "date": the login asks for the holder's birth date
//   login_button   the login button's text: "Entrar" (default), "Continuar" or "Confirmar"
//   list_button    the list button's id: "CONTENT_btEnviar" (default) or "CONTENT_btnEmitir"
//   row_control    each row's control: "link" (default, "Download"), "button" ("Download"),
//                  "image" (input type=image), "input" (input type=button), "onclick"
//                  (a link with an onclick attribute and no "Download" text)
//   options        the UC select's options [{"value", "text"}] (default: the UC and a look-alike)
//   slow_ms        delay of each page under "slow", of the list under "slow_list", of the
//                  second half under "download_stall" (default 2000)
// Every page of a logged-in session shows a "Sair" link (/AgenciaGO/Sair.aspx)
// that logs the session out and goes back to the login form.
// Events (what the portal received): {"kind": "login"|"list"|"download"|"block_shown"|"logout", ...};
// a login also names the UC its session was logged in as before ("session_uc"),
// a logout whether it succeeded ("ok").
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.h"
#include "server.h"
#include "state.h"

namespace arvendo::sim {

struct PortalSession {
  std::string uc;
  bool logged_in = false;
  bool birth_asked = false;
};

struct PortalState {
  std::mutex mutex;
  std::string origin;
  Json config = Json::object();
  std::map<std::string, Json> units;  // by UC as given
  std::map<std::string, PortalSession> sessions;
  Json events = Json::array();
};

// Registers the portal's pages and answers on `site`. Customer data come from
// `jobs` (its mutex is taken briefly), portal settings from `portal`.
void register_portal_routes(httplib::Server& site, SimState& jobs, PortalState& portal);
// Registers the /__admin/portal calls on the matrix site.
void register_portal_admin_routes(SimServer& matrix, std::string admin_token, PortalState& portal);

// The portal as a second site of the simulator: its own plain-HTTP listener
// and thread, sharing the simulator's state.
class PortalSite {
 public:
  explicit PortalSite(SimState& state);
  ~PortalSite();
  PortalSite(const PortalSite&) = delete;
  PortalSite& operator=(const PortalSite&) = delete;

  void register_admin_routes(SimServer& matrix, std::string admin_token);
  // Binds 127.0.0.1:port (0: any free port) and serves on a thread of its own.
  void start(int port);
  void stop();
  // "http://127.0.0.1:PORT" once started.
  std::string origin();

 private:
  SimState& state_;
  PortalState portal_;
  httplib::Server server_;
  std::thread serving_;
};

// A small valid one-page PDF naming the UC and the reference.
std::string portal_bill_pdf(const std::string& uc, const std::string& reference);

}  // namespace arvendo::sim
