// Staging of user-selected and Chrome-downloaded PDFs, the assisted request
// and the Chrome opener, on real files in a scratch folder.
#include "collectors/staging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "support/links.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace arvendo {
namespace {

// Writes the bytes with truncation, so calling it again on the same path replaces the content
// instead of adding to it. An ASSERT inside a void helper returns only from the helper: a failed
// write is recorded, but the calling test keeps running.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Turns a missing or unreadable file into a marker string, so a comparison fails with a readable
// value instead of throwing on an empty optional.
std::string slurp(const fs::path& path) { return read_file(path).value_or("<unreadable>"); }

// Starts with the PDF signature and pads with 'x' to exactly `size` bytes, so
// pdf_of_size(MAX_PDF_BYTES) and pdf_of_size(MAX_PDF_BYTES + 1) sit on either side of the bound.
std::string pdf_of_size(size_t size) {
  std::string bytes = "%PDF-1.7\n";
  bytes.resize(size, 'x');
  return bytes;
}

// Returns the message of a ProtocolError thrown by the call, or a marker if the call returns
// normally. Any other exception type propagates and fails the test.
template <typename Call>
std::string refusal_of(Call&& call) {
  try {
    call();
  } catch (const ProtocolError& error) {
    return error.what();
  }
  return "<no refusal>";
}

// Gives each test a fresh root under the system temp folder, named with random hex so parallel
// runs do not collide. The root holds an empty work folder, which is the staging target, and a
// downloads folder for the sources.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("arvendo-staging-" + random_hex(8));
    work = root / "work";
    fs::create_directories(work);
    fs::create_directories(root / "downloads");
  }
  void TearDown() override {
    // Cleanup goes through an error_code, so a failed removal never throws out of TearDown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path download(const std::string& name, const std::string& bytes) {
    fs::path path = root / "downloads" / name;
    write_bytes(path, bytes);
    return path;
  }
  // Counts only direct entries. Tests use it to show that refusals and interruptions leave nothing
  // behind in work.
  size_t entries(const fs::path& folder) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  fs::path root, work;
};

using StagingTest = Scratch;

TEST_F(StagingTest, SameContentTwiceIsOneFileWithTheFirstProvenance) {
  const std::string content = "%PDF-1.4\nconta de luz\n%%EOF\n";
  const std::string digest = sha256_hex(content);
  fs::path first = download("fatura.pdf", content);

  fs::path staged = stage_selected_pdf(first, work);
  // The staged name comes from the content digest with a "manual-" prefix, not from the source
  // file name.
  EXPECT_EQ(staged, work / ("manual-" + digest + ".pdf"));
  EXPECT_EQ(slurp(staged), content);
  const fs::path provenance_path = work / ("manual-" + digest + ".provenance.json");
  const std::string provenance = slurp(provenance_path);
  Json record = parse_json(provenance).value();
  ASSERT_TRUE(record.is_object());
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  // The expected vector fixes the order of the record's keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"collection_method", "sha256", "selected_at", "browser_automated"}));
  EXPECT_EQ(record["collection_method"], "user_selected_pdf");
  EXPECT_EQ(record["sha256"], digest);
  EXPECT_EQ(record["browser_automated"], false);
  auto selected_at = parse_iso8601(record["selected_at"].get<std::string>());
  ASSERT_TRUE(selected_at.has_value());
  // selected_at must parse as ISO 8601 and must not lie in the future.
  EXPECT_LE(*selected_at, utc_now());

  // A second selection of the same bytes, under another name ending in .PDF,
  // later: same staged file, the first record kept byte for byte.
  std::this_thread::sleep_for(5ms);
  // The pause before this copy means a rewritten record would carry a different selected_at. A
  // byte-equal record therefore shows the first one was kept untouched.
  fs::path again = download("COPIA.PDF", content);
  // Passing METHOD_USER_SELECTED_PDF explicitly gives the same staged path as the two-argument
  // call above.
  EXPECT_EQ(stage_selected_pdf(again, work, METHOD_USER_SELECTED_PDF), staged);
  EXPECT_EQ(slurp(provenance_path), provenance);
  // The work folder still holds two entries, the PDF and its provenance record, so the repeat
  // added nothing.
  EXPECT_EQ(entries(work), 2u);

  // Chrome's download of the same bytes is a file of its own.
  fs::path chrome = stage_selected_pdf(first, work, METHOD_AUTOMATED_BROWSER);
  // Automated downloads get a "chrome-" prefix, so the same digest yields a separate pair of
  // files. Four entries means two PDFs and two records.
  EXPECT_EQ(chrome, work / ("chrome-" + digest + ".pdf"));
  Json chrome_record = parse_json(slurp(work / ("chrome-" + digest + ".provenance.json"))).value();
  EXPECT_EQ(chrome_record["collection_method"], "automated_browser");
  EXPECT_EQ(chrome_record["browser_automated"], true);
  EXPECT_EQ(entries(work), 4u);
  EXPECT_EQ(slurp(first), content);  // the source is never touched
}

