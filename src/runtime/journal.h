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
//   claim_request_id       idempotency key of a re-claim of the job sent and not yet answered
//   lease_lost             {at, detail}: the matrix gave the job to another lease; the journal is final
//   lease                  the current lease, as lease_to_json writes it
//
// Phases and who moves a journal between them (every move is one function
// below, and no code outside this module writes `phase`):
//
//   from             to               by                      function
//   (none)           browser_running  run, after the claim    journal_begin
//   browser_running  upload           run, collector ended    journal_collected
//   browser_running  upload           settlement: a batch,    journal_settle
//                                     any walk of an isolated
//                                     collection, the stop, a
//                                     run of that very job
//   browser_running  complete         settlement without a    journal_release
//                                     whole PDF (cancelled)
//   browser_running  complete         stop, nothing obtained  journal_pause
//   upload           upload           run/resume: one upload  journal_uploaded
//   upload           complete         run/resume: every file  journal_uploads_done
//                                     uploaded, a refusal, a
//                                     manual stop
//   upload           complete         run/resume: a listed    journal_file_unusable
//                                     PDF gone or unreadable
//   upload|complete  upload|complete  re-claim under a new    journal_new_lease
//                                     lease (uploads of the
//                                     old lease no longer
//                                     count: a download goes
//                                     back to upload)
//   any              same, paused     stop (local_pause)      journal_pause
//   complete         finished         finish writes the matrix receipt
//   upload|complete  final lease_lost the matrix answered     journal_lose_lease
//                                     that the job is another
//                                     lease's and cannot be
//                                     taken back, or it took
//                                     the job back under new
//                                     leases MAX_NEW_LEASES
//                                     times and refused it
//                                     again
//   any              final set aside  any walk, when the      open_journals
//                                     journal cannot be read
//                                     or is another tenant's
//
// Final states: finished (the receipt beside the journal), lease_lost (the
// journal stays with its files, no walk takes it up again) and set aside (the
// whole work folder moved to the tenant's "set-aside" folder, never deleted).
// Every other state is carried on by the next execution that reaches it.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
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
// The tenant's claim sent and not yet turned into a journal (see ClaimRecord).
inline constexpr const char* CLAIM_FILE = "claim.private.json";
// Where journals that no execution can read are moved, with their files.
inline constexpr const char* SET_ASIDE_FOLDER = "set-aside";

inline constexpr std::string_view PHASE_BROWSER_RUNNING = "browser_running";
inline constexpr std::string_view PHASE_UPLOAD = "upload";
inline constexpr std::string_view PHASE_COMPLETE = "complete";

// The refusal of a journal that cannot be read, by the job walk and by the stop.
inline constexpr const char* JOURNAL_UNKNOWN_STATE =
    "Estado local desconhecido. Arquivos preservados; nenhuma consulta iniciada.";
inline constexpr const char* STOP_UNKNOWN_STATE = "Estado local desconhecido. Arquivos preservados.";
inline constexpr const char* RECOVERED_DETAIL =
    "PDF local recuperado apos interrupcao; aguardando validacao da matriz.";
inline constexpr const char* RELEASED_DETAIL = "Tentativa local interrompida; reserva devolvida para retomada do lote.";
inline constexpr const char* PAUSED_DETAIL =
    "Interrompido pelo usuario. PDF preservado; cancelamento ainda nao confirmado na matriz.";
inline constexpr const char* LEASE_LOST_DETAIL =
    "A matriz entregou esta tarefa a outra reserva. PDF e evidencias preservados neste computador; nenhum resultado "
    "desta tentativa foi registrado.";
// Re-claims one journal may make under new leases, over all its runs: a
// matrix that takes the job back and refuses it again every time would
// otherwise keep every run of the tenant going round.
inline constexpr size_t MAX_NEW_LEASES = 3;
inline constexpr const char* NEW_LEASES_EXHAUSTED_DETAIL =
    "A matriz trocou a reserva desta tarefa varias vezes sem aceitar o resultado. PDF e evidencias preservados neste "
    "computador; nenhum resultado desta tentativa foi registrado. Verifique a tarefa na matriz.";

// Ends the completion of a journal whose lease the matrix gave away for good;
// the journal has been marked lease_lost before it is raised.
class LeaseLost : public LeaseConflict {
 public:
  using LeaseConflict::LeaseConflict;
  const char* class_name() const noexcept override { return "LeaseConflict"; }
};

// One journal read for carrying on: its work folder, its content and its
// stored lease, rebuilt.
struct OpenJournal {
  std::filesystem::path folder;
  Json pending;
  Lease lease;
  std::string phase() const;
  const std::string& job_id() const { return lease.job_id(); }
  bool paused() const { return pending.contains("local_pause"); }
};

// The journals of `tenant_root`/spool still to be carried on, in ascending
// order of path: those whose work folder holds no matrix receipt and which are
// not final. A journal that cannot be read, or that belongs to another tenant,
// blocks nothing: its whole work folder is moved into `tenant_root`/set-aside
// (never deleted) and `report` gets a text that names the folder and why.
// When even that move fails, ProtocolError with that text.
std::vector<OpenJournal> open_journals(const std::filesystem::path& tenant_root, const std::string& tenant,
                                       const std::function<void(const std::string&)>& report);

