/*
 * Imitates a bill portal over plain HTTP for browser tests. register_portal_routes serves a login
 * form, a landing page and two bill pages whose inline scripts call JSON endpoints. The matrix's
 * admin API uses register_portal_admin_routes to set global and per-UC settings, read the event
 * log and reset the portal. Both share one PortalState under its mutex, and effective() merges a
 * request's settings from the global and the logged-in UC's. A login succeeds only for a UC and
 * document of a job queued in SimState; PortalSite owns the server and its thread, started by
 * start() and ended by stop().
 */
#include "portal.h"
#include "routes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "common/crypto.h"
#include "common/time.h"

namespace arvendo::sim {
namespace {

using httplib::Request;
using httplib::Response;

const char* const SESSION_COOKIE = "ASP.NET_SessionId";
// Month labels indexed from 0 for January; bill_row picks from them.
const char* const MONTHS[] = {"JAN", "FEV", "MAR", "ABR", "MAI", "JUN", "JUL", "AGO", "SET", "OUT", "NOV", "DEZ"};
// Every behaviour name check_settings accepts. A name not listed here is refused with a 400 before
// it can be stored.
const char* const BEHAVIOURS[] = {
    "block",          "block_error_15",    "block_access_denied", "block_request_blocked", "outage",
    "outage_system",  "no_form",           "mismatch",            "mismatch_after_login",  "error_001",
    "error_002",      "challenge",         "empty",               "no_rows",               "slow",
    "slow_list",      "block_after_list",  "postback",            "no_confirm",            "confirm_ok",
    "confirm_popup",  "popup_closes",      "download_drop",       "download_html",         "download_none",
    "download_popup", "download_inline",   "download_oversized",  "download_stall",        "persistent_session",
    "download_elsewhere", "logout_error"};
// Values of the settings that pick one of several page variants.
const char* const LOGIN_BUTTONS[] = {"Entrar", "Continuar", "Confirmar"};
// Allowed values of list_button; the service page uses the chosen one as the button's id.
const char* const LIST_BUTTONS[] = {"CONTENT_btEnviar", "CONTENT_btnEmitir"};
// Allowed values of row_control, one per branch of the row script's controle function.
const char* const ROW_CONTROLS[] = {"link", "button", "image", "input", "onclick"};
// One byte over the agent's PDF limit (25 MiB).
constexpr size_t OVERSIZED_PDF_BYTES = 26214400 + 1;

const char* const MISMATCH_TEXT = "Atenção: Os dados informados não foram encontrados em nossa base de dados.";
const char* const ERROR_001_TEXT = "#001 - Não foi possível concluir o acesso no momento. Tente novamente mais tarde.";
const char* const ERROR_002_TEXT = "#002 - Serviço de autenticação fora do ar. Tente novamente mais tarde.";
const char* const BIRTH_WRONG_TEXT = "A data de nascimento informada não confere com o cadastro.";
const char* const EMPTY_TEXT = "Não há faturas em aberto para a unidade consumidora selecionada.";

const char* const BLOCK_HTML =
    "<h1>Access denied</h1><p>Error 15</p><p>This request was blocked by the security rules of the site.</p>";
// Each of the block page's phrases alone.
const char* const BLOCK_ERROR_15_HTML = "<h1>Erro</h1><p>Error 15</p><p>Contate o suporte do site.</p>";
const char* const BLOCK_ACCESS_DENIED_HTML = "<h1>Access Denied</h1><p>You don't have permission to view this page.</p>";
const char* const BLOCK_REQUEST_BLOCKED_HTML = "<h1>Atenção</h1><p>The request was blocked. Reference #18.2f3c</p>";
const char* const OUTAGE_HTML =
    "<h1>Agência Virtual</h1><p>Sistema Temporariamente Indisponível. Tente novamente em alguns minutos.</p>";
const char* const OUTAGE_SYSTEM_HTML = "<h1>Agência Virtual</h1><p>Sistema indisponível no momento.</p>";
const char* const CHALLENGE_HTML =
    "<div class=\"challenge\"><iframe title=\"recaptcha challenge expires in two minutes\" "
    "src=\"about:blank\" width=\"320\" height=\"180\"></iframe></div>";

// A reference as the pages pass it: YYYY-MM.
bool is_reference(const std::string& text) {
  // Checks length 7, a dash at index 4 and only digits and dashes, so 2024-05 passes and 2024-5x
  // fails.
  return text.size() == 7 && text[4] == '-' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

// Drops leading zeros so "000123" and "123" compare equal. An all-zero or empty string gives "".
std::string strip_zeros(std::string text) {
  size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "" : text.substr(first);
}


// Title and body go in as HTML, unescaped.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font-family:sans-serif;margin:24px}table{border-collapse:collapse}"
         "td,th{border:1px solid #999;padding:4px 8px}#CONTENT_modal{position:fixed;top:30%;left:30%;"
         "background:#fff;border:2px solid #333;padding:16px}</style></head><body>" +
         body + "</body></html>";
}

void send_html(Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

// Always status 200: the page scripts learn of failures from an "alert" member, not from the
// status.
void send_json(Response& res, const Json& body) {
  res.status = 200;
  res.set_content(dump_json(body, JSON_LINE_UTF8), "application/json; charset=utf-8");
}

// Splits the Cookie header on ";", trims leading spaces and returns the value of the first piece
// that starts with "name=". It returns "" when there is none. The "=" is part of the match, so a
// longer cookie name with the same beginning is not taken.
std::string cookie_value(const Request& req, const std::string& name) {
  std::string cookies = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string part = cookies.substr(at, end - at);
    part.erase(0, part.find_first_not_of(' '));
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// Settings in force: the global ones, with a logged-in UC's own on top;
// behaviours of both apply.
struct Effective {
  // Union of the global and the UC's behaviours; the fields below keep their defaults when neither
  // side sets them.
  std::set<std::string> behaviours;
  Json unit = Json::object();
  int slow_ms = 2000;
  std::string login_button = "Entrar";
  std::string list_button = "CONTENT_btEnviar";
  std::string row_control = "link";
  bool has(const std::string& name) const { return behaviours.count(name) != 0; }
  // The block page in force, if any.
  const char* block() const {
    // When several block behaviours are set, the first one in this order decides the page.
    if (has("block")) return BLOCK_HTML;
    if (has("block_error_15")) return BLOCK_ERROR_15_HTML;
    if (has("block_access_denied")) return BLOCK_ACCESS_DENIED_HTML;
    if (has("block_request_blocked")) return BLOCK_REQUEST_BLOCKED_HTML;
    return nullptr;
  }
  const char* outage() const {
    if (has("outage")) return OUTAGE_HTML;
    if (has("outage_system")) return OUTAGE_SYSTEM_HTML;
    return nullptr;
  }
};

// The global config is applied first, then the UC's own settings on top. Behaviours accumulate,
// while a scalar the UC sets replaces the global one. unit holds only the UC's settings, so
// references, options and ask_birth_date come from there alone. A UC without settings gets an
// empty unit and so lists no bills.
Effective effective(PortalState& p, const std::string& uc) {
  Effective e;
  // Values are expected to have passed check_settings; a wrong type still throws from get<>.
  auto take = [&e](const Json& settings) {
    if (!settings.is_object()) return;
    if (settings.contains("behaviours"))
      for (const auto& b : settings["behaviours"]) e.behaviours.insert(b.get<std::string>());
    if (settings.contains("slow_ms")) e.slow_ms = settings["slow_ms"].get<int>();
    if (settings.contains("login_button")) e.login_button = settings["login_button"].get<std::string>();
    if (settings.contains("list_button")) e.list_button = settings["list_button"].get<std::string>();
    if (settings.contains("row_control")) e.row_control = settings["row_control"].get<std::string>();
  };
  take(p.config);
  if (!uc.empty()) {
    auto it = p.units.find(uc);
    if (it != p.units.end()) {
      take(it->second);
      e.unit = it->second;
    }
  }
  return e;
}

// Validates settings before they are stored and throws invalid_argument with the reason, which the
// admin guard turns into a 400. Keys not checked here are stored as given.
void check_settings(const Json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("portal settings are a JSON object");
  static const std::set<std::string> known(std::begin(BEHAVIOURS), std::end(BEHAVIOURS));
  if (settings.contains("behaviours")) {
    if (!settings["behaviours"].is_array()) throw std::invalid_argument("behaviours is a list");
    for (const auto& b : settings["behaviours"])
      if (!b.is_string() || !known.count(b.get<std::string>()))
        throw std::invalid_argument("unknown behaviour: " + b.dump());
  }
  if (settings.contains("ask_birth_date")) {
    const Json& kind = settings["ask_birth_date"];
    // null is accepted, so a UC can explicitly skip the birth date question.
    if (!kind.is_null() && kind != "text" && kind != "date")
      throw std::invalid_argument("ask_birth_date is \"text\", \"date\" or null");
  }
  if (settings.contains("slow_ms") && !settings["slow_ms"].is_number_integer())
    throw std::invalid_argument("slow_ms is an integer");
  // Accepts a key that is absent, or one whose value equals one of the listed strings.
  auto one_of = [&settings](const char* key, const auto& values) {
    if (!settings.contains(key)) return;
    const Json& value = settings[key];
    for (const char* allowed : values)
      if (value == allowed) return;
    throw std::invalid_argument(std::string(key) + " has an unknown value: " + value.dump());
  };
  one_of("login_button", LOGIN_BUTTONS);
  one_of("list_button", LIST_BUTTONS);
  one_of("row_control", ROW_CONTROLS);
  if (settings.contains("references")) {
    if (!settings["references"].is_array()) throw std::invalid_argument("references is a list");
    for (const auto& r : settings["references"]) {
      // A reference is either a "YYYY-MM" string or an object whose "referencia" is one. Only the
      // length is checked, and bill_row reads the year and month from fixed positions.
      const Json& ref = r.is_object() ? r.value("referencia", Json()) : r;
      if (!ref.is_string() || ref.get<std::string>().size() != 7)
        throw std::invalid_argument("a reference is YYYY-MM: " + r.dump());
    }
  }
  if (settings.contains("options")) {
    if (!settings["options"].is_array()) throw std::invalid_argument("options is a list");
    // Each option needs a string "text"; "value" may be left out.
    for (const auto& o : settings["options"])
      if (!o.is_object() || !o.value("text", Json()).is_string())
        throw std::invalid_argument("an option is {\"value\", \"text\"}");
  }
}

// A listed bill as the page shows it.
Json bill_row(const Json& entry, size_t index) {
  // The "referencia" 2024-03 at index 1 gives label MAR/2024, valor R$ 121,82 (100+3*7 reais,
  // (1*37+45)%100 cents) and due 10/04/2024. 2024-12 gives DEZ/2024, due 10/01/2025. An object
  // entry's own label, valor or vencimento replace the made-up ones.
  std::string ref = entry.is_object() ? entry["referencia"].get<std::string>() : entry.get<std::string>();
  int year = std::stoi(ref.substr(0, 4));
  int month = std::stoi(ref.substr(5, 2));
  char label[32], valor[32], due[32];
  // (month + 11) % 12 maps months 1..12 to indexes 0..11.
  std::snprintf(label, sizeof label, "%s/%04d", MONTHS[(month + 11) % 12], year);
  std::snprintf(valor, sizeof valor, "R$ %d,%02d", 100 + month * 7, static_cast<int>((index * 37 + 45) % 100));
  // The due date is the 10th of the next month, rolling December into January of the next year.
  std::snprintf(due, sizeof due, "10/%02d/%04d", month % 12 + 1, month == 12 ? year + 1 : year);
  Json row = {{"referencia", ref}, {"label", label}, {"valor", valor}, {"vencimento", due}};
  if (entry.is_object())
    for (const char* key : {"label", "valor", "vencimento"})
      if (entry.contains(key)) row[key] = entry[key];
  return row;
}

// Year in local time, the newest year the history page offers.
std::string current_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900);
}

// Negative durations are treated as zero.
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0))); }

