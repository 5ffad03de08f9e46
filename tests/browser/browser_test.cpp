// Real headless Chromium against pages served on 127.0.0.1. One browser is
// shared by the suite (each start costs most of a second); the tests about
// starting and ending the browser start their own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <chrono>
#include <fstream>
#include <thread>

#include "browser/browser.h"
#include "browser/core.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/paths.h"
#include "support/processes.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace std::chrono_literals;

namespace {

// Each locator case below counts matches on this page, so it mixes attributes that differ only in
// case, elements hidden by display or visibility, a link named only by aria-label, an
// aria-disabled div with a button role, a hidden table row, a row with no control and two
// challenge-titled frames of which only one is shown.
const char* LOCATORS_PAGE = R"HTML(<!doctype html><html><body>
<h1>Portal de teste</h1>
<form>
  <label for="uc">UC de teste</label><input id="uc" name="txtUC">
  <input id="nasc1" name="DataNASC" type="text">
  <input id="nasc2" name="dataNasc" style="display:none">
  <input id="other" name="documento">
  <button type="button" id="entrar">Entrar</button>
  <button type="button" id="entrar2" style="visibility:hidden">Entrar</button>
  <input type="submit" value="Continuar">
  <a href="#x" aria-label="Confirmar agora"><img src="data:," alt=""></a>
  <div role="button" aria-disabled="true">Cancelar</div>
</form>
<div id="menu"><span>Contas</span> <span>Minhas Contas antigas</span></div>
<p>Outro <b>texto</b></p>
<table id="list">
  <tr><td>MAI / 2024</td><td>R$ 10,00</td><td><a href="#d1">Download</a></td></tr>
  <tr style="display:none"><td>ABR / 2024</td><td><a href="#d2">Download</a></td></tr>
  <tr><td>03/2024</td><td>R$ 30,00</td><td><input type="image" alt="Baixar" src="data:,"></td></tr>
  <tr><td>Sem acao</td></tr>
</table>
<iframe title="reCAPTCHA challenge expires in two minutes" src="about:blank" width="50" height="50"></iframe>
<iframe title="recaptcha challenge hidden" src="about:blank" style="display:none"></iframe>
</body></html>)HTML";

// Three elements become usable only after 600 ms: a button gets enabled, one gets shown, and a
// full-viewport cover is removed. A waiting click must therefore wait rather than fail. The #far
// button sits below a 3000-pixel spacer, so it must be scrolled into view first. The #never button
// stays disabled for ever, so waits on it can only time out.
const char* DELAYED_PAGE = R"HTML(<!doctype html><html><body>
<div id="log"></div>
<button id="later" disabled onclick="log('enabled-clicked')">Later</button>
<button id="appears" style="display:none" onclick="log('shown-clicked')">Appears</button>
<button id="covered" onclick="log('covered-clicked')">Covered</button>
<div id="cover" style="position:fixed;left:0;top:0;width:100%;height:100%;background:rgba(0,0,0,.2)"></div>
<button id="never" disabled>Never</button>
<div style="height:3000px"></div>
<button id="far" onclick="log('far-clicked')">Far below</button>
<script>
function log(t) { document.getElementById('log').textContent += t + ';'; }
setTimeout(() => document.getElementById('later').disabled = false, 600);
setTimeout(() => document.getElementById('appears').style.display = 'inline', 600);
setTimeout(() => document.getElementById('cover').remove(), 600);
</script>
</body></html>)HTML";

// Input and change events of each watched field are appended to #events, and keydowns on #typed
// are counted through window.keyCount. This lets the test tell whether fill dispatches events and
// whether type sends one key per character. The select option's value differs from its label, so
// choosing by value is what gets checked.
const char* FORM_PAGE = R"HTML(<!doctype html><html><body>
<input id="name" value="old">
<input id="typed">
<input id="after">
<input id="birth" type="date">
<select id="uc"><option value="">--</option><option value="0012345678">00012345678 Rua Sem Numero</option>
  <option value="99">99</option></select>
<div id="events"></div>
<script>
const ev = document.getElementById('events');
for (const id of ['name', 'typed', 'uc', 'birth']) {
  const el = document.getElementById(id);
  el.addEventListener('input', () => ev.textContent += id + ':input;');
  el.addEventListener('change', () => ev.textContent += id + ':change;');
}
let keys = 0;
document.getElementById('typed').addEventListener('keydown', () => keys++);
window.keyCount = () => keys;
</script>
</body></html>)HTML";

// The alert's text goes into #out only after the dialog closes, and the confirm writes yes or no
// by its outcome, so #out shows whether a dialog was accepted or dismissed.
const char* DIALOG_PAGE = R"HTML(<!doctype html><html><body>
<button id="alert" onclick="alert('Os dados informados nao foram encontrados na base de dados'); document.getElementById('out').textContent='after-alert'">Alert</button>
<button id="confirm" onclick="document.getElementById('out').textContent = confirm('Continuar?') ? 'yes' : 'no'">Confirm</button>
<div id="out"></div>
</body></html>)HTML";