// The job ids of the journals still to be carried on, in the order above.
std::vector<std::string> journal_jobs(const std::filesystem::path& tenant_root, const std::string& tenant,
                                      const std::function<void(const std::string&)>& report);

// The staged digests of the PDFs of every finished work folder of the spool
// whose receipt says accepted and downloaded, each folder once: `seen` keeps
// the folders already taken so that a later call reads only new ones.
void archived_digests(const std::filesystem::path& spool, std::set<std::filesystem::path>& seen,
                      std::set<std::string>& digests);

// The job a finished work folder's receipt names; empty when it has none.
std::string receipt_job(const std::filesystem::path& folder);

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

// Whether a listed file can still be uploaded: a plain PDF file (not a link)
// of at most MAX_PDF_BYTES that begins with "%PDF-" and can be read.
bool listed_file_usable(const std::filesystem::path& folder, const std::string& name);

// ---- transitions; each saves the journal before it returns ----

// run: a new journal for a lease just claimed, in browser_running.
Json journal_begin(const std::filesystem::path& folder, const Lease& lease, bool manual, bool chrome);

// run: the collector ended, with `files` (outcome downloaded) or a classified outcome.
void journal_collected(const std::filesystem::path& folder, Json& pending, const Lease& lease,
                       const std::string& outcome, const std::string& detail, const std::vector<std::string>& files);

// Settlement of a journal left in browser_running with the PDFs its folder
// already holds: Chrome PDFs staged under their SHA-256 name (the name checked
// against the content) and, for an isolated-profile collection, the PDFs it
// saved under a reference month the lease asked for. Every PDF taken is
// complete (begins with "%PDF-", ends with "%%EOF", at most MAX_PDF_BYTES) and
// gets a provenance record with its SHA-256. With PDFs the journal becomes
// upload / downloaded with those files, is saved, and the result is true;
// without any, nothing changes and the result is false.
bool journal_settle(const std::filesystem::path& folder, Json& pending, const Lease& lease);

// Settlement without a whole PDF: the attempt is handed back as cancelled.
void journal_release(const std::filesystem::path& folder, Json& pending, const Lease& lease);

// run/resume: one more upload id under the current lease.
void journal_uploaded(const std::filesystem::path& folder, Json& pending, const Lease& lease, const Json& upload_id);

// run/resume: the uploads are over. With an `ending` (a refusal or a stop of
// a manual upload) its outcome and detail replace the journal's, and
// `refused` marks pdf_rejected.
struct UploadEnding {
  std::string outcome;
  std::string detail;
  bool refused = false;
};
void journal_uploads_done(const std::filesystem::path& folder, Json& pending, const Lease& lease,
                          const std::optional<UploadEnding>& ending = std::nullopt);

// run/resume: a listed PDF is gone or unreadable. Nothing of it can be sent
// again: the job is handed back (cancelled for a manual collection, else
// technical_failure) with a detail that names the file; the other files stay.
void journal_file_unusable(const std::filesystem::path& folder, Json& pending, const Lease& lease,
                           const std::string& name);

// A re-claim of the job about to be sent: its idempotency key, kept until the
// answer is journalled, so that a repeat after a crash gets the same lease.
std::string journal_reclaim_key(const std::filesystem::path& folder, Json& pending, const Lease& lease);

// The stored lease renewed (same receipt), or replaced by a new lease of the
// same job: the old receipt goes to previous_leases and its upload ids no
// longer count; a download then goes back to upload, and a completion of
// another outcome gets a fresh request id (the key belonged to the old body).
void journal_new_lease(const std::filesystem::path& folder, Json& pending, const Lease& stored, const Lease& renewed);

// stop: a journal with nothing obtained becomes a pending cancellation, and
// every journal gets its local_pause record (kept from the first).
void journal_pause(const std::filesystem::path& folder, Json& pending, const Lease& lease);

// The matrix answered that the job is another lease's for good, or took it
// back too many times (`detail` says which): final.
void journal_lose_lease(const std::filesystem::path& folder, Json& pending, const Lease& lease,
                        const char* detail = LEASE_LOST_DETAIL);

// How many leases the journal was carried over from.
size_t journal_new_leases(const Json& pending);

// The tenant's claim in flight. Written before a claim is sent and removed
// once its lease has a journal (or the matrix gave none), so that a claim
// interrupted by a crash is sent again with the same key and gives back the
// same lease instead of leaving it orphaned at the matrix.
struct ClaimRecord {
  std::string request_id;
  std::string job_id;  // empty: the matrix chooses
};
std::optional<ClaimRecord> read_claim(const std::filesystem::path& tenant_root);
void write_claim(const std::filesystem::path& tenant_root, const ClaimRecord& claim);
void clear_claim(const std::filesystem::path& tenant_root);

}  // namespace arvendo
