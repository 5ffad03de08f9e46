/*
 * Validates what the matrix sends before anything acts on it: identifiers, timestamps, request
 * paths, authorizations and leases pass checks that throw ProtocolError at the first failure.
 * Authorization::parse builds the device's grant, and Lease::parse needs that Authorization, since
 * a lease is checked against its tenant and expiry. Missing members are read through fallbacks
 * that fail the same checks, so absent and malformed values give the same error. The repr methods
 * leave the token and the holder data out.
 */
#include "protocol/wire.h"

#include <algorithm>

#include "common/regex.h"
#include "common/settings.h"
#include "common/text.h"

namespace arvendo {
namespace {

ARVENDO_STATIC_REGEX(id_re, std::string(ID_RE))
ARVENDO_STATIC_REGEX(token_re, "[A-Za-z0-9_-]{32,256}")
ARVENDO_STATIC_REGEX(uc_re, "[0-9]{8,24}")
ARVENDO_STATIC_REGEX(document_re, "(?:[0-9]{11}|[0-9]{14})")
// \d here is any decimal digit, as the matrix's own validation has it.
ARVENDO_STATIC_REGEX(competence_re, "20\\d{2}-(0[1-9]|1[0-2])")
ARVENDO_STATIC_REGEX(scheme_re, "[A-Za-z][A-Za-z0-9+.-]*:")

// The largest integer a JSON number keeps exactly everywhere (2^53 - 1).
constexpr unsigned long long MAX_FENCE = 9007199254740991ULL;

// Returns a reference, so a fallback must outlive its use; the callers pass function-level
// statics.
const Json& member(const Json& data, const char* key, const Json& fallback) {
  if (data.is_object()) {
    auto it = data.find(key);
    if (it != data.end()) return *it;
  }
  return fallback;
}

// Non-strings fail; strings are measured with utf8_length against the limit.
bool text_at_most(const Json& value, size_t limit) {
  return value.is_string() && utf8_length(value.get_ref<const std::string&>()) <= limit;
}

}  // namespace

std::string MATRIX_ORIGIN() { return matrix_origin(); }

bool is_tenant(std::string_view value) {
  return std::find(TENANTS.begin(), TENANTS.end(), value) != TENANTS.end();
}

std::string identifier(const Json& value) {
  if (!value.is_string() || !id_re().full_match(value.get_ref<const std::string&>()))
    throw ProtocolError("Identificador invalido.");
  return value.get<std::string>();
}

// Every Z becomes +00:00 before parsing, so a UTC time written with Z parses like one with an
// explicit offset; any non-string or text parse_iso8601 rejects throws.
Instant timestamp(const Json& value) {
  if (!value.is_string()) throw ProtocolError("Prazo de autorizacao invalido.");
  std::string text = value.get<std::string>();
  for (size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos)) text.replace(pos, 1, "+00:00");
  auto instant = parse_iso8601(text);
  if (!instant) throw ProtocolError("Prazo de autorizacao invalido.");
  return *instant;
}

std::string matrix_url(std::string_view path, std::string_view prefix) {
  // The path must begin with the allowed prefix; the checks after that cover the whole path, query
  // included.
  if (path.substr(0, prefix.size()) != prefix || path.size() < prefix.size())
    throw ProtocolError("Endereco fora do caminho permitido.");
  auto invalid = [] { return ProtocolError("Endereco da matriz invalido."); };
  // A leading // would name another host, so the path must start with exactly one slash.
  if (path.empty() || path[0] != '/' || path.substr(0, 2) == "//") throw invalid();
  // Backslash, percent and hash are refused outright, so no percent-encoded dot segment or
  // fragment gets through.
  if (path.find_first_of("\\%#") != std::string_view::npos) throw invalid();
  if (has_space_or_control(path) || !is_valid_utf8(path)) throw invalid();
  std::string_view path_part = path.substr(0, path.find('?'));
  // A scheme ("x:" before any "/") would make the reference absolute.
  if (auto m = scheme_re().search(path_part); m && m->start == 0) throw invalid();
  size_t start = 0;
  // start may equal the size so the empty segment after a trailing slash is visited; /a/.. splits
  // into empty, a and .., and the last is refused. Only the part before ? is split.
  while (start <= path_part.size()) {
    size_t end = path_part.find('/', start);
    if (end == std::string_view::npos) end = path_part.size();
    std::string_view segment = path_part.substr(start, end - start);
    if (segment == "." || segment == "..") throw invalid();
    start = end + 1;
  }
  return MATRIX_ORIGIN() + std::string(path);
}

