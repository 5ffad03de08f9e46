#pragma once
// Folder import: a folder of bill PDFs whose names begin with the UC becomes
// one normal job execution per file, in three separate steps.
//
//  - scan_folder reads the folder once: the PDFs named by UC, each read once
//    through its open handle, hashed, and marked when this computer already
//    holds the matrix's receipt for the same content;
//  - plan_import matches the scanned files against the tenant's pending jobs
//    (and the user's reference month for names without one); it never changes
//    the scan, so it can run again whenever the month changes;
//  - import_plan runs each ready file as a job with a manual collector that
//    stages the scanned file, so the journal, upload, finish and receipt rules
//    of any other job hold, and records what became of each file.
//
// The files of the chosen folder are only ever read. File names select the
// job; the matrix alone decides the PDF's validity, UC and reference.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace arvendo {

class LocalRuntime;

inline constexpr size_t MAX_IMPORT_PDFS = 500;

// Item states.
inline constexpr std::string_view STATE_IGNORED = "ignored";
inline constexpr std::string_view STATE_DUPLICATE = "duplicate";
inline constexpr std::string_view STATE_CANDIDATE = "candidate";
inline constexpr std::string_view STATE_AMBIGUOUS = "ambiguous";
inline constexpr std::string_view STATE_READY = "ready";
inline constexpr std::string_view STATE_ARCHIVED = "archived";
inline constexpr std::string_view STATE_RESUMED = "resumed";
inline constexpr std::string_view STATE_REJECTED = "rejected";

// Folder-level refusals of the scan, the plan and the import.
inline constexpr const char* FOLDER_NOT_PLAIN = "Selecione uma pasta de arquivos, nao um atalho.";
inline constexpr const char* FOLDER_TOO_MANY = "Selecione uma pasta com no maximo 500 PDFs por lote.";
inline constexpr const char* REFERENCE_MALFORMED = "Referencia deve ser AAAA-MM.";
inline constexpr const char* IMPORT_WRONG_TENANT = "Entre no contratante correto antes de importar a pasta.";
// The matrix takes user-selected PDFs only from VORELIA; any other tenant is
// refused before a job is leased (the matrix client's own wording).
inline constexpr const char* IMPORT_ASSISTED_PILOT_ONLY = "Resultado nao permitido no piloto assistido.";
inline constexpr std::string_view ASSISTED_TENANT = "VORELIA";

// Details of the scan.
inline constexpr const char* DETAIL_NAME_WITHOUT_UC = "Nome deve iniciar com a UC (8 a 15 digitos).";
inline constexpr const char* DETAIL_REFERENCES_DIFFER = "Nome com referencias diferentes.";
inline constexpr const char* DETAIL_LINK_OR_UNAVAILABLE = "Atalho ou arquivo indisponivel.";
inline constexpr const char* DETAIL_EMPTY_OR_TOO_LARGE = "Arquivo vazio ou maior que 25 MB.";
inline constexpr const char* DETAIL_STILL_CHANGING = "Arquivo ainda sendo alterado.";
inline constexpr const char* DETAIL_NOT_COMPLETE_PDF = "Arquivo nao e um PDF completo.";
inline constexpr const char* DETAIL_READ_FAILED = "Nao foi possivel ler o PDF.";
inline constexpr const char* DETAIL_ALREADY_ARCHIVED = "PDF identico ja arquivado neste dispositivo/contratante.";
// Details of the plan.
inline constexpr const char* DETAIL_NO_PENDING_JOB = "Sem tarefa pendente desta UC/referencia no contratante.";
inline constexpr const char* DETAIL_CHOOSE_REFERENCE = "Escolha a referencia para os arquivos sem mes no nome.";
inline constexpr const char* DETAIL_ALREADY_IN_BATCH = "Outra fatura desta UC/referencia ja esta no lote.";
inline constexpr const char* DETAIL_READY = "Pronto para validacao na matriz.";
// Details of the import.
inline constexpr const char* DETAIL_ARCHIVED = "Arquivamento confirmado pela matriz.";
inline constexpr const char* DETAIL_RESUMED = "Envio anterior desta tarefa retomado; este arquivo nao foi enviado.";
inline constexpr const char* DETAIL_NOT_REACHED =
    "Pendencias locais anteriores foram concluidas antes; este arquivo nao foi enviado. Importe novamente.";
inline constexpr const char* DETAIL_NOT_ELIGIBLE = "Tarefa nao elegivel; nenhum arquivamento confirmado.";
// Endings of one item's job chosen by its collector.
inline constexpr const char* LEASE_NOT_THE_FILE = "Reserva diferente da fatura selecionada; nenhum PDF enviado.";
// A job claimed afresh while an earlier sending of it was carried on.
inline constexpr const char* JOURNAL_ALREADY_FINISHED = "Envio anterior desta tarefa ja concluido; nenhum PDF enviado.";
inline constexpr const char* FILE_CHANGED_SINCE_SCAN = "PDF alterado depois da varredura; faca uma nova varredura.";

