/*
 * Keeps one tenant's device session on disk and in the matrix client: the constructor checks the
 * tenant, makes its folder under the data root, loads its preferences and restores any stored
 * authorization into a fresh client. `login` polls the matrix until the device is approved, then
 * `adopt_authorization` may move the session to the approved tenant, saves the authorization
 * through the secret store and records it as the last tenant. `stop_and_release` and
 * `switch_tenant` set the shared stop event, pause open journals under the tenant's execution lock
 * and only then adopt the new authorization.
 */
#include "runtime/session.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/secret_store.h"

namespace fs = std::filesystem;

namespace arvendo {

// This record, token included, is what `adopt_authorization` saves through the secret store and
// `restore_authorization` hands back to `Authorization::parse`.
Json authorization_data(const Authorization& authorization) {
  Json scopes = Json::array();
  for (const auto& scope : authorization.scopes()) scopes.push_back(scope);  // std::set: ascending
  return Json{{"device_id", authorization.device_id()},
              {"tenant", authorization.tenant()},
              {"expires_at", format_iso8601(authorization.expires_at())},
              {"scopes", scopes},
              {"access_token", authorization.token()}};
}

// A missing or unreadable file, a non-object, a non-string tenant or an unknown tenant all fall
// back to DEFAULT_TENANT.
std::string last_tenant() {
  auto stored = read_json_file(data_root() / "last-tenant.json");
  if (stored && stored->is_object() && stored->contains("tenant") && (*stored)["tenant"].is_string() &&
      is_tenant((*stored)["tenant"].get<std::string>()))
    return (*stored)["tenant"].get<std::string>();
  return std::string(DEFAULT_TENANT);
}

// Order matters: the client must exist before `restore_authorization` uses it. A stored login that
// cannot be read does not throw; the session starts without an authorization.
LocalRuntime::LocalRuntime(const std::string& tenant_code, StatusCallback status_callback, RuntimeOptions runtime_options)
    : status(std::move(status_callback)), stop(std::make_shared<Event>()), options(std::move(runtime_options)) {
  if (!is_tenant(tenant_code)) throw ProtocolError("Contratante invalido.");
  tenant = tenant_code;
  root = data_root() / tenant;
  fs::create_directories(root);
  secret = root / "authorization.dpapi";
  load_preferences();
  client = std::make_shared<MatrixClient>(std::nullopt, options.client);
  restore_authorization();
}

LocalRuntime::~LocalRuntime() = default;

void LocalRuntime::report(const std::string& text) const {
  if (status) status(text);
}

void LocalRuntime::load_preferences() {
  pdf_folder.clear();
  auto stored = read_json_file(root / "preferences.json");
  if (stored && stored->is_object() && stored->contains("pdf_folder") && (*stored)["pdf_folder"].is_string())
    pdf_folder = (*stored)["pdf_folder"].get<std::string>();
}

// A missing file is no failure and leaves `restore_failed_` false; any error while loading,
// parsing or accepting the record clears the client's authorization and reports RESTORE_FAILED.
void LocalRuntime::restore_authorization() {
  std::error_code error;
  if (!fs::is_regular_file(secret, error)) return;
  try {
    std::string bytes = load_secret(secret);
    auto data = parse_json(bytes);
    wipe_secret(bytes);
    if (!data) throw ProtocolError("Autorizacao invalida.");
    client->set_authorization(Authorization::parse(*data));
  } catch (const std::exception&) {
    client->clear_authorization();
    restore_failed_ = true;
    report(RESTORE_FAILED);
  }
}

void LocalRuntime::check_authorization_storable() const {
  // The tenant comes with the approval, so every tenant's place is checked.
  for (std::string_view code : TENANTS) {
    const fs::path folder = data_root() / std::string(code);
    const fs::path place = folder / "authorization.dpapi";
    std::error_code error;
    // With an error code, a status that cannot be read yields `none`, so it is refused like a link
    // or any other non-plain kind.
    const fs::file_type folder_kind = fs::symlink_status(folder, error).type();
    const fs::file_type place_kind = fs::symlink_status(place, error).type();
    const bool folder_ok = folder_kind == fs::file_type::not_found || folder_kind == fs::file_type::directory;
    const bool place_ok = place_kind == fs::file_type::not_found || place_kind == fs::file_type::regular;
    if (!folder_ok || !place_ok)
      throw SecretStoreError("A autorizacao nao pode ser guardada em " + utf8_from_path(place) +
                             ". Nenhum login foi iniciado.");
  }
  // A throw-away secret through the store, in the data root, read back.
  const fs::path probe = data_root() / (".login-check-" + random_hex(8) + ".dpapi");
  const std::string sample = random_hex(16);
  std::string back;
  try {
    // The probe is removed on both paths, and the text read back is compared before it is wiped.
    save_secret(probe, sample);
    back = load_secret(probe);
  } catch (const std::exception& failure) {
    std::error_code ignored;
    fs::remove(probe, ignored);
    throw SecretStoreError(std::string("O armazenamento protegido nao guardou a autorizacao: ") + failure.what() +
                           " Nenhum login foi iniciado.");
  }
  std::error_code ignored;
  fs::remove(probe, ignored);
  const bool same = back == sample;
  wipe_secret(back);
  if (!same) throw SecretStoreError("O armazenamento protegido nao devolveu a autorizacao. Nenhum login foi iniciado.");
}

bool LocalRuntime::login(bool open_browser) {
  // Checked before the matrix is contacted, so a device code is never issued for an approval that
  // could not be stored.
  check_authorization_storable();
  // Through the wide environment on Windows: an accented computer name must
  // reach the matrix as it is, not in the ANSI code page.
  std::string computer = environment_variable("COMPUTERNAME").value_or("");
  Json answer = client->begin_login("", !computer.empty() ? computer : "Windows");
  // A missing `verification_path` becomes an empty string; only a non-string value is refused
  // here.
  const Json& path = answer.contains("verification_path") ? answer["verification_path"] : Json("");
  if (!path.is_string()) throw ProtocolError("Endereco fora do caminho permitido.");
  std::string url = matrix_url(path.get<std::string>(), std::string(API_PREFIX) + "/verify?");
  if (open_browser) {
    auto chrome = chrome_path();
    if (!chrome) throw ProtocolError("Chrome nao encontrado neste computador.");
    start_detached({chrome->string(), url});
  }
  report("Aguardando autorizacao do dispositivo na matriz.");
  auto seconds_of = [&](const char* key, double fallback) {
    return answer.contains(key) && answer[key].is_number() ? answer[key].get<double>() : fallback;
  };
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds_of("expires_in", 0)));
  auto interval = std::chrono::duration<double>(seconds_of("interval", 4));
  const Json device_code = answer.contains("device_code") ? answer["device_code"] : Json("");
  const char* const NOT_CONFIRMED = "O login nao foi confirmado dentro do prazo.";
  // Example: expires_in 10 and interval 4 give waits of 4, 4 and 2 seconds; the third poll runs at
  // the deadline, is marked `last`, and a refusal there becomes AccessDenied. A set stop event
  // also ends the loop as unconfirmed.
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The last wait ends at the deadline itself: an approval given in the
    // last interval is still fetched by one poll there.
    auto wait = std::min<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval), deadline - now);
    if (stop->wait_for(wait)) break;
    const bool last = std::chrono::steady_clock::now() >= deadline;
    bool approved = false;
    try {
      approved = client->poll_login(device_code);
    } catch (const ProtocolError&) {
      // At the deadline the matrix refuses a code it has let expire.
      if (last) throw AccessDenied(NOT_CONFIRMED);
      throw;
    }
    if (approved) {
      adopt_authorization(*client->authorization());
      report("Dispositivo autorizado pela matriz.");
      return true;
    }
    if (last) break;
  }
  throw AccessDenied(NOT_CONFIRMED);
}