// The page offers two ways to open a page (a _blank link and window.open), an attachment, a
// download cut off mid-way, a file the page builds itself as a Blob URL, and a window that turns
// straight into a download.
const char* POPUP_PAGE = R"HTML(<!doctype html><html><body>
<a id="tab" href="/form" target="_blank">Nova aba</a>
<button id="open" onclick="window.open('/dialogs')">Janela</button>
<a id="pdf" href="/file.pdf">Baixar PDF</a>
<a id="broken" href="/broken.pdf">Baixar quebrado</a>
<a id="blob" download="gerado.pdf">Baixar gerado</a>
<button id="open-download" onclick="window.open('/file.pdf')">Janela que baixa</button>
<script>
document.getElementById('blob').href = URL.createObjectURL(new Blob(['%PDF-1.4 gerado'], {type: 'application/pdf'}));
</script>
</body></html>)HTML";

// The list re-renders (new elements, other order) on request; a button moves
// a cover over itself as the pointer arrives, as a page that changes under
// the pointer does.
const char* CHANGING_PAGE = R"HTML(<!doctype html><html><body>
<div id="log"></div>
<table id="list"></table>
<button id="rerender" onclick="render(['04/2024', '05/2024'])">Postback</button>
<div style="position:relative">
  <button id="jumpy" onclick="log('jumpy-clicked')">Salta</button>
  <div id="cover" onclick="log('cover-clicked')"
       style="display:none;position:absolute;left:0;top:0;width:200px;height:60px;background:#ccc"></div>
</div>
<script>
function log(t) { document.getElementById('log').textContent += t + ';'; }
function render(refs) {
  const table = document.getElementById('list');
  table.innerHTML = '';
  for (const ref of refs) {
    const tr = document.createElement('tr');
    tr.innerHTML = '<td>' + ref + '</td><td><a href="#" onclick="log(\'' + ref + '\'); return false;">Download</a></td>';
    table.appendChild(tr);
  }
}
render(['05/2024', '04/2024']);
let moved = false;
document.getElementById('jumpy').addEventListener('mousemove', () => {
  if (moved) return;
  moved = true;
  const cover = document.getElementById('cover');
  cover.style.display = 'block';
  setTimeout(() => cover.remove(), 300);
});
</script>
</body></html>)HTML";

// This is the body served by /file.pdf and /inline.pdf. Saved downloads are compared with it byte
// for byte.
const std::string PDF_BYTES = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\ntrailer\n<< >>\n%%EOF\n";

// Serves the pages above over loopback on a port of its own, from its own thread, for as long as
// the object lives.
class Server {
 public:
  // Routes are registered before binding, so every path already answers once the listening thread
  // runs.
  Server() {
    server_.Get("/locators", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(LOCATORS_PAGE, "text/html");
    });
    server_.Get("/delayed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(DELAYED_PAGE, "text/html");
    });
    server_.Get("/form", [](const httplib::Request&, httplib::Response& res) { res.set_content(FORM_PAGE, "text/html"); });
    server_.Get("/dialogs", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(DIALOG_PAGE, "text/html");
    });
    server_.Get("/popup", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(POPUP_PAGE, "text/html");
    });
    server_.Get("/changing", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(CHANGING_PAGE, "text/html");
    });
    // The three-second sleep outlasts the 400 ms navigation limit used against it by a wide
    // margin, so that navigation times out long before any reply arrives.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("<p>slow</p>", "text/html");
    });
    server_.Get("/file.pdf", [](const httplib::Request&, httplib::Response& res) {
      // Attachment disposition makes the browser download the file; the quoted filename is what
      // suggested_filename is expected to report.
      res.set_header("Content-Disposition", "attachment; filename=\"fatura.pdf\"");
      res.set_content(PDF_BYTES, "application/pdf");
    });
    server_.Get("/inline.pdf", [](const httplib::Request&, httplib::Response& res) {
      // An inline PDF would open in the browser's viewer. The navigation test expects it to
      // download anyway.
      res.set_header("Content-Disposition", "inline; filename=\"mostrada.pdf\"");
      res.set_content(PDF_BYTES, "application/pdf");
    });
    server_.Get("/broken.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"quebrado.pdf\"");
      // Promises 100000 bytes, sends a few and drops the connection.
      res.set_content_provider(100000, "application/pdf", [](size_t offset, size_t, httplib::DataSink& sink) {
        // The first call, at offset 0, writes 9 bytes and returns true. The next call comes with
        // offset 9 and returns false, which ends the response after 9 of the promised 100000
        // bytes.
        if (offset > 0) return false;
        sink.write("%PDF-1.4\n", 9);
        return true;
      });
    });
    // Binding to port 0 lets the system pick a free port, so parallel runs do not collide. The
    // chosen port is kept for url().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() must come first: listen_after_bind only returns once the server is stopped, so joining
  // first would wait for ever.
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The random suffix keeps folders of repeated or parallel runs apart. Callers delete the folder
// themselves.
fs::path scratch_folder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / ("arvendo-browser-test-" + name + "-" + random_hex(4));
  fs::create_directories(folder);
  return folder;
}