// ---- pages ----

const char* const HOME_SCRIPT = R"JS(
function postar(url, body) {
  var xhr = new XMLHttpRequest();
  xhr.open('POST', url, false);
  xhr.setRequestHeader('Content-Type', 'application/json');
  xhr.send(JSON.stringify(body));
  return JSON.parse(xhr.responseText);
}
function enviar() {
  var birth = document.getElementById('WEBDOOR_headercorporativogo_txtDataNascimento');
  var body = {
    uc: document.getElementById('WEBDOOR_headercorporativogo_txtUC').value,
    documento: document.getElementById('WEBDOOR_headercorporativogo_txtDocumento').value,
    nascimento: document.getElementById('nascimento').style.display === 'none' ? null : birth.value,
    tipo_nascimento: birth.type
  };
  // Answered within the click (a synchronous request), as a postback is:
  // tests that shorten the collector's pauses never race the answer.
  var a = postar('/AgenciaGO/api/login', body);
  if (a.ask_birth) {
    birth.type = a.ask_birth;
    document.getElementById('nascimento').style.display = 'block';
  }
  if (a.alert) alert(a.alert);
  if (a.next) location.href = a.next;
}
)JS";

// A block or outage page replaces the whole home page; a block also makes the caller answer 403.
// no_form leaves a placeholder with no inputs, and challenge appends the iframe. The birth date
// paragraph stays hidden until the login answer asks for it.
std::string home_page(const Effective& e) {
  if (e.block()) return page("Access denied", e.block());
  if (e.outage()) return page("Agência Virtual", e.outage());
  std::string form;
  if (!e.has("no_form")) {
    form =
        "<div id=\"WEBDOOR_headercorporativogo_pnlLogin\">"
        "<p><label for=\"WEBDOOR_headercorporativogo_txtUC\">Unidade consumidora</label> "
        "<input id=\"WEBDOOR_headercorporativogo_txtUC\" name=\"txtUC\" type=\"text\" autocomplete=\"off\"></p>"
        "<p><label for=\"WEBDOOR_headercorporativogo_txtDocumento\">CPF ou CNPJ</label> "
        "<input id=\"WEBDOOR_headercorporativogo_txtDocumento\" name=\"txtDocumento\" type=\"text\" "
        "autocomplete=\"off\"></p>"
        "<p id=\"nascimento\" style=\"display:none\"><label for=\"WEBDOOR_headercorporativogo_txtDataNascimento\">"
        "Data de nascimento</label> <input id=\"WEBDOOR_headercorporativogo_txtDataNascimento\" "
        "name=\"txtDataNascimento\" type=\"text\"></p>"
        "<p><button type=\"button\" id=\"WEBDOOR_headercorporativogo_btnEntrar\" onclick=\"enviar()\">" +
        e.login_button + "</button></p></div><script>" +
        std::string(HOME_SCRIPT) + "</script>";
  } else {
    form = "<p>Carregando o acesso...</p>";
  }
  return page("Agência Virtual - Equatorial Goiás",
              "<h1>Agência Virtual</h1>" + form + (e.has("challenge") ? CHALLENGE_HTML : ""));
}