// The session moves to the authorization's tenant (root, secret place, preferences) before the
// save. If the save throws, those fields are already changed, the stored text is still wiped and
// last-tenant.json keeps its previous tenant.
void LocalRuntime::adopt_authorization(const Authorization& authorization) {
  if (!is_tenant(authorization.tenant())) throw ProtocolError("Contratante invalido.");
  tenant = authorization.tenant();
  root = data_root() / tenant;
  fs::create_directories(root);
  secret = root / "authorization.dpapi";
  load_preferences();
  client->set_authorization(authorization);
  std::string stored = dump_json(authorization_data(authorization), JSON_COMPACT_UTF8);
  try {
    save_secret(secret, stored);
  } catch (...) {
    wipe_secret(stored);
    throw;
  }
  wipe_secret(stored);
  write_json_file(data_root() / "last-tenant.json", Json{{"tenant", tenant}}, JSON_LINE_UTF8);
}

void LocalRuntime::logout() {
  // If the matrix logout throws, the stored secret stays; a failed removal throws because no error
  // code is passed.
  client->logout();
  std::error_code error;
  if (fs::exists(secret, error)) fs::remove(secret);
}

// An empty folder clears the choice without the existence check.
void LocalRuntime::set_pdf_folder(const std::string& folder) {
  if (!folder.empty()) {
    fs::path chosen = path_from_utf8(folder);
    std::error_code error;
    if (!chosen.is_absolute() || !fs::is_directory(chosen, error))
      throw ProtocolError("Escolha uma pasta existente neste computador.");
  }
  // The file gets the lexically normal form (for example C:\A\.\B becomes C:\A\B) while
  // `pdf_folder` keeps the text as given; a failed write leaves `pdf_folder` unchanged.
  std::string normal = folder.empty() ? "" : utf8_from_path(path_from_utf8(folder).lexically_normal());
  write_json_file(root / "preferences.json", Json{{"pdf_folder", normal}}, JSON_LINE_UTF8);
  pdf_folder = folder;
}