TEST_F(StagingTest, RefusesWhatIsNotACompleteRegularPdf) {
  fs::path good = download("fatura.pdf", "%PDF-1.4 ok");
  fs::create_directory(root / "downloads" / "pasta.pdf");
  // The content is a valid PDF, but a name that does not end in .pdf counts as a download still in
  // progress.
  fs::path wrong_name = download("fatura.pdf.crdownload", "%PDF-1.4 ok");
  fs::path no_ending = download("fatura", "%PDF-1.4 ok");

  struct Case {
    const char* what;
    fs::path source;
    fs::path folder;
    std::string method;
    std::string message;
  };
  // The first case's source is both missing and not a .pdf, yet the expected message is
  // PDF_ORIGIN_INVALID. This shows the method is checked before the source or the folder.
  std::vector<Case> cases = {
      {"unknown method first", root / "missing.txt", work, "manual", PDF_ORIGIN_INVALID},
      {"folder", root / "downloads" / "pasta.pdf", work, "user_selected_pdf", PDF_NOT_COMPLETE},
      {"missing", root / "downloads" / "nada.pdf", work, "user_selected_pdf", PDF_NOT_COMPLETE},
      {"download in progress", wrong_name, work, "automated_browser", PDF_NOT_COMPLETE},
      {"no ending", no_ending, work, "user_selected_pdf", PDF_NOT_COMPLETE},
      {"work folder missing", good, root / "nowhere", "user_selected_pdf", WORK_FOLDER_UNAVAILABLE},
      {"work folder is a file", good, good, "user_selected_pdf", WORK_FOLDER_UNAVAILABLE},
  };
  // Link and junction cases are added only when test::planted reports that the entry could be
  // created. Where it cannot, the case is left out instead of failing.
  if (test::planted(test::make_link(good, root / "downloads" / "atalho.pdf"), "link to a PDF"))
    cases.push_back({"link to a PDF", root / "downloads" / "atalho.pdf", work, "user_selected_pdf", PDF_NOT_COMPLETE});
  if (test::planted(test::make_link(work, root / "work-link"), "work folder is a link"))
    cases.push_back({"work folder is a link", good, root / "work-link", "user_selected_pdf", WORK_FOLDER_UNAVAILABLE});
  if (test::planted(test::make_junction(work, root / "work-junction"), "work folder is a junction", true))
    cases.push_back(
        {"work folder is a junction", good, root / "work-junction", "user_selected_pdf", WORK_FOLDER_UNAVAILABLE});
  for (const auto& c : cases) {
    // Every case must throw exactly its listed message.
    EXPECT_EQ(refusal_of([&] { stage_selected_pdf(c.source, c.folder, c.method); }), c.message) << c.what;
  }
  // After all the refusals, work is still empty.
  EXPECT_EQ(entries(work), 0u);
}

TEST_F(StagingTest, SizeBoundAndPdfSignature) {
  const size_t max = static_cast<size_t>(MAX_PDF_BYTES);
  // The size bound is inclusive: a file of exactly MAX_PDF_BYTES stages in full.
  fs::path exact = download("exata.pdf", pdf_of_size(max));
  fs::path staged = stage_selected_pdf(exact, work);
  EXPECT_EQ(fs::file_size(staged), max);

  fs::path over = download("grande.pdf", pdf_of_size(max + 1));
  EXPECT_EQ(refusal_of([&] { stage_selected_pdf(over, work); }), PDF_INVALID_OR_TOO_LARGE);
  // The .pdf name and a "%PDF" inside the file are not enough: the signature must lead the file,
  // or it is refused with the same message as an oversized file.
  fs::path html = download("pagina.pdf", "<html>%PDF-1.4</html>");
  EXPECT_EQ(refusal_of([&] { stage_selected_pdf(html, work); }), PDF_INVALID_OR_TOO_LARGE);
  fs::path empty = download("vazio.pdf", "");
  EXPECT_EQ(refusal_of([&] { stage_selected_pdf(empty, work); }), PDF_INVALID_OR_TOO_LARGE);
  EXPECT_EQ(entries(work), 2u);  // the exact-size PDF and its record only
}