// The exit of every page of a logged-in session.
const char* const EXIT_LINK = "<p class=\"sair\"><a href=\"/AgenciaGO/Sair.aspx\">Sair</a></p>";

// The links spell "ç" percent-encoded; the service routes accept both spellings.
std::string landing_page(const std::string& uc) {
  return page("Agência Virtual - Minha conta",
              "<h1>Olá!</h1><p>Unidade consumidora " + escape_html(uc) +
                  "</p><nav><ul>"
                  "<li><a href=\"/AgenciaGO/Servi%C3%A7os/aberto/SegundaVia.aspx\">Contas</a></li>"
                  "<li><a href=\"/AgenciaGO/Servi%C3%A7os/comum/HistoricoFaturas.aspx\">Histórico</a></li>"
                  "</ul></nav>" + std::string(EXIT_LINK));
}

// Runs on both service pages. It reads the page kind, behaviours and row control from the body's
// data attributes set by service_page. enviar posts the form to /api/faturas and lista draws the
// answer. A row control calls pedir, which picks the confirmation path by behaviour, and baixar
// finally loads the download URL.
const char* const SERVICE_SCRIPT = R"JS(
var PAGE = document.body.getAttribute('data-page');
var BEHAVIOURS = JSON.parse(document.body.getAttribute('data-behaviours'));
var ROW_CONTROL = document.body.getAttribute('data-row-control');
var LAST_ROWS = [];
function has(name) { return BEHAVIOURS.indexOf(name) >= 0; }
function value(id) { var e = document.getElementById(id); return e ? e.value : null; }
function baixar(ref) {
  var url = '/AgenciaGO/api/download?ref=' + encodeURIComponent(ref);
  if (has('download_none')) return;
  if (has('download_popup')) window.open(url, '_blank');
  else location.href = url;
  // A postback: the list comes back as new elements, in another order.
  if (has('postback')) { LAST_ROWS = LAST_ROWS.slice(1).concat(LAST_ROWS.slice(0, 1)); mostrar(LAST_ROWS); }
}
function pedir(ref) {
  if (has('popup_closes')) {
    window.open('/AgenciaGO/aguarde?ref=' + encodeURIComponent(ref), '_blank', 'width=400,height=300');
    return;
  }
  if (has('confirm_popup')) {
    window.open('/AgenciaGO/confirmacao?ref=' + encodeURIComponent(ref), '_blank', 'width=400,height=300');
    return;
  }
  if (has('no_confirm')) { baixar(ref); return; }
  var modal = document.getElementById('CONTENT_modal');
  modal.setAttribute('data-ref', ref);
  modal.style.display = 'block';
}
function confirmar() {
  var modal = document.getElementById('CONTENT_modal');
  modal.style.display = 'none';
  baixar(modal.getAttribute('data-ref'));
}
function cell(tr, text) { var td = document.createElement('td'); td.textContent = text; tr.appendChild(td); }
// The row's control, in the several forms the portal has used.
function controle(ref) {
  var c;
  if (ROW_CONTROL === 'button') {
    c = document.createElement('button'); c.type = 'button'; c.textContent = 'Download';
  } else if (ROW_CONTROL === 'image') {
    c = document.createElement('input'); c.type = 'image'; c.alt = 'Baixar fatura'; c.width = 24; c.height = 24;
    c.src = 'data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 width=%2224%22 height=%2224%22%3E' +
            '%3Crect width=%2224%22 height=%2224%22 fill=%22%23c00%22/%3E%3C/svg%3E';
  } else if (ROW_CONTROL === 'input') {
    c = document.createElement('input'); c.type = 'button'; c.value = 'Segunda via';
  } else if (ROW_CONTROL === 'onclick') {
    c = document.createElement('a'); c.textContent = 'Visualizar'; c.style.cursor = 'pointer';
    c.setAttribute('onclick', 'pedir(' + JSON.stringify(ref) + '); return false;');
    return c;
  } else {
    c = document.createElement('a'); c.href = '#'; c.textContent = 'Download';
  }
  c.onclick = function () { pedir(ref); return false; };
  return c;
}
function mostrar(rows) {
  var out = document.getElementById('CONTENT_resultado');
  var old = document.getElementById('CONTENT_gridFaturas');
  if (old) old.remove();
  var table = document.createElement('table');
  table.id = 'CONTENT_gridFaturas';
  var head = document.createElement('tr');
  ['Referência', 'Valor', 'Vencimento', ''].forEach(function (h) {
    var th = document.createElement('th'); th.textContent = h; head.appendChild(th);
  });
  table.appendChild(head);
  rows.forEach(function (row) {
    var tr = document.createElement('tr');
    cell(tr, row.label); cell(tr, row.valor); cell(tr, row.vencimento);
    var td = document.createElement('td');
    td.appendChild(controle(row.referencia));
    tr.appendChild(td);
    table.appendChild(tr);
  });
  out.appendChild(table);
}
function enviar() {
  var body = {pagina: PAGE, uc: value('CONTENT_comboBoxUC'), tipo: value('CONTENT_cbTipoEmissao'),
              motivo: value('CONTENT_cbMotivo'), ano: value('CONTENT_ddReferencia')};
  // The list is there when the click returns (a synchronous request, as a
  // postback is), so tests that shorten the collector's pauses never race
  // it; "slow_list" answers late on purpose and stays asynchronous.
  if (has('slow_list')) {
    fetch('/AgenciaGO/api/faturas', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                     body: JSON.stringify(body)})
      .then(function (r) { return r.json(); })
      .then(lista);
  } else {
    var xhr = new XMLHttpRequest();
    xhr.open('POST', '/AgenciaGO/api/faturas', false);
    xhr.setRequestHeader('Content-Type', 'application/json');
    xhr.send(JSON.stringify(body));
    lista(JSON.parse(xhr.responseText));
  }
}
function lista(a) {
  var out = document.getElementById('CONTENT_resultado');
  out.innerHTML = '';
  if (a.alert) { alert(a.alert); return; }
  if (a.message) { var p = document.createElement('p'); p.textContent = a.message; out.appendChild(p); }
  if (a.rows) { LAST_ROWS = a.rows; mostrar(a.rows); }
  if (has('block_after_list')) vigiar();
}
// Under "block_after_list" the page asks the portal every 100 ms whether to
// block, and says so once the block page is on screen.
function vigiar() {
  var timer = setInterval(function () {
    fetch('/AgenciaGO/api/estado').then(function (r) { return r.json(); }).then(function (e) {
      if (!e.block_html || !timer) return;
      clearInterval(timer);
      timer = null;
      document.body.innerHTML = e.block_html;
      fetch('/AgenciaGO/api/bloqueio-exibido', {method: 'POST'});
    });
  }, 100);
}
)JS";

