#pragma once
// The main window's state and rules without its widgets. The widgets render
// a WindowModel and forward the user's presses to it; every rule that decides
// something (the busy and stop machine, the precondition checks of the
// buttons, the schedule entry that starts, the queue rows and their order)
// lives here once, as a function of the state.
//
// Threads: the UI thread alone reads and changes a WindowModel. Work on the
// background worker reaches it only as UI events.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "protocol/access.h"

namespace arvendo::ui {

inline constexpr const char* BUSY_TEXT = "Operacao em andamento. Aguarde a conclusao antes de atualizar o aplicativo.";
inline constexpr const char* TASK_FAILED_TEXT = "Operacao nao concluida. Confira a conexao com a matriz.";
inline constexpr const char* SIGNED_OUT_TEXT = "Sessao encerrada. Entre para acessar seu contratante.";
inline constexpr const char* NO_FOLDER_TEXT = "Pasta nao selecionada";
inline constexpr const char* STARTING_TEXT = "Verificando atualizacao e acesso a matriz.";
inline constexpr const char* STOPPING_TEXT = "Encerrando a tentativa local com preservacao da fila e dos PDFs.";
inline constexpr const char* FOLDER_DURING_TASK_TEXT =
    "Uma tarefa comecou enquanto a pasta era escolhida. Pasta nao alterada; escolha novamente ao final da tarefa.";

// One row of the queue table: a pending item of the matrix's list.
struct QueueRow {
  std::string job_id, uc, holder, mode, competence;
  const std::string& cell(int column) const;
};
// The rows of a pending list in its order; a repeated job keeps its first row.
std::vector<QueueRow> queue_rows(const Json& items);

// The buttons whose presses are checked before anything is submitted.
enum class Action { chrome_job, chrome_batch, assisted, isolated_job, isolated_batch, import_folder, schedule };

// What the window knows when a button is pressed, apart from its own state.
struct ActionFacts {
  bool manifest_known = false;   // an update check succeeded
  bool update_required = false;  // ... and its manifest requires the update
  bool chrome_set_up = false;    // chrome-bridge/native-host.json exists
};

enum class BoxKind { information, error };
struct Box {
  BoxKind kind;
  std::string title;
  std::string text;
  bool operator==(const Box&) const = default;
};

// What a press does: go on (submit its task), show a box, open the Chrome
// setup in place of collecting, or nothing at all.
struct Decision {
  enum Kind { go, box, setup_chrome, nothing } kind = go;
  std::optional<Box> refusal;
  bool operator==(const Decision&) const = default;
};

class WindowModel {
 public:
  explicit WindowModel(std::optional<std::string> schedule_tenant = std::nullopt)
      : schedule_tenant(std::move(schedule_tenant)) {}

  // ---- state (rendered by the widgets) ----
  bool busy = false;
  bool stop_requested = false;
  bool stopping = false;
  std::vector<std::string> choices;  // allowed tenants of the login, in the matrix's order
  std::string tenant;                // the combo box's text
  bool tenant_enabled = false;       // the combo box may be used
  std::vector<QueueRow> rows;        // the queue table in displayed order
  std::optional<std::string> selected;  // the selected row's job
  std::map<int, bool> descending;       // per column: the next sort is descending
  std::string status = STARTING_TEXT;
  std::string folder;  // the local-copy folder shown, empty for none
  std::optional<std::string> schedule_tenant;

  // The combo box's tenant is one the login allows.
  bool signed_in() const;

  // ---- the busy and stop machine ----
  // A task may start: true, and the window is busy; false (and the status
  // says so) while another runs.
  bool begin_task();
  // The task's done event. `runtime_tenant` is the runtime's tenant now.
  // True when the stop settlement must start now.
  bool task_done(const std::string& runtime_tenant, const std::exception_ptr& failure);
  // "Parar". Nothing while settling (false); otherwise the stop is requested,
  // the table emptied and the status says so. True when the settlement must
  // start now (idle); while busy the running task's done starts it.
  bool press_stop();
  // The settlement task is about to be submitted.
  void begin_settlement() { stopping = true; }

  // ---- UI events ----
  void apply_access(const Access& access);
  void apply_signed_out();
  void apply_rows(const Json& items);  // dropped while a stop is pending

  // ---- the queue table ----
  // Orders the rows by the column's case-folded text, ascending on the first
  // press and alternating after; equal keys keep their order.
  void sort(int column);
  // The job ids in displayed order.
  std::vector<std::string> row_ids() const;
  void clear_rows();

  // ---- decisions ----
  Decision decide(Action action, const ActionFacts& facts) const;
  // The schedule entry to start now, from the store's entries (a JSON object
  // by tenant): pending ones first for `schedule_tenant`, then by time; the
  // first that may start and is due. Nothing while busy, stopping or signed out.
  std::optional<Json> due_entry(const Json& entries, Instant now, bool authorized,
                                const std::string& runtime_tenant) const;
};

}  // namespace arvendo::ui