// The file changes at the point between the read and the second look, as a
// download still being written (or replaced by the browser) would.
TEST_F(StagingTest, FileChangedWhileReadIsRefused) {
  const std::string content = "%PDF-1.4 parcial";
  struct Case {
    const char* what;
    // Runs from the hook that stage_selected_pdf calls between its read and its second look at the
    // source.
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grows (writer thread)",
       [](const fs::path& path) {
         // The append runs on another thread but is joined before the hook returns, so the growth
         // is complete when staging looks again.
         std::thread writer([&] {
           std::ofstream out(path, std::ios::binary | std::ios::app);
           out << "mais bytes";
         });
         writer.join();
       }},
      {"rewritten in place, same size, later time",
       [&](const fs::path& path) {
         // The size stays the same, so a size check alone would not notice. The time is pushed two
         // seconds ahead so that even a coarse modification time differs.
         write_bytes(path, std::string(content.size(), 'y'));
         fs::last_write_time(path, fs::last_write_time(path) + 2s);
       }},
      {"replaced under its name by an equal file",
       [&](const fs::path& path) {
         // The replacement has equal content and the original's modification time, so neither size
         // nor time shows the change.
         fs::path other = path.parent_path() / "outro.tmp";
         write_bytes(other, content);
         fs::last_write_time(other, fs::last_write_time(path));
         fs::rename(other, path);
       }},
      {"removed", [](const fs::path& path) { fs::remove(path); }},
  };
  for (const auto& c : cases) {
    // A fresh source is written for each case, because the previous case changed or removed it.
    fs::path source = download("baixando.pdf", content);
    EXPECT_EQ(refusal_of([&] {
                stage_selected_pdf(source, work, METHOD_AUTOMATED_BROWSER, [&] { c.change(source); });
              }),
              PDF_STILL_CHANGING)
        << c.what;
    // A refused staging leaves nothing in work after each case.
    EXPECT_EQ(entries(work), 0u) << c.what;
  }
  // The same point with nothing happening stages normally.
  fs::path source = download("pronto.pdf", content);
  bool called = false;
  // The hook is called even when nothing changes, and staging then succeeds.
  EXPECT_TRUE(fs::exists(stage_selected_pdf(source, work, METHOD_AUTOMATED_BROWSER, [&] { called = true; })));
  EXPECT_TRUE(called);
}

TEST_F(StagingTest, DivergentEntryUnderTheStagedNameIsNeverOverwritten) {
  const std::string content = "%PDF-1.4 original";
  const std::string name = "manual-" + sha256_hex(content) + ".pdf";
  fs::path source = download("fatura.pdf", content);

  // Foreign bytes are planted under the exact name this content would be staged to.
  write_bytes(work / name, "%PDF-1.4 outro conteudo");
  EXPECT_EQ(refusal_of([&] { stage_selected_pdf(source, work); }), WORK_COPY_DIVERGES);
  // After the refusal, the foreign content is still there and no provenance record was written.
  EXPECT_EQ(slurp(work / name), "%PDF-1.4 outro conteudo");
  EXPECT_FALSE(fs::exists(work / ("manual-" + sha256_hex(content) + ".provenance.json")));

  // A link under the name is refused even when it leads to the same bytes.
  fs::remove(work / name);
  fs::path elsewhere = download("igual.pdf", content);
  // link_skip returns a reason when the link cannot be created. The rest of the test is then
  // skipped.
  if (auto why = test::link_skip(test::make_link(elsewhere, work / name))) GTEST_SKIP() << *why;
  // The link's target holds identical bytes, yet a link under the staged name is still refused.
  EXPECT_EQ(refusal_of([&] { stage_selected_pdf(source, work); }), WORK_COPY_DIVERGES);
  EXPECT_TRUE(is_link_or_junction(work / name));
  // Neither the link nor its target was touched.
  EXPECT_EQ(slurp(elsewhere), content);
}