// The confirmation asked before a download: the portal's own modal, or a
// plain dialog whose only mark is its "OK" button.
std::string confirmation_html(const Effective& e) {
  // The confirm_ok variant has no CONTENT_btnModal id; only its class and the text OK mark the
  // button.
  if (e.has("confirm_ok"))
    return "<div id=\"CONTENT_modal\" class=\"ui-dialog\" style=\"display:none\"><p>Confirma a emissão da fatura?</p>"
           "<button type=\"button\" class=\"ui-button\" onclick=\"confirmar()\">OK</button></div>";
  return "<div id=\"CONTENT_modal\" style=\"display:none\"><p>Deseja baixar a fatura selecionada?</p>"
         "<button type=\"button\" id=\"CONTENT_btnModal\" onclick=\"confirmar()\">OK</button></div>";
}

// The pop-up that asks for the confirmation itself; its button downloads.
std::string confirmation_popup_page(const std::string& ref) {
  // The route checks the reference with is_reference before this page is built.
  return page("Confirmação",
              "<div id=\"CONTENT_modal\"><p>Deseja baixar a fatura " + escape_html(ref) +
                  "?</p><button type=\"button\" id=\"CONTENT_btnModal\" onclick=\"location.href='/AgenciaGO/api/"
                  "download?ref=" + escape_html(ref) + "'\">OK</button></div>");
}

// Options come from the unit's "options" when it has them, otherwise from three defaults: a
// placeholder, the UC with "9" appended, and the UC zero-padded to 11 digits. UC 12345 gives
// values 123459 and 00000012345. stoll reads at most 18 characters, so the number fits in a long
// long.
std::string uc_options(const Effective& e, const std::string& uc) {
  Json options = e.unit.value("options", Json());
  if (!options.is_array()) {
    char padded[64];
    std::snprintf(padded, sizeof padded, "%011lld", std::stoll(uc.empty() ? "0" : uc.substr(0, 18)));
    options = Json::array({{{"value", ""}, {"text", "Selecione a unidade"}},
                           {{"value", uc + "9"}, {"text", uc + "-9 - RUA DAS PALMEIRAS, CENTRO"}},
                           {{"value", std::string(padded)}, {"text", std::string(padded) + " - RUA DAS ACACIAS, SETOR SUL"}}});
  }
  std::string html;
  for (const auto& o : options) {
    html += "<option";
    // An option without a string value gets no value attribute, so the select reports its text
    // instead.
    if (o.contains("value") && o["value"].is_string()) html += " value=\"" + escape_html(o["value"].get<std::string>()) + "\"";
    html += ">" + escape_html(o["text"].get<std::string>()) + "</option>";
  }
  return html;
}

