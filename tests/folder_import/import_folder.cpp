/*
 * Writes the folder-import fixture to disk and returns a manifest of what the scan, the plan and
 * the import must make of each file. Builder collects Entry records (a file plus its expected
 * outcomes) and JobSpec records in memory. build() runs specials() for the fixed cases, then
 * ready_filler() for the ready files, then pads with no-job files up to options.total, and sorts
 * by name before write() creates the folders, the files and manifest.json. Job ids come from the
 * order of job() calls, so reordering those calls renumbers the jobs.
 */
#include "import_folder.h"


#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "diagnostics/diagnostics.h"
#include "folder_import/folder_import.h"
#include "protocol/wire.h"
#include "support/make_links.h"

namespace fs = std::filesystem;

namespace arvendo::test {
namespace {

// Month given as the chosen reference for the "chosen" plan: a name without a month becomes ready
// there only when its UC has a job of this month.
constexpr const char* CHOSEN = "2025-02";
// Detail the import must report for the "refused_by_matrix" entry.
constexpr const char* PDF_REFUSED =
    "A matriz recusou o PDF: arquivo invalido, UC ou referencia diferente da tarefa. O original foi preservado; "
    "nenhum sucesso foi registrado.";

// One expected plan result; job_id stays empty unless the state is ready.
struct Outcome {
  std::string state, detail, reference, job_id;
};

// One file of pasta/ with what each step must make of it.
struct Entry {
  std::string name;
  std::string kind;
  std::string content;  // written as a file unless `special` says otherwise
  std::string special;  // "" | "sparse" | "link:<target name>" | "folder"
  // Only a flag for the test, which touches the file during the scan; the builder writes it like
  // any other file.
  bool unstable = false;
  // Expected scan result: state, detail, uc and reference.
  Json scan;
  Outcome plan, chosen;
  // An empty import_detail leaves the detail unchecked by the end-to-end test.
  std::string import_state, import_detail;
};

// A job the simulator must hold; for_folder names the fixture folder whose file it is meant for.
struct JobSpec {
  std::string job_id, uc, competence, mode, for_folder;
};

// Zero-pads a month: 3 gives "03", 11 gives "11".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Accumulates entries and jobs, then writes them; one Builder is meant for one build() call.
class Builder {
 public:
  explicit Builder(const ImportFolderOptions& options) : options_(options) {}

  // The tag line makes each tag's bytes, and so its hash, distinct. Padding adds '%' comment lines
  // of at most 100 bytes that sum exactly to options_.padding: 250 gives lines of 100, 100 and 50
  // bytes; a final 1-byte line is a bare "%".
  std::string pdf(const std::string& tag) const {
    std::string bytes = fixture_pdf() + "%arvendo-import " + tag + "\n";
    for (size_t left = options_.padding; left > 0;) {
      size_t line = std::min<size_t>(left, 100);
      bytes += "%" + std::string(line > 2 ? line - 2 : 0, 'x') + (line > 1 ? "\n" : "");
      left -= line;
    }
    return bytes;
  }

  std::string job(const std::string& uc, const std::string& competence, const std::string& mode = "segunda-via",
                  const std::string& for_folder = "pasta", std::string id = "") {
    // Default ids count every earlier job, explicit ids included: the first job is "imp-1000".
    if (id.empty()) id = "imp-" + std::to_string(1000 + jobs_.size());
    jobs_.push_back({id, uc, competence, mode, for_folder});
    return id;
  }

