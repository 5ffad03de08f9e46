#include "runtime/local_copies.h"

#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/open_file.h"
#include "protocol/wire.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

ARVENDO_STATIC_REGEX(uc_re, R"(\d{1,20})")
ARVENDO_STATIC_REGEX(reference_re, R"(\d{4}-\d{2})")

// `inner` lies strictly below `outer` (both already resolved).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the folder
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// SHA-256 of an existing entry, read without following a link.
std::string digest_of_existing(const fs::path& path) {
  ReadOnlyFile existing(path);
  if (!existing.is_regular()) {
    throw fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  }
  Sha256 hash;
  for (;;) {
    std::string piece = existing.read_up_to(1 << 20);
    if (piece.empty()) break;
    hash.update(piece);
  }
  return hash.hex_digest();
}

// The temporaries of `target` that a kill left behind (publish_new_file names
// them <name>.<16 hex digits>.tmp): the user's folder keeps only whole copies.
void remove_abandoned_temporaries(const fs::path& target) {
  const std::string prefix = utf8_from_path(target.filename()) + ".";
  std::error_code error;
  for (const FolderEntry& entry : list_folder(target.parent_path(), error)) {
    std::string name = utf8_from_path(entry.path.filename());
    if (name.size() != prefix.size() + 16 + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    std::string_view digits(name.data() + prefix.size(), 16);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    if (entry.kind != EntryKind::file) continue;
    fs::remove(entry.path, error);
  }
}

}  // namespace

std::vector<std::string> export_pdfs(const std::string& destination, const std::string& tenant, const std::string& uc,
                                     const std::string& reference, const fs::path& spool,
                                     const std::vector<std::string>& files) {
  std::vector<std::string> exported;
  if (destination.empty()) return exported;
  if (!is_tenant(tenant)) throw ProtocolError(LOCAL_TENANT_INVALID);
  if (!uc_re().full_match(uc) || !reference_re().full_match(reference)) throw ProtocolError(LOCAL_BILL_INVALID);

  const fs::path chosen = path_from_utf8(destination);
  std::error_code error;
  if (!chosen.is_absolute() || !fs::is_directory(chosen, error)) throw ProtocolError(LOCAL_FOLDER_UNAVAILABLE);

  const fs::path tenant_folder = chosen / tenant;
  if (is_link_or_junction(tenant_folder)) throw ProtocolError(LOCAL_TENANT_FOLDER_IS_LINK);
  fs::create_directory(tenant_folder);
  if (fs::symlink_status(tenant_folder).type() != fs::file_type::directory) {
    throw fs::filesystem_error("not a folder", tenant_folder, std::make_error_code(std::errc::not_a_directory));
  }

  const fs::path work = fs::canonical(spool);
  const size_t limit = static_cast<size_t>(MAX_PDF_BYTES);
  for (const std::string& name : files) {
    const fs::path named = work / path_from_utf8(name);
    if (!stays_inside(work, named)) throw ProtocolError("PDF fora da pasta de trabalho.");
    const fs::path source = fs::canonical(named);
    if (!lies_inside(source, work)) throw ProtocolError("PDF fora da pasta de trabalho.");

    std::string bytes;
    {
      ReadOnlyFile file(source);
      uint64_t size = file.identity().size;
      if (size == 0 || size > limit) throw ProtocolError(LOCAL_PDF_SIZE_INVALID);
      bytes = file.read_up_to(limit + 1);
      // Sized again by what was read: the file may have changed meanwhile.
      if (bytes.empty() || bytes.size() > limit) throw ProtocolError(LOCAL_PDF_SIZE_INVALID);
    }
    if (bytes.compare(0, 5, "%PDF-") != 0) throw ProtocolError(LOCAL_NOT_PDF);

    const std::string digest = sha256_hex(bytes);
    const fs::path target = tenant_folder / (uc + "_" + reference + "_" + digest.substr(0, 12) + ".pdf");
    if (is_link_or_junction(target)) throw ProtocolError(LOCAL_TARGET_IS_LINK);
    remove_abandoned_temporaries(target);
    // Written beside the name and published without replacing: an existing
    // entry is compared, never replaced, except the torn remains of an
    // interrupted copy of these very bytes.
    if (publish_new_file(target, bytes) == Published::different_content && digest_of_existing(target) != digest) {
      throw ProtocolError(LOCAL_DIFFERENT_FILE_EXISTS);
    }
    exported.push_back(utf8_from_path(target));
  }
  return exported;
}

}  // namespace arvendo