// Block and outage pages replace the service page as on the home page. Only "segunda-via" asks for
// emission type and reason; every other kind asks for a year.
std::string service_page(const std::string& kind, const Effective& e, const std::string& uc) {
  if (e.block()) return page("Access denied", e.block());
  if (e.outage()) return page("Agência Virtual", e.outage());
  std::string fields = "<p><label for=\"CONTENT_comboBoxUC\">Unidade consumidora</label> "
                       "<select id=\"CONTENT_comboBoxUC\">" + uc_options(e, uc) + "</select></p>";
  if (kind == "segunda-via") {
    fields +=
        "<p><label for=\"CONTENT_cbTipoEmissao\">Tipo de emissão</label> <select id=\"CONTENT_cbTipoEmissao\">"
        "<option value=\"\">Selecione</option><option value=\"simplificada\">Simplificada</option>"
        "<option value=\"completa\">Completa</option></select></p>"
        "<p><label for=\"CONTENT_cbMotivo\">Motivo</label> <select id=\"CONTENT_cbMotivo\">"
        "<option value=\"\">Selecione</option><option value=\"ESV01\">Não recebi a fatura</option>"
        "<option value=\"ESV05\">Outros</option></select></p>";
  } else {
    int year = std::stoi(current_year());
    fields += "<p><label for=\"CONTENT_ddReferencia\">Ano</label> <select id=\"CONTENT_ddReferencia\">"
              "<option value=\"\">Selecione</option>";
    // Offers the current year and the six before it, newest first.
    for (int y = year; y >= year - 6; --y) fields += "<option value=\"" + std::to_string(y) + "\">" + std::to_string(y) + "</option>";
    fields += "</select></p>";
  }
  // The behaviours travel to the script as a JSON array, escaped for the attribute and parsed back
  // by SERVICE_SCRIPT.
  Json behaviours(e.behaviours);
  std::string title = kind == "segunda-via" ? "Segunda via de fatura" : "Histórico de faturas";
  return "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font-family:sans-serif;margin:24px}table{border-collapse:collapse}"
         "td,th{border:1px solid #999;padding:4px 8px}#CONTENT_modal{position:fixed;top:30%;left:30%;"
         "background:#fff;border:2px solid #333;padding:16px}</style></head>"
         "<body data-page=\"" + kind + "\" data-behaviours=\"" + escape_html(dump_json(behaviours)) +
         "\" data-row-control=\"" + e.row_control +
         "\"><h1>" + title + "</h1>" + EXIT_LINK + fields + "<p><input type=\"button\" id=\"" + e.list_button + "\" value=\"" +
         (e.list_button == "CONTENT_btnEmitir" ? "Emitir" : "Enviar") + "\" onclick=\"enviar()\"></p>"
         "<div id=\"CONTENT_resultado\"></div>" + confirmation_html(e) +
         (e.has("challenge") ? CHALLENGE_HTML : "") + "<script>" + SERVICE_SCRIPT + "</script></body></html>";
}

// The holder of a queued job with this UC and document, if any.
std::optional<Json> find_holder(SimState& jobs, const std::string& uc, const std::string& document) {
  // Locks the job state's mutex, not the portal's. The login route calls this before taking
  // p.mutex, so that route never holds both.
  std::lock_guard lock(jobs.mutex);
  for (const auto& [id, job] : jobs.jobs) {
    // The UC comparison ignores leading zeros and an empty UC never matches; the document must
    // equal the holder's exactly.
    if (!job.uc.is_string() || strip_zeros(job.uc.get<std::string>()) != strip_zeros(uc) || uc.empty()) continue;
    if (job.holder.is_object() && job.holder.value("document", Json()) == Json(document)) return job.holder;
  }
  return std::nullopt;
}

// The birth date as a field of that type submits it: a date field sends
// yyyy-mm-dd for the holder's dd/mm/yyyy.
std::string expected_birth(const std::string& birth, const std::string& type) {
  // A date field submits yyyy-mm-dd, so "25/12/1980" becomes "1980-12-25" when the type is "date".
  // Other types and other shapes are returned unchanged.
  if (type != "date" || birth.size() != 10 || birth[2] != '/' || birth[5] != '/') return birth;
  return birth.substr(6, 4) + "-" + birth.substr(3, 2) + "-" + birth.substr(0, 2);
}

}  // namespace