// Dereferences chrome_path(), so it may only be called after checking that a browser was found.
// The 1000 by 700 viewport is what the screenshot test measures against.
LaunchOptions headless_options(const fs::path& scratch) {
  LaunchOptions options;
  options.executable = *chrome_path();
  // The profile lives inside the scratch folder, so removing that folder also removes the profile.
  options.profile = scratch / "profile";
  options.headless = true;
  options.viewport = std::make_pair(1000, 700);
  // Chromium writes crash-report settings under HOME whatever the profile.
  options.environment = {{"HOME", utf8_from_path(scratch / "home")}};
  return options;
}

// One server, one scratch folder and one browser are shared by every test in the suite through
// static pointers. Each test gets a fresh page in page_.
class BrowserTest : public ::testing::Test {
 protected:
  // With no browser installed this returns early and leaves every pointer null. SetUp then skips
  // each test instead of failing it.
  static void SetUpTestSuite() {
    if (!chrome_path()) return;
    server_ = new Server();
    scratch_ = new fs::path(scratch_folder("suite"));
    context_ = new BrowserContext(headless_options(*scratch_));
  }
  // The browser is deleted first, then the server it talks to, and last the folder that holds its
  // profile. Pointers are reset to null so that a later suite setup starts clean.
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
    delete server_;
    server_ = nullptr;
    if (scratch_) fs::remove_all(*scratch_);
    delete scratch_;
    scratch_ = nullptr;
  }
  // Clears any stop check a previous test left behind, for example one that failed before
  // resetting its own.
  void SetUp() override {
    if (!context_) GTEST_SKIP() << "no Chrome or Chromium on this machine";
    context_->set_check(nullptr);
    page_ = context_->new_page();
  }
  // Closes this test's page and every pop-up, keeping only the first page, so the next test starts
  // with the same page list.
  void TearDown() override {
    if (page_ && !page_->is_closed()) page_->close();
    if (context_)
      for (auto& page : context_->pages())
        if (page != context_->pages().front()) page->close();
  }
  // Shorthand for the shared server's URL of a path.
  std::string url(const std::string& path) { return server_->url(path); }

  static Server* server_;
  static fs::path* scratch_;
  static BrowserContext* context_;
  PageRef page_;
};

Server* BrowserTest::server_ = nullptr;
fs::path* BrowserTest::scratch_ = nullptr;
BrowserContext* BrowserTest::context_ = nullptr;

// A new context already holds one blank page; a version string containing a dot and a positive
// process id show that the browser answered.
TEST_F(BrowserTest, StartsWithOnePageAndReportsItsVersion) {
  ASSERT_FALSE(context_->pages().empty());
  EXPECT_EQ(context_->pages().front()->url(), "about:blank");
  EXPECT_NE(context_->browser_version().find('.'), std::string::npos) << context_->browser_version();
  EXPECT_GT(context_->pid(), 0);
}