  // A file the scan reads: candidate (or duplicate when archived before).
  Entry& file(const std::string& name, const std::string& kind, const std::string& uc, const std::string& reference,
              std::string content = "") {
    // emplace_back can reallocate, so a returned Entry& is valid only until the next file() call.
    Entry& e = entries_.emplace_back();
    e.name = name;
    e.kind = kind;
    // An empty argument means a generated PDF tagged with the name; an empty file must have its
    // content cleared afterwards.
    e.content = content.empty() ? pdf(name) : std::move(content);
    // plan and chosen stay empty Outcomes until the caller sets them.
    e.scan = Json{{"state", STATE_CANDIDATE}, {"detail", ""}, {"uc", uc}, {"reference", reference}};
    return e;
  }
  // A file the scan ignores, with the detail it gives.
  Entry& ignored(const std::string& name, const std::string& kind, const std::string& uc, const std::string& reference,
                 const char* detail, std::string content = "") {
    Entry& e = file(name, kind, uc, reference, std::move(content));
    e.scan["state"] = STATE_IGNORED;
    e.scan["detail"] = detail;
    // An ignored file keeps its scan verdict through both plans and the import.
    e.plan = e.chosen = Outcome{std::string(STATE_IGNORED), detail, reference, ""};
    e.import_state = e.plan.state;
    return e;
  }
  static void ready(Outcome& o, const std::string& reference, const std::string& job_id) {
    o = Outcome{std::string(STATE_READY), DETAIL_READY, reference, job_id};
  }
  static void no_job(Outcome& o, const std::string& reference) {
    o = Outcome{std::string(STATE_IGNORED), DETAIL_NO_PENDING_JOB, reference, ""};
  }
  // Planned alike with or without the chosen month (a name with its own month).
  Entry& ready_file(const std::string& name, const std::string& kind, const std::string& uc,
                    const std::string& reference, const std::string& job_id, std::string content = "") {
    // Expected to end archived; callers override import_state for the cases that do not.
    Entry& e = file(name, kind, uc, reference, std::move(content));
    ready(e.plan, reference, job_id);
    e.chosen = e.plan;
    e.import_state = STATE_ARCHIVED;
    return e;
  }

  Json build(const fs::path& root) {
    specials();
    const size_t fixed = entries_.size();
    // The fixed cases plus the ready files must fit: with total 500 and ready 60, the no-job
    // padding fills what is left.
    if (options_.total < fixed + options_.ready) throw std::invalid_argument("total too small for the fixed cases");
    for (size_t i = 0; i < options_.ready; ++i) ready_filler(i);
    for (size_t i = 0; entries_.size() < options_.total; ++i) {
      // No-job padding uses 2024 months, for which no job is created, so each plans as ignored
      // with no pending job.
      std::string uc = std::to_string(4000000000ULL + i);
      std::string reference = "2024-" + two(static_cast<int>(i % 12) + 1);
      Entry& e = file(uc + " " + reference + ".pdf", "no_pending_job", uc, reference);
      no_job(e.plan, reference);
      e.chosen = e.plan;
      e.import_state = e.plan.state;
    }
    // Case-folded order first, then the raw name, so names differing only in case keep a fixed
    // order matching the scan's.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      std::string ka = casefold(a.name), kb = casefold(b.name);
      return ka != kb ? ka < kb : a.name < b.name;
    });
    return write(root);
  }