// Builds a one-page PDF with five objects numbered 1 to 5. Each object's byte offset is recorded
// as it is appended, then a cross-reference table and a trailer pointing at object 1 are added.
// The text stream carries the UC and the reference.
std::string portal_bill_pdf(const std::string& uc, const std::string& reference) {
  std::string content = "BT /F1 12 Tf 30 150 Td (Fatura UC " + uc + " referencia " + reference + ") Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before appending, so it is the byte position of "N 0 obj".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The count includes free entry 0, hence objects.size() + 1.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    // Each entry is exactly 20 bytes: a 10-digit offset, generation 00000, "n", then space and
    // newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  // startxref holds the byte offset where "xref" begins.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Every handler reads or writes sessions and events only under p.mutex. Deliberate pauses run
// after the lock is released, so one slow answer does not hold up other requests.
void register_portal_routes(httplib::Server& site, SimState& jobs, PortalState& p) {
  // The session of a request, made when missing.
  // Under "persistent_session" (a global setting) the cookie outlives the
  // browser, so a later run on the same profile arrives with its session.
  auto session_of = [&p](const Request& req, Response& res) -> std::string {
    // Must be called with p.mutex held. A missing or unknown cookie gets a new session and a
    // Set-Cookie. Without persistent_session the cookie has no Max-Age and ends with the browser.
    std::string sid = cookie_value(req, SESSION_COOKIE);
    if (sid.empty() || !p.sessions.count(sid)) {
      sid = random_hex(12);
      p.sessions[sid] = PortalSession{};
      // Only the global settings decide this, because a new session has no UC yet.
      std::string lasting = effective(p, "").has("persistent_session") ? "; Max-Age=86400" : "";
      res.set_header("Set-Cookie",
                     std::string(SESSION_COOKIE) + "=" + sid + "; Path=/; HttpOnly; SameSite=Lax" + lasting);
    }
    return sid;
  };
  auto log = [&p](Json event) {
    // Requires p.mutex like session_of; each event is stamped with the current UTC time.
    event["at"] = format_iso8601(utc_now());
    p.events.push_back(std::move(event));
  };

  site.Get("/", [&p, session_of](const Request& req, Response& res) {
    Effective e;
    {
      std::lock_guard lock(p.mutex);
      // The cookie is set on the first visit, so the login post that follows already has a
      // session.
      session_of(req, res);
      e = effective(p, "");
    }
    if (e.has("slow")) pause_ms(e.slow_ms);
    // A block page is answered with 403, an outage page with 200.
    send_html(res, e.block() ? 403 : 200, home_page(e));
  });

  site.Post("/AgenciaGO/api/login", [&p, &jobs, session_of, log](const Request& req, Response& res) {
    auto body = parse_json(req.body);
    // A body that is not a JSON object gets a bare 400, which the page script cannot parse.
    if (!body || !body->is_object()) {
      res.status = 400;
      return;
    }
    std::string uc = body->value("uc", std::string());
    std::string document = body->value("documento", std::string());
    Json birth = body->value("nascimento", Json());
    // A missing field type counts as "text", so the birth date is compared as typed.
    std::string birth_type = body->value("tipo_nascimento", std::string("text"));
    // Looked up before p.mutex is taken.
    std::optional<Json> holder = find_holder(jobs, uc, document);

    std::lock_guard lock(p.mutex);
    std::string sid = session_of(req, res);
    PortalSession& session = p.sessions[sid];
    // Settings come from the UC that was typed in, not from whatever the session was logged in as
    // before.
    Effective e = effective(p, uc);
    // session_uc: whom this session was logged in as before (a surviving session).
    log({{"kind", "login"},
         {"uc", uc},
         {"documento", document},
         {"nascimento", birth},
         {"tipo_nascimento", birth_type},
         {"session_uc", session.logged_in ? Json(session.uc) : Json()}});
    // Failures in order: error_001, error_002, then an unknown holder or a forced mismatch. A
    // failure leaves the session as it was, so an earlier login survives.
    if (e.has("error_001")) return send_json(res, {{"alert", ERROR_001_TEXT}});
    if (e.has("error_002")) return send_json(res, {{"alert", ERROR_002_TEXT}});
    if (!holder || e.has("mismatch")) return send_json(res, {{"alert", MISMATCH_TEXT}});
    Json ask = e.unit.value("ask_birth_date", Json());
    if (ask.is_string()) {
      // The first post without a birth date marks the question asked and returns the field type.
      // The page shows the field and the user submits again.
      if (birth.is_null()) {
        session.birth_asked = true;
        return send_json(res, {{"ask_birth", ask}});
      }
      std::string wanted = expected_birth(holder->value("birth_date", std::string()), ask.get<std::string>());
      // The submitted date must equal the holder's date converted for the field type. A holder
      // without birth_date can never pass.
      if (!birth.is_string() || birth.get<std::string>() != wanted || wanted.empty())
        return send_json(res, {{"alert", BIRTH_WRONG_TEXT}});
    }
    // Only here does a session become logged in, and it takes the UC as typed.
    session.uc = uc;
    session.logged_in = true;
    send_json(res, {{"next", "/AgenciaGO/"}});
  });

  site.Get("/AgenciaGO/", [&p, session_of](const Request& req, Response& res) {
    std::string uc;
    {
      std::lock_guard lock(p.mutex);
      PortalSession& session = p.sessions[session_of(req, res)];
      // Sessions that are not logged in are sent back to the login form.
      if (!session.logged_in) return res.set_redirect("/");
      uc = session.uc;
    }
    send_html(res, 200, landing_page(uc));
  });

  // "Sair": the session is logged out and the browser sent back to the
  // login form. Under "logout_error" the exit fails and the session stays.
  site.Get("/AgenciaGO/Sair\\.aspx", [&p, session_of, log](const Request& req, Response& res) {
    // Unlike the other routes, this one holds the lock while logging and answering, since it does
    // no pause.
    std::lock_guard lock(p.mutex);
    PortalSession& session = p.sessions[session_of(req, res)];
    // logout_error applies only to a logged-in session and is looked up with that session's UC.
    if (session.logged_in && effective(p, session.uc).has("logout_error")) {
      log({{"kind", "logout"}, {"uc", session.uc}, {"ok", false}});
      return send_html(res, 500, page("Erro", "<p>Não foi possível encerrar a sessão.</p>"));
    }
    if (session.logged_in) log({{"kind", "logout"}, {"uc", session.uc}, {"ok", true}});
    // The session is reset but keeps its id, so the browser's cookie still names a live session.
    session = PortalSession{};
    res.set_redirect("/");
  });

  // Makes one handler per page kind. It reads the session's UC and settings under the lock, then
  // pauses and renders outside it.
  auto service = [&p, session_of](const std::string& kind) {
    return [&p, session_of, kind](const Request& req, Response& res) {
      std::string uc;
      Effective e;
      {
        std::lock_guard lock(p.mutex);
        PortalSession& session = p.sessions[session_of(req, res)];
        if (!session.logged_in) return res.set_redirect("/");
        uc = session.uc;
        e = effective(p, uc);
      }
      if (e.has("slow")) pause_ms(e.slow_ms);
      send_html(res, e.block() ? 403 : 200, service_page(kind, e, uc));
    };
  };
  // The path arrives percent-decoded; accept the encoded spelling too.
  site.Get("/AgenciaGO/Servi(?:ç|%C3%A7)os/aberto/SegundaVia\\.aspx", service("segunda-via"));
  // Same handler factory for the history page; the "(?:ç|%C3%A7)" alternative matches either
  // spelling of the path.
  site.Get("/AgenciaGO/Servi(?:ç|%C3%A7)os/comum/HistoricoFaturas\\.aspx", service("historico"));

  site.Post("/AgenciaGO/api/faturas", [&p, session_of, log](const Request& req, Response& res) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object()) {
      res.status = 400;
      return;
    }
    Effective e;
    std::string uc;
    {
      std::lock_guard lock(p.mutex);
      PortalSession& session = p.sessions[session_of(req, res)];
      // An expired session is reported as an alert, still with status 200.
      if (!session.logged_in) return send_json(res, {{"alert", "Sessão expirada. Entre novamente."}});
      uc = session.uc;
      e = effective(p, uc);
      // Logged before the pause and the checks, so every list attempt appears in the events, even
      // failing ones.
      log({{"kind", "list"}, {"uc", uc}, {"request", *body}});
    }
    // The delay here pairs with the script's asynchronous fetch under slow_list.
    if (e.has("slow_list")) pause_ms(e.slow_ms);
    if (e.has("mismatch_after_login")) return send_json(res, {{"alert", MISMATCH_TEXT}});
    // The chosen UC must equal the session's UC, ignoring leading zeros. With session UC 12345,
    // the padded default 00000012345 is accepted but 123459 is refused.
    std::string chosen = body->value("uc", Json("")).is_string() ? body->value("uc", std::string()) : "";
    if (strip_zeros(chosen) != strip_zeros(uc) || chosen.empty())
      return send_json(res, {{"alert", "Selecione a unidade consumidora da sua sessão."}});
    std::string kind = body->value("pagina", std::string());
    std::string year;
    if (kind == "segunda-via") {
      // The second-copy page lists only for tipo "completa" with a non-empty motivo, so
      // "simplificada" is refused.
      if (body->value("tipo", Json()) != "completa" || body->value("motivo", Json()) == "" ||
          body->value("motivo", Json()).is_null())
        return send_json(res, {{"alert", "Informe o tipo de emissão e o motivo."}});
    } else {
      // Every other page kind needs a 4-character year.
      year = body->value("ano", Json("")).is_string() ? body->value("ano", std::string()) : "";
      if (year.size() != 4) return send_json(res, {{"alert", "Selecione o ano de referência."}});
    }
    Json answer = Json::object();
    // no_rows answers with an empty list and no message; empty instead leaves the rows out and
    // sends the no-bills message.
    if (e.has("no_rows")) {
      answer["rows"] = Json::array();
      return send_json(res, answer);
    }
    Json rows = Json::array();
    if (!e.has("empty")) {
      Json references = e.unit.value("references", Json::array());
      for (size_t i = 0; i < references.size(); ++i) {
        Json row = bill_row(references[i], i);
        // The history lists the bills up to the end of the chosen year.
        if (!year.empty() && row["referencia"].get<std::string>().substr(0, 4) > year) continue;
        rows.push_back(row);
      }
    }
    if (rows.empty())
      answer["message"] = EMPTY_TEXT;
    else
      answer["rows"] = rows;
    send_json(res, answer);
  });

  site.Get("/AgenciaGO/api/download", [&p, session_of, log](const Request& req, Response& res) {
    // The reference is used as given, only in the file name and the PDF text.
    std::string ref = req.get_param_value("ref");
    Effective e;
    std::string uc;
    {
      std::lock_guard lock(p.mutex);
      PortalSession& session = p.sessions[session_of(req, res)];
      // Without a logged-in session the download is an HTML page with status 403, not a file.
      if (!session.logged_in) return send_html(res, 403, page("Sessão expirada", "<p>Sessão expirada.</p>"));
      uc = session.uc;
      e = effective(p, uc);
      log({{"kind", "download"}, {"uc", uc}, {"referencia", ref}});
    }
    std::string filename = "fatura-" + uc + "-" + ref + ".pdf";
    if (e.has("download_elsewhere")) {
      // The same server under another name is another origin.
      std::string port;
      {
        std::lock_guard lock(p.mutex);
        port = p.origin.substr(p.origin.rfind(':') + 1);
      }
      return res.set_redirect("http://localhost:" + port + "/AgenciaGO/api/arquivo?uc=" + uc + "&ref=" + ref);
    }
    // "download_inline": shown in the browser rather than offered as a file.
    res.set_header("Content-Disposition",
                   std::string(e.has("download_inline") ? "inline" : "attachment") + "; filename=\"" + filename + "\"");
    // An HTML page sent as an octet-stream attachment with a .pdf name.
    if (e.has("download_html")) {
      res.status = 200;
      res.set_content(page("Fatura", "<p>Fatura indisponível para download.</p>"), "application/octet-stream");
      return;
    }
    // Shared ownership, because the content providers below run after the handler returns and
    // still need the bytes.
    auto pdf = std::make_shared<std::string>(portal_bill_pdf(uc, ref));
    if (e.has("download_drop")) {
      // Promise the whole body, send half of it, then drop the connection.
      pdf->append(200000, ' ');
      res.set_content_provider(pdf->size(), "application/pdf",
                               [pdf](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Only the first call writes. Returning false makes the server
                                 // library end the response, so the client receives fewer bytes
                                 // than Content-Length.
                                 if (offset == 0) sink.write(pdf->data(), pdf->size() / 2);
                                 pause_ms(200);
                                 return false;
                               });
      return;
    }
    // The declared length is one byte over the limit. The first call sends the whole PDF, and each
    // later call sends at most 1 MiB of spaces, capped at the length asked for.
    if (e.has("download_oversized")) {
      // A real PDF head, then padding past the agent's limit, sent in pieces.
      res.set_content_provider(OVERSIZED_PDF_BYTES, "application/pdf",
                               [pdf](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string padding(1 << 20, ' ');
                                 if (offset < pdf->size())
                                   return sink.write(pdf->data() + offset, pdf->size() - offset);
                                 return sink.write(padding.data(), std::min(length, padding.size()));
                               });
      return;
    }
    if (e.has("download_stall")) {
      // Half the file at once, the rest only after slow_ms (or never, when
      // the browser gives up first).
      const int stall_ms = e.slow_ms;
      res.set_content_provider(pdf->size(), "application/pdf",
                               [pdf, stall_ms](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call writes the first half; the next call starts at
                                 // that offset.
                                 if (offset == 0) return sink.write(pdf->data(), pdf->size() / 2);
                                 // Waits in 50 ms steps for up to slow_ms, stopping early once the
                                 // client has gone; then the second half is written if the client
                                 // is still there.
                                 for (int waited = 0; waited < stall_ms && sink.is_writable(); waited += 50) pause_ms(50);
                                 return sink.is_writable() && sink.write(pdf->data() + offset, pdf->size() - offset);
                               });
      return;
    }
    // Without a download behaviour the whole PDF is sent at once.
    res.status = 200;
    res.set_content(*pdf, "application/pdf");
  });

  // What "block_after_list" pages poll: the block page once the UC's settings
  // block, and the note that it is shown.
  site.Get("/AgenciaGO/api/estado", [&p, session_of](const Request& req, Response& res) {
    std::lock_guard lock(p.mutex);
    PortalSession& session = p.sessions[session_of(req, res)];
    // Only a logged-in session's UC settings can produce a block page; every other session gets
    // {}.
    const char* block = session.logged_in ? effective(p, session.uc).block() : nullptr;
    send_json(res, block ? Json{{"block_html", block}} : Json::object());
  });
  site.Post("/AgenciaGO/api/bloqueio-exibido", [&p, session_of, log](const Request& req, Response& res) {
    std::lock_guard lock(p.mutex);
    PortalSession& session = p.sessions[session_of(req, res)];
    // The event records the session's UC, which is empty when the session is not logged in.
    log({{"kind", "block_shown"}, {"uc", session.uc}});
    send_json(res, Json::object());
  });

  // The confirmation on a pop-up of its own ("confirm_popup").
  site.Get("/AgenciaGO/confirmacao", [&p, session_of](const Request& req, Response& res) {
    std::string ref = req.get_param_value("ref");
    {
      std::lock_guard lock(p.mutex);
      if (!p.sessions[session_of(req, res)].logged_in) return res.set_redirect("/");
    }
    // The reference is checked because it is inserted into the page's markup.
    if (!is_reference(ref)) return send_html(res, 400, page("Erro", "<p>Referência inválida.</p>"));
    send_html(res, 200, confirmation_popup_page(ref));
  });

  // A pop-up that starts the download in its opener and closes itself while
  // its own page is still loading ("popup_closes"): its body never arrives.
  site.Get("/AgenciaGO/aguarde", [&p, session_of](const Request& req, Response& res) {
    std::string ref = req.get_param_value("ref");
    {
      std::lock_guard lock(p.mutex);
      if (!p.sessions[session_of(req, res)].logged_in) return res.set_redirect("/");
    }
    if (!is_reference(ref)) return send_html(res, 400, page("Erro", "<p>Referência inválida.</p>"));
    // After 1.5 s the script calls the opener's baixar with the reference and closes the window.
    // The reference passed is_reference, so only digits and a dash go into the quoted script.
    auto head = std::make_shared<std::string>(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Aguarde</title><script>"
        "setTimeout(function () { opener.baixar('" + ref + "'); window.close(); }, 1500);</script>");
    // A declared length (not chunked): the server library would hold a
    // chunked head back to compress it.
    const size_t rest = 64;
    // Declares the head plus 64 bytes. The first call sends the head; the next waits up to 30 s
    // while the client stays connected before sending the spaces, so the page never finishes
    // loading before it closes.
    res.set_content_provider(head->size() + rest, "text/html; charset=utf-8",
                             [head, rest](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(head->data(), head->size());
                               for (int waited = 0; waited < 30000 && sink.is_writable(); waited += 50) pause_ms(50);
                               return sink.is_writable() && sink.write(std::string(rest, ' ').data(), rest);
                             });
  });

  // Where "download_elsewhere" sends the bill; no session here, only digits.
  site.Get("/AgenciaGO/api/arquivo", [](const Request& req, Response& res) {
    std::string uc = req.get_param_value("uc");
    std::string ref = req.get_param_value("ref");
    // Needs a UC of digits only and a 7-character reference of digits and dashes; anything else
    // gets a 404.
    if (uc.empty() || ref.size() != 7 || uc.find_first_not_of("0123456789") != std::string::npos ||
        ref.find_first_not_of("0123456789-") != std::string::npos)
      return send_html(res, 404, page("Arquivo", "<p>Arquivo inexistente.</p>"));
    res.set_header("Content-Disposition", "attachment; filename=\"fatura-" + uc + "-" + ref + ".pdf\"");
    res.status = 200;
    res.set_content(portal_bill_pdf(uc, ref), "application/pdf");
  });
}

