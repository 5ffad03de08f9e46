/*
 * Drives Chrome through the portal to collect the bills of one lease. run opens or borrows a
 * browser, login fills the UC, the document and an optional birth date, and collect opens the
 * second-copy or history page, reads the bill rows and downloads the chosen ones as PDFs. Every
 * wait calls check_, so a stop request ends the collection, and guard turns block pages, outages,
 * challenges and recorded dialogs into a PortalResult. Step objects keep a stack of step names
 * whose state at the first failure goes into the error evidence. IsolatedBrowserScope lets
 * consecutive collections on one thread share a browser context.
 */
#include "collectors/browser_collector.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "common/files.h"
#include "common/regex.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/paths.h"
#include "platform/system_info.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

using Clock = std::chrono::steady_clock;

// Portal paths, kept percent-encoded exactly as the portal writes them.
constexpr const char* SECOND_PATH = "/AgenciaGO/Servi%C3%A7os/aberto/SegundaVia.aspx";
constexpr const char* HISTORY_PATH = "/AgenciaGO/Servi%C3%A7os/comum/HistoricoFaturas.aspx";

constexpr const char* UC_FIELD = "#WEBDOOR_headercorporativogo_txtUC";
constexpr const char* DOCUMENT_FIELD = "#WEBDOOR_headercorporativogo_txtDocumento";
// Matches by name or id containing "nasc", ignoring case, or any visible date input; login fills
// only the first match.
constexpr const char* BIRTH_FIELDS =
    "input[name*='nasc' i]:visible,input[id*='nasc' i]:visible,input[type='date']:visible";
constexpr const char* CHALLENGE_FRAME = "iframe[title*=\"recaptcha challenge\" i]:visible";
// A row counts as a bill only when it has one of these visible controls to click.
constexpr const char* ROW_CONTROLS =
    "a:visible,button:visible,input[type='button']:visible,input[type='image']:visible";

constexpr const char* MSG_BLOCKED =
    "O portal exibiu Access denied / Error 15. Nenhuma nova UC sera tentada nesta rodada.";
constexpr const char* MSG_UNAVAILABLE = "O portal informou indisponibilidade do sistema.";
constexpr const char* MSG_CHALLENGE = "O portal solicitou verificacao interativa. A coleta foi interrompida.";
constexpr const char* MSG_NO_FORM =
    "A pagina inicial nao disponibilizou os campos UC e documento em 60 segundos. Nenhum endereco alternativo "
    "foi aberto e nenhum dado foi enviado.";
constexpr const char* MSG_FORM_STAYED =
    "O formulario continuou visivel apos tres envios e espera de 45 segundos por envio.";
constexpr const char* MSG_NO_UC =
    "A UC exata da tarefa nao consta nas opcoes do portal. Nenhuma UC parecida foi selecionada.";
constexpr const char* MSG_TRANSFER_FAILED = "O navegador informou falha ao transferir o PDF.";
constexpr const char* MSG_NOT_PDF = "O arquivo recebido nao e um PDF valido.";
constexpr const char* MSG_NO_PDF =
    "O portal nao entregou PDF em 70 segundos apos o pedido. Nenhum sucesso foi registrado.";
constexpr const char* MSG_NO_ROWS =
    "Pagina sem linhas nem mensagem explicita de ausencia. Nao sera registrada como sem fatura.";
constexpr const char* MSG_NOT_LISTED = "A referencia solicitada nao esta disponivel nesta consulta.";
constexpr const char* MSG_NO_CHROME = "Google Chrome nao encontrado neste computador.";
// Not a portal outcome of its own: the list re-rendered between reading and
// clicking, and the bill is no longer where any row says it is.
std::string msg_list_changed(const std::string& reference) {
  return "A lista de faturas mudou durante a coleta e a referencia " + reference +
         " nao foi encontrada de novo. Nenhum PDF foi atribuido a outra referencia.";
}
// A list read while the page re-renders it is read again, this many times.
constexpr int LIST_ATTEMPTS = 3;

// A month as a three-letter abbreviation or 1 to 12 with an optional leading zero, a slash with
// optional spaces, then a 20xx year; reference() applies it to upper-cased text.
ARVENDO_STATIC_REGEX(reference_re,
                     R"(\b(JAN|FEV|MAR|ABR|MAI|JUN|JUL|AGO|SET|OUT|NOV|DEZ|0?[1-9]|1[0-2])\s*/\s*(20\d{2})\b)")
