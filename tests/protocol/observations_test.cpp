/*
 * Checks validate_observation and effective_observation against fixed inputs. The helpers build a
 * default snapshot with schema 1 and one complete row, and each table case changes it through a
 * closure. failure validates against the fixed NOW and turns a ProtocolError into its message, or
 * "(valid)", so one table can compare exact expected texts. The other tests cover the byte bound
 * of the widest allowed snapshot, the normalised copy that validation returns, the real clock as
 * the default for now, and which of two validated observations stands.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "protocol/observations.h"
#include "protocol/wire.h"

using namespace arvendo;
using namespace std::chrono_literals;

namespace {

// A fixed clock for every case. observed_at values are judged against it, so the default snapshot,
// one minute earlier, is never in the future.
const Instant NOW = *parse_iso8601("2026-03-10T12:00:00+00:00");

// One invoice row in the accepted shape: a year-month reference, an amount with dot thousands
// separators and comma cents, and a YYYY-MM-DD due date. Any field can be overridden.
Json row(std::string referencia = "2026-02", std::string valor = "1.234,56", std::string vencimento = "2026-03-15") {
  return Json{{"referencia", referencia}, {"valor", valor}, {"vencimento", vencimento}};
}

// Builds a snapshot with exactly the five top-level keys; adding or removing one is a shape error.
// The defaults give a complete list with one row, which pairs with the invoice_rows evidence.
Json snapshot(bool complete = true, Json rows = Json::array({row()}), std::string observed_at = "2026-03-10T11:59:00Z") {
  return Json{{"schema_version", 1},
              {"source", "equatorial_segunda_via"},
              {"observed_at", observed_at},
              {"complete", complete},
              {"faturas", rows}};
}

// Only ProtocolError is caught, so the cases compare exact texts. Any other exception propagates
// and fails the test.
std::string failure(const Json& value, const Json& evidence) {
  try {
    validate_observation(value, evidence, NOW);
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(valid)";
}

// value is a factory rather than a Json, so each case builds a fresh snapshot. evidence is passed
// as the second argument of validate_observation.
struct Case {
  const char* name;
  std::function<Json()> value;
  Json evidence;
  const char* expected;  // "(valid)" or the message
};

// Expected messages shared by many cases. The comparison is by string, so they must match the
// validator's texts exactly.
const char* SHAPE = "Observacao de segunda via invalida.";
const char* ROW = "Linha de fatura invalida.";
const char* DUE = "Vencimento invalido.";
const char* COMPLETE = "Lista completa exige linhas ou mensagem explicita de ausencia.";
const char* PARTIAL = "Lista parcial exige evidencia parcial.";

TEST(Observations, ValidationTable) {
  // Returns a factory that sets one top-level key of the default snapshot, either replacing its
  // value or adding a new key.
  auto with = [](const char* key, Json value) {
    return [=] {
      Json s = snapshot();
      s[key] = value;
      return s;
    };
  };
  auto with_row = [](Json r) { return [=] { return snapshot(true, Json::array({r})); }; };
  // Repeats the same row n times, for the row-count limit cases.
  auto many_rows = [](size_t n, Json r) {
    return [=] {
      Json rows = Json::array();
      for (size_t i = 0; i < n; ++i) rows.push_back(r);
      return snapshot(true, rows);
    };
  };
  Json extra_key_row = row();
  extra_key_row["extra"] = "x";
  Json number_valor = row();
  number_valor["valor"] = 12.5;
  Json missing_key_row = row();
  missing_key_row.erase("vencimento");

  // The cases run in order. Where several rules would fail, the expected message also fixes which
  // rule fires first.
  const std::vector<Case> cases = {
      // Snapshot shape.
      {"valid rows", [] { return snapshot(); }, "invoice_rows", "(valid)"},
      {"empty complete list", [] { return snapshot(true, Json::array()); }, "portal_empty_message", "(valid)"},
      {"partial", [] { return snapshot(false); }, "partial_page", "(valid)"},
      {"partial without rows", [] { return snapshot(false, Json::array()); }, "partial_page", "(valid)"},
      {"not an object", [] { return Json::array(); }, "invoice_rows", SHAPE},
      {"schema 1.0", with("schema_version", 1.0), "invoice_rows", SHAPE},
      {"schema true", with("schema_version", true), "invoice_rows", SHAPE},
      {"schema 2", with("schema_version", 2), "invoice_rows", SHAPE},
      {"schema text", with("schema_version", "1"), "invoice_rows", SHAPE},
      {"other source", with("source", "other"), "invoice_rows", SHAPE},
      {"complete as 1", with("complete", 1), "invoice_rows", SHAPE},
      {"faturas not a list", with("faturas", Json::object()), "invoice_rows", SHAPE},
      {"extra key",
       [] {
         Json s = snapshot();
         s["uc"] = "12345678";
         return s;
       },
       "invoice_rows", SHAPE},
      {"missing key",
       [] {
         Json s = snapshot();
         s.erase("complete");
         return s;
       },
       "invoice_rows", SHAPE},
      // 121 bad rows: the count decides before any row is looked at.
      {"121 rows", many_rows(121, Json("not a row")), "invoice_rows", SHAPE},
      {"120 rows", many_rows(120, row()), "invoice_rows", "(valid)"},
      // Instants.
      {"no offset", with("observed_at", "2026-03-10T11:59:00"), "invoice_rows", "Prazo de autorizacao invalido."},
      {"not a text", with("observed_at", 5), "invoice_rows", "Prazo de autorizacao invalido."},
      {"4 minutes ahead", with("observed_at", "2026-03-10T12:04:00+00:00"), "invoice_rows", "(valid)"},
      {"exactly 5 minutes ahead", with("observed_at", "2026-03-10T09:05:00-03:00"), "invoice_rows", "(valid)"},
      {"6 minutes ahead", with("observed_at", "2026-03-10T12:06:00Z"), "invoice_rows",
       "Horario de observacao no futuro."},
      {"5 minutes and a bit ahead", with("observed_at", "2026-03-10T12:05:00.000001Z"), "invoice_rows",
       "Horario de observacao no futuro."},
      {"years old", with("observed_at", "2020-01-01T00:00:00Z"), "invoice_rows", "(valid)"},
      // Evidence.
      {"unknown evidence", [] { return snapshot(); }, "screenshot", "Origem da evidencia invalida."},
      {"evidence not a text", [] { return snapshot(); }, Json(1), "Origem da evidencia invalida."},
      {"rows with empty message", [] { return snapshot(); }, "portal_empty_message", COMPLETE},
      {"no rows with rows evidence", [] { return snapshot(true, Json::array()); }, "invoice_rows", COMPLETE},
      {"complete with partial evidence", [] { return snapshot(); }, "partial_page", COMPLETE},
      {"partial with rows evidence", [] { return snapshot(false); }, "invoice_rows", PARTIAL},
      {"partial with empty message", [] { return snapshot(false, Json::array()); }, "portal_empty_message", PARTIAL},
      // Rows.
      {"empty valor and vencimento", with_row(row("2026-01", "", "")), "invoice_rows", "(valid)"},
      {"plain amount", with_row(row("2026-01", "0,99", "")), "invoice_rows", "(valid)"},
      {"extra row key", with_row(extra_key_row), "invoice_rows", ROW},
      {"missing row key", with_row(missing_key_row), "invoice_rows", ROW},
      {"number valor", with_row(number_valor), "invoice_rows", ROW},
      {"month 13", with_row(row("2026-13")), "invoice_rows", ROW},
      {"1999", with_row(row("1999-12")), "invoice_rows", ROW},
      {"valor without cents", with_row(row("2026-01", "12,5")), "invoice_rows", ROW},
      {"valor with R$", with_row(row("2026-01", "R$ 12,50")), "invoice_rows", ROW},
      {"valor 19 digits", with_row(row("2026-01", "1234567890123456789,00")), "invoice_rows", ROW},
      {"30 February", with_row(row("2026-02", "", "2026-02-30")), "invoice_rows", DUE},
      {"29 February of a leap year", with_row(row("2028-02", "", "2028-02-29")), "invoice_rows", "(valid)"},
      {"29 February otherwise", with_row(row("2027-02", "", "2027-02-29")), "invoice_rows", DUE},
      {"month 00", with_row(row("2026-02", "", "2026-00-10")), "invoice_rows", DUE},
      {"unpadded day", with_row(row("2026-02", "", "2026-02-5")), "invoice_rows", DUE},
      {"Brazilian date", with_row(row("2026-02", "", "15/03/2026")), "invoice_rows", DUE},
      {"non-ASCII digits", with_row(row("2026-02", "", "2026-0\xd9\xa3-15")), "invoice_rows", DUE},
      // The first bad row decides.
      {"row then due",
       [] { return snapshot(true, Json::array({row("2026-13"), row("2026-01", "", "2026-02-30")})); },
       "invoice_rows", ROW},
      {"due then row",
       [] { return snapshot(true, Json::array({row("2026-01", "", "2026-02-30"), row("2026-13")})); },
       "invoice_rows", DUE},
      // A row rule comes before the size rule.
      {"row before size",
       [] {
         // 119 good rows plus one with a 40000-byte valor keep the count within 120. The row rule
         // must reject the snapshot before the byte-size rule would.
         Json rows = Json::array();
         for (int i = 0; i < 119; ++i) rows.push_back(row());
         Json bad = row();
         bad["valor"] = std::string(40000, 'x');
         rows.push_back(bad);
         return snapshot(true, rows);
       },
       "invoice_rows", ROW},
  };
  // c.name is streamed into the failure output, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(failure(c.value(), c.evidence), c.expected) << c.name;
}

// Every field is bounded by the rules before the size rule, so the largest
// snapshot the rules allow must still pass the byte limit.
TEST(Observations, LargestSnapshotFitsTheSizeBound) {
  Json rows = Json::array();
  // 120 rows, the count the table accepts, each with a long separated amount, plus an observed_at
  // with nine fractional digits and an offset: wide values that all pass the field rules.
  for (int i = 0; i < 120; ++i) rows.push_back(row("2026-02", "99.999.999.999.999,99", "2026-03-15"));
  Json s = snapshot(true, rows, "2026-03-10T08:59:00.123456789-03:00");
  // The snapshot is measured as dump_json writes it in JSON_LINE form, and it must then also pass
  // validation.
  EXPECT_LE(dump_json(s, JSON_LINE).size(), MAX_OBSERVATION_BYTES);
  EXPECT_EQ(failure(s, "invoice_rows"), "(valid)");
}

TEST(Observations, ResultIsNormalisedCopy) {
  // A partial snapshot with a fractional -03:00 time and a second row whose amount and due date
  // are empty.
  Json s = snapshot(false, Json::array({row("2026-01"), row("2026-02", "", "")}), "2026-03-10T08:30:00.250-03:00");
  // Keys in an unusual order stay in that order.
  Json reordered = Json::object();
  // Copies the keys in the reverse of snapshot's order. The result must keep this insertion order
  // rather than rebuild a fixed order.
  for (const char* key : {"faturas", "complete", "observed_at", "source", "schema_version"}) reordered[key] = s[key];
  Json result = validate_observation(reordered, "partial_page", NOW);
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"faturas", "complete", "observed_at", "source", "schema_version"}));
  // 08:30:00.250-03:00 becomes 11:30:00.250000+00:00: converted to UTC, written with six
  // fractional digits and an explicit +00:00 offset.
  EXPECT_EQ(result["observed_at"], "2026-03-10T11:30:00.250000+00:00");
  // The rows come back unchanged.
  EXPECT_EQ(result["faturas"], s["faturas"]);
  // A Z suffix with no fraction is rewritten as +00:00, still with no fractional part.
  EXPECT_EQ(validate_observation(snapshot(), "invoice_rows", NOW)["observed_at"], "2026-03-10T11:59:00+00:00");
}

TEST(Observations, DefaultNowIsTheClock) {
  Json s = snapshot();
  // With no now argument the validator reads utc_now itself. Four minutes ahead is inside the
  // five-minute allowance and six minutes is beyond it, which leaves a margin for the time the
  // test takes.
  s["observed_at"] = format_iso8601(utc_now() + 4min);
  EXPECT_NO_THROW(validate_observation(s, "invoice_rows"));
  s["observed_at"] = format_iso8601(utc_now() + 6min);
  EXPECT_THROW(validate_observation(s, "invoice_rows"), ProtocolError);
}

TEST(Observations, EffectiveObservation) {
  // Validates a snapshot with the evidence that matches its shape: portal_empty_message for an
  // empty complete list, invoice_rows for other complete lists, and partial_page for partial ones.
  auto at = [](bool complete, Json rows, const char* when) {
    return validate_observation(snapshot(complete, rows, when), complete ? (rows.empty() ? "portal_empty_message" : "invoice_rows") : "partial_page", NOW);
  };
  Json earlier_complete = at(true, Json::array({row("2026-01")}), "2026-03-10T10:00:00Z");
  // Two rows of the same month.
  Json later_partial_one = at(false, Json::array({row("2026-02"), row("2026-02")}), "2026-03-10T11:00:00Z");
  // Two distinct months, unlike later_partial_one.
  Json later_partial_two = at(false, Json::array({row("2026-02"), row("2026-03")}), "2026-03-10T11:00:00Z");
  Json later_complete = at(true, Json::array(), "2026-03-10T11:00:00Z");
  // 07:00 at -03:00 is 10:00 UTC, the same instant as earlier_complete written differently.
  Json same_time_complete = at(true, Json::array(), "2026-03-10T07:00:00-03:00");

  // A partial view of a single month never erases an earlier finding...
  EXPECT_EQ(effective_observation(earlier_complete, later_partial_one), earlier_complete);
  // ...and stands for nothing on its own.
  EXPECT_EQ(effective_observation(std::nullopt, later_partial_one), std::nullopt);
  // Two months in a partial view replace an older snapshot.
  EXPECT_EQ(effective_observation(earlier_complete, later_partial_two), later_partial_two);
  EXPECT_EQ(effective_observation(std::nullopt, later_partial_two), later_partial_two);
  // Only a later observation replaces.
  EXPECT_EQ(effective_observation(earlier_complete, later_complete), later_complete);
  EXPECT_EQ(effective_observation(later_complete, earlier_complete), later_complete);
  // Equal instants do not replace, so the current observation stays.
  EXPECT_EQ(effective_observation(earlier_complete, same_time_complete), earlier_complete);
  EXPECT_EQ(effective_observation(std::nullopt, earlier_complete), earlier_complete);
}

}  // namespace