void register_portal_admin_routes(SimServer& matrix, std::string admin_token, PortalState& p) {
  // Wraps each admin handler with the token check and turns its validation errors into 400
  // answers.
  auto guarded = [admin_token](std::function<void(const Request&, Response&)> handler) {
    return [admin_token, handler](const Request& req, Response& res) {
      std::string given = req.get_header_value("X-Sim-Admin");
      // The sizes are compared first, because CRYPTO_memcmp needs equal lengths; it compares
      // without stopping at the first difference. An empty configured token refuses every request.
      if (admin_token.empty() || given.size() != admin_token.size() ||
          CRYPTO_memcmp(given.data(), admin_token.data(), given.size()) != 0) {
        arvendo::sim::send_json(res, 403, {{"error", "admin_token_required"}});
        return;
      }
      // invalid_argument from body_of or check_settings, and JSON type errors from get<>, become
      // 400 with the message.
      try {
        handler(req, res);
      } catch (const std::invalid_argument& e) {
        arvendo::sim::send_json(res, 400, {{"error", e.what()}});
      } catch (const nlohmann::json::exception& e) {
        arvendo::sim::send_json(res, 400, {{"error", e.what()}});
      }
    };
  };
  auto body_of = [](const Request& req) {
    // An empty body counts as {}.
    auto body = parse_json(req.body.empty() ? "{}" : req.body);
    if (!body) throw std::invalid_argument("body is not JSON");
    return *body;
  };

  // Returns a snapshot of the origin, the global config, all per-UC settings and the event log.
  matrix.get_plain("/__admin/portal", guarded([&p](const Request&, Response& res) {
    std::lock_guard lock(p.mutex);
    Json units = Json::object();
    for (const auto& [uc, settings] : p.units) units[uc] = settings;
    arvendo::sim::send_json(res, 200, {{"origin", p.origin}, {"config", p.config}, {"units", units}, {"events", p.events}});
  }));
  // Validated before the lock is taken. The new config replaces the old one wholly; nothing is
  // merged.
  matrix.put_plain("/__admin/portal/config", guarded([&p, body_of](const Request& req, Response& res) {
    Json settings = body_of(req);
    check_settings(settings);
    std::lock_guard lock(p.mutex);
    p.config = settings;
    arvendo::sim::send_json(res, 200, settings);
  }));
  // Keyed by the digits in the path exactly as given. effective() looks up the session's UC as
  // typed, so 012345 and 12345 are different entries.
  matrix.put_plain("/__admin/portal/units/([0-9]+)", guarded([&p, body_of](const Request& req, Response& res) {
    Json settings = body_of(req);
    check_settings(settings);
    std::lock_guard lock(p.mutex);
    p.units[req.matches[1]] = settings;
    arvendo::sim::send_json(res, 200, settings);
  }));
  // Sessions are cleared too. Every browser is logged out, and its next request gets a new cookie.
  matrix.delete_plain("/__admin/portal", guarded([&p](const Request&, Response& res) {
    std::lock_guard lock(p.mutex);
    p.config = Json::object();
    p.units.clear();
    p.sessions.clear();
    p.events = Json::array();
    arvendo::sim::send_json(res, 200, {{"cleared", true}});
  }));
}