ARVENDO_STATIC_REGEX(empty_list_re, "nao possui faturas|nao ha faturas|nenhuma fatura|nao existem faturas")
ARVENDO_STATIC_REGEX(amount_re, R"((?:R\$\s*)?([\d.]+,\d{2}))")
ARVENDO_STATIC_REGEX(digit_re, R"(\d)")

// A number written in decimal digits of any script.
int decimal(std::string_view digits) {
  // ascii_digits maps each digit to '0' to '9' first; callers pass only the month or year groups
  // of reference_re, so values stay small.
  int value = 0;
  for (char c : ascii_digits(digits)) value = value * 10 + (c - '0');
  return value;
}

// Joins every digit of the text and strips leading zeros: "UC 0012-3" gives "123"; text without
// digits, or with zeros only, gives an empty string.
std::string digits_without_leading_zeros(std::string_view text) {
  std::string digits;
  for (const auto& match : digit_re().find_all(text)) digits += match.str();
  size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string() : digits.substr(first);
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Only ASCII letters change; the unsigned char keeps bytes of UTF-8 text from reaching tolower as
// negative values.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Uses the local calendar, so just after midnight on 1 January the new year is already the one
// chosen.
std::string current_local_year() {
  return std::to_string(local_calendar(std::time(nullptr)).tm_year + 1900);
}

// The failure with whatever call trace the exception carries: its class and
// the chain of nested causes.
std::string describe_failure(const std::exception_ptr& failure) {
  std::ostringstream out;
  // Recursive: each nested cause is written one level deeper, two spaces per level. NamedError is
  // caught first so its class_name replaces the typeid name.
  std::function<void(const std::exception_ptr&, int)> write = [&](const std::exception_ptr& ep, int depth) {
    try {
      std::rethrow_exception(ep);
    } catch (const NamedError& e) {
      out << std::string(depth * 2, ' ') << e.class_name() << ": " << e.what() << "\n";
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        write(std::current_exception(), depth + 1);
      }
    } catch (const std::exception& e) {
      out << std::string(depth * 2, ' ') << typeid(e).name() << ": " << e.what() << "\n";
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        write(std::current_exception(), depth + 1);
      }
    } catch (...) {
      // Something not derived from std::exception cannot be described further, and no nesting is
      // followed from it.
      out << std::string(depth * 2, ' ') << "unknown failure\n";
    }
  };
  write(failure, 0);
  return out.str();
}

}  // namespace

// Lower-cases, decomposes with NFKD and drops combining marks, so "Indisponível" and
// "INDISPONIVEL" both become "indisponivel" for the contains checks.
std::string normalize(std::string_view text) { return without_combining_marks(nfkd(to_lower(text))); }

// Finds the first month/year pair and gives it as YYYY-MM, or an empty string when there is none.
// Example: "Fatura FEV / 2024" matches FEV and 2024 and gives "2024-02"; "3/2025" gives "2025-03".
std::string reference(std::string_view text) {
  static const std::map<std::string, int> MONTHS = {{"JAN", 1}, {"FEV", 2}, {"MAR", 3}, {"ABR", 4},
                                                    {"MAI", 5}, {"JUN", 6}, {"JUL", 7}, {"AGO", 8},
                                                    {"SET", 9}, {"OUT", 10}, {"NOV", 11}, {"DEZ", 12}};
  auto match = reference_re().search(to_upper(text));
  if (!match) return "";
  std::string month_text = match->str(1);
  auto named = MONTHS.find(month_text);
  // Named months map through MONTHS; numeric ones are parsed.
  int month = named != MONTHS.end() ? named->second : decimal(month_text);
  int year = decimal(match->str(2));
  // The regex holds the year to four digits and the month to 1 to 12, so the text fits the buffer.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d", year, month);
  return buffer;
}

// Compares digits only, without leading zeros, punctuation or labels, against the option's text or
// its value. A UC "0012345" matches an option reading "12345 - RUA X" or valued "12345", but not
// "123456".
bool uc_option_matches(std::string_view option_text, std::string_view option_value, std::string_view uc) {
  std::string wanted = digits_without_leading_zeros(uc);
  // A UC of zeros only would match every option without digits.
  if (wanted.empty()) return false;
  return digits_without_leading_zeros(option_text) == wanted || digits_without_leading_zeros(option_value) == wanted;
}

