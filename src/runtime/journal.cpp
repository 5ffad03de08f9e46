// The result journal: strict reading, writing, the listing of unfinished
// journals, the files a collector may hand over, and the settlement of an
// interrupted collection.
#include "runtime/journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "collectors/staging.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/open_file.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// One completion carries at most this many upload ids.
constexpr size_t MAX_FILES_PER_JOB = 12;

// Patterns matched whole: a completion key of 32 lowercase hexadecimal digits; a Chrome-staged PDF
// whose group 1 is its 64-digit SHA-256; a staged PDF of either prefix with the same group; and a
// reference-month PDF such as "2024-03.pdf", whose group 1 is "2024-03" (years 2000 to 2099,
// months 01 to 12).
ARVENDO_STATIC_REGEX(request_id_re, R"([0-9a-f]{32})")
ARVENDO_STATIC_REGEX(staged_chrome_re, std::string(CHROME_PREFIX) + R"(([0-9a-f]{64})\.pdf)")
ARVENDO_STATIC_REGEX(staged_name_re, R"((?:manual|chrome)-([a-f0-9]{64})\.pdf)")
ARVENDO_STATIC_REGEX(reference_pdf_re, R"((20[0-9]{2}-(?:0[1-9]|1[0-2]))\.pdf)")

struct Unreadable {};

// Throws the file-local Unreadable marker. read_journal and lease_from_json catch it and raise
// ProtocolError with the caller's text, so no Unreadable leaves this file.
void require(bool condition) {
  if (!condition) throw Unreadable{};
}

// True only for a string that identifier() accepts; a ProtocolError from identifier() becomes
// false.
bool is_id(const Json& value) {
  if (!value.is_string()) return false;
  try {
    identifier(value);
    return true;
  } catch (const ProtocolError&) {
    return false;
  }
}

bool text_or_null(const Json& value) { return value.is_string() || value.is_null(); }

// An empty array passes. With `identifiers`, every item must also pass is_id; without it, any
// string item is enough.
void check_text_list(const Json& value, bool identifiers) {
  require(value.is_array());
  for (const auto& item : value) require(identifiers ? is_id(item) : item.is_string());
}

// The lease must hold exactly these ten keys, checked by has_exact_keys. Only types are checked:
// an empty tenant or competence passes. expires_at must parse through timestamp(), and its
// ProtocolError becomes Unreadable.
void check_lease(const Json& lease) {
  require(has_exact_keys(lease, {"lease_id", "job_id", "tenant", "uc", "mode", "expires_at", "fence", "holder",
                                 "competence", "history_count"}));
  require(is_id(lease["lease_id"]) && is_id(lease["job_id"]));
  for (const char* key : {"tenant", "uc", "mode", "competence"}) require(lease[key].is_string());
  require(lease["fence"].is_number_integer() && lease["history_count"].is_number_integer());
  const Json& holder = lease["holder"];
  require(has_exact_keys(holder, {"name", "document", "birth_date"}));
  for (const auto& [key, value] : holder.items()) require(value.is_string());
  try {
    timestamp(lease["expires_at"]);
  } catch (const ProtocolError&) {
    throw Unreadable{};
  }
}