Authorization::Authorization(std::string device_id, std::string tenant, Instant expires_at,
                             std::set<std::string> scopes, std::string token)
    : device_id_(std::move(device_id)),
      tenant_(std::move(tenant)),
      expires_at_(expires_at),
      scopes_(std::move(scopes)),
      token_(std::move(token)) {}

// tenant and device_id are checked first, so a missing one fails as an invalid identifier; every
// scope must be known, and an empty list passes.
Authorization Authorization::parse(const Json& data) {
  static const Json empty_text = "";
  static const Json empty_list = Json::array();
  std::string tenant = identifier(member(data, "tenant", empty_text));
  std::string device_id = identifier(member(data, "device_id", empty_text));
  const Json& scopes = member(data, "scopes", empty_list);
  const Json& token = member(data, "access_token", empty_text);
  bool scopes_ok = scopes.is_array() && std::all_of(scopes.begin(), scopes.end(), [](const Json& s) {
                     return s.is_string() && std::find(SCOPES.begin(), SCOPES.end(), s.get<std::string>()) != SCOPES.end();
                   });
  if (!scopes_ok || !token.is_string() || !token_re().full_match(token.get_ref<const std::string&>()))
    throw ProtocolError("Autorizacao invalida.");
  Instant expires_at = timestamp(member(data, "expires_at", empty_text));
  std::set<std::string> granted;
  for (const auto& s : scopes) granted.insert(s.get<std::string>());
  return Authorization(device_id, tenant, expires_at, std::move(granted), token.get<std::string>());
}

void Authorization::require(std::string_view scope, Instant now) const {
  // Expiry is checked before the scope and is inclusive: at expires_at the authorization has
  // already expired.
  if (now >= expires_at_) throw ProtocolError("Autorizacao expirada. Entre novamente na matriz.");
  if (!scopes_.contains(std::string(scope))) throw ProtocolError("Operacao nao permitida para este dispositivo.");
}

std::string Authorization::repr() const {
  std::string scopes;
  // Scopes appear in set order; the token is not printed.
  for (const auto& s : scopes_) scopes += (scopes.empty() ? "" : ", ") + s;
  return "Authorization(device_id='" + device_id_ + "', tenant='" + tenant_ + "', expires_at='" +
         format_iso8601(expires_at_) + "', scopes={" + scopes + "})";
}

Lease::Lease(std::string lease_id, std::string job_id, std::string tenant, std::string uc, std::string mode,
             Instant expires_at, long long fence, Holder holder, std::string competence, int history_count)
    : lease_id_(std::move(lease_id)),
      job_id_(std::move(job_id)),
      tenant_(std::move(tenant)),
      uc_(std::move(uc)),
      mode_(std::move(mode)),
      expires_at_(expires_at),
      fence_(fence),
      holder_(std::move(holder)),
      // Kept in ASCII digits, however the matrix wrote them, so that every
      // comparison with a reference read from the portal is digit for digit.
      competence_(ascii_digits(competence)),
      history_count_(history_count) {}