// Turns dd/mm/yyyy into yyyy-mm-dd only for a field of type date; any other field, or a date
// without '/', gets the text unchanged. Example: "05/03/1980" gives "1980-03-05".
std::string birth_date_for_field(const std::string& birth_date, const std::string& field_type) {
  if (lower_ascii(field_type) != "date" || birth_date.find('/') == std::string::npos) return birth_date;
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(birth_date);
  while (std::getline(in, part, '/')) parts.push_back(part);
  // getline yields no final empty part after a trailing '/', so one is added: "05/03/" counts
  // three parts, the last empty, while "05/03" counts two and is refused.
  if (birth_date.back() == '/') parts.emplace_back();
  if (parts.size() != 3) throw std::invalid_argument("Data de nascimento fora do formato dia/mes/ano.");
  return parts[2] + "-" + parts[1] + "-" + parts[0];
}

// ---- BrowserCollector ----

BrowserCollector::BrowserCollector(Lease lease, fs::path folder, fs::path profile, CheckCallback check,
                                   ObserveCallback observe, StatusCallback status, CollectorTiming timing)
    : lease_(std::move(lease)),
      folder_(std::move(folder)),
      profile_(std::move(profile)),
      check_(std::move(check)),
      observe_(std::move(observe)),
      status_(std::move(status)),
      timing_(timing) {
  // An empty check becomes a no-op, so every later check_() call can be made without a test.
  if (!check_) check_ = [] {};
  // The evidence folder exists from the start, so later writes into folder_ need no check.
  fs::create_directories(folder_);
}

std::string BrowserCollector::home_url() { return portal_origin() + "/"; }
std::string BrowserCollector::second_copy_url() { return portal_origin() + SECOND_PATH; }
std::string BrowserCollector::history_url() { return portal_origin() + HISTORY_PATH; }

// Pushes the name and remembers how many exceptions were in flight, so the destructor can tell
// whether a new exception is unwinding it.
BrowserCollector::Step::Step(BrowserCollector& collector, std::string name)
    : collector(collector), uncaught(std::uncaught_exceptions()) {
  collector.steps_.push_back(std::move(name));
}

// Only the innermost step unwinding with a new exception fills failed_in_, and only while it is
// empty, so the whole stack, outermost first, is captured while every name is still present. Code
// that catches and recovers clears failed_in_ so a later failure records its own stack.
BrowserCollector::Step::~Step() {
  if (std::uncaught_exceptions() > uncaught && collector.failed_in_.empty()) {
    for (const auto& step : collector.steps_) collector.failed_in_ += "  in " + step + "\n";
  }
  collector.steps_.pop_back();
}

// Scales a product delay by timing_.pauses, never below 1 ms: 0.08 s with a scale of 1.0 gives 80
// ms; with a scale of 0, 1 ms.
int BrowserCollector::pause_ms(double seconds) const {
  double ms = seconds * 1000.0 * timing_.pauses;
  return ms < 1.0 ? 1 : static_cast<int>(ms);
}

// The same scaling with timing_.deadlines, for limits rather than pauses, at least 1 ms:
// deadline(45) with a scale of 0.1 gives 4500 ms.
std::chrono::milliseconds BrowserCollector::deadline(double seconds) const {
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(seconds * 1000.0 * timing_.deadlines)));
}

void BrowserCollector::say(const std::string& text) const {
  if (status_) status_(text);
}

// Appends the dialog to messages_ and rewrites the whole list to the evidence file, so the file
// holds every dialog seen so far; guard reads messages_ later.
void BrowserCollector::dialog(Dialog& shown) {
  messages_.push_back(PortalDialog{format_iso8601(utc_now()), shown.message()});
  Json records = Json::array();
  for (const auto& message : messages_) records.push_back(Json{{"at", message.at}, {"message", message.message}});
  // Accept even when the evidence file cannot be written: a pending dialog
  // would freeze the page.
  try {
    write_json_file(folder_ / "portal-dialogs.private.json", records, JSON_PRETTY_UTF8);
  } catch (...) {
    shown.accept();
    throw;
  }
  shown.accept();
}