// Strict shape check of a whole journal. Keys outside `known` are refused, the eight core keys
// must be present, each optional key is type-checked only when present, and the lease is checked
// last.
void check_journal(const Json& pending) {
  static const std::set<std::string> known = {
      "phase",          "outcome",         "uploaded_ids",       "files",
      "request_id",     "detail",          "collection_method",  "browser_engine",
      "portal_session_closed", "failure_reason", "pdf_rejected", "previous_leases",
      "stop_previous_state",   "local_pause",    "lease_lost",   "lease",
      "claim_request_id"};
  require(pending.is_object());
  // A field that a transition writes must also be listed in `known`. Otherwise every later read
  // refuses the journal, and open_journals moves its folder aside.
  for (const auto& [key, value] : pending.items()) require(known.count(key) == 1);
  for (const char* key : {"phase", "outcome", "uploaded_ids", "files", "request_id", "detail", "collection_method",
                          "lease"})
    require(pending.contains(key));

  const Json& phase = pending["phase"];
  // The phase constants are string_views, so they are turned into std::string before they are
  // compared with the Json value.
  require(phase == std::string(PHASE_BROWSER_RUNNING) || phase == std::string(PHASE_UPLOAD) ||
          phase == std::string(PHASE_COMPLETE));
  require(pending["outcome"].is_string() && is_outcome(pending["outcome"].get<std::string>()));
  check_text_list(pending["uploaded_ids"], true);
  check_text_list(pending["files"], false);
  // Same 32-hex rule as claim_request_id and the claim file.
  require(pending["request_id"].is_string() && request_id_re().full_match(pending["request_id"].get<std::string>()));
  require(pending["detail"].is_string());
  const Json& method = pending["collection_method"];
  require(method == "automated_browser" || method == "user_selected_pdf");
  if (pending.contains("browser_engine")) require(pending["browser_engine"] == "chrome_extension");
  if (pending.contains("portal_session_closed")) require(pending["portal_session_closed"].is_boolean());
  if (pending.contains("failure_reason")) require(pending["failure_reason"].is_string());
  if (pending.contains("pdf_rejected")) require(pending["pdf_rejected"].is_boolean());
  // Each receipt holds exactly lease_id, job_id and fence, the shape journal_new_lease pushes from
  // Lease::receipt().
  if (pending.contains("previous_leases")) {
    require(pending["previous_leases"].is_array());
    for (const auto& receipt : pending["previous_leases"]) {
      require(has_exact_keys(receipt, {"lease_id", "job_id", "fence"}));
      require(is_id(receipt["lease_id"]) && is_id(receipt["job_id"]) && receipt["fence"].is_number_integer());
    }
  }
  if (pending.contains("stop_previous_state")) {
    const Json& previous = pending["stop_previous_state"];
    require(has_exact_keys(previous, {"phase", "outcome", "detail", "request_id"}));
    // Each of the four saved values may be text or null, matching what journal_pause stores.
    for (const auto& [key, value] : previous.items()) require(text_or_null(value));
  }
  if (pending.contains("local_pause")) {
    const Json& pause = pending["local_pause"];
    require(has_exact_keys(pause, {"at", "reason", "matrix_confirmed"}));
    require(pause["at"].is_string() && pause["reason"].is_string() && pause["matrix_confirmed"].is_boolean());
  }
  if (pending.contains("claim_request_id"))
    require(pending["claim_request_id"].is_string() &&
            request_id_re().full_match(pending["claim_request_id"].get<std::string>()));
  if (pending.contains("lease_lost")) {
    const Json& lost = pending["lease_lost"];
    require(has_exact_keys(lost, {"at", "detail"}) && lost["at"].is_string() && lost["detail"].is_string());
  }
  // Lease checked last, so a journal with a bad top-level key is refused before its lease is
  // looked at.
  check_lease(pending["lease"]);
}

// The whole content of a PDF the settlement may take, or nothing: a plain
// file of 1 to MAX_PDF_BYTES bytes beginning with "%PDF-".
std::optional<std::string> pdf_content(const fs::path& path) {
  // A link or junction is refused before anything is read. read_file is capped at MAX_PDF_BYTES. A
  // file shorter than five bytes, including an empty one, fails the compare and gives nothing.
  if (is_link_or_junction(path)) return std::nullopt;
  auto bytes = read_file(path, static_cast<size_t>(MAX_PDF_BYTES));
  if (!bytes || bytes->compare(0, 5, "%PDF-") != 0) return std::nullopt;
  return bytes;
}

// A PDF written whole ends with its end-of-file marker and at most the
// line ends and blanks after it. The marker anywhere earlier proves nothing:
// a linearized or updated PDF carries one in the middle, so a write cut short
// there would look whole. A NUL tail is what a torn write leaves, not blanks.
bool ends_like_a_pdf(const std::string& bytes) {
  // Trailing blanks and line ends are skipped. For "...%%EOF\r\n", `end` points at the final 'F',
  // and the five bytes ending there are compared with the marker. A file that is empty or all
  // blanks gives false. The size guard keeps `end + 1 - 5` from wrapping on short content.
  size_t end = bytes.find_last_not_of(" \t\r\n\f");
  if (end == std::string::npos) return false;
  static constexpr std::string_view MARKER = "%%EOF";
  return end + 1 >= MARKER.size() && std::string_view(bytes).substr(end + 1 - MARKER.size(), MARKER.size()) == MARKER;
}

