// The result journal: strict reading, writing, the listing of unfinished
// journals, the files a collector may hand over, and the settlement of an
// interrupted collection.
#include "runtime/journal.h"

#include <algorithm>
#include <functional>
#include <set>

#include "collectors/staging.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "platform/open_file.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// One completion carries at most this many upload ids.
constexpr size_t MAX_FILES_PER_JOB = 12;

ARVENDO_STATIC_REGEX(request_id_re, R"([0-9a-f]{32})")
ARVENDO_STATIC_REGEX(staged_chrome_re, std::string(CHROME_PREFIX) + R"(([0-9a-f]{64})\.pdf)")
ARVENDO_STATIC_REGEX(reference_pdf_re, R"((20[0-9]{2}-(?:0[1-9]|1[0-2]))\.pdf)")

struct Unreadable {};

void require(bool condition) {
  if (!condition) throw Unreadable{};
}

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

void check_text_list(const Json& value, bool identifiers) {
  require(value.is_array());
  for (const auto& item : value) require(identifiers ? is_id(item) : item.is_string());
}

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

void check_journal(const Json& pending) {
  static const std::set<std::string> known = {
      "phase",          "outcome",         "uploaded_ids",       "files",
      "request_id",     "detail",          "collection_method",  "browser_engine",
      "portal_session_closed", "failure_reason", "pdf_rejected", "previous_leases",
      "stop_previous_state",   "local_pause",    "lease_lost",   "lease"};
  require(pending.is_object());
  for (const auto& [key, value] : pending.items()) require(known.count(key) == 1);
  for (const char* key : {"phase", "outcome", "uploaded_ids", "files", "request_id", "detail", "collection_method",
                          "lease"})
    require(pending.contains(key));

  const Json& phase = pending["phase"];
  require(phase == std::string(PHASE_BROWSER_RUNNING) || phase == std::string(PHASE_UPLOAD) ||
          phase == std::string(PHASE_COMPLETE));
  require(pending["outcome"].is_string() && is_outcome(pending["outcome"].get<std::string>()));
  check_text_list(pending["uploaded_ids"], true);
  check_text_list(pending["files"], false);
  require(pending["request_id"].is_string() && request_id_re().full_match(pending["request_id"].get<std::string>()));
  require(pending["detail"].is_string());
  const Json& method = pending["collection_method"];
  require(method == "automated_browser" || method == "user_selected_pdf");
  if (pending.contains("browser_engine")) require(pending["browser_engine"] == "chrome_extension");
  if (pending.contains("portal_session_closed")) require(pending["portal_session_closed"].is_boolean());
  if (pending.contains("failure_reason")) require(pending["failure_reason"].is_string());
  if (pending.contains("pdf_rejected")) require(pending["pdf_rejected"].is_boolean());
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
    for (const auto& [key, value] : previous.items()) require(text_or_null(value));
  }
  if (pending.contains("local_pause")) {
    const Json& pause = pending["local_pause"];
    require(has_exact_keys(pause, {"at", "reason", "matrix_confirmed"}));
    require(pause["at"].is_string() && pause["reason"].is_string() && pause["matrix_confirmed"].is_boolean());
  }
  if (pending.contains("lease_lost")) {
    const Json& lost = pending["lease_lost"];
    require(has_exact_keys(lost, {"at", "detail"}) && lost["at"].is_string() && lost["detail"].is_string());
  }
  check_lease(pending["lease"]);
}

// The whole content of a PDF the settlement may take, or nothing: a plain
// file of 1 to MAX_PDF_BYTES bytes beginning with "%PDF-".
std::optional<std::string> pdf_content(const fs::path& path) {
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
  size_t end = bytes.find_last_not_of(" \t\r\n\f");
  if (end == std::string::npos) return false;
  static constexpr std::string_view MARKER = "%%EOF";
  return end + 1 >= MARKER.size() && std::string_view(bytes).substr(end + 1 - MARKER.size(), MARKER.size()) == MARKER;
}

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

std::vector<fs::path> unfinished_journals(const fs::path& spool) {
  std::vector<fs::path> journals;
  std::error_code error;
  if (!fs::is_directory(spool, error)) return journals;
  for (const auto& entry : fs::directory_iterator(spool)) {
    fs::path journal = entry.path() / JOURNAL_FILE;
    if (!fs::is_regular_file(journal, error) || fs::exists(entry.path() / RECEIPT_FILE, error)) continue;
    // A journal that cannot be read stays listed: its reader refuses it.
    auto stored = read_json_file(journal);
    if (stored && stored->is_object() && stored->contains("lease_lost")) continue;
    journals.push_back(journal);
  }
  std::sort(journals.begin(), journals.end());
  return journals;
}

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

void write_journal(const fs::path& folder, Json& pending, const Lease& lease) {
  pending["lease"] = lease_to_json(lease);
  write_json_file(folder / JOURNAL_FILE, pending, JSON_LINE_UTF8);
}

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
bool is_isolated_collection(const Json& pending) {
  return !is_manual_collection(pending) && !is_chrome_collection(pending);
}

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
    if (relative.empty() || *relative.begin() == "..") throw ProtocolError(OUTSIDE);
    std::string name = utf8_from_path(relative);
    std::string ending = name.size() >= 4 ? name.substr(name.size() - 4) : name;
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (ending != ".pdf") throw ProtocolError(OUTSIDE);
    if (!pdf_content(real)) throw ProtocolError("PDF invalido ou maior que 25 MB.");
    names.push_back(name);
  }
  return names;
}

bool settle_interrupted(const fs::path& folder, Json& pending, const Lease& lease) {
  const bool isolated = is_isolated_collection(pending);
  std::vector<std::string> taken;
  std::vector<std::pair<std::string, std::string>> references;  // (reference, name), isolated collections
  std::error_code error;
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
      if (lease.competence().empty() || lease.competence() == reference) references.emplace_back(reference, name);
    }
  }
  // Without a requested month the collector fetches the newest months, at most history_count.
  std::sort(references.begin(), references.end(), std::greater<>());
  size_t wanted = lease.competence().empty() ? static_cast<size_t>(std::max(lease.history_count(), 1)) : 1;
  for (const auto& [reference, name] : references) {
    if (taken.size() >= MAX_FILES_PER_JOB || wanted == 0) break;
    auto bytes = pdf_content(folder / name);
    if (!bytes || !ends_like_a_pdf(*bytes)) continue;
    record_provenance(folder / name, sha256_hex(*bytes));
    taken.push_back(name);
    --wanted;
  }
  if (taken.empty()) return false;
  std::sort(taken.begin(), taken.end());
  if (taken.size() > MAX_FILES_PER_JOB) taken.resize(MAX_FILES_PER_JOB);
  pending["phase"] = PHASE_UPLOAD;
  pending["outcome"] = OUTCOME_DOWNLOADED;
  pending["files"] = taken;
  pending["detail"] = RECOVERED_DETAIL;
  return true;
}

}  // namespace arvendo