// Port 1 refuses connections, so that navigation must fail with BrowserError rather than time out.
TEST_F(BrowserTest, NavigationWaitsForTheDocumentAndReportsFailures) {
  page_->navigate(url("/locators"));
  EXPECT_EQ(page_->url(), url("/locators"));
  EXPECT_EQ(page_->locator("h1").inner_text(), "Portal de teste");

  EXPECT_THROW(page_->navigate("http://127.0.0.1:1/nothing", 10000), BrowserError);

  // The timeout must name its 400 ms limit and must arrive well before the server's three-second
  // reply; the 2500 ms bound leaves room for a slow machine.
  auto start = std::chrono::steady_clock::now();
  try {
    page_->navigate(url("/slow"), 400);
    FAIL() << "a slow page must time out";
  } catch (const BrowserTimeout& timeout) {
    EXPECT_NE(std::string(timeout.what()).find("400 ms"), std::string::npos) << timeout.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Worked counts: the i flag matches both nasc inputs (2), and :visible drops the hidden one (1);
// case-sensitive 'Nasc' matches only dataNasc. The button regex finds Entrar and Continuar, since
// the second Entrar is hidden and Confirmar is a link. Of the four rows, three are visible, and
// only the first visible row has an a directly in a cell. The filter also finds the hidden ABR
// row. A role query inside #list skips that hidden link, but a plain CSS query keeps it (2).
TEST_F(BrowserTest, LocatorsFindByCssRoleTextLabelAndFilters) {
  page_->navigate(url("/locators"));
  struct Case {
    const char* name;
    Locator locator;
    int count;
  };
  const Case cases[] = {
      {"css i flag", page_->locator("input[name*='nasc' i]"), 2},
      {"css i flag :visible", page_->locator("input[name*='nasc' i]:visible,input[type='date']:visible"), 1},
      {"css without i flag", page_->locator("input[name*='Nasc']"), 1},
      {"role button exact-ish regex", page_->get_by_role("button", TextMatch::regex("^Entrar$|^Continuar$|^Confirmar$", true)), 2},
      {"role link by aria-label", page_->get_by_role("link", TextMatch::regex("^confirmar", true)), 1},
      {"role button disabled div", page_->get_by_role("button", TextMatch::exact("Cancelar")), 1},
      {"role textbox by label", page_->get_by_role("textbox", TextMatch::exact("UC de teste")), 1},
      {"label exact", page_->get_by_label(TextMatch::exact("UC de teste")), 1},
      {"text regex innermost", page_->get_by_text(TextMatch::regex("^Contas$", true)), 1},
      {"text contains innermost", page_->get_by_text(TextMatch::contains("contas")), 2},
      {"text across inline tags", page_->get_by_text(TextMatch::exact("Outro texto")), 1},
      {"visible rows", page_->locator("table tr:visible"), 3},
      {"visible ancestor then child", page_->locator("#list tr:visible > td a"), 1},
      {"within a row", page_->locator("table tr:visible").nth(1).locator(
                           "a:visible,button:visible,input[type='button']:visible,input[type='image']:visible"), 1},
      {"row without control", page_->locator("table tr:visible").last().locator("a:visible,input[type='image']:visible"), 0},
      {"filter by text", page_->locator("table tr").filter(TextMatch::regex("ABR\\s*/\\s*2024")), 1},
      {"nth out of range", page_->locator("table tr").nth(7), 0},
      {"challenge frame", page_->locator("iframe[title*=\"recaptcha challenge\" i]:visible"), 1},
      {"role within element, hidden row left out", page_->locator("#list").get_by_role("link", TextMatch::contains("download")), 1},
      {"css within element keeps hidden", page_->locator("#list").locator("a"), 2},
  };
  // A failure prints the case's name and the locator's own description, so a wrong count can be
  // traced to its query.
  for (const auto& c : cases) EXPECT_EQ(c.locator.count(), c.count) << c.name << ": " << c.locator.describe();

  EXPECT_TRUE(page_->locator("#entrar").is_visible());
  EXPECT_FALSE(page_->locator("#entrar2").is_visible());
  EXPECT_FALSE(page_->locator("#nasc2").is_visible());
  EXPECT_FALSE(page_->locator("#missing").is_visible());
  EXPECT_TRUE(page_->locator("#uc").is_enabled());
  EXPECT_FALSE(page_->get_by_role("button", TextMatch::exact("Cancelar")).is_enabled());
  // Inner text of a row joins its cells with tab characters.
  EXPECT_EQ(page_->locator("table tr:visible").first().inner_text(), "MAI / 2024\tR$ 10,00\tDownload");
  EXPECT_EQ(page_->locator("table tr:visible").all_inner_texts().size(), 3u);
  EXPECT_EQ(page_->locator("#nasc1").get_attribute("name"), "DataNASC");
  EXPECT_EQ(page_->locator("#nasc1").get_attribute("type"), "text");
  // An attribute the element lacks comes back as nullopt, not as an empty string.
  EXPECT_EQ(page_->locator("#uc").get_attribute("type"), std::nullopt);
  // Reading from an element that never appears waits up to the given 300 ms and then throws,
  // instead of returning empty text.
  EXPECT_THROW(page_->locator("#missing").inner_text(300), BrowserTimeout);
}

TEST_F(BrowserTest, LocatorsWorkInAWorldThatLostTheEngine) {
  // The engine's source goes to a world once; a world that lacks it when
  // named (a new document that got a used context number) gets it again.
  page_->navigate(url("/locators"));
  EXPECT_EQ(page_->locator("table tr:visible").count(), 3);
  // Reaches the page's internal state to check which execution world holds the locator engine.
  auto* state = browser_detail::state_of(*page_);
  ASSERT_NE(state->isolated_context, 0);
  ASSERT_EQ(state->engine_context, state->isolated_context);
  // Deleting the engine global from the isolated world leaves that world without the engine under
  // a context number already marked as having it.
  state->lock_core()->call("Runtime.evaluate",
                           Json{{"expression", "delete globalThis.__arvendoEngine"},
                                {"contextId", state->isolated_context}},
                           state->session_id, browser_detail::Deadline(5000));
  // The locator must still count three rows, so the engine has to be installed again in that
  // world.
  EXPECT_EQ(page_->locator("table tr:visible").count(), 3);
  EXPECT_EQ(page_->locator("#nasc1").get_attribute("name"), "DataNASC");
  EXPECT_EQ(state->engine_context, state->isolated_context);
  // A new document means a new world. The locator must work there as well.
  page_->navigate(url("/delayed"));
  EXPECT_EQ(page_->locator("#log").count(), 1);
}

TEST_F(BrowserTest, ClickWaitsUntilTheElementCanBeClicked) {
  page_->navigate(url("/delayed"));
  auto log = page_->locator("#log");
  // Each of these four clicks needs a different wait: for enabling, for showing, for the cover's
  // removal and for scrolling. The log checks that all four landed, in this order.
  page_->locator("#later").click(5000);
  page_->locator("#appears").click(5000);
  page_->locator("#covered").click(5000);
  page_->locator("#far").click(5000);
  EXPECT_EQ(log.inner_text(), "enabled-clicked;shown-clicked;covered-clicked;far-clicked;");

  try {
    // #never never becomes enabled, so the click must time out and give that reason in its
    // message.
    page_->locator("#never").click(400);
    FAIL() << "a disabled button must not be clicked";
  } catch (const BrowserTimeout& timeout) {
    EXPECT_NE(std::string(timeout.what()).find("not enabled"), std::string::npos) << timeout.what();
  }
  // No button has this name, so the click times out waiting for a match.
  EXPECT_THROW(page_->get_by_role("button", TextMatch::exact("Nothing")).click(300), BrowserTimeout);
}

TEST_F(BrowserTest, WaitForVisibleAndHidden) {
  page_->navigate(url("/delayed"));
  // VISIBLE and DETACHED are reached only when the page's 600 ms timers fire. ATTACHED holds at
  // once for #never, since a disabled element is still in the document.
  page_->locator("#appears").wait_for(ElementState::VISIBLE, 5000);
  page_->locator("#cover").wait_for(ElementState::DETACHED, 5000);
  page_->locator("#never").wait_for(ElementState::ATTACHED, 1000);
  EXPECT_THROW(page_->locator("#ghost").wait_for(ElementState::VISIBLE, 300), BrowserTimeout);
}

TEST_F(BrowserTest, FillTypePressAndSelect) {
  page_->navigate(url("/form"));
  auto name = page_->locator("#name");
  // Filling with an empty string must clear the field's starting value "old".
  name.fill("");
  EXPECT_EQ(name.input_value(), "");
  name.fill("Joao");
  EXPECT_EQ(name.input_value(), "Joao");

  auto typed = page_->locator("#typed");
  auto start = std::chrono::steady_clock::now();
  // Eight characters with 30 ms between keys leave seven gaps, so typing takes at least 210 ms;
  // keyCount then shows one keydown per character.
  typed.type("12345678", 30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7 * 30ms);
  EXPECT_EQ(typed.input_value(), "12345678");
  EXPECT_EQ(page_->evaluate("keyCount()"), 8);
  // Tab moves focus from #typed to the next input in document order, #after.
  typed.press("Tab");
  EXPECT_EQ(page_->evaluate("document.activeElement.id"), "after");

  // A date input takes its value in ISO form, year-month-day.
  page_->locator("#birth").fill("1980-12-31");
  EXPECT_EQ(page_->locator("#birth").input_value(), "1980-12-31");

  // The option is chosen by its value, not by its longer label.
  page_->locator("#uc").select_option("0012345678");
  EXPECT_EQ(page_->locator("#uc").input_value(), "0012345678");
  // No option has the value "nope", so the select waits and then times out.
  EXPECT_THROW(page_->locator("#uc").select_option("nope", 300), BrowserTimeout);
  EXPECT_EQ(page_->locator("#uc option").nth(1).inner_text(), "00012345678 Rua Sem Numero");

  // Fill must raise both input and change events; for #typed only the input event is required.
  std::string events = page_->locator("#events").inner_text();
  for (const char* expected : {"name:input;name:change;", "typed:input;", "birth:input;birth:change;", "uc:input;uc:change;"})
    EXPECT_NE(events.find(expected), std::string::npos) << expected << " in " << events;
  // #uc is a select element, which fill is expected to refuse with a BrowserError.
  EXPECT_THROW(page_->locator("#uc").fill("x", 1000), BrowserError);
}

TEST_F(BrowserTest, DialogsReachTheHandlerAndOthersAreDismissed) {
  page_->navigate(url("/dialogs"));
  std::vector<std::string> messages;
  // The handler sees each dialog's type and message; accepting makes the confirm return true.
  HandlerId id = page_->on_dialog([&](Dialog& dialog) {
    messages.push_back(dialog.type() + ": " + dialog.message());
    dialog.accept();
  });
  page_->locator("#alert").click();
  // "after-alert" appears only after the alert is closed, so the click did not stall on the
  // dialog.
  EXPECT_EQ(page_->locator("#out").inner_text(), "after-alert");
  page_->locator("#confirm").click();
  EXPECT_EQ(page_->locator("#out").inner_text(), "yes");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "alert: Os dados informados nao foram encontrados na base de dados");
  EXPECT_EQ(messages[1], "confirm: Continuar?");

  // Without a handler (and on pages that have none) dialogs are dismissed.
  page_->remove_dialog_handler(id);
  page_->locator("#confirm").click();
  EXPECT_EQ(page_->locator("#out").inner_text(), "no");
  EXPECT_EQ(messages.size(), 2u);
}

// The on_page handler collects pages in the order they open. The loop polls for up to about five
// seconds until both pop-ups have arrived.
TEST_F(BrowserTest, PopupsAreNewPagesInOpeningOrder) {
  page_->navigate(url("/popup"));
  std::vector<PageRef> opened;
  HandlerId id = context_->on_page([&](const PageRef& page) { opened.push_back(page); });
  page_->locator("#tab").click();
  page_->locator("#open").click();
  page_->wait_for_timeout(50);
  for (int i = 0; i < 50 && opened.size() < 2; ++i) page_->wait_for_timeout(100);
  context_->remove_page_handler(id);
  ASSERT_EQ(opened.size(), 2u);
  auto pages = context_->pages();
  // The list holds at least the first page, page_ and the two pop-ups. The pop-ups must come last,
  // after page_, in the order they were opened.
  ASSERT_GE(pages.size(), 4u);
  EXPECT_EQ(pages[pages.size() - 3], page_);
  EXPECT_EQ(pages[pages.size() - 2], opened[0]);
  EXPECT_EQ(pages.back(), opened[1]);

  opened[1]->locator("#confirm").wait_for(ElementState::VISIBLE, 5000);
  EXPECT_EQ(opened[1]->url(), url("/dialogs"));
  // A dialog of a page without a handler does not stall it.
  opened[1]->locator("#confirm").click();
  // The pop-up has no dialog handler, so its confirm is dismissed and the page still answers.
  EXPECT_EQ(opened[1]->locator("#out").inner_text(), "no");
  opened[1]->close();
  EXPECT_TRUE(opened[1]->is_closed());
  EXPECT_EQ(context_->pages().size(), pages.size() - 1);
  // A locator on a page that has been closed throws instead of waiting.
  EXPECT_THROW(opened[1]->locator("body").count(), BrowserError);
}

TEST_F(BrowserTest, DownloadsAreSavedAndFailuresReported) {
  page_->navigate(url("/popup"));
  fs::path target = *scratch_ / "saved" / "fatura.pdf";
  // expect_download runs the click and returns the download it started. failure waits up to 10 s
  // for the download to end and gives nullopt when the file arrived whole.
  auto download = page_->expect_download([&] { page_->locator("#pdf").click(); }, 10000);
  EXPECT_EQ(download->suggested_filename(), "fatura.pdf");
  EXPECT_EQ(download->failure(10000), std::nullopt);
  download->save_as(target);
  std::ifstream saved(target, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, PDF_BYTES);

  // A file made by the page itself (how the synthetic check page works).
  auto generated = page_->expect_download([&] { page_->locator("#blob").click(); }, 10000);
  EXPECT_EQ(generated->suggested_filename(), "gerado.pdf");
  generated->save_as(*scratch_ / "saved" / "gerado.pdf");
  std::ifstream made(*scratch_ / "saved" / "gerado.pdf", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>()), "%PDF-1.4 gerado");

  std::vector<DownloadRef> seen;
  HandlerId id = page_->on_download([&](const DownloadRef& d) { seen.push_back(d); });
  // The cut-off response must end as a failed download with a reason, and saving it must throw
  // without leaving any file behind.
  page_->locator("#broken").click();
  for (int i = 0; i < 50 && seen.empty(); ++i) page_->wait_for_timeout(100);
  page_->remove_download_handler(id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]->failure(15000).has_value());
  EXPECT_THROW(seen[0]->save_as(*scratch_ / "saved" / "broken.pdf"), BrowserError);
  EXPECT_FALSE(fs::exists(*scratch_ / "saved" / "broken.pdf"));
  // Saving again replaces the file whole; no temporary copy stays beside it.
  download->save_as(*scratch_ / "saved" / "gerado.pdf");
  EXPECT_EQ(read_file(*scratch_ / "saved" / "gerado.pdf").value_or(""), PDF_BYTES);
  // After saving over gerado.pdf, only the two saved names are in the folder, so no temporary file
  // stays behind.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(*scratch_ / "saved"))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"fatura.pdf", "gerado.pdf"}));
}