// Writes a sidecar beside the PDF: "2024-03.pdf" gets "2024-03.provenance.json". Nothing is
// written when that name is a link or junction. The record always states automated_browser with
// browser_automated true, whichever pass of journal_settle took the file.
void record_provenance(const fs::path& pdf, const std::string& digest) {
  fs::path record = pdf;
  record.replace_extension(".provenance.json");
  if (is_link_or_junction(record)) return;
  Json provenance = Json::object();
  provenance["collection_method"] = "automated_browser";
  provenance["sha256"] = digest;
  provenance["selected_at"] = format_iso8601(utc_now());
  provenance["browser_automated"] = true;
  // Kept from the first record, as staging does.
  publish_new_file(record, dump_json(provenance, JSON_LINE_UTF8));
}

}  // namespace

// Relies on the journal having passed check_journal; get<std::string>() throws if phase is not a
// string.
std::string OpenJournal::phase() const { return pending["phase"].get<std::string>(); }

namespace {

// The work folders of the spool whose journal is still to be carried on.
std::vector<fs::path> unfinished_journal_paths(const fs::path& spool) {
  // A spool that is missing or not a directory gives an empty list. An entry counts when it holds
  // a regular journal file and no receipt. An iteration error ends the loop early and keeps what
  // was found so far.
  std::vector<fs::path> journals;
  std::error_code error;
  if (!fs::is_directory(spool, error)) return journals;
  for (const auto& entry : fs::directory_iterator(spool, error)) {
    fs::path journal = entry.path() / JOURNAL_FILE;
    if (!fs::is_regular_file(journal, error) || fs::exists(entry.path() / RECEIPT_FILE, error)) continue;
    journals.push_back(journal);
  }
  // Sorted by UTF-8 text of the path, so the walk order does not depend on directory iteration
  // order.
  std::sort(journals.begin(), journals.end(),
            [](const fs::path& a, const fs::path& b) { return utf8_from_path(a) < utf8_from_path(b); });
  return journals;
}

// Moves a work folder out of the spool, whole, under a name not yet taken.
fs::path set_aside(const fs::path& tenant_root, const fs::path& folder) {
  // First tries the folder's own name, then name-2, name-3 and so on, skipping names that exist or
  // are links: "job" becomes "job-2" when "job" is taken. create_directories and rename throw
  // filesystem_error on failure.
  const fs::path aside = tenant_root / SET_ASIDE_FOLDER;
  fs::create_directories(aside);
  fs::path target = aside / folder.filename();
  for (int n = 2; fs::exists(target) || is_link_or_junction(target); ++n)
    target = aside / (utf8_from_path(folder.filename()) + "-" + std::to_string(n));
  fs::rename(folder, target);
  return target;
}

}  // namespace

// Each unfinished journal is read strictly and its lease tenant compared with `tenant`. A journal
// that is valid, ours and not lease_lost is returned with its rebuilt lease. A journal that fails
// either test has its folder moved aside and reported.
std::vector<OpenJournal> open_journals(const fs::path& tenant_root, const std::string& tenant,
                                       const std::function<void(const std::string&)>& report) {
  std::vector<OpenJournal> journals;
  for (const auto& path : unfinished_journal_paths(tenant_root / "spool")) {
    const fs::path folder = path.parent_path();
    const char* why = nullptr;
    std::optional<Json> pending;
    try {
      pending = read_journal(path, JOURNAL_UNKNOWN_STATE);
      // A Json string compared with std::string; a journal of another tenant is treated like an
      // unreadable one.
      if ((*pending)["lease"]["tenant"] != tenant) why = "de outro contratante";
    } catch (const ProtocolError&) {
      why = "ilegivel";
    }
    if (why == nullptr) {
      // A lease_lost journal is neither returned nor moved; its folder stays in the spool with its
      // files.
      if (pending->contains("lease_lost")) continue;  // final
      // Cannot throw here: read_journal has already run check_lease on this same value.
      Lease lease = lease_from_json((*pending)["lease"]);
      journals.push_back(OpenJournal{folder, std::move(*pending), std::move(lease)});
      continue;
    }
    // Nothing of it is read or sent; kept whole for a person to look at.
    const std::string name = utf8_from_path(folder.filename());
    // A failed move aborts the whole walk with ProtocolError, so journals later in path order are
    // not reached on this call.
    try {
      fs::path moved = set_aside(tenant_root, folder);
      if (report)
        report("Resultado local " + std::string(why) + " (pasta " + name + ") separado em " + utf8_from_path(moved) +
               ". Arquivos preservados; as demais tarefas seguem.");
    } catch (const fs::filesystem_error&) {
      throw ProtocolError("Resultado local " + std::string(why) + " na pasta " + utf8_from_path(folder) +
                          " nao pode ser separado. Arquivos preservados; mova a pasta para continuar.");
    }
  }
  return journals;
}