// ---- PortalSite ----

PortalSite::PortalSite(SimState& state) : state_(state) {
  // Idle keep-alive connections are closed after 2 seconds.
  server_.set_keep_alive_timeout(2);
  // Routes are registered at construction, before start() binds.
  register_portal_routes(server_, state_, portal_);
}

PortalSite::~PortalSite() { stop(); }

void PortalSite::register_admin_routes(SimServer& matrix, std::string admin_token) {
  register_portal_admin_routes(matrix, std::move(admin_token), portal_);
}

void PortalSite::start(int port) {
  // Port 0 returns whatever port bind_to_any_port chose; a fixed port maps bind success to that
  // port. Failure is -1.
  int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  {
    std::lock_guard lock(portal_.mutex);
    // Set under the lock, because download_elsewhere and the admin snapshot read it from other
    // threads.
    portal_.origin = "http://127.0.0.1:" + std::to_string(bound);
  }
  // listen_after_bind blocks, so it runs on the site's own thread.
  serving_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server that is already listening.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) pause_ms(10);
}

// A second call finds the server stopped and the thread already joined, and does nothing.
void PortalSite::stop() {
  if (server_.is_running()) server_.stop();
  if (serving_.joinable()) serving_.join();
}

std::string PortalSite::origin() {
  std::lock_guard lock(portal_.mutex);
  return portal_.origin;
}

}  // namespace arvendo::sim