// Collects the downloads of every page while it lives; the handler never
// outlives the list it fills, even when an assertion ends a test early.
struct DownloadsSeen {
  explicit DownloadsSeen(BrowserContext& context)
      : context(context), id(context.on_download([this](const DownloadRef& d) { list.push_back(d); })) {}
  ~DownloadsSeen() { remove(); }
  // Takes the handler off the context. The destructor calls it again after an early call by a
  // test.
  void remove() { context.remove_download_handler(id); }
  BrowserContext& context;
  std::vector<DownloadRef> list;
  HandlerId id;
};

TEST_F(BrowserTest, NavigationIntoADownloadIsNoFailure) {
  // From a page with a document (a fresh blank tab that only downloads is
  // closed by the browser): an attachment, and a PDF meant to be shown,
  // which would otherwise open in the browser's viewer and never download.
  page_->navigate(url("/popup"));
  // Both dispositions must produce exactly one download on navigation, with the same bytes as the
  // server's file.
  for (const char* path : {"/file.pdf", "/inline.pdf"}) {
    SCOPED_TRACE(path);
    // A fresh collector for each path means each pass counts only its own download.
    DownloadsSeen downloads(*context_);
    std::vector<DownloadRef>& seen = downloads.list;
    page_->navigate(url(path), 10000);
    // Polls 100 times at 50 ms, so a download has about five seconds to show up.
    for (int i = 0; i < 100 && seen.empty(); ++i) page_->wait_for_timeout(50);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]->failure(10000), std::nullopt);
    // Both passes save to the same path, so the second overwrites the first.
    fs::path saved = *scratch_ / "saved" / "navigated.pdf";
    seen[0]->save_as(saved);
    std::ifstream in(saved, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), PDF_BYTES);
  }
  // A real failure still is one.
  EXPECT_THROW(page_->navigate("http://127.0.0.1:1/nothing", 10000), BrowserError);
}

