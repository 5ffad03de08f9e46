// HTML pages of the matrix: the device verification page that the agent opens
// in Chrome, and the tenant panels.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/crypto.h"
#include "routes.h"

namespace arvendo::sim {

// Replaces the five HTML-special characters, so the result fits in element text and in single- or
// double-quoted attributes. For example, a<b & 'c' becomes a&lt;b &amp; &#39;c&#39;.
std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

using httplib::Request;
using httplib::Response;


// A JSON string shows its content; any other value shows its dump. A numeric UC 123 prints as 123
// and a null one as null.
std::string shown(const Json& value) { return escape_html(value.is_string() ? value.get<std::string>() : value.dump()); }

// Only the title is escaped here; body is inserted as HTML, so callers escape their own parts.
void send_page(Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // The policy allows only inline styles and forms that post to this origin; no script runs on
  // these pages. no-store keeps the browser from showing an old code or approval from its cache.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set_content("<!doctype html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" + escape_html(title) +
                      "</title></head>\n<body>\n<h1>" + escape_html(title) + "</h1>\n" + body + "\n</body></html>\n",
                  "text/html; charset=utf-8");
}

// Returns -1 for a non-hex character, so url_decode can leave a bad escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-encoded text: "+" becomes a space, and "%" followed by two hex digits becomes that
// byte. Any other "%" stays literal, so a%2Bb+c%zz decodes to a+b c%zz.
std::string url_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on "&", then on the first "=". A pair without "=" maps to an empty string, empty pairs
// are skipped, and a repeated name keeps its last value. Looping while start <= size reads the
// piece after the last "&"; "a=1&b&a=2" gives a→"2" and b→"".
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) fields[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

// A linear scan of all logins. The returned pointer points into s.logins and is only used while
// s.mutex is held.
Login* login_by_user_code(SimState& s, const std::string& code) {
  for (auto& [device_code, login] : s.logins)
    if (login.user_code == code) return &login;
  return nullptr;
}

void verification_routes(SimServer& server) {
  SimState& s = server.state();
  const std::string verify = std::string(API) + "/verify";

  // Shows the form only for a pending login whose expiry is still ahead; unknown, used or expired
  // codes all get the same 404 page.
  server.get(verify, [&s](const Request& req, Response& res) {
    std::lock_guard lock(s.mutex);
    Login* login = login_by_user_code(s, req.get_param_value("user_code"));
    if (login == nullptr || login->status != "pending" || login->expires_at <= utc_now()) {
      send_page(res, 404, "Codigo invalido ou expirado", "<p>Inicie o login novamente no Arvendo.</p>");
      return;
    }
    std::string tenant_options;
    for (const char* code : TENANT_CODES) {
      // Preselects the tenant the device asked for, or VORELIA when it asked for none.
      bool selected = login->requested_tenant.empty() ? std::string(code) == "VORELIA" : login->requested_tenant == code;
      tenant_options += std::string("<option value=\"") + code + "\"" + (selected ? " selected" : "") + ">" + code +
                        "</option>";
    }
    send_page(res, 200, "Autorizar dispositivo",
              "<p>Dispositivo: <strong>" + escape_html(login->device_name) + "</strong> (versao " +
                  escape_html(login->version) + ")</p>\n<p>Codigo: <strong id=\"user-code\">" +
                  escape_html(login->user_code) +
                  "</strong></p>\n"
                  "<form method=\"post\" action=\"" + std::string(API) + "/verify\">\n"
                  "<input type=\"hidden\" name=\"user_code\" value=\"" + escape_html(login->user_code) + "\">\n"
                  "<input type=\"hidden\" name=\"form_token\" value=\"" + login->form_token + "\">\n"
                  "<label>Contratante <select name=\"tenant\">" + tenant_options + "</select></label>\n"
                  "<label><input type=\"checkbox\" name=\"master\" value=\"1\"> Conta master</label>\n"
                  "<button type=\"submit\" name=\"decision\" value=\"approve\" id=\"approve\">Autorizar</button>\n"
                  "<button type=\"submit\" name=\"decision\" value=\"deny\" id=\"deny\">Recusar</button>\n"
                  "</form>");
  });

  server.post(verify, [&s](const Request& req, Response& res) {
    // The body is parsed before the lock is taken. Indexing the map with a missing name inserts an
    // empty string, so absent fields compare as "".
    auto fields = form_fields(req.body);
    std::lock_guard lock(s.mutex);
    Login* login = login_by_user_code(s, fields["user_code"]);
    // The same checks as the GET are repeated, because the login may have been approved, denied or
    // expired since the page was shown.
    if (login == nullptr || login->status != "pending" || login->expires_at <= utc_now()) {
      send_page(res, 404, "Codigo invalido ou expirado", "<p>Inicie o login novamente no Arvendo.</p>");
      return;
    }
    // The form token comes only from the page itself, so another site cannot
    // post an approval on the user's behalf.
    if (fields["form_token"].empty() || fields["form_token"] != login->form_token) {
      send_page(res, 403, "Formulario invalido", "<p>Abra novamente a pagina de autorizacao.</p>");
      return;
    }
    // "deny" is checked first. Any value other than approve or deny gets a 400 and leaves the
    // login pending.
    if (fields["decision"] == "deny") {
      login->status = "denied";
      send_page(res, 200, "Dispositivo recusado", "<p>O dispositivo nao foi autorizado.</p>");
      return;
    }
    if (fields["decision"] != "approve") {
      send_page(res, 400, "Formulario invalido", "<p>Escolha Autorizar ou Recusar.</p>");
      return;
    }
    // The checkbox is sent only when ticked, so any other value means not master.
    Json options = {{"tenant", fields["tenant"]}, {"is_master", fields["master"] == "1"}};
    try {
      // approve_login's invalid_argument message becomes the escaped text of a 400 page; the login
      // stays pending.
      Json approved = approve_login(s, *login, options);
      send_page(res, 200, "Dispositivo autorizado",
                "<p id=\"approved\">Contratante " + escape_html(approved["tenant"].get<std::string>()) +
                    ". Volte ao Arvendo.</p>");
    } catch (const std::invalid_argument& e) {
      send_page(res, 400, "Formulario invalido", "<p>" + escape_html(e.what()) + "</p>");
    }
  });
}

void panel_routes(SimServer& server) {
  SimState& s = server.state();
  // Three fixed panels, each listing only the jobs of its own tenant code.
  const std::pair<const char*, const char*> panels[] = {
      {"/faturas/", "VORELIA"}, {"/qsd-faturas/", "QSD"}, {"/arvendo3-faturas/", "ARVENDO3"}};
  for (const auto& [panel_path, tenant_code] : panels) {
    std::string tenant = tenant_code;
    // The tenant is copied into the lambda because the loop's bindings do not outlive
    // registration.
    server.get(panel_path, [&s, tenant](const Request&, Response& res) {
      std::lock_guard lock(s.mutex);
      std::vector<const Job*> rows;
      for (const auto& [id, job] : s.jobs)
        if (job.tenant == tenant) rows.push_back(&job);
      // Rows are sorted by each job's order field rather than left in map order.
      std::sort(rows.begin(), rows.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
      // Holder data stays out of the panel; the UC identifies the bill.
      std::string table = "<table id=\"jobs\">\n<tr><th>Tarefa</th><th>UC</th><th>Modo</th><th>Competencia</th>"
                          "<th>Situacao</th><th>PDFs</th></tr>\n";
      for (const Job* job : rows) {
        table += "<tr><td>" + escape_html(job->job_id) + "</td><td>" + shown(job->uc) + "</td><td>" + shown(job->mode) +
                 "</td><td>" + shown(job->competence) + "</td><td>" + escape_html(job->state) + "</td><td>" +
                 std::to_string(job->archived_upload_ids.size()) + "</td></tr>\n";
      }
      table += "</table>";
      send_page(res, 200, "Faturas " + tenant, table);
    });
  }
}

}  // namespace

// Puts the verification page and the panels on the same server.
void register_page_routes(SimServer& server) {
  verification_routes(server);
  panel_routes(server);
}

}  // namespace arvendo::sim