// Called around portal actions. Reads the body text, normalized, and throws a PortalResult for a
// block page, an outage notice, a recorded registration-mismatch dialog or a visible challenge
// frame; otherwise gives that text to the caller.
std::string BrowserCollector::guard(Page& page) {
  Step step(*this, "guard " + page.url());
  check_();
  std::string text = normalize(page.locator("body").inner_text(8000));
  if (contains(text, "error 15") || contains(text, "access denied") || contains(text, "request was blocked"))
    throw PortalResult(std::string(OUTCOME_SECURITY_CHALLENGE), MSG_BLOCKED);
  if (contains(text, "sistema indisponivel") || contains(text, "temporariamente indisponivel"))
    throw PortalResult(std::string(OUTCOME_PORTAL_UNAVAILABLE), MSG_UNAVAILABLE);
  // Dialogs of the whole collection are checked, so a mismatch dialog shown once fails every later
  // guard.
  for (const auto& message : messages_) {
    std::string said = normalize(message.message);
    if (contains(said, "dados informados") && contains(said, "nao foram encontrados") && contains(said, "base de dados"))
      throw PortalResult(std::string(OUTCOME_REGISTRATION_MISMATCH), message.message);
  }
  if (page.locator(CHALLENGE_FRAME).count() > 0)
    throw PortalResult(std::string(OUTCOME_SECURITY_CHALLENGE), MSG_CHALLENGE);
  return text;
}

// Sleeps in slices of at most 500 ms and calls check_ before each, so a stop request is seen
// between slices even during long pauses.
void BrowserCollector::wait(Page& page, double seconds) {
  // `seconds` is the product's timing; the pause scale applies here.
  const auto end = Clock::now() + std::chrono::milliseconds(pause_ms(seconds));
  while (Clock::now() < end) {
    check_();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    page.wait_for_timeout(static_cast<int>(std::clamp<long long>(left, 1, 500)));
  }
}

// Clicks and clears the field, enters the text, presses Tab to leave it, then pauses one second;
// typed keys are spaced by a scaled 0.08 s.
void BrowserCollector::fill(Page& page, const Locator& element, const std::string& text) {
  Step step(*this, "fill " + element.describe());
  element.click();
  element.fill("");
  // Chrome's date control reads typed keys in the locale's field order, so a
  // typed ISO date would land in the wrong fields; a date input takes its
  // value whole.
  auto type = element.get_attribute("type");
  if (type && lower_ascii(*type) == "date")
    element.fill(text);
  else
    element.type(text, pause_ms(0.08));
  element.press("Tab");
  wait(page, 1);
}

// Waits up to a scaled 60 s for both fields to be visible and enabled, fills them, then submits up
// to three times. After each click it watches up to 45 s for the UC field to vanish while a
// "Contas" text appears, which counts as logged in. A birth-date field that appears only after a
// submission ends that watch early so the next attempt fills it; the date is filled at most once.
void BrowserCollector::login(Page& page) {
  Step step(*this, "login");
  say("Abrindo o portal e aguardando o formulario.");
  page.navigate(home_url(), 60000);

  Locator uc_field = page.locator(UC_FIELD);
  Locator document_field = page.locator(DOCUMENT_FIELD);
  const auto form_deadline = Clock::now() + deadline(60);
  while (true) {
    guard(page);
    if (uc_field.is_visible() && document_field.is_visible() && uc_field.is_enabled() && document_field.is_enabled())
      break;
    if (Clock::now() >= form_deadline) throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_NO_FORM);
    wait(page, 1);
  }

  wait(page, 3);
  guard(page);
  fill(page, uc_field, lease_.uc());
  fill(page, document_field, lease_.holder().document);

  bool birth_date_filled = false;
  Locator birth_fields = page.locator(BIRTH_FIELDS);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    guard(page);
    const std::string& birth_date = lease_.holder().birth_date;
    if (birth_fields.count() > 0 && !birth_date.empty() && !birth_date_filled) {
      Locator field = birth_fields.first();
      std::string value = birth_date_for_field(birth_date, field.get_attribute("type").value_or(""));
      fill(page, field, value);
      birth_date_filled = true;
    }
    wait(page, 2);
    say("Login: envio " + std::to_string(attempt) + "; aguardando a resposta do portal.");
    // Clicks the first button whose name is one of the three labels.
    page.get_by_role("button", TextMatch::regex("^Entrar$|^Continuar$|^Confirmar$", true)).first().click(20000);

    const auto answer_deadline = Clock::now() + deadline(45);
    while (Clock::now() < answer_deadline) {
      wait(page, 1);
      guard(page);
      if (page.locator(std::string(UC_FIELD) + ":visible").count() == 0 &&
          page.get_by_text(TextMatch::regex("^Contas$", true)).count() > 0) {
        wait(page, 3);
        say("Acesso confirmado.");
        return;
      }
      if (!birth_date_filled && birth_fields.count() > 0) break;
    }
  }

  // After three unanswered submissions, a dialog carrying #001 or #002 makes the failure an
  // outage, reported with the latest dialog's text, not the matching one.
  for (const auto& message : messages_) {
    if (contains(message.message, "#002") || contains(message.message, "#001"))
      throw PortalResult(std::string(OUTCOME_PORTAL_UNAVAILABLE), messages_.back().message);
  }
  throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_FORM_STAYED);
}