// Each job id appears once, in the order of its first journal. The call goes through
// open_journals, so it may also move folders aside and call `report`.
std::vector<std::string> journal_jobs(const fs::path& tenant_root, const std::string& tenant,
                                      const std::function<void(const std::string&)>& report) {
  std::vector<std::string> jobs;
  for (const auto& journal : open_journals(tenant_root, tenant, report))
    if (std::find(jobs.begin(), jobs.end(), journal.job_id()) == jobs.end()) jobs.push_back(journal.job_id());
  return jobs;
}

// Empty when the receipt is absent, unparseable, not an object, or has no string job_id.
std::string receipt_job(const fs::path& folder) {
  std::optional<Json> receipt = read_json_file(folder / RECEIPT_FILE);
  if (!receipt || !receipt->is_object() || !receipt->value("job_id", Json()).is_string()) return "";
  return (*receipt)["job_id"].get<std::string>();
}

// A folder is added to `seen` only when its receipt was read. A folder with no receipt, an
// unreadable receipt, or an accepted receipt whose journal cannot be read is tried again on the
// next call. A folder whose receipt is not accepted and downloaded is marked seen and never
// checked again.
void archived_digests(const fs::path& spool, std::set<fs::path>& seen, std::set<std::string>& digests) {
  std::error_code error;
  fs::directory_iterator entries(spool, error);
  if (error) return;
  for (const auto& entry : entries) {
    if (seen.contains(entry.path()) || !entry.is_directory(error)) continue;
    if (!fs::exists(entry.path() / RECEIPT_FILE, error)) continue;  // not finished yet
    // Unreadable now: looked at again on a later call.
    std::optional<Json> receipt = read_json_file(entry.path() / RECEIPT_FILE);
    if (!receipt) continue;
    if (receipt->is_object() && receipt->value("accepted", Json()) == true &&
        receipt->value("downloaded", Json()) == true) {
      std::optional<Json> journal = read_json_file(entry.path() / JOURNAL_FILE);
      if (!journal) continue;
      for (const auto& name : journal_texts(*journal, "files"))
        if (auto m = staged_name_re().full(name)) digests.insert(m->str(1));
    }
    seen.insert(entry.path());
  }
}

// A missing or unparseable file and a failed shape check both raise ProtocolError with the same
// `unreadable` text, so callers cannot tell them apart.
Json read_journal(const fs::path& path, const char* unreadable) {
  auto pending = read_json_file(path);
  if (!pending) throw ProtocolError(unreadable);
  try {
    check_journal(*pending);
  } catch (const Unreadable&) {
    throw ProtocolError(unreadable);
  }
  return std::move(*pending);
}