 private:
  void specials() {
    const std::string none;
    // Names the scan refuses.
    ignored("conta de luz janeiro.pdf", "other_name", none, none, DETAIL_NAME_WITHOUT_UC);
    ignored("1234567.pdf", "uc_too_short", none, none, DETAIL_NAME_WITHOUT_UC);
    ignored("1234567890123456.pdf", "uc_too_long", none, none, DETAIL_NAME_WITHOUT_UC);
    ignored("12345678abc.pdf", "uc_followed_by_letters", none, none, DETAIL_NAME_WITHOUT_UC);
    ignored("70000001 2025-01 FEV 2025.pdf", "references_differ", "70000001", none, DETAIL_REFERENCES_DIFFER);
    // Files the scan refuses.
    ignored("70000002 2025-01 vazio.pdf", "empty", "70000002", "2025-01", DETAIL_EMPTY_OR_TOO_LARGE).content = "";
    ignored("70000003 2025-01 grande.pdf", "too_large", "70000003", "2025-01", DETAIL_EMPTY_OR_TOO_LARGE).special =
        "sparse";
    ignored("70000004 2025-01 texto.pdf", "not_a_pdf", "70000004", "2025-01", DETAIL_NOT_COMPLETE_PDF,
            "conta de luz em texto\n");
    ignored("70000005 2025-01 baixando.pdf", "unstable", "70000005", "2025-01", DETAIL_STILL_CHANGING).unstable =
        true;
    ignored("70000007 2025-01 pasta.pdf", "folder", "70000007", "2025-01", DETAIL_LINK_OR_UNAVAILABLE).special =
        "folder";

    // Already archived on this computer: the same bytes were imported from anteriores/.
    for (auto [uc, name, previous_name, reference] :
         {std::tuple{"70000010", "70000010 2025-01 arquivada.pdf", "70000010 2025-01.pdf", "2025-01"},
          std::tuple{"70000011", "UC 70000011 MAR 2025 copia.pdf", "UC 70000011 MAR 2025.pdf", "2025-03"}}) {
      // The same bytes go to anteriores/ and pasta/, so importing anteriores/ first makes the
      // pasta/ copy a duplicate by hash.
      std::string bytes = pdf(std::string("archived ") + uc);
      previous_.push_back({previous_name, bytes});
      job(uc, reference, "segunda-via", "anteriores");
      Entry& e = file(name, "already_archived", uc, reference, bytes);
      e.scan["state"] = STATE_DUPLICATE;
      e.scan["detail"] = DETAIL_ALREADY_ARCHIVED;
      e.plan = e.chosen = Outcome{std::string(STATE_DUPLICATE), DETAIL_ALREADY_ARCHIVED, reference, ""};
      e.import_state = STATE_DUPLICATE;
    }

    // Its job was uploaded from interrompida/ and interrupted before completing:
    // the first job run finishes it, so this file is never sent. Named to come
    // first of all ready files.
    {
      // The interrupted upload carries other bytes than the pasta/ file; the two meet only through
      // the job (UC 70000100 against 0070000100 in the name).
      interrupted_ = {"70000100 2025-01.pdf", pdf("interrupted 70000100")};
      std::string id = job("70000100", "2025-01", "segunda-via", "interrompida");
      // Leading zeros make this name sort before every other ready file.
      Entry& e = ready_file("0070000100 2025-01 nova.pdf", "resumed", "0070000100", "2025-01", id);
      e.import_state = STATE_RESUMED;
      e.import_detail = DETAIL_RESUMED;
    }
    // The matrix refuses this upload (the first upload of the import).
    {
      // The leading zeros sort this name second among ready files, just after the resumed one.
      Entry& e = ready_file("0070000200 2025-01 recusado.pdf", "refused_by_matrix", "0070000200", "2025-01",
                            job("70000200", "2025-01"));
      e.import_state = STATE_REJECTED;
      e.import_detail = PDF_REFUSED;
    }
    // The job leaves the queue between the plan and the import.
    {
      // The test marks this job done after planning, so the import finds it no longer eligible.
      Entry& e = ready_file("70000180 2025-01.pdf", "job_gone", "70000180", "2025-01", job("70000180", "2025-01"));
      e.import_state = STATE_REJECTED;
      e.import_detail = DETAIL_NOT_ELIGIBLE;
    }
    // The file is rewritten between the scan and the import.
    {
      Entry& e = ready_file("70000190 2025-01 alterada.pdf", "changed_after_scan", "70000190", "2025-01",
                            job("70000190", "2025-01"));
      e.import_state = STATE_REJECTED;
      e.import_detail = FILE_CHANGED_SINCE_SCAN;
    }

    // A link to a file of the folder.
    {
      Entry& target = ready_file("70000006 2025-01.pdf", "link_target", "70000006", "2025-01",
                                 job("70000006", "2025-01"));
      // The name is copied because the next file() call may move `target`.
      std::string target_name = target.name;
      ignored("70000006 2025-01 atalho.pdf", "link", "70000006", "2025-01", DETAIL_LINK_OR_UNAVAILABLE).special =
          "link:" + target_name;
    }

    // A historico and a segunda-via job of the same UC and month: the file
    // goes to the segunda-via job although the other id sorts first.
    job("70000020", "2025-01", "historico", "pasta", "imp-0020-a");
    // The historico job is created first, so it would also win by creation order, not only by id
    // order.
    ready_file("70000020 2025-01.pdf", "second_copy_first", "70000020", "2025-01",
               job("70000020", "2025-01", "segunda-via", "pasta", "imp-0020-b"));

    // Two files for one UC and month: the first in name order wins.
    {
      std::string id = job("70000030", "2025-01");
      ready_file("70000030 2025-01 a.pdf", "same_month_first", "70000030", "2025-01", id);
      Entry& e = file("70000030 2025-01 b.pdf", "same_month_second", "70000030", "2025-01");
      // The second file has no job of its own and is rejected within the batch.
      e.plan = e.chosen = Outcome{std::string(STATE_DUPLICATE), DETAIL_ALREADY_IN_BATCH, "2025-01", ""};
      e.import_state = STATE_DUPLICATE;
    }
    // The same bytes named for two UCs.
    {
      std::string bytes = pdf("same bytes 70000040");
      ready_file("70000040 2025-01.pdf", "same_bytes_first", "70000040", "2025-01", job("70000040", "2025-01"),
                 bytes);
      // A job exists for 70000041, yet the file plans as a duplicate because its bytes were
      // already taken by 70000040.
      job("70000041", "2025-01");
      Entry& e = file("70000041 2025-01.pdf", "same_bytes_second", "70000041", "2025-01", bytes);
      e.plan = e.chosen = Outcome{std::string(STATE_DUPLICATE), DETAIL_ALREADY_IN_BATCH, "2025-01", ""};
      e.import_state = STATE_DUPLICATE;
    }

    // Names without a month.
    {
      std::string id = job("70000050", "2025-03");
      Entry& e = file("70000050.pdf", "uc_only_one_job", "70000050", "");
      // With no month chosen, the UC's single job supplies the month 2025-03; with 2025-02 chosen
      // there is no matching job.
      ready(e.plan, "2025-03", id);
      no_job(e.chosen, CHOSEN);
      e.import_state = STATE_ARCHIVED;
    }
    {
      job("70000060", "2025-01");
      std::string february = job("70000060", "2025-02");
      Entry& e = file("70000060 fatura.pdf", "uc_only_ambiguous", "70000060", "");
      e.plan = Outcome{std::string(STATE_AMBIGUOUS), DETAIL_CHOOSE_REFERENCE, "", ""};
      // Two jobs make the plan ambiguous; choosing 2025-02 selects the February one.
      ready(e.chosen, CHOSEN, february);
      e.import_state = STATE_AMBIGUOUS;
    }
    {
      // A job with no competence cannot settle the month, so the plan is ambiguous and the chosen
      // month finds nothing.
      job("70000070", "");
      Entry& e = file("70000070.pdf", "uc_only_job_without_month", "70000070", "");
      e.plan = Outcome{std::string(STATE_AMBIGUOUS), DETAIL_CHOOSE_REFERENCE, "", ""};
      no_job(e.chosen, CHOSEN);
      e.import_state = STATE_AMBIGUOUS;
    }
    {
      std::string id = job("70000160", "2025-01");
      // The scan reads no month from this name, so the single January job supplies it in the plan.
      Entry& e = file("70000160_JAN_2025.pdf", "month_blocked_by_underscore", "70000160", "");
      ready(e.plan, "2025-01", id);
      no_job(e.chosen, CHOSEN);
      e.import_state = STATE_ARCHIVED;
    }
    // Names with a month and no job.
    {
      Entry& e = file("70000080 2025-01.pdf", "no_job", "70000080", "2025-01");
      no_job(e.plan, "2025-01");
      e.chosen = e.plan;
      e.import_state = e.plan.state;
    }
    // UC keys: leading zeros on either side.
    ready_file("UC 00070000110 JAN 2025.pdf", "zeros_in_name", "00070000110", "2025-01", job("70000110", "2025-01"));
    // Leading zeros on the job side instead of the name.
    ready_file("70000130 2025-01.pdf", "zeros_in_job", "70000130", "2025-01", job("0070000130", "2025-01"));
    ready_file("70000140 2025-01.PDF", "upper_case_extension", "70000140", "2025-01", job("70000140", "2025-01"));
    ready_file("UC-70000170 1.2025.pdf", "one_digit_month", "70000170", "2025-01", job("70000170", "2025-01"));
  }