// Tries the options in page order and selects the first whose digits equal the lease's UC; without
// an exact match it throws MSG_NO_UC instead of picking a similar UC.
void BrowserCollector::select_uc(Page& page) {
  Step step(*this, "select_uc");
  Locator combo = page.locator("#CONTENT_comboBoxUC");
  combo.wait_for(ElementState::VISIBLE, 30000);
  Locator options = combo.locator("option");
  const int count = options.count();
  for (int i = 0; i < count; ++i) {
    Locator option = options.nth(i);
    std::string text = option.inner_text();
    std::string value = option.get_attribute("value").value_or("");
    if (uc_option_matches(text, value, lease_.uc())) {
      combo.select_option(value);
      wait(page, 1);
      return;
    }
  }
  throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_NO_UC);
}

// Keeps only visible table rows that hold a month/year reference and at least one clickable
// control. An ElementDetached during reading restarts the whole read, up to LIST_ATTEMPTS times;
// on the last attempt it propagates.
std::vector<ListedRow> BrowserCollector::rows(Page& page) {
  Step step(*this, "rows");
  for (int attempt = 1;; ++attempt) {
    try {
      std::vector<ListedRow> listed;
      Locator table_rows = page.locator("table tr:visible");
      const int count = table_rows.count();
      for (int i = 0; i < count; ++i) {
        // Pinned first, then read: the text and the element belong together,
        // and a re-rendered list can never put another bill behind this row.
        Locator row = table_rows.nth(i).pin(3000);
        std::string text = row.inner_text(3000);
        std::string month = reference(text);
        if (!month.empty() && row.locator(ROW_CONTROLS).count() > 0) listed.push_back(ListedRow{month, text, row});
      }
      return listed;
    } catch (const ElementDetached&) {
      // The page re-rendered the list while it was read: read it again.
      if (attempt == LIST_ATTEMPTS) throw;
      // The failure was handled, so the step stack it recorded is dropped.
      failed_in_.clear();
    }
  }
}

// Clicks the action once, then polls every 0.5 s for up to a scaled 70 s. The first download seen
// on any page of the context is saved, and each page's confirmation button (#CONTENT_btnModal,
// else an OK button) is clicked at most once. guard runs on every open page, so a block shown in a
// pop-up also ends the wait.
fs::path BrowserCollector::download(Page& page, BrowserContext& context, const Locator& action,
                                    const fs::path& target) {
  Step step(*this, "download " + utf8_from_path(target.filename()));
  // Downloads of every page of the context, open now or opened meanwhile
  // (pop-ups); one handler, removed in one step whatever the pages did.
  std::vector<DownloadRef> seen;
  // The handler is removed however download leaves; a failure to remove it is swallowed because it
  // happens in a destructor.
  struct Listening {
    BrowserContext& context;
    HandlerId id;
    ~Listening() {
      try {
        context.remove_download_handler(id);
      } catch (...) {
      }
    }
  } listening{context, context.on_download([&seen](const DownloadRef& started) { seen.push_back(started); })};

  action.click(20000);
  const auto give_up = Clock::now() + deadline(70);
  // Pages are remembered by address, so a modal that stays visible is not clicked again.
  std::set<const Page*> confirmed;
  while (Clock::now() < give_up) {
    wait(page, 0.5);
    // Only the first download is used; save_download gets the same give_up time, so one budget
    // covers the request and the transfer.
    if (!seen.empty()) return save_download(*seen.front(), target, give_up);
    for (const auto& open : context.pages()) {
      if (open->is_closed()) continue;
      try {
        guard(*open);
        Locator button = open->locator("#CONTENT_btnModal:visible");
        if (button.count() == 0) button = open->get_by_role("button", TextMatch::regex("^OK$", true));
        if (button.count() > 0 && !confirmed.count(open.get())) {
          confirmed.insert(open.get());
          button.first().click(10000);
        }
      } catch (const BrowserError&) {
        // A page that closed while it was visited (a pop-up done with its
        // work) has nothing more to show.
        if (!open->is_closed()) throw;
        failed_in_.clear();
      }
    }
  }
  throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_NO_PDF);
}