// The staged name only ever holds the whole copy: the bytes go to a flushed
// temporary first, and a staging cut short there leaves no staged name. The
// torn remains of an earlier write cut short under the name are replaced.
TEST_F(StagingTest, InterruptedWriteNeverLeavesATornStagedCopy) {
  const std::string content = "%PDF-1.4\n" + std::string(4096, 'x') + "\n%%EOF\n";
  const std::string name = "chrome-" + sha256_hex(content) + ".pdf";
  fs::path source = download("fatura.pdf", content);

  // A local type that nothing else throws, so EXPECT_THROW can tell the hook's abort apart from a
  // staging error.
  struct Interrupted {};
  StagingHooks hooks;
  fs::path seen;
  // The hook receives the temporary after it is written. It checks that the whole content is there
  // and the staged name does not exist yet, then aborts staging.
  hooks.before_publish = [&](const fs::path& temporary) {
    seen = temporary;
    EXPECT_EQ(slurp(temporary), content) << "flushed whole before it takes the name";
    EXPECT_FALSE(fs::exists(work / name));
    throw Interrupted{};
  };
  EXPECT_THROW(stage_selected_pdf(source, work, METHOD_AUTOMATED_BROWSER, hooks), Interrupted);
  EXPECT_EQ(entries(work), 0u) << "neither the staged name nor the temporary is left";

  // Half the content under the staged name stands in for a write cut short. Staging replaces it
  // with the whole copy.
  write_bytes(work / name, content.substr(0, content.size() / 2));
  EXPECT_EQ(stage_selected_pdf(source, work, METHOD_AUTOMATED_BROWSER), work / name);
  EXPECT_EQ(slurp(work / name), content);
  EXPECT_EQ(entries(work), 2u) << "the PDF and its provenance";
  // The temporary seen by the hook in the first run sat in the work folder itself.
  EXPECT_EQ(seen.parent_path(), work);
}

// ---- the assisted request -------------------------------------------------

Lease sample_lease() {
  return Lease("lease-1", "job-1", "VORELIA", "12345678", "segunda-via", utc_now() + std::chrono::hours(1), 3,
               Holder{"Maria", "12345678901", "1980-01-02"}, "2025-03");
}

// Runs request_pdf on its own thread; the test plays the dialog.
class AssistedRun {
 public:
  // std::launch::async starts request_pdf on its own thread at once. events is declared before
  // result_, so it is constructed before the thread can use it. The future returned by std::async
  // blocks in its destructor, so a run left unfinished waits for request_pdf to end.
  AssistedRun(const fs::path& folder, std::chrono::milliseconds limit, CheckCallback check = {})
      : result_(std::async(std::launch::async, [this, folder, limit, check] {
          return request_pdf(events, sample_lease(), folder, check, limit);
        })) {}

  UiEvent next_event() {
    // The five-second bound turns a missing event into an exception instead of a hang.
    auto event = events.get_for(5s);
    if (!event) throw std::runtime_error("no UI event within 5 s");
    return *event;
  }
  std::shared_ptr<CommandQueue> open_dialog() {
    UiEvent event = next_event();
    EXPECT_EQ(event.kind, "assisted");
    // Casting to a reference throws std::bad_any_cast if the event carries another type.
    const auto& request = std::any_cast<const AssistedRequest&>(event.value);
    // The lease checked here is the one from sample_lease, which passes "12345678" and "2025-03".
    EXPECT_EQ(request.lease.uc(), "12345678");
    EXPECT_EQ(request.lease.competence(), "2025-03");
    return request.commands;
  }
  // Rethrows whatever request_pdf threw. A std::future can be read only once, so each run calls
  // this at most once.
  Paths result() { return result_.get(); }

  EventQueue events;

 private:
  std::future<Paths> result_;
};

// Returns the message of the PortalResult the run throws, after checking that its outcome is
// "cancelled". Any other exception propagates.
std::string cancellation_of(AssistedRun& run) {
  try {
    run.result();
  } catch (const PortalResult& result) {
    EXPECT_EQ(result.outcome, "cancelled");
    return result.what();
  }
  return "<not cancelled>";
}

using AssistedTest = Scratch;

