// The folder scan: names, references, one stable read of each file, and the
// receipts this computer already holds.
#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/regex.h"
#include "common/text.h"
#include "folder_import/folder_import.h"
#include "platform/fs.h"
#include "platform/open_file.h"
#include "protocol/wire.h"
#include "runtime/journal.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

ARVENDO_STATIC_REGEX(reference_re, R"(20\d{2}-(?:0[1-9]|1[0-2]))")
ARVENDO_STATIC_REGEX(iso_month_re, R"((?<!\d)(20\d{2}-(?:0[1-9]|1[0-2]))(?!\d))")
ARVENDO_STATIC_REGEX(named_month_re, R"(\b(JAN|FEV|MAR|ABR|MAI|JUN|JUL|AGO|SET|OUT|NOV|DEZ)[ _.-]+(20\d{2})\b)")
ARVENDO_STATIC_REGEX(numeric_month_re, R"((?<!\d)(0?[1-9]|1[0-2])[-_.](20\d{2})(?!\d))")
ARVENDO_STATIC_REGEX(uc_name_re, R"(^(?:UC[ _-]*)?(\d{8,15})(?=$|[ _.(\-]))", Regex::CASELESS)

constexpr size_t READ_CHUNK = 1 << 20;

// Upper case, one code point at a time; invalid UTF-8 is left as it is (the
// patterns then find nothing in it).
std::string upper(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t offset = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (offset < size) {
    utf8proc_int32_t code = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + offset, size - offset, &code);
    if (n <= 0) return std::string(text);
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_toupper(code), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
    offset += n;
  }
  return out;
}

std::string two_digits(int month) { return (month < 10 ? "0" : "") + std::to_string(month); }

bool pdf_extension(const fs::path& path) {
  std::string extension = utf8_from_path(path.extension());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return extension == ".pdf";
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.index == b.index && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// A refusal of one file: the item's detail.
struct Refusal {
  const char* detail;
};

// Reads the file once through its open handle, hashing as it goes, and gives
// its digest once it is known to have stood still and to be a whole PDF.
// `buffer` takes each piece in turn: one allocation for the whole scan.
std::string stable_digest(const fs::path& path, const ScanHooks& hooks, std::string& buffer) {
  std::error_code error;
  if (is_link_or_junction(path) || fs::symlink_status(path, error).type() != fs::file_type::regular)
    throw Refusal{DETAIL_LINK_OR_UNAVAILABLE};
  ReadOnlyFile file(path);  // refuses a link put in place since the look above
  if (!file.is_regular()) throw Refusal{DETAIL_LINK_OR_UNAVAILABLE};
  const FileIdentity before = file.identity();
  const auto limit = static_cast<uint64_t>(MAX_PDF_BYTES);
  if (before.size == 0 || before.size > limit) throw Refusal{DETAIL_EMPTY_OR_TOO_LARGE};

  // One piece at a time: the scan holds at most a megabyte of any file. One
  // byte more than the size seen shows a file that grew.
  Sha256 hash;
  std::string head;
  uint64_t total = 0;
  while (total <= before.size) {
    file.read_up_to(buffer, static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, before.size + 1 - total)));
    if (buffer.empty()) break;
    if (head.size() < 5) head += buffer.substr(0, 5 - head.size());
    hash.update(buffer);
    total += buffer.size();
  }
  if (hooks.after_read) hooks.after_read(path);
  const FileIdentity after = file.identity();
  const std::optional<FileIdentity> by_path = file_identity(path);  // still holding the file open
  if (!same_file(before, after) || !by_path || !same_file(*by_path, after)) throw Refusal{DETAIL_STILL_CHANGING};
  if (total != before.size || head != "%PDF-") throw Refusal{DETAIL_NOT_COMPLETE_PDF};
  return hash.hex_digest();
}

ImportItem scan_one(const fs::path& path, const std::set<std::string>& confirmed, const ScanHooks& hooks,
                    std::string& buffer) {
  ImportItem item;
  item.path = path;
  const std::string stem = utf8_from_path(path.stem());
  std::optional<RegexMatch> uc = uc_name_re().search(stem);
  if (!uc) {
    item.state = STATE_IGNORED;
    item.detail = DETAIL_NAME_WITHOUT_UC;
    return item;
  }
  item.uc = uc->str(1);
  try {
    item.reference = filename_reference(stem);
    item.sha256 = stable_digest(path, hooks, buffer);
  } catch (const Refusal& refusal) {
    item.state = STATE_IGNORED;
    item.detail = refusal.detail;
    return item;
  } catch (const ProtocolError& refusal) {
    item.state = STATE_IGNORED;
    item.detail = refusal.what();
    return item;
  } catch (const std::system_error&) {  // file-system failures included
    item.state = STATE_IGNORED;
    item.detail = DETAIL_READ_FAILED;
    return item;
  }
  if (confirmed.contains(item.sha256)) {
    item.state = STATE_DUPLICATE;
    item.detail = DETAIL_ALREADY_ARCHIVED;
  } else {
    item.state = STATE_CANDIDATE;
  }
  return item;
}

}  // namespace

std::string uc_key(std::string_view value) {
  std::string text = strip(value);
  size_t zeros = text.find_first_not_of('0');
  return zeros == std::string::npos ? std::string() : text.substr(zeros);
}

std::string uc_key(const Json& value) {
  if (value.is_string()) return uc_key(value.get<std::string>());
  if (value.is_null()) return "";
  return uc_key(value.dump());
}

bool is_reference(std::string_view value) { return reference_re().full_match(value); }

std::string filename_reference(std::string_view value) {
  std::set<std::string> months;
  for (const RegexMatch& m : iso_month_re().find_all(value)) months.insert(m.str(1));
  for (const RegexMatch& m : named_month_re().find_all(upper(value))) {
    int month = static_cast<int>(std::find(std::begin(MONTHS), std::end(MONTHS), m.str(1)) - std::begin(MONTHS)) + 1;
    months.insert(m.str(2) + "-" + two_digits(month));
  }
  for (const RegexMatch& m : numeric_month_re().find_all(value))
    months.insert(m.str(2) + "-" + two_digits(std::stoi(m.str(1))));
  if (months.size() > 1) throw ProtocolError(DETAIL_REFERENCES_DIFFER);
  return months.empty() ? std::string() : *months.begin();
}

const std::set<std::string>& ConfirmedHashes::refresh() {
  archived_digests(root_ / "spool", settled_, hashes_);
  return hashes_;
}

std::set<std::string> confirmed_hashes(const fs::path& root) {
  ConfirmedHashes hashes(root);
  return hashes.refresh();
}

ImportItems scan_folder(const fs::path& folder, const std::set<std::string>& confirmed, const ScanHooks& hooks) {
  std::error_code error;
  if (is_link_or_junction(folder) || fs::symlink_status(folder, error).type() != fs::file_type::directory)
    throw ProtocolError(FOLDER_NOT_PLAIN);

  struct Entry {
    std::string key;
    std::string name;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (const FolderEntry& entry : list_folder(folder)) {
    if (!pdf_extension(entry.path)) continue;
    if (entries.size() == MAX_IMPORT_PDFS) throw ProtocolError(FOLDER_TOO_MANY);
    std::string name = utf8_from_path(entry.path.filename());
    entries.push_back({casefold(name), name, entry.path});
  }
  // Equal folded names keep a fixed order by their own bytes.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });

  ImportItems items;
  items.reserve(entries.size());
  std::string buffer;
  for (const Entry& entry : entries) items.push_back(scan_one(entry.path, confirmed, hooks, buffer));
  return items;
}

}  // namespace arvendo