// Waits for the transfer for the time left until give_up, never less than one second, then saves
// it. The file must have a readable size of at most MAX_PDF_BYTES and start with "%PDF-"; a file
// shorter than five bytes gives a short head and fails the same test.
fs::path BrowserCollector::save_download(Download& started, const fs::path& target,
                                         std::chrono::steady_clock::time_point give_up) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
  std::optional<std::string> failed;
  try {
    // failure() gives the browser's error text, or nothing when the transfer completed.
    failed = started.failure(static_cast<int>(std::max<long long>(left, 1000)));
  } catch (const BrowserTimeout&) {
    // Begun, but not finished within the time the portal has to deliver.
    throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_NO_PDF);
  }
  if (failed) throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_TRANSFER_FAILED);
  started.save_as(target);
  std::error_code error;
  // The size error is tested with the head below, so a file that could not be measured is reported
  // as not a PDF.
  auto size = fs::file_size(target, error);
  std::string head;
  {
    std::ifstream in(target, std::ios::binary);
    char buffer[5] = {};
    in.read(buffer, 5);
    head.assign(buffer, static_cast<size_t>(in.gcount()));
  }
  if (error || size > static_cast<uintmax_t>(MAX_PDF_BYTES) || head != "%PDF-")
    throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_NOT_PDF);
  return target;
}

// Each attempt first re-reads the held row and clicks only while it still shows the same
// reference. If it does not, or the row detached, the list is read again and the row with that
// reference takes its place; a list without it ends the loop at once. After LIST_ATTEMPTS misses,
// no PDF is taken from another row.
fs::path BrowserCollector::download_row(Page& page, BrowserContext& context, const ListedRow& listed) {
  Step step(*this, "download_row " + listed.reference);
  // Named by reference, such as 2024-02.pdf, so two downloads of one reference would write the
  // same file; collect skips the duplicate.
  const fs::path target = folder_ / (listed.reference + ".pdf");
  Locator row = listed.row;
  for (int attempt = 1; attempt <= LIST_ATTEMPTS; ++attempt) {
    try {
      // The row must still show the bill it was read as: a list that
      // re-rendered meanwhile may hold another bill where this one was.
      if (reference(row.inner_text(3000)) == listed.reference) {
        // Prefers a link or button whose text contains "download"; otherwise any clickable control
        // of the row.
        Locator action = row.locator("a, button").filter(TextMatch::contains("download"));
        if (action.count() == 0) action = row.locator("a[onclick],input[type='image'],input[type='button']");
        // A click that reaches the row after it left the page fails with
        // ElementDetached before any event is sent.
        return download(page, context, action.first(), target);
      }
    } catch (const ElementDetached&) {
      failed_in_.clear();
    }
    // A stop request is honoured before the list is read again.
    check_();
    std::optional<Locator> found;
    for (const auto& candidate : rows(page)) {
      if (candidate.reference == listed.reference) {
        found = candidate.row;
        break;
      }
    }
    if (!found) break;
    row = *found;
  }
  throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), msg_list_changed(listed.reference));
}

