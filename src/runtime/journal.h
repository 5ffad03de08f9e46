#pragma once
// The result journal of a lease's work folder, in one place: its file and
// format, its phases, the strict reader, the writer, the listing of the
// journals still to be carried on, what may enter its list of files, and the
// settlement of an attempt that ended while its collector was running.
//
// result.private.json is one JSON object (UTF-8 as itself), always written
// whole through result.private.tmp and one rename:
//
//   phase                  browser_running | upload | complete
//   outcome                one of the seven outcomes
//   uploaded_ids           upload ids the matrix returned under the current lease, in order, no repeats
//   files                  the collected PDFs, relative to the work folder
//   request_id             idempotency key of the completion: 32 lowercase hexadecimal digits
//   detail                 the user text that explains the outcome, possibly empty
//   collection_method      automated_browser | user_selected_pdf
//   browser_engine         chrome_extension (collection in the user's Chrome only)
//   portal_session_closed  true | false (a Chrome collection result only)
//   failure_reason         a key of ITEM_FAILURES (a Chrome item failure only)
//   pdf_rejected           true: the matrix refused a PDF and the job reports that
//   previous_leases        lease receipts of earlier leases of the job the journal was carried over from
//   stop_previous_state    {phase, outcome, detail, request_id}, each text or null: the state before a stop
//                          turned the journal into a cancellation
//   local_pause            {at, reason "user_stop", matrix_confirmed false}: paused by the user's stop
//   lease_lost             {at, detail}: the matrix gave the job to another lease; the journal is final
//   lease                  the current lease, as lease_to_json writes it
//
// Life of a journal: (none) -> browser_running -> upload -> complete ->
// finished, which is the matrix receipt matrix-receipt.private.json beside it.
// A journal marked lease_lost is final too: its files stay, and no walk
// carries it on again. The writers are the job execution (creation, collector
// result, uploads, settlement), finish (lease_lost) and stop_and_release.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "protocol/collector.h"
#include "protocol/wire.h"

namespace arvendo {

inline constexpr const char* JOURNAL_FILE = "result.private.json";
inline constexpr const char* RECEIPT_FILE = "matrix-receipt.private.json";

inline constexpr std::string_view PHASE_BROWSER_RUNNING = "browser_running";
inline constexpr std::string_view PHASE_UPLOAD = "upload";
inline constexpr std::string_view PHASE_COMPLETE = "complete";

// The refusal of a journal that cannot be read, by the job walk and by the stop.
inline constexpr const char* JOURNAL_UNKNOWN_STATE =
    "Estado local desconhecido. Arquivos preservados; nenhuma consulta iniciada.";
inline constexpr const char* STOP_UNKNOWN_STATE = "Estado local desconhecido. Arquivos preservados.";
inline constexpr const char* RECOVERED_DETAIL =
    "PDF local recuperado apos interrupcao; aguardando validacao da matriz.";
inline constexpr const char* LEASE_LOST_DETAIL =
    "A matriz entregou esta tarefa a outra reserva. PDF e evidencias preservados neste computador; nenhum resultado "
    "desta tentativa foi registrado.";

// Ends the completion of a journal whose lease the matrix gave away for good;
// the journal has been marked lease_lost before it is raised.
class LeaseLost : public LeaseConflict {
 public:
  using LeaseConflict::LeaseConflict;
  const char* class_name() const noexcept override { return "LeaseConflict"; }
};

// The journals of `spool` still to be carried on, in ascending order of path:
// those whose work folder holds no matrix receipt and which are not final.
std::vector<std::filesystem::path> unfinished_journals(const std::filesystem::path& spool);

// A journal read strictly: a JSON object with the keys above, each of its
// type, its phase known and its lease complete. Anything else is refused with
// ProtocolError `unreadable`. The tenant of the lease is left to the caller.
Json read_journal(const std::filesystem::path& path, const char* unreadable);

// Saves the journal with `lease` as its current lease (atomic replace).
void write_journal(const std::filesystem::path& folder, Json& pending, const Lease& lease);

// The lease as the journal stores it, and rebuilt from it (not validated again).
Json lease_to_json(const Lease& lease);
Lease lease_from_json(const Json& stored);

// A list of texts of a journal already read (empty when absent).
std::vector<std::string> journal_texts(const Json& pending, const char* key);
std::string journal_text(const Json& pending, const char* key, const std::string& fallback = "");

// The collection kinds as the journal records them.
bool is_manual_collection(const Json& pending);
bool is_chrome_collection(const Json& pending);
bool is_isolated_collection(const Json& pending);

// What a collector returned, as the journal's `files`: every path a plain PDF
// file (not a link) inside the work folder, as the upload will demand, and at
// most as many as one completion takes. ProtocolError otherwise, before
// anything enters the journal.
std::vector<std::string> collected_files(const Paths& files, const std::filesystem::path& folder);

// Settles a journal left in browser_running with the PDFs its folder already
// holds: Chrome PDFs staged under their SHA-256 name (the name checked against
// the content) and, for an isolated-profile collection, the PDFs it saved
// under a reference month the lease asked for. Every PDF taken is complete
// (begins with "%PDF-", ends with "%%EOF", at most MAX_PDF_BYTES) and gets a
// provenance record with its SHA-256. With PDFs the journal becomes upload /
// downloaded with those files (not yet saved) and the result is true; without
// any, nothing changes and the result is false.
bool settle_interrupted(const std::filesystem::path& folder, Json& pending, const Lease& lease);

}  // namespace arvendo