namespace {

// Development builds only: ARVENDO_STOP_AFTER_JOURNAL=<phase>[:<n>] holds the
// process right after the n-th journal write (default the first) that leaves
// the journal in that phase, and says so on standard output, so that a test
// can kill the real executable at each transition. Release builds never read
// the variable.
void stop_here_if_asked(const std::string& phase) {
  // The variable is read once per process. Each phase has its own write counter, guarded by the
  // mutex because writes may come from several threads.
  static const std::string asked = dev_override("ARVENDO_STOP_AFTER_JOURNAL");
  if (asked.empty()) return;
  static std::mutex mutex;
  static std::map<std::string, int> writes;
  int n;
  {
    std::lock_guard lock(mutex);
    n = ++writes[phase];
  }
  // "upload:3" holds after the third write that leaves phase upload. That is journal_collected
  // (1), then the first two journal_uploaded calls (2, 3). A bare "upload" matches the first such
  // write only.
  if (asked != phase + ":" + std::to_string(n) && !(n == 1 && asked == phase)) return;
  std::printf("journal %s %d written; waiting to be stopped\n", phase.c_str(), n);
  std::fflush(stdout);
  // Never returns; the test is expected to kill the process here.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

// The lease is stored in `pending` itself, so the in-memory copy matches the file. The stop hook
// runs after the write, so the halted process leaves that journal on disk.
void write_journal(const fs::path& folder, Json& pending, const Lease& lease) {
  pending["lease"] = lease_to_json(lease);
  write_json_file(folder / JOURNAL_FILE, pending, JSON_LINE_UTF8);
  if (pending["phase"].is_string()) stop_here_if_asked(pending["phase"].get<std::string>());
}

// Keys mirror check_lease. expires_at is written in ISO 8601 so that timestamp() can parse it back
// on read.
Json lease_to_json(const Lease& lease) {
  return Json{{"lease_id", lease.lease_id()},
              {"job_id", lease.job_id()},
              {"tenant", lease.tenant()},
              {"uc", lease.uc()},
              {"mode", lease.mode()},
              {"expires_at", format_iso8601(lease.expires_at())},
              {"fence", lease.fence()},
              {"holder", lease.holder().to_json()},
              {"competence", lease.competence()},
              {"history_count", lease.history_count()}};
}

// Runs check_lease again, whatever the header says, and turns a failure into
// JOURNAL_UNKNOWN_STATE. history_count is read as int and fence as long long.
Lease lease_from_json(const Json& stored) {
  try {
    check_lease(stored);
  } catch (const Unreadable&) {
    throw ProtocolError(JOURNAL_UNKNOWN_STATE);
  }
  const Json& holder = stored["holder"];
  return Lease(stored["lease_id"].get<std::string>(), stored["job_id"].get<std::string>(),
               stored["tenant"].get<std::string>(), stored["uc"].get<std::string>(),
               stored["mode"].get<std::string>(), timestamp(stored["expires_at"]), stored["fence"].get<long long>(),
               Holder{holder["name"].get<std::string>(), holder["document"].get<std::string>(),
                      holder["birth_date"].get<std::string>()},
               stored["competence"].get<std::string>(), stored["history_count"].get<int>());
}

// Lenient read: a missing key or a non-array gives an empty list, and items that are not strings
// are dropped.
std::vector<std::string> journal_texts(const Json& pending, const char* key) {
  std::vector<std::string> items;
  if (pending.contains(key) && pending[key].is_array())
    for (const auto& item : pending[key])
      if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

std::string journal_text(const Json& pending, const char* key, const std::string& fallback) {
  return pending.contains(key) && pending[key].is_string() ? pending[key].get<std::string>() : fallback;
}

bool is_manual_collection(const Json& pending) {
  return journal_text(pending, "collection_method") == "user_selected_pdf";
}
bool is_chrome_collection(const Json& pending) {
  return journal_text(pending, "browser_engine") == "chrome_extension";
}
// Isolated means automated_browser without the chrome_extension engine; a manual collection never
// counts as isolated.
bool is_isolated_collection(const Json& pending) {
  return !is_manual_collection(pending) && !is_chrome_collection(pending);
}

// The count limit is checked first, before any path is touched. A folder that cannot be
// canonicalised refuses every file. The same file given twice is listed twice.
std::vector<std::string> collected_files(const Paths& files, const fs::path& folder) {
  constexpr const char* OUTSIDE = "Arquivo fora da pasta de trabalho autorizada.";
  if (files.size() > MAX_FILES_PER_JOB) throw ProtocolError("Limite de PDFs excedido.");
  std::vector<std::string> names;
  std::error_code error;
  const fs::path base = fs::canonical(folder, error);
  if (error) throw ProtocolError(OUTSIDE);
  for (const auto& file : files) {
    fs::path given = file.is_absolute() ? file : folder / file;
    // No link or junction anywhere between the folder and the file.
    if (!stays_inside(folder, given) && !stays_inside(base, given)) throw ProtocolError(OUTSIDE);
    fs::path real = fs::canonical(given, error);
    if (error || fs::symlink_status(real, error).type() != fs::file_type::regular) throw ProtocolError(OUTSIDE);
    fs::path relative = real.lexically_relative(base);
    // The name is stored relative to the canonical folder; an empty result or a leading ".." means
    // the file resolved outside it.
    if (relative.empty() || *relative.begin() == "..") throw ProtocolError(OUTSIDE);
    std::string name = utf8_from_path(relative);
    std::string ending = name.size() >= 4 ? name.substr(name.size() - 4) : name;
    // ASCII-only lowercasing of the last four characters: "Fatura.PDF" ends ".PDF", which becomes
    // ".pdf" and is accepted.
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (ending != ".pdf") throw ProtocolError(OUTSIDE);
    if (!pdf_content(real)) throw ProtocolError("PDF invalido ou maior que 25 MB.");
    names.push_back(name);
  }
  return names;
}

// Takes PDFs in two passes. Chrome-staged files are taken when their content hash equals the
// digest in their name. For isolated collections only, reference-month files are gathered, then
// taken newest first up to the wanted count. Torn files fail ends_like_a_pdf and are skipped. The
// journal changes only if something was taken.
bool journal_settle(const fs::path& folder, Json& pending, const Lease& lease) {
  const bool isolated = is_isolated_collection(pending);
  std::vector<std::string> taken;
  std::vector<std::pair<std::string, std::string>> references;  // (reference, name), isolated collections
  std::error_code error;
  // An iteration error yields no entries; nothing is taken and the result is false.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = utf8_from_path(entry.path().filename());
    if (auto staged = staged_chrome_re().full(name)) {
      // The staged name is the digest of the content: a copy cut short never matches it.
      auto bytes = pdf_content(entry.path());
      if (bytes && sha256_hex(*bytes) == staged->str(1)) {
        record_provenance(entry.path(), staged->str(1));
        taken.push_back(name);
      }
    } else if (auto month = reference_pdf_re().full(name); month && isolated) {
      std::string reference = month->str(1);
      // With a competence of "2024-03", only "2024-03.pdf" qualifies; with no competence, every
      // month does.
      if (lease.competence().empty() || lease.competence() == reference) references.emplace_back(reference, name);
    }
  }
  // Without a requested month the collector fetches the newest months, at most history_count.
  std::sort(references.begin(), references.end(), std::greater<>());
  // With no competence and history_count 2, two months are wanted; history_count 0 or less still
  // wants one. If 2024-05 is torn it is skipped without using up a slot, and 2024-04 and 2024-03
  // are taken.
  size_t wanted = lease.competence().empty() ? static_cast<size_t>(std::max(lease.history_count(), 1)) : 1;
  for (const auto& [reference, name] : references) {
    // The cap counts the Chrome files already taken, so months compete with them for the same
    // slots.
    if (taken.size() >= MAX_FILES_PER_JOB || wanted == 0) break;
    auto bytes = pdf_content(folder / name);
    if (!bytes || !ends_like_a_pdf(*bytes)) continue;
    record_provenance(folder / name, sha256_hex(*bytes));
    taken.push_back(name);
    --wanted;
  }
  // Nothing taken: the journal is left unchanged and not written.
  if (taken.empty()) return false;
  std::sort(taken.begin(), taken.end());
  // The Chrome pass has no cap, so this resize can drop names; the sidecars already written for
  // them stay.
  if (taken.size() > MAX_FILES_PER_JOB) taken.resize(MAX_FILES_PER_JOB);
  pending["phase"] = PHASE_UPLOAD;
  pending["outcome"] = OUTCOME_DOWNLOADED;
  pending["files"] = taken;
  pending["detail"] = RECOVERED_DETAIL;
  write_journal(folder, pending, lease);
  return true;
}

// The name is converted from UTF-8 and must stay inside the folder. A link at the file is refused
// by symlink_status. Any std::exception while reading gives false. Unlike journal_settle, no
// end-of-file marker is required.
bool listed_file_usable(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / path_from_utf8(name);
  if (!stays_inside(folder, path)) return false;
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::regular) return false;
  try {
    return pdf_content(path).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// A fresh journal starts with a new request id, empty lists and detail, and outcome
// technical_failure, which holds until a later transition replaces it. chrome adds browser_engine;
// manual alone selects the collection method.
Json journal_begin(const fs::path& folder, const Lease& lease, bool manual, bool chrome) {
  Json pending = Json::object();
  pending["phase"] = PHASE_BROWSER_RUNNING;
  pending["outcome"] = OUTCOME_TECHNICAL_FAILURE;
  pending["uploaded_ids"] = Json::array();
  pending["files"] = Json::array();
  pending["request_id"] = new_request_id();
  pending["detail"] = "";
  pending["collection_method"] = manual ? "user_selected_pdf" : "automated_browser";
  if (chrome) pending["browser_engine"] = "chrome_extension";
  write_journal(folder, pending, lease);
  return pending;
}

void journal_collected(const fs::path& folder, Json& pending, const Lease& lease, const std::string& outcome,
                       const std::string& detail, const std::vector<std::string>& files) {
  // Only a download replaces `files`; any other outcome keeps the list already in the journal,
  // empty since journal_begin.
  if (outcome == OUTCOME_DOWNLOADED) pending["files"] = files;
  pending["phase"] = PHASE_UPLOAD;
  pending["outcome"] = outcome;
  pending["detail"] = detail;
  write_journal(folder, pending, lease);
}

void journal_release(const fs::path& folder, Json& pending, const Lease& lease) {
  pending["phase"] = PHASE_COMPLETE;
  pending["outcome"] = OUTCOME_CANCELLED;
  pending["detail"] = RELEASED_DETAIL;
  write_journal(folder, pending, lease);
}

void journal_uploaded(const fs::path& folder, Json& pending, const Lease& lease, const Json& upload_id) {
  // An id already listed is not added again, but the journal is still written.
  if (!pending["uploaded_ids"].is_array()) pending["uploaded_ids"] = Json::array();
  auto& ids = pending["uploaded_ids"];
  if (std::find(ids.begin(), ids.end(), upload_id) == ids.end()) ids.push_back(upload_id);
  write_journal(folder, pending, lease);
}

void journal_uploads_done(const fs::path& folder, Json& pending, const Lease& lease,
                          const std::optional<UploadEnding>& ending) {
  // Without an ending the outcome set earlier, such as downloaded, is kept and only the phase
  // moves to complete.
  if (ending) {
    pending["outcome"] = ending->outcome;
    pending["detail"] = ending->detail;
    if (ending->refused) pending["pdf_rejected"] = true;
  }
  pending["phase"] = PHASE_COMPLETE;
  write_journal(folder, pending, lease);
}

void journal_file_unusable(const fs::path& folder, Json& pending, const Lease& lease, const std::string& name) {
  // A manual collection is handed back as cancelled, any other as technical_failure. `files` is
  // left as it was.
  pending["outcome"] = is_manual_collection(pending) ? OUTCOME_CANCELLED : OUTCOME_TECHNICAL_FAILURE;
  pending["detail"] = "PDF local " + name +
                      " ausente ou ilegivel neste computador; nenhum PDF desta tentativa foi arquivado. Tarefa "
                      "devolvida a fila.";
  pending["phase"] = PHASE_COMPLETE;
  write_journal(folder, pending, lease);
}

// The key is saved before it is returned, so a repeat after a crash sends the same key. Later
// calls return the stored key without writing.
std::string journal_reclaim_key(const fs::path& folder, Json& pending, const Lease& lease) {
  if (!pending.contains("claim_request_id")) {
    pending["claim_request_id"] = new_request_id();
    write_journal(folder, pending, lease);
  }
  return pending["claim_request_id"].get<std::string>();
}

void journal_new_lease(const fs::path& folder, Json& pending, const Lease& stored, const Lease& renewed) {
  // The re-claim has been answered, so its key is dropped on both paths.
  pending.erase("claim_request_id");
  // Equal receipts mean a renewal: only the stored lease changes. A different receipt means a new
  // lease: the old receipt is kept and the upload ids are cleared.
  if (renewed.receipt() != stored.receipt()) {
    if (!pending.contains("previous_leases") || !pending["previous_leases"].is_array())
      pending["previous_leases"] = Json::array();
    pending["previous_leases"].push_back(stored.receipt());
    // Uploads made under the old lease do not count for the new one.
    pending["uploaded_ids"] = Json::array();
    // Only a complete journal changes phase. A download that has files goes back to upload and
    // keeps its request id. Any other outcome keeps complete under a fresh request id. Journals in
    // upload or browser_running keep their phase.
    if (pending["phase"] == std::string(PHASE_COMPLETE)) {
      if (pending["outcome"] == std::string(OUTCOME_DOWNLOADED) && !pending["files"].empty())
        pending["phase"] = PHASE_UPLOAD;
      else
        pending["request_id"] = new_request_id();
    }
  }
  write_journal(folder, pending, renewed);
}

void journal_pause(const fs::path& folder, Json& pending, const Lease& lease) {
  const std::string phase = pending["phase"].get<std::string>();
  // A PDF the interrupted collector already holds is kept for the upload,
  // so that resuming the job never asks the portal again.
  const bool settled = phase == PHASE_BROWSER_RUNNING && journal_settle(folder, pending, lease);
  // Only a journal with no uploads and no files, that was neither settled nor already complete,
  // becomes a cancellation. Its prior state is saved in stop_previous_state and it gets a fresh
  // request id.
  if (!settled && phase != PHASE_COMPLETE && pending["uploaded_ids"].empty() && pending["files"].empty()) {
    // Absent keys would be stored as null, which check_journal accepts for stop_previous_state.
    auto previous = [&](const char* key) { return pending.contains(key) ? pending[key] : Json(nullptr); };
    pending["stop_previous_state"] = Json{{"phase", previous("phase")},
                                          {"outcome", previous("outcome")},
                                          {"detail", previous("detail")},
                                          {"request_id", previous("request_id")}};
    pending["phase"] = PHASE_COMPLETE;
    pending["outcome"] = OUTCOME_CANCELLED;
    pending["request_id"] = new_request_id();
    pending["detail"] = PAUSED_DETAIL;
  }
  // Set only once, so a second stop keeps the time of the first.
  if (!pending.contains("local_pause"))
    pending["local_pause"] = Json{{"at", format_iso8601(utc_now())}, {"reason", "user_stop"}, {"matrix_confirmed", false}};
  write_journal(folder, pending, lease);
}

void journal_lose_lease(const fs::path& folder, Json& pending, const Lease& lease, const char* detail) {
  pending.erase("claim_request_id");
  // lease_lost makes open_journals skip this journal from now on; the claim key is dropped first.
  pending["lease_lost"] = Json{{"at", format_iso8601(utc_now())}, {"detail", detail}};
  write_journal(folder, pending, lease);
}

size_t journal_new_leases(const Json& pending) {
  return pending.contains("previous_leases") && pending["previous_leases"].is_array()
             ? pending["previous_leases"].size()
             : 0;
}

// Nothing is returned for a missing or unparseable file, extra or missing keys, a bad request id,
// a job_id that is not a string, or a non-empty job_id that fails is_id. An empty job_id is kept
// as is.
std::optional<ClaimRecord> read_claim(const fs::path& tenant_root) {
  std::optional<Json> stored = read_json_file(tenant_root / CLAIM_FILE);
  if (!stored || !has_exact_keys(*stored, {"request_id", "job_id"})) return std::nullopt;
  const Json& id = (*stored)["request_id"];
  const Json& job = (*stored)["job_id"];
  if (!id.is_string() || !request_id_re().full_match(id.get<std::string>()) || !job.is_string()) return std::nullopt;
  if (!job.get<std::string>().empty() && !is_id(job)) return std::nullopt;
  return ClaimRecord{id.get<std::string>(), job.get<std::string>()};
}

void write_claim(const fs::path& tenant_root, const ClaimRecord& claim) {
  write_json_file(tenant_root / CLAIM_FILE, Json{{"request_id", claim.request_id}, {"job_id", claim.job_id}},
                  JSON_LINE_UTF8);
}

// Errors are ignored, so clearing a claim that is already absent is harmless.
void clear_claim(const fs::path& tenant_root) {
  std::error_code error;
  fs::remove(tenant_root / CLAIM_FILE, error);
}

}  // namespace arvendo