TEST_F(BrowserTest, ContextDownloadHandlerSeesEveryPageUntilRemoved) {
  page_->navigate(url("/popup"));
  DownloadsSeen downloads(*context_);
  // The pop-up opened for the file closes as soon as it turns into a download.
  page_->locator("#open-download").click();
  for (int i = 0; i < 100 && downloads.list.empty(); ++i) page_->wait_for_timeout(50);
  ASSERT_EQ(downloads.list.size(), 1u);
  EXPECT_EQ(downloads.list[0]->suggested_filename(), "fatura.pdf");
  EXPECT_EQ(downloads.list[0]->failure(10000), std::nullopt);

  // Removed: a later download reaches only the page's own handler.
  downloads.remove();
  auto later = page_->expect_download([&] { page_->locator("#pdf").click(); }, 10000);
  EXPECT_EQ(later->failure(10000), std::nullopt);
  EXPECT_EQ(downloads.list.size(), 1u);
}

TEST_F(BrowserTest, PinnedLocatorNeverFindsWhatTookItsPlace) {
  page_->navigate(url("/changing"));
  // pin() fixes the first matching row element itself, not the query "first row".
  Locator first = page_->locator("#list tr").first().pin();
  EXPECT_EQ(first.inner_text(), "05/2024\tDownload");
  first.locator("a").click();
  EXPECT_EQ(page_->locator("#log").inner_text(), "05/2024;");

  // The postback rebuilds the table, so the pinned row leaves the document and 04/2024 becomes the
  // first row.
  page_->locator("#rerender").click();
  // The row left the page; its place holds another bill now.
  EXPECT_EQ(page_->locator("#list tr").first().inner_text(), "04/2024\tDownload");
  // Every use of the pin throws ElementDetached instead of following the new first row; the
  // unchanged log shows that the click did not land on another bill.
  EXPECT_THROW(first.inner_text(1000), ElementDetached);
  EXPECT_THROW(first.locator("a").click(1000), ElementDetached);
  EXPECT_THROW(first.count(), ElementDetached);
  EXPECT_EQ(page_->locator("#log").inner_text(), "05/2024;");

  // Waits for a first match like any action, and a new document drops every pin.
  EXPECT_THROW(page_->locator("#missing").pin(300), BrowserTimeout);
  Locator again = page_->locator("#list tr").first().pin();
  // Loading the same URL again still makes a new document, so the second pin is detached too.
  page_->navigate(url("/changing"));
  EXPECT_THROW(again.inner_text(1000), ElementDetached);
}