// Opens the page for the lease mode and selects the UC. For segunda-via it picks the complete
// emission and a fixed reason option; for the history it picks the year of the competence, or the
// current local year. It then submits and reads the rows. For segunda-via the listed amounts go to
// observe_ before any download, also when the page explicitly shows no bills; then it downloads
// the asked competence, or the newest history_count references.
Paths BrowserCollector::collect(Page& page, BrowserContext& context) {
  Step step(*this, "collect " + lease_.mode());
  const bool second_copy = lease_.mode() == "segunda-via";
  page.navigate(second_copy ? second_copy_url() : history_url(), 60000);
  wait(page, 2);
  guard(page);
  select_uc(page);

  if (second_copy) {
    page.locator("#CONTENT_cbTipoEmissao").select_option("completa");
    page.locator("#CONTENT_cbMotivo").select_option("ESV05");
  } else {
    // A competence is YYYY-MM, so its first four characters are the year to list.
    std::string year = lease_.competence().empty() ? current_local_year() : lease_.competence().substr(0, 4);
    page.locator("#CONTENT_ddReferencia").select_option(year);
  }

  wait(page, 2);
  page.locator("#CONTENT_btEnviar:visible,#CONTENT_btnEmitir:visible").first().click(20000);
  wait(page, 8);

  std::string text = guard(page);
  std::vector<ListedRow> listed = rows(page);
  page.screenshot(folder_ / "invoice-list.private.png");
  // Tested on the normalized body text, hence the unaccented phrases of empty_list_re.
  const bool explicitly_empty = empty_list_re().contains(text);

  if (second_copy && (!listed.empty() || explicitly_empty)) {
    Json faturas = Json::array();
    for (const auto& row : listed) {
      auto amount = amount_re().search(row.text);
      // The amount may be written in any script's digits; the matrix takes ASCII ones.
      std::string valor = amount ? ascii_digits(amount->str(1)) : "";
      // The due date is not read from the row and stays empty.
      faturas.push_back(Json{{"referencia", row.reference}, {"valor", valor}, {"vencimento", ""}});
    }
    Json snapshot = {{"schema_version", 1},
                     {"source", "equatorial_segunda_via"},
                     {"observed_at", format_iso8601(utc_now())},
                     {"complete", true},
                     {"faturas", faturas}};
    // The second argument names what the snapshot rests on: the portal's empty-list message or the
    // rows read.
    observe_(snapshot, Json(faturas.empty() ? "portal_empty_message" : "invoice_rows"));
  }

  // An empty list counts only when the page says so; rows that did not render are never recorded
  // as no bill.
  if (listed.empty() && !explicitly_empty) throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_NO_ROWS);

  std::vector<ListedRow> selected;
  for (const auto& row : listed)
    if (lease_.competence().empty() || row.reference == lease_.competence()) selected.push_back(row);
  // With a competence, no row of that reference means not available rather than a technical
  // failure; an explicitly empty list also ends here.
  if (selected.empty()) throw PortalResult(std::string(OUTCOME_NOT_AVAILABLE), MSG_NOT_LISTED);

  if (lease_.competence().empty()) {
    // YYYY-MM strings sort newest first in descending order: 2024-03, 2024-02, 2023-12;
    // stable_sort keeps page order among rows of one reference.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const ListedRow& a, const ListedRow& b) { return a.reference > b.reference; });
    // The cap counts rows, so a duplicated reference takes a place and is then skipped below.
    if (selected.size() > static_cast<size_t>(lease_.history_count())) selected.erase(selected.begin() + lease_.history_count(), selected.end());
  }

  Paths downloaded;
  std::set<std::string> handled;
  for (const auto& row : selected) {
    // Of two rows with one reference only the first is downloaded, since both would write the same
    // file.
    if (!handled.insert(row.reference).second) continue;
    check_();
    say("Baixando " + row.reference + ".");
    downloaded.push_back(download_row(page, context, row));
  }
  return downloaded;
}

// ---- IsolatedBrowserScope ----

namespace {
// The innermost live scope of this thread; scopes nest like a stack through outer_.
thread_local IsolatedBrowserScope* innermost_scope = nullptr;
}  // namespace

// Scopes must end in reverse order of creation on the same thread, since the destructor restores
// the previous innermost scope.
IsolatedBrowserScope::IsolatedBrowserScope() : outer_(innermost_scope) { innermost_scope = this; }

IsolatedBrowserScope::~IsolatedBrowserScope() {
  close();
  innermost_scope = outer_;
}

IsolatedBrowserScope* IsolatedBrowserScope::current() { return innermost_scope; }

// Drops the ready page, then closes and frees the context; a second call finds no context and
// closes nothing.
void IsolatedBrowserScope::close() noexcept {
  ready_.reset();
  if (context_) context_->close();
  context_.reset();
}

// Opens a fresh page, closes every other page and clears session cookies, leaving the context with
// one new page.
PageRef IsolatedBrowserScope::tidy() {
  PageRef page = context_->new_page(10000);
  for (const auto& other : context_->pages())
    if (other != page) other->close(10000);
  context_->clear_session_cookies(10000);
  return page;
}

