#pragma once
// The folder-import fixture: a folder of exactly 500 PDFs made from the
// diagnostic fixture PDF, with every kind of name and file the import meets
// (UC only, UC and month in each written form, other names, refused files, a
// file that changes while it is read, duplicates, files already archived, a
// link), the jobs the matrix must hold for them, and what the scan, the plan
// and the import must make of each.
//
// build_import_folder(root, options) writes, under `root` (created; must not
// exist yet):
//   pasta/          the 500 PDFs (plus a sub-folder and a .txt the scan must
//                   not count);
//   anteriores/     PDFs to import first, so that their copies in pasta/ are
//                   already archived on this computer;
//   interrompida/   one PDF whose job is to be interrupted before its
//                   completion, so that its job finishes from that earlier
//                   upload when pasta/ is imported;
// and returns the manifest (also written to root/manifest.json):
//   {"folder", "previous", "interrupted", "chosen_reference",
//    "jobs": [{job_id, uc, competence, mode, for}],      for: "pasta" | "anteriores" | "interrompida"
//    "skipped": [{name, reason}],   entries left out: a link where none can be made
//    "entries": [{name, kind, content_sha256, unstable,
//                 scan: {state, detail, uc, reference},
//                 plan: {state, detail, reference, job_id},      no month chosen
//                 chosen: {state, detail, reference, job_id},    chosen_reference
//                 import: {state}}]}                              after importing `plan`
// Entries are listed in the scan's name order. `import.state` assumes the
// previous folders were imported first (anteriores fully, interrompida up to
// its interruption) and that the matrix refuses the upload of the entry of
// kind "refused_by_matrix".
#include <cstddef>
#include <filesystem>

#include "common/json.h"

namespace arvendo::test {

struct ImportFolderOptions {
  size_t total = 500;        // PDFs in pasta/ (the link, refused and empty files included)
  size_t ready = 60;         // files that end archived (besides the special cases)
  size_t padding = 0;        // extra bytes appended to every PDF (bill-sized files for benchmarks)
};

Json build_import_folder(const std::filesystem::path& root, const ImportFolderOptions& options = {});

// The manifest's entries by name.
inline Json entry_named(const Json& manifest, const std::string& name) {
  for (const auto& entry : manifest["entries"])
    if (entry["name"] == name) return entry;
  return Json();
}

}  // namespace arvendo::test