  // Cycles five name forms over i. UCs start at 3000000000 and months run i % 12 + 1 in 2025.
  void ready_filler(size_t i) {
    const std::string uc = std::to_string(3000000000ULL + i);
    const int month = static_cast<int>(i % 12) + 1;
    const std::string reference = "2025-" + two(month);
    const std::string id = job(uc, reference);
    switch (i % 5) {
      case 0:
        ready_file("UC " + uc + " " + std::string(MONTHS[month - 1]) + " 2025.pdf", "ready_named_month", uc,
                   reference, id);
        break;
      case 1:
        ready_file("uc-" + uc + "_" + reference + ".pdf", "ready_iso_month", uc, reference, id);
        break;
      case 2:
        ready_file(uc + " " + std::to_string(month) + ".2025.pdf", "ready_numeric_month", uc, reference, id);
        break;
      case 3:
        ready_file(uc + "_" + reference + " (2).pdf", "ready_iso_month_copy", uc, reference, id);
        break;
      default: {
        // UC-only names: i = 49 gives case 4 and month 2, so the chosen plan is ready too; i = 4
        // gives month 5, so the chosen plan finds no job.
        Entry& e = file(uc + ".pdf", "ready_uc_only", uc, "");
        ready(e.plan, reference, id);
        if (reference == CHOSEN)
          ready(e.chosen, CHOSEN, id);
        else
          no_job(e.chosen, CHOSEN);
        e.import_state = STATE_ARCHIVED;
      }
    }
  }