// "JAN" .. "DEZ", January to December.
inline constexpr std::string_view MONTHS[12] = {"JAN", "FEV", "MAR", "ABR", "MAI", "JUN",
                                                "JUL", "AGO", "SET", "OUT", "NOV", "DEZ"};

// One PDF of the folder; the import changes `state` and `detail` in place.
struct ImportItem {
  std::filesystem::path path;
  std::string uc;         // the UC digits of the name
  std::string reference;  // YYYY-MM from the name, or settled by the plan
  std::string sha256;
  std::string job_id;
  std::string state;
  std::string detail;
  bool operator==(const ImportItem&) const = default;
};
using ImportItems = std::vector<ImportItem>;

// The text without surrounding white space and leading zeros: 00123 and 123
// name the same UC. The Json form takes the text form of a number.
std::string uc_key(std::string_view value);
inline std::string uc_key(const std::string& value) { return uc_key(std::string_view(value)); }
inline std::string uc_key(const char* value) { return uc_key(std::string_view(value)); }
std::string uc_key(const Json& value);

// A YYYY-MM month (year 2000 to 2099), matched in full.
bool is_reference(std::string_view value);

// The month named in a file name (without its extension), or empty.
// ProtocolError DETAIL_REFERENCES_DIFFER when it names two different months.
std::string filename_reference(std::string_view value);

// Digests of the PDFs the matrix confirmed as archived for the tenant folder
// `root`: the staged names in the journal of every work folder whose receipt
// says accepted and downloaded. Unreadable receipts or journals are skipped.
std::set<std::string> confirmed_hashes(const std::filesystem::path& root);

// The same set kept up to date across many jobs: a work folder whose receipt
// was read is never read again (receipts are written once), so looking after
// each of 500 jobs costs one listing of the spool, not 500 folders each time.
class ConfirmedHashes {
 public:
  explicit ConfirmedHashes(std::filesystem::path root) : root_(std::move(root)) {}
  const std::set<std::string>& refresh();
  bool contains(const std::string& digest) const { return hashes_.contains(digest); }

 private:
  std::filesystem::path root_;
  std::set<std::filesystem::path> settled_;
  std::set<std::string> hashes_;
};

struct ScanHooks {
  // Called for each file after its bytes are read and before its status is
  // taken again: where a file still being written shows.
  std::function<void(const std::filesystem::path&)> after_read;
};

// The folder's PDFs in name order (after case folding), each `ignored`,
// `duplicate` (its digest is in `confirmed`) or `candidate`. ProtocolError
// for the folder itself (FOLDER_NOT_PLAIN, FOLDER_TOO_MANY); per-file problems
// only ever show as items.
ImportItems scan_folder(const std::filesystem::path& folder, const std::set<std::string>& confirmed = {},
                        const ScanHooks& hooks = {});

// Copies of `items` with their plan states against `pending` (the rows of the
// matrix's pending list: job_id, uc, mode, competence) and the user's month
// `reference` (empty for none) for names without one. `items` never changes.
// ProtocolError REFERENCE_MALFORMED.
ImportItems plan_import(const ImportItems& items, const Json& pending, std::string_view reference);

// Called after each item the import handled, once the item holds its final
// state (a copy may be handed to another thread from here).
using ImportReport = std::function<void(const ImportItem&)>;

// Carries on, before the folder is scanned, the tenant's journals whose PDFs
// the matrix holds or is being sent (phases upload and complete) and whose
// job is not among `pending` (the matrix's pending list, as the plan reads
// it): a job whose completion the matrix took, its receipt not yet written,
// is no longer pending there, so no plan would reach it and its file would be
// planned as having no job. Once carried on, the scan finds the file
// archived. Journals of pending jobs are reached by the import itself, and
// journals of other phases are left to the tenant's runs. A journal that
// cannot be carried on is said through the runtime's status and left; an
// unavailable matrix or a refused login ends the import.
void carry_on_sent_journals(LocalRuntime& runtime, const Json& pending);

// Runs every `ready` item of `plan` as the job it was matched to, in order,
// and sets its state: `archived`, `resumed` or `rejected`. Stops before the
// next item once the runtime's stop event is set; the items left keep their
// states. A failure of a job execution ends the import and reaches the caller.
ImportItems& import_plan(LocalRuntime& runtime, ImportItems& plan, const ImportReport& report = {});

}  // namespace arvendo