// The keys must be exactly the required ones plus any of the two optional ones; an unknown key is
// refused like a missing one.
Lease Lease::parse(const Json& data, const Authorization& authorization) {
  static const std::set<std::string> required = {"uc",  "mode",   "fence",    "holder",
                                                 "job_id", "tenant", "lease_id", "expires_at"};
  static const std::set<std::string> optional = {"competence", "history_count"};
  if (!data.is_object()) throw ProtocolError("Formato de tarefa nao reconhecido.");
  for (const auto& key : required)
    if (!data.contains(key)) throw ProtocolError("Formato de tarefa nao reconhecido.");
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!required.contains(it.key()) && !optional.contains(it.key()))
      throw ProtocolError("Formato de tarefa nao reconhecido.");

  // The tenant is compared before the other fields, so a lease for another tenant is reported as
  // such even when malformed elsewhere.
  if (!data["tenant"].is_string() || data["tenant"].get<std::string>() != authorization.tenant())
    throw ProtocolError("Tarefa pertence a outro contratante.");
  const Json& uc = data["uc"];
  if (!uc.is_string() || !uc_re().full_match(uc.get_ref<const std::string&>())) throw ProtocolError("UC invalida.");
  const Json& mode = data["mode"];
  if (!mode.is_string() || (mode != "segunda-via" && mode != "historico"))
    throw ProtocolError("Modo de coleta invalido.");
  const Json& holder = data["holder"];
  if (!has_exact_keys(holder, {"name", "document", "birth_date"}) || !text_at_most(holder["name"], 180) ||
      !text_at_most(holder["document"], 180) || !text_at_most(holder["birth_date"], 180) ||
      !document_re().full_match(holder["document"].get_ref<const std::string&>()))
    throw ProtocolError("Dados cadastrais invalidos.");
  const Json& fence = data["fence"];
  // JSON text gives non-negative integers as unsigned and negative ones as
  // signed: read each kind as itself, so 0 is refused in either form.
  const bool fence_ok = fence.is_number_unsigned()
                            ? fence.get<unsigned long long>() >= 1 && fence.get<unsigned long long>() <= MAX_FENCE
                            : fence.is_number_integer() && fence.get<long long>() >= 1;
  if (!fence_ok) throw ProtocolError("Versao da reserva invalida.");
  Instant expires_at = timestamp(data["expires_at"]);
  static const Json empty_text = "";
  static const Json one = 1;
  const Json& competence = member(data, "competence", empty_text);
  // An absent competence reads as empty and an absent history_count as 1; history_count must be an
  // integer from 1 to 12.
  const Json& history_count = member(data, "history_count", one);
  bool period_ok = competence.is_string() &&
                   (competence.get_ref<const std::string&>().empty() ||
                    competence_re().full_match(competence.get_ref<const std::string&>())) &&
                   history_count.is_number_integer() && history_count.get<long long>() >= 1 &&
                   history_count.get<long long>() <= 12;
  if (!period_ok) throw ProtocolError("Periodo da tarefa invalido.");
  // The lease must still be live now and may not outlast the authorization it came with.
  if (!(expires_at > utc_now()) || expires_at > authorization.expires_at())
    throw ProtocolError("Reserva expirada ou maior que a autorizacao.");
  std::string lease_id = identifier(data["lease_id"]);
  std::string job_id = identifier(data["job_id"]);
  // For an unsigned fence the range check keeps it at most 2^53 - 1, so reading it as long long
  // keeps its value.
  return Lease(lease_id, job_id, data["tenant"].get<std::string>(), uc.get<std::string>(), mode.get<std::string>(),
               expires_at, fence.get<long long>(),
               Holder{holder["name"].get<std::string>(), holder["document"].get<std::string>(),
                      holder["birth_date"].get<std::string>()},
               competence.get<std::string>(), static_cast<int>(history_count.get<long long>()));
}

// The receipt names the lease by lease_id, job_id and fence only.
Json Lease::receipt() const { return Json{{"lease_id", lease_id_}, {"job_id", job_id_}, {"fence", fence_}}; }

std::string Lease::repr() const {
  return "Lease(lease_id='" + lease_id_ + "', job_id='" + job_id_ + "', tenant='" + tenant_ + "', uc='" + uc_ +
         "', mode='" + mode_ + "', expires_at='" + format_iso8601(expires_at_) + "', fence=" + std::to_string(fence_) +
         ", competence='" + competence_ + "', history_count=" + std::to_string(history_count_) + ")";
}

}  // namespace arvendo
