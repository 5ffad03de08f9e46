/*
 * Checks a second-copy snapshot against its fixed shape, its evidence kind and its size limits,
 * then returns a copy with observed_at rewritten. effective_observation then chooses between that
 * result and the snapshot already held. It reads complete, faturas and observed_at without
 * checking them, so only validated snapshots may reach it.
 */
#include "protocol/observations.h"

#include <chrono>
#include <set>
#include <string>

#include "common/errors.h"
#include "common/regex.h"
#include "protocol/wire.h"

namespace arvendo {
namespace {

ARVENDO_STATIC_REGEX(referencia_re, "20[0-9]{2}-(0[1-9]|1[0-2])")
ARVENDO_STATIC_REGEX(valor_re, "(?:[0-9.]{1,18},[0-9]{2})?")
ARVENDO_STATIC_REGEX(vencimento_re, "20([0-9]{2})-([0-9]{2})-([0-9]{2})")

bool valid_due_date(const std::string& text) {
  // full gives no match unless the whole text fits; its groups are the two year digits after 20,
  // the month and the day.
  auto m = vencimento_re().full(text);
  if (!m) return false;
  // The pattern fixes the zero-padded ISO writing; what is left is whether
  // the calendar has that day (no 30th of February).
  const int year = 2000 + std::stoi(m->str(1));
  const unsigned month = static_cast<unsigned>(std::stoi(m->str(2)));
  const unsigned day = static_cast<unsigned>(std::stoi(m->str(3)));
  // ok() refuses month 00 or 13 as well as a day past the month's end, leap years included.
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}.ok();
}

bool is_text_matching(const Json& value, const Regex& re) {
  return value.is_string() && re.full_match(value.get_ref<const std::string&>());
}

void check_row(const Json& row) {
  // valor may be empty, since its pattern is optional as a whole.
  if (!has_exact_keys(row, {"valor", "referencia", "vencimento"}) || !row["valor"].is_string() ||
      !row["referencia"].is_string() || !row["vencimento"].is_string() ||
      !is_text_matching(row["referencia"], referencia_re()) || !is_text_matching(row["valor"], valor_re()))
    throw ProtocolError("Linha de fatura invalida.");
  const auto& due = row["vencimento"].get_ref<const std::string&>();
  // An empty due date is accepted; only a written one must be a real day.
  if (!due.empty() && !valid_due_date(due)) throw ProtocolError("Vencimento invalido.");
}

}  // namespace

Json validate_observation(const Json& value, const Json& evidence, Instant now) {
  const bool shape_ok = has_exact_keys(value, {"schema_version", "source", "observed_at", "complete", "faturas"}) &&
                        value["schema_version"].is_number_integer() && value["schema_version"] == 1 &&
                        value["source"].is_string() && value["source"] == OBSERVATION_SOURCE &&
                        value["complete"].is_boolean() && value["faturas"].is_array() &&
                        value["faturas"].size() <= MAX_OBSERVATION_ROWS;
  if (!shape_ok) throw ProtocolError("Observacao de segunda via invalida.");

  const Instant observed_at = timestamp(value["observed_at"]);
  // Up to five minutes ahead of now is tolerated.
  if (observed_at > now + std::chrono::minutes(5)) throw ProtocolError("Horario de observacao no futuro.");

  if (!evidence.is_string() ||
      (evidence != EVIDENCE_INVOICE_ROWS && evidence != EVIDENCE_PORTAL_EMPTY && evidence != EVIDENCE_PARTIAL_PAGE))
    throw ProtocolError("Origem da evidencia invalida.");

  const Json& rows = value["faturas"];
  // Evidence must agree with the list: complete and empty needs portal_empty_message, complete
  // with rows needs invoice_rows, partial needs partial_page.
  if (value["complete"].get<bool>()) {
    const std::string_view expected = rows.empty() ? EVIDENCE_PORTAL_EMPTY : EVIDENCE_INVOICE_ROWS;
    if (evidence != expected) throw ProtocolError("Lista completa exige linhas ou mensagem explicita de ausencia.");
  } else if (evidence != EVIDENCE_PARTIAL_PAGE) {
    throw ProtocolError("Lista parcial exige evidencia parcial.");
  }

  for (const auto& row : rows) check_row(row);

  // Measured on the snapshot as received, in the one-line escaped form.
  if (dump_json(value, JSON_LINE).size() > MAX_OBSERVATION_BYTES) throw ProtocolError("Observacao excede o limite.");

  Json result = value;
  // The copy differs from the input only in observed_at, rewritten from the parsed instant.
  result["observed_at"] = format_iso8601(observed_at);
  return result;
}

std::optional<Json> effective_observation(const std::optional<Json>& previous, const Json& candidate) {
  // A partial snapshot whose rows cover fewer than two distinct months keeps the previous one,
  // which may be nothing.
  if (!candidate["complete"].get<bool>()) {
    std::set<std::string> months;
    for (const auto& row : candidate["faturas"]) months.insert(row["referencia"].get<std::string>());
    // A partial view never erases an earlier finding.
    if (months.size() < 2) return previous;
  }
  // Otherwise the later snapshot wins; an equal observed_at keeps the previous one.
  if (previous && timestamp(candidate["observed_at"]) <= timestamp((*previous)["observed_at"])) return previous;
  return candidate;
}

}  // namespace arvendo