std::string LocalRuntime::panel_url() {
  client->status();
  // The authorization is read after `status()` has been called, and it must belong to this
  // session's tenant.
  auto authorization = client->authorization();
  if (!authorization || authorization->tenant() != tenant)
    throw AccessDenied("Entre no contratante correto antes de abrir o painel.");
  // QSD and ARVENDO3 have their own panels; every other tenant opens /faturas/.
  const char* panel = tenant == "QSD" ? "/qsd-faturas/" : (tenant == "ARVENDO3" ? "/arvendo3-faturas/" : "/faturas/");
  return MATRIX_ORIGIN() + panel;
}

// The lock file lives in the current tenant's root, so two tenants' locks never collide.
FileLock LocalRuntime::execution_lock() { return FileLock(root / "execution.lock", EXECUTION_LOCK_MESSAGE); }

// Pausing and switching -------------------------------------------------------

Json LocalRuntime::stop_and_release() {
  // The event is set before the lock is taken so that running work, which obeys it, can end and
  // free the lock; the lock is released on return.
  stop->set();
  FileLock lock = execution_lock();
  int paused = 0;
  for (OpenJournal& journal : open_journals(root, tenant, [this](const std::string& text) { report(text); })) {
    journal_pause(journal.folder, journal.pending, journal.lease);
    ++paused;
  }
  return Json{{"paused", paused}};
}

void LocalRuntime::switch_tenant(const std::string& wanted) {
  Json me = client->status();
  bool allowed = false;
  if (me.contains("allowed_tenants") && me["allowed_tenants"].is_array())
    for (const auto& t : me["allowed_tenants"]) allowed = allowed || (t.is_string() && t == wanted);
  if (!(me.contains("is_master") && me["is_master"] == true) || !allowed)
    throw AccessDenied("Troca de contratante nao autorizada pela matriz.");
  auto authorization = client->authorization();
  if (!authorization || authorization->tenant() != tenant)
    throw AccessDenied("Entre no contratante correto antes de trocar.");
  // `stop_and_release` frees its lock on return, so the lock is taken again here and held through
  // the adoption.
  stop_and_release();
  // Built from `root` before `adopt_authorization` changes it, so this is the old tenant's lock.
  FileLock lock = execution_lock();
  adopt_authorization(client->switch_tenant(wanted));
}

}  // namespace arvendo