TEST_F(AssistedTest, RefusedSelectionKeepsWaitingThenAcceptedFileCloses) {
  const std::string content = "%PDF-1.4 assistido";
  fs::path good = download("Fatura Marco.pdf", content);
  fs::path not_pdf = download("fatura.txt", content);
  AssistedRun run(work, 10s);
  auto commands = run.open_dialog();

  // Paths are sent as UTF-8 text. A refused file brings an "assisted_error" event while the
  // request keeps waiting, as the missing file does next.
  commands->put({"pdf", utf8_from_path(not_pdf)});
  UiEvent refused = run.next_event();
  EXPECT_EQ(refused.kind, "assisted_error");
  EXPECT_EQ(std::any_cast<std::string>(refused.value), ASSISTED_FILE_REFUSED);
  commands->put({"pdf", utf8_from_path(root / "downloads" / "sumiu.pdf")});
  EXPECT_EQ(run.next_event().kind, "assisted_error");

  commands->put({"pdf", good});  // a path object is taken as well as text
  EXPECT_EQ(run.next_event().kind, "assisted_close");
  Paths staged = run.result();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0], work / ("manual-" + sha256_hex(content) + ".pdf"));
  EXPECT_EQ(slurp(staged[0]), content);
  // Once the dialog closes, no further events are queued.
  EXPECT_TRUE(run.events.empty());
}

TEST_F(AssistedTest, CancelEndsTheRequestAndClosesTheDialog) {
  AssistedRun run(work, 10s);
  auto commands = run.open_dialog();
  // The unknown command is ignored. Only the cancel that follows ends the request.
  commands->put({"unknown", std::string("ignorado")});
  commands->put({"cancel", {}});
  EXPECT_EQ(cancellation_of(run), ASSISTED_CANCELLED);
  // The close event still arrives after a cancellation.
  EXPECT_EQ(run.next_event().kind, "assisted_close");
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(entries(work), 0u);
}

TEST_F(AssistedTest, TimeLimitEndsTheRequest) {
  // The run gets a 300 ms limit and no commands are sent.
  AssistedRun run(work, 300ms);
  run.open_dialog();
  EXPECT_EQ(cancellation_of(run), ASSISTED_TIMED_OUT);
  EXPECT_EQ(run.next_event().kind, "assisted_close");
}

TEST_F(AssistedTest, FailingCheckPassesThroughAndStillCloses) {
  std::atomic<bool> stop{false};
  // request_pdf calls the check while it waits. Once stop is set, the check throws a PortalResult
  // that comes out of the run unchanged. The flag is atomic because the test thread writes it and
  // the request thread reads it.
  AssistedRun run(work, 10s, [&] {
    if (stop) throw PortalResult("cancelled", "Coleta interrompida pelo usuario.");
  });
  run.open_dialog();
  stop = true;
  EXPECT_EQ(cancellation_of(run), "Coleta interrompida pelo usuario.");
  EXPECT_EQ(run.next_event().kind, "assisted_close");
}

// ---- the user's Chrome -------------------------------------------------------

class EnvironmentGuard {
 public:
  // Saves the previous value, then restores it or unsets the variable on destruction, so settings
  // do not leak into later tests. name_ keeps the pointer, so the name must outlive the guard;
  // string literals do.
  EnvironmentGuard(const char* name, const std::string& value) : name_(name) {
    previous_ = environment_variable(name);
    set_environment(name, value);
  }
  ~EnvironmentGuard() {
    if (previous_) {
      set_environment(name_, *previous_);
    } else {
      unset_environment(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

using ChromeOpenerTest = Scratch;

TEST_F(ChromeOpenerTest, StartsChromeOnThePortalHome) {
  fs::path record = root / "args.txt";
  EnvironmentGuard recorder("ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(record));
  EnvironmentGuard browser("ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS);
  EnvironmentGuard portal("ARVENDO_PORTAL_ORIGIN", "https://portal.example.test");

  open_user_chrome();
  // Chrome runs detached: wait for its record (a generous bound; it usually comes at once).
  for (int i = 0; i < 1200 && !fs::exists(record); ++i) std::this_thread::sleep_for(25ms);
  // The origin is given without a trailing slash and reaches the recorded arguments with one.
  EXPECT_EQ(slurp(record), "1\nhttps://portal.example.test/\n");
}

TEST_F(ChromeOpenerTest, WithoutChromeItSaysSo) {
  // The variable points at a path that does not exist, which produces the "not found" refusal.
  EnvironmentGuard browser("ARVENDO_CHROME", utf8_from_path(root / "no-chrome"));
  EXPECT_EQ(refusal_of([] { open_user_chrome(); }), "Chrome nao encontrado neste computador.");
}

}  // namespace
}  // namespace arvendo