  static void put(const fs::path& path, const std::string& bytes) {
    // Binary and truncating, so the bytes and hashes match the manifest exactly.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) throw std::runtime_error("cannot write " + utf8_from_path(path));
  }

  static Json outcome(const Outcome& o) {
    return Json{{"state", o.state}, {"detail", o.detail}, {"reference", o.reference}, {"job_id", o.job_id}};
  }

  Json write(const fs::path& root) const {
    // Refusing an existing root keeps files left by an earlier run out of the manifest.
    if (fs::exists(root)) throw std::invalid_argument("the fixture folder must not exist yet");
    const fs::path folder = root / "pasta", previous = root / "anteriores", interrupted = root / "interrompida";
    fs::create_directories(folder);
    fs::create_directories(previous);
    fs::create_directories(interrupted);
    Json entries = Json::array();
    Json skipped = Json::array();
    for (const Entry& e : entries_) {
      const fs::path path = folder / path_from_utf8(e.name);
      if (e.special == "sparse") {
        put(path, "%PDF-1.4\n");
        // One byte over MAX_PDF_BYTES, made with resize_file so the large file costs no written
        // data.
        fs::resize_file(path, static_cast<uintmax_t>(MAX_PDF_BYTES) + 1);
      } else if (e.special == "folder") {
        fs::create_directory(path);
      } else if (e.special.rfind("link:", 0) == 0) {
        // Where no link can be made, that one entry is left out and named.
        if (std::error_code error = make_link(path_from_utf8(e.special.substr(5)), path)) {
          skipped.push_back(Json{{"name", e.name}, {"reason", "links cannot be made here: " + error.message()}});
          // A skipped link appears only under "skipped", never in "entries".
          continue;
        }
      } else {
        put(path, e.content);
      }
      // Sparse files, folders and links get an empty hash; the empty file does have special "", so
      // it gets the hash of no bytes.
      const bool has_bytes = e.special.empty();
      entries.push_back(Json{{"name", e.name},
                             {"kind", e.kind},
                             {"content_sha256", has_bytes ? sha256_hex(e.content) : ""},
                             {"unstable", e.unstable},
                             {"scan", e.scan},
                             {"plan", outcome(e.plan)},
                             {"chosen", outcome(e.chosen)},
                             {"import", {{"state", e.import_state}, {"detail", e.import_detail}}}});
    }
    // What the scan must not count: a sub-folder of PDFs and another extension.
    fs::create_directories(folder / "subpasta");
    // Neither of these is an entry: the scan must not count them.
    put(folder / "subpasta" / "70000300 2025-01.pdf", pdf("in a sub-folder"));
    put(folder / "70000301 2025-01.txt", "not a PDF name\n");

    // Only the manifest's folders are written here; importing them is left to the test.
    for (const auto& [name, bytes] : previous_) put(previous / path_from_utf8(name), bytes);
    put(interrupted / path_from_utf8(interrupted_.first), interrupted_.second);

    Json jobs = Json::array();
    for (const JobSpec& j : jobs_)
      jobs.push_back(Json{{"job_id", j.job_id},
                          {"uc", j.uc},
                          {"competence", j.competence},
                          {"mode", j.mode},
                          {"for", j.for_folder}});
    Json manifest{{"folder", utf8_from_path(folder)},
                  {"previous", utf8_from_path(previous)},
                  {"interrupted", utf8_from_path(interrupted)},
                  {"chosen_reference", CHOSEN},
                  {"jobs", jobs},
                  {"entries", entries},
                  {"skipped", skipped}};
    // The manifest is both returned and saved as root/manifest.json.
    write_json_file(root / "manifest.json", manifest, JSON_PRETTY_UTF8);
    return manifest;
  }

  // A copy, so the caller's options may go out of scope.
  ImportFolderOptions options_;
  std::vector<Entry> entries_;
  std::vector<JobSpec> jobs_;
  // File name and bytes to write into anteriores/.
  std::vector<std::pair<std::string, std::string>> previous_;
  // Name and bytes of the single file written into interrompida/.
  std::pair<std::string, std::string> interrupted_;
};

}  // namespace

// A fresh Builder per call, so job ids restart at "imp-1000" on every build.
Json build_import_folder(const fs::path& root, const ImportFolderOptions& options) {
  return Builder(options).build(root);
}

}  // namespace arvendo::test