TEST_F(BrowserTest, ClickThatAnotherElementWouldReceiveIsHeldBackAndRetried) {
  page_->navigate(url("/changing"));
  // The cover appears as the pointer arrives and goes 300 ms later: the press
  // meant for the button must not reach the cover.
  page_->locator("#jumpy").click(5000);
  EXPECT_EQ(page_->locator("#log").inner_text(), "jumpy-clicked;");
}

TEST_F(BrowserTest, FullPageScreenshotIsAPng) {
  page_->navigate(url("/delayed"));
  // With no path, screenshot returns the image bytes.
  std::string png = page_->screenshot();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian 32-bit number. In a PNG, the header chunk puts the width at byte 16 and the
  // height at byte 20.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The width is bounded by the 1000-pixel viewport, less at most 50 pixels for a scroll bar.
  EXPECT_LE(be32(16), 1000u);    // the viewport's width (less a scroll bar)
  EXPECT_GE(be32(16), 950u);
  // A height above 3000 pixels shows that the whole page was captured, including the 3000-pixel
  // spacer.
  EXPECT_GT(be32(20), 3000u);    // the whole page, beyond the 700-pixel viewport
  fs::path file = *scratch_ / "shot.png";
  // Given a path, screenshot writes the image to that file.
  page_->screenshot(file);
  EXPECT_GT(fs::file_size(file), 100u);
}

TEST_F(BrowserTest, StopCheckEndsAnyWaitPromptly) {
  page_->navigate(url("/delayed"));
  std::atomic<bool> stop{false};
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
  };
  // The check runs during waits. Whatever it throws ends the wait and reaches the caller
  // unchanged.
  context_->set_check([&] {
    if (stop) throw Stopped();
  });
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  // The flag is set after 300 ms, so a 30-second wait must end within two seconds.
  EXPECT_THROW(page_->locator("#ghost").wait_for(ElementState::VISIBLE, 30000), Stopped);
  auto waited = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(waited, 2s);
  start = std::chrono::steady_clock::now();
  // The flag is still set, so both of these must throw at once. Together they must stay under two
  // seconds.
  EXPECT_THROW(page_->wait_for_timeout(30000), Stopped);
  EXPECT_THROW(page_->locator("#never").click(30000), Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Resetting here keeps the check from reaching the shared context's next test.
  context_->set_check(nullptr);
}

TEST_F(BrowserTest, AbortedRequestsNeverLeaveTheBrowser) {
  // A context of its own, so the rule does not reach the other tests.
  fs::path scratch = scratch_folder("abort");
  {
    // abort_requests applies to the whole context, so this test builds its own.
    BrowserContext isolated(headless_options(scratch));
    isolated.abort_requests({"http://*", "https://*"});
    auto page = isolated.pages().front();
    // The pattern covers http, so a page on the loopback server cannot load, while data: and file:
    // URLs still do.
    EXPECT_THROW(page->navigate(url("/locators"), 10000), BrowserError);
    page->navigate("data:text/html,<p id=x>local</p>");
    EXPECT_EQ(page->locator("#x").inner_text(), "local");
    // Local files still open.
    std::ofstream(scratch / "local.html") << "<p id=y>arquivo local</p>";
    page->navigate("file://" + utf8_from_path(scratch / "local.html"));
    EXPECT_EQ(page->locator("#y").inner_text(), "arquivo local");
  }
  fs::remove_all(scratch);
}

