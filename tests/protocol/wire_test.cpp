/*
 * Tests the wire-level checks: identifier, timestamp, matrix_url, and the parsing of Authorization
 * and Lease, each judged by its exact ProtocolError message. message_of runs a callable and
 * returns the thrown message, or "(no error)". authorization_data and lease_data give valid inputs
 * that the cases change one key at a time. A Lease is parsed against an Authorization, so the
 * lease's tenant and expiry are checked against the authorization's. The last test feeds leases
 * through Json::parse, to cover the number types that parsing text produces.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "protocol/wire.h"

using namespace arvendo;
using namespace std::chrono_literals;

namespace {

// Only ProtocolError is caught. Any other exception escapes and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(no error)";
}

// A valid authorization: three scopes, a 40-character token, and an expiry one hour ahead of the
// real clock, taken when the function is called.
Json authorization_data() {
  return Json{{"tenant", "VORELIA"},
              {"device_id", "dev-1"},
              {"scopes", Json::array({"queue:read", "queue:execute", "pdf:upload"})},
              {"access_token", std::string(40, 'a')},
              {"expires_at", format_iso8601(utc_now() + 3600s)}};
}

// A valid lease for the same tenant. It expires in ten minutes, inside the authorization's hour,
// has fence 1, and carries no competence or history_count.
Json lease_data() {
  return Json{{"lease_id", "lease-1"},
              {"job_id", "job-1"},
              {"tenant", "VORELIA"},
              {"uc", "12345678"},
              {"mode", "segunda-via"},
              {"expires_at", format_iso8601(utc_now() + 600s)},
              {"fence", 1},
              {"holder", {{"name", "Maria"}, {"document", "12345678901"}, {"birth_date", "1980-01-02"}}}};
}

}  // namespace

TEST(Identifier, AcceptsAndRefuses) {
  // 96 characters are accepted and 97 are refused below, so the length limit is 96.
  EXPECT_EQ(identifier(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(identifier("A_b-9"), "A_b-9");
  // Refused: over the length, empty, a leading underscore or hyphen, a trailing newline, a space,
  // a non-ASCII letter, a number and null.
  for (const Json& bad : {Json(std::string(97, 'a')), Json(""), Json("_a"), Json("-a"), Json("abc\n"), Json("a b"),
                          Json("caf\u00e9"), Json(12), Json(nullptr)}) {
    EXPECT_EQ(message_of([&] { identifier(bad); }), "Identificador invalido.") << bad.dump();
  }
}

TEST(Timestamp, OffsetsAndRefusals) {
  // Offsets are applied, so the same instant compares equal whatever zone it is written in.
  EXPECT_EQ(timestamp("2026-03-01T12:00:00Z"), timestamp("2026-03-01T09:00:00-03:00"));
  EXPECT_EQ(format_iso8601(timestamp("2026-03-01T09:00:00.250-03:00")), "2026-03-01T12:00:00.250000+00:00");
  for (const Json& bad : {Json("2026-03-01T12:00:00"), Json("2026-03-01"), Json("yesterday"), Json(1700000000),
                          Json("2026-02-30T00:00:00Z"), Json("2026-03-01T12:00:00+00:00 ")}) {
    EXPECT_EQ(message_of([&] { timestamp(bad); }), "Prazo de autorizacao invalido.") << bad.dump();
  }
}

TEST(MatrixUrl, ChecksPaths) {
  // Passing api restricts the path to that prefix. The one-argument call below accepts a path
  // outside API_PREFIX.
  const std::string api = std::string(API_PREFIX) + "/";
  EXPECT_EQ(matrix_url("/oauth/local-agent/leases/L1/pdf?fence=12", api),
            MATRIX_ORIGIN() + "/oauth/local-agent/leases/L1/pdf?fence=12");
  EXPECT_EQ(matrix_url("/faturas/"), MATRIX_ORIGIN() + "/faturas/");
  // The query is not split into segments.
  EXPECT_NO_THROW(matrix_url("/oauth/local-agent/verify?next=../x", std::string(API_PREFIX) + "/verify?"));
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string invalid = "Endereco da matriz invalido.";
  for (const Case& c : std::vector<Case>{
           {"/oauth/local-agent/../admin", invalid},
           {"/oauth/local-agent/a/./b", invalid},
           {"/oauth/local-agent/a%2e", invalid},
           {"/oauth/local-agent/a b", invalid},
           {"/oauth/local-agent/a\tb", invalid},
           {"/oauth/local-agent/a\u00a0b", invalid},
           {"/oauth/local-agent/a\\b", invalid},
           {"/oauth/local-agent/a#b", invalid},
           {"/oauth/local-agent/a\x01", invalid},
           {"/oauth/other", "Endereco fora do caminho permitido."},
           // Outside the prefix comes first even when other rules break too.
           {"//evil.example/oauth/local-agent/", "Endereco fora do caminho permitido."},
           {"https://evil.example/oauth/local-agent/", "Endereco fora do caminho permitido."},
       }) {
    EXPECT_EQ(message_of([&] { matrix_url(c.path, api); }), c.message) << c.path;
  }
  // Without a prefix argument, the network-path form is still refused, here with the generic
  // message.
  EXPECT_EQ(message_of([&] { matrix_url("//evil.example/x"); }), invalid);
}

TEST(Authorization, ParseAndRequire) {
  auto auth = Authorization::parse(authorization_data());
  EXPECT_EQ(auth.tenant(), "VORELIA");
  EXPECT_EQ(auth.device_id(), "dev-1");
  EXPECT_NO_THROW(auth.require("queue:read"));
  // A scope not granted is refused with a message distinct from the expiry message.
  EXPECT_EQ(message_of([&] { auth.require("registry:refresh"); }), "Operacao nao permitida para este dispositivo.");
  // Expiry is checked first and holds at the instant itself.
  EXPECT_EQ(message_of([&] { auth.require("registry:refresh", auth.expires_at()); }),
            "Autorizacao expirada. Entre novamente na matriz.");
  // repr must not contain the token text.
  EXPECT_EQ(auth.repr().find(auth.token()), std::string::npos);

  auto empty_scopes = authorization_data();
  empty_scopes["scopes"] = Json::array();
  // An empty scope list still parses, to an empty set.
  EXPECT_TRUE(Authorization::parse(empty_scopes).scopes().empty());
  auto extra_key = authorization_data();
  extra_key["other"] = 1;
  // Unknown keys are tolerated here, unlike in Lease, where an extra key is a format error.
  EXPECT_NO_THROW(Authorization::parse(extra_key));

  struct Case {
    const char* key;
    Json value;  // null: remove the key
    const char* message;
  };
  // Token lengths of 31 and 257 are refused while the default of 40 passes. A scope list with one
  // unknown name, or scopes given as a string, is refused as a whole.
  for (const Case& c : std::vector<Case>{
           {"tenant", nullptr, "Identificador invalido."},
           {"device_id", "-x", "Identificador invalido."},
           {"scopes", Json::array({"queue:read", "admin"}), "Autorizacao invalida."},
           {"scopes", "queue:read", "Autorizacao invalida."},
           {"access_token", std::string(31, 'a'), "Autorizacao invalida."},
           {"access_token", std::string(257, 'a'), "Autorizacao invalida."},
           {"access_token", nullptr, "Autorizacao invalida."},
           {"expires_at", "2026-01-01T00:00:00", "Prazo de autorizacao invalido."},
       }) {
    Json data = authorization_data();
    // A null value means the key is deleted, so an explicit null is never tested.
    if (c.value.is_null())
      data.erase(c.key);
    else
      data[c.key] = c.value;
    EXPECT_EQ(message_of([&] { Authorization::parse(data); }), c.message) << c.key << " " << c.value.dump();
  }
  // The tenant is checked before a broken token.
  Json both = authorization_data();
  both.erase("tenant");
  both["access_token"] = "short";
  EXPECT_EQ(message_of([&] { Authorization::parse(both); }), "Identificador invalido.");
}

TEST(Lease, ParseAndReceipt) {
  auto auth = Authorization::parse(authorization_data());
  auto lease = Lease::parse(lease_data(), auth);
  // A lease without competence reports an empty one and a history_count of 1.
  EXPECT_EQ(lease.competence(), "");
  EXPECT_EQ(lease.history_count(), 1);
  // receipt keeps only lease_id, job_id and fence, in that order, written with ": " and ", "
  // separators.
  EXPECT_EQ(dump_json(lease.receipt()), R"({"lease_id": "lease-1", "job_id": "job-1", "fence": 1})");
  // repr leaves out the holder's name and document.
  EXPECT_EQ(lease.repr().find("Maria"), std::string::npos);
  EXPECT_EQ(lease.repr().find("12345678901"), std::string::npos);

  auto accepted = lease_data();
  accepted["competence"] = "";
  accepted["history_count"] = 12;
  // 12 is accepted, while 13 and 0 are refused below.
  EXPECT_EQ(Lease::parse(accepted, auth).history_count(), 12);
  accepted["competence"] = "2024-\xd9\xa1\xd9\xa2";  // Arabic-Indic digits in the month are not a month
  EXPECT_THROW(Lease::parse(accepted, auth), ProtocolError);
  accepted["competence"] = "20\xd9\xa2\xd9\xa4-05";  // any decimal digit in the year, kept in ASCII
  EXPECT_EQ(Lease::parse(accepted, auth).competence(), "2024-05");

  const std::string format = "Formato de tarefa nao reconhecido.";
  const std::string period = "Periodo da tarefa invalido.";
  const std::string expired = "Reserva expirada ou maior que a autorizacao.";
  const std::string holder = "Dados cadastrais invalidos.";
  struct Case {
    std::string key;
    Json value;  // null: remove
    std::string message;
  };
  // Each case changes one key. A removed holder is a format error, while a holder with bad fields
  // is a holder error. The two expiry cases fall one second before now and one second past the
  // authorization's expiry.
  for (const Case& c : std::vector<Case>{
           {"extra", 1, format},
           {"holder", nullptr, format},
           {"tenant", "QSD", "Tarefa pertence a outro contratante."},
           {"uc", "1234567", "UC invalida."},
           {"uc", std::string(25, '1'), "UC invalida."},
           {"uc", 12345678, "UC invalida."},
           {"mode", "outro", "Modo de coleta invalido."},
           {"holder", Json{{"name", "M"}, {"document", "123"}, {"birth_date", ""}}, holder},
           {"holder", Json{{"name", "M"}, {"document", "12345678901"}}, holder},
           {"holder", Json{{"name", std::string(181, 'x')}, {"document", "12345678901"}, {"birth_date", ""}}, holder},
           {"holder", Json{{"name", "M"}, {"document", "12345678901234"}, {"birth_date", 1}}, holder},
           {"fence", true, "Versao da reserva invalida."},
           {"fence", 0, "Versao da reserva invalida."},
           {"fence", 1.0, "Versao da reserva invalida."},
           {"expires_at", "2026-01-01T00:00:00", "Prazo de autorizacao invalido."},
           {"competence", "2024-13", period},
           {"competence", "1999-05", period},
           {"history_count", 13, period},
           {"history_count", 0, period},
           {"history_count", true, period},
           {"expires_at", format_iso8601(utc_now() - 1s), expired},
           {"expires_at", format_iso8601(auth.expires_at() + 1s), expired},
           {"lease_id", "-bad", "Identificador invalido."},
           {"job_id", "", "Identificador invalido."},
       }) {
    Json data = lease_data();
    if (c.value.is_null())
      data.erase(c.key);
    else
      data[c.key] = c.value;
    EXPECT_EQ(message_of([&] { Lease::parse(data, auth); }), c.message) << c.key << " " << c.value.dump();
  }
  // 180 characters are counted as characters, not bytes.
  Json wide = lease_data();
  // 180 two-byte characters make 360 bytes and are accepted, while 181 ASCII characters are
  // refused above.
  wide["holder"]["name"] = [] {
    std::string s;
    for (int i = 0; i < 180; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_NO_THROW(Lease::parse(wide, auth));
}

// Leases as the matrix sends them: JSON text, where a non-negative integer
// arrives as an unsigned number and a negative one as a signed number.
TEST(Lease, ParsedFromJsonText) {
  auto auth = Authorization::parse(authorization_data());
  const std::string expires = format_iso8601(utc_now() + 600s);
  // Builds lease text in historico mode, with the given members appended after holder.
  auto text_with = [&](const std::string& members) {
    return R"({"lease_id": "lease-1", "job_id": "job-1", "tenant": "VORELIA", "uc": "12345678",
               "mode": "historico", "expires_at": ")" +
           expires + R"(", "holder": {"name": "Maria", "document": "12345678901", "birth_date": ""}, )" + members +
           "}";
  };
  const std::string fence = "Versao da reserva invalida.";
  const std::string period = "Periodo da tarefa invalido.";
  struct Case {
    std::string members;
    std::string message;  // empty: accepted
  };
  // fence must be a positive integer of at most 9007199254740991. 9007199254740992, the unsigned
  // maximum, the signed minimum, and float, string and boolean forms are all refused.
  for (const Case& c : std::vector<Case>{
           {R"("fence": 0)", fence},
           {R"("fence": -1)", fence},
           {R"("fence": -9223372036854775808)", fence},
           {R"("fence": 18446744073709551615)", fence},
           {R"("fence": 9007199254740992)", fence},
           {R"("fence": 1.0)", fence},
           {R"("fence": "1")", fence},
           {R"("fence": true)", fence},
           {R"("fence": 1)", ""},
           {R"("fence": 9007199254740991)", ""},
           {R"("fence": 3, "history_count": 0)", period},
           {R"("fence": 3, "history_count": 18446744073709551615)", period},
           {R"("fence": 3, "history_count": -1)", period},
           {R"("fence": 3, "history_count": 12)", ""},
           {R"("fence": 3, "competence": "2024-13")", period},
           {R"("fence": 3, "competence": "\uff12\uff10\uff12\uff14-05")", period},  // "20" itself is ASCII
       }) {
    Json data = Json::parse(text_with(c.members));
    std::string got = message_of([&] { Lease::parse(data, auth); });
    // An empty expected message means acceptance, which is compared against "(no error)".
    EXPECT_EQ(got, c.message.empty() ? "(no error)" : c.message) << c.members;
  }
  Lease big = Lease::parse(Json::parse(text_with(R"("fence": 9007199254740991)")), auth);
  // The largest accepted fence comes back unchanged, both from fence() and in the receipt text.
  EXPECT_EQ(big.fence(), 9007199254740991LL);
  EXPECT_EQ(dump_json(big.receipt()), R"({"lease_id": "lease-1", "job_id": "job-1", "fence": 9007199254740991})");

  // The year's last two digits may be any decimal digits; the lease keeps them
  // in ASCII, so the portal's "05/2024" is the same reference.
  for (const char* competence : {R"(20\u0662\u0664-05)",              // Arabic-Indic
                                 R"(20\uff12\uff14-05)",              // fullwidth
                                 R"(20\ud835\udfda\ud835\udfdc-05)",  // double-struck, right after the bold digits
                                 "2024-05"}) {
    Json data = Json::parse(text_with(std::string(R"("fence": 2, "competence": ")") + competence + "\""));
    Lease lease = Lease::parse(data, auth);
    // Every form comes back as the ASCII 2024-05.
    EXPECT_EQ(lease.competence(), "2024-05") << competence;
  }
}