// Reuses the kept context only while it is connected and was launched with the same profile and
// executable. The page left by end is handed over while it is still the only open page; otherwise
// the context is tidied again. A BrowserError here falls through to a new launch, and launches_
// counts each one.
BrowserContext& IsolatedBrowserScope::begin(const LaunchOptions& options, PageRef& page) {
  if (context_ && context_->is_connected() && profile_ == options.profile && executable_ == options.executable) {
    context_->set_check(options.check);
    try {
      auto pages = context_->pages();
      if (ready_ && !ready_->is_closed() && pages.size() == 1 && pages.front() == ready_) {
        page = ready_;
      } else {
        page = tidy();
      }
      // The ready page is handed over once; the next end sets a new one.
      ready_.reset();
      return *context_;
    } catch (const BrowserError&) {
      // Gone or no longer answering: a new one takes its place.
    }
  }
  close();
  context_ = std::make_unique<BrowserContext>(options);
  ++launches_;
  profile_ = options.profile;
  executable_ = options.executable;
  auto pages = context_->pages();
  // A new browser may open with a page already; that page is used instead of a second one.
  page = pages.empty() ? context_->new_page() : pages.front();
  return *context_;
}

// Clears the collection's check callback, then tidies the context for the next begin; if tidying
// fails the context is closed, so the next begin launches a new one.
void IsolatedBrowserScope::end() noexcept {
  if (!context_) return;
  context_->set_check({});
  try {
    if (context_->is_connected()) ready_ = tidy();
  } catch (...) {
    close();
  }
}

// ---- BrowserCollector::run ----

Paths BrowserCollector::run() {
  // Without Chrome the collection ends as a technical failure before any browser starts.
  auto chrome = chrome_path();
  if (!chrome) throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), MSG_NO_CHROME);

  LaunchOptions options;
  options.executable = *chrome;
  options.profile = profile_;
  options.headless = headless_requested();
  // A stop request also ends the platform's own waits (clicks, navigations).
  options.check = check_;

  // Inside an IsolatedBrowserScope the browser is borrowed and kept afterwards; without one, the
  // collection launches its own and closes it at the end.
  IsolatedBrowserScope* shared = IsolatedBrowserScope::current();
  std::unique_ptr<BrowserContext> own;
  PageRef page;
  BrowserContext* browser = nullptr;
  if (shared) {
    browser = &shared->begin(options, page);
  } else {
    own = std::make_unique<BrowserContext>(options);
    browser = own.get();
    auto open_pages = browser->pages();
    page = open_pages.empty() ? browser->new_page() : open_pages.front();
  }
  BrowserContext& context = *browser;
  // Nothing of this collection may be called once it has returned: a kept
  // browser outlives it.
  struct Closer {
    IsolatedBrowserScope* shared;
    BrowserContext& context;
    PageRef page;
    std::optional<HandlerId> dialogs;
    // Removes the dialog handler first, since its lambda captures this collector, then returns the
    // browser to the scope or closes the own one.
    ~Closer() {
      if (dialogs) page->remove_dialog_handler(*dialogs);
      if (shared)
        shared->end();
      else
        context.close();
    }
  } closer{shared, context, page, std::nullopt};
  // Kept in closer, so the handler is removed whenever run leaves.
  closer.dialogs = page->on_dialog([this](Dialog& shown) { dialog(shown); });
  // Chrome updates itself every few weeks; which build ran tells a failure
  // that an update brought from one the portal brought. Evidence only: a
  // failure to write it never stops the collection.
  try {
    write_text_file(folder_ / "browser-version.txt", context.browser_version() + "\n");
  } catch (...) {
  }

  try {
    login(*page);
    return collect(*page, context);
  } catch (...) {
    // Captured at once: the evidence steps below throw and catch exceptions of their own.
    std::exception_ptr failure = std::current_exception();
    // Evidence is written as far as it can be; a failure to write it never
    // takes the place of the failure it describes.
    try {
      page->screenshot(folder_ / "last-page.private.png", 5000);
    } catch (...) {
    }
    try {
      write_text_file(folder_ / "browser-error.private.txt",
                      describe_failure(failure) + failed_in_ + "Browser version: " + context.browser_version() + "\n");
    } catch (...) {
    }
    // A last guard may find the page's own cause, a block, an outage or a challenge, and that
    // PortalResult replaces the original failure; any other error from it is ignored.
    try {
      guard(*page);
    } catch (const PortalResult&) {
      throw;
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
}

// Builds a fresh BrowserCollector for each call, all with the same timing, so messages_, steps_
// and failed_in_ start empty for every lease.
DefaultCollector isolated_profile_collector(CollectorTiming timing) {
  return [timing](const Lease& lease, const fs::path& folder, const fs::path& profile, const CheckCallback& check,
                  const ObserveCallback& observe, const StatusCallback& status) {
    BrowserCollector collector(lease, folder, profile, check, observe, status, timing);
    return collector.run();
  };
}

}  // namespace arvendo