TEST(BrowserLifetime, CloseAndCrashLeaveNoBrowserProcess) {
  if (!chrome_path()) GTEST_SKIP() << "no Chrome or Chromium on this machine";
  fs::path scratch = scratch_folder("lifetime");
  auto options = headless_options(scratch);
  // The user-data-dir flag names this scratch profile, so counting processes by it finds only this
  // browser's processes.
  std::string marker = "--user-data-dir=" + utf8_from_path(options.profile);
  {
    BrowserContext context(options);
    EXPECT_GT(test::processes_mentioning(marker), 0);
    context.close();
    EXPECT_TRUE(context.is_closed());
    // Within five seconds after close no such process may remain, and the closed context refuses
    // new pages.
    EXPECT_EQ(test::processes_left_mentioning(marker, 5s), 0);
    EXPECT_THROW(context.new_page(), BrowserError);
  }
  {
    // The browser dies under us: calls fail instead of hanging, and the
    // destructor still reaps everything.
    BrowserContext context(options);
    auto page = context.pages().front();
    ::kill(static_cast<pid_t>(context.pid()), SIGKILL);
    EXPECT_THROW(page->navigate("about:blank", 10000), BrowserError);
  }
  EXPECT_EQ(test::processes_left_mentioning(marker, 5s), 0);
  {
    // Leaving by an exception closes the browser too.
    try {
      // Unwinding from the throw runs the destructor, which must close the browser.
      BrowserContext context(options);
      throw std::runtime_error("collector failed");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(test::processes_left_mentioning(marker, 5s), 0);
  fs::remove_all(scratch);
}

TEST(BrowserLifetime, DownloadsStayInAPrivateFolderOfTheProfile) {
  if (!chrome_path()) GTEST_SKIP() << "no Chrome or Chromium on this machine";
  Server server;
  fs::path scratch = scratch_folder("downloads");
  auto options = headless_options(scratch);
  // What a killed run left behind, and a folder that only looks similar.
  fs::create_directories(options.profile / "arvendo-downloads-0123456789abcdef");
  std::ofstream(options.profile / "arvendo-downloads-0123456789abcdef" / "fatura.pdf") << "%PDF- of someone";
  fs::create_directories(options.profile / "arvendo-downloads-mine");
  // The profile's own preferences stay; the PDF one joins them.
  fs::create_directories(options.profile / "Default");
  // The existing preference key must survive the browser's start and close.
  std::ofstream(options.profile / "Default" / "Preferences") << R"({"arvendo_test": {"kept": 7}})";
  // Lists folders with the private download prefix in the profile, leaving out the look-alike
  // "mine" folder.
  auto download_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(options.profile)) {
      std::string name = utf8_from_path(entry.path().filename());
      if (name.rfind("arvendo-downloads-", 0) == 0 && name != "arvendo-downloads-mine") found.push_back(entry.path());
    }
    return found;
  };
  {
    BrowserContext context(options);
    auto folders = download_folders();
    // Exactly one folder must remain, and it must not be the old one. So the browser's start
    // removed the old folder and made a new folder of its own.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(folders[0].filename(), "arvendo-downloads-0123456789abcdef");
    struct stat info {};
    ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto page = context.pages().front();
    page->navigate(server.url("/popup"));
    auto download = page->expect_download([&] { page->locator("#pdf").click(); }, 10000);
    EXPECT_EQ(download->failure(10000), std::nullopt);
    // The file itself is in that folder (under the browser's own name).
    EXPECT_FALSE(fs::is_empty(folders[0]));
    context.close();
    // Closing removes the download folder along with the file in it.
    EXPECT_FALSE(fs::exists(folders[0]));
  }
  EXPECT_TRUE(download_folders().empty());
  // The look-alike folder is kept, and the merged preferences hold both the old key and the PDF
  // setting that sends PDFs to download.
  EXPECT_TRUE(fs::exists(options.profile / "arvendo-downloads-mine"));
  std::ifstream prefs(options.profile / "Default" / "Preferences");
  Json preferences = Json::parse(std::string((std::istreambuf_iterator<char>(prefs)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(preferences["arvendo_test"]["kept"], 7);
  EXPECT_EQ(preferences["plugins"]["always_open_pdf_externally"], true);
  fs::remove_all(scratch);
}

// This needs no installed browser, so it runs on every machine. A missing executable must fail at
// construction with BrowserError.
TEST(BrowserLifetime, MissingExecutableIsABrowserError) {
  fs::path scratch = scratch_folder("missing");
  LaunchOptions options;
  options.executable = scratch / "no-such-chrome";
  options.profile = scratch / "profile";
  EXPECT_THROW(BrowserContext{options}, BrowserError);
  fs::remove_all(scratch);
}

}  // namespace
