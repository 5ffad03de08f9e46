#pragma once
// The window's actions: its collection buttons (in the user's Chrome, one job
// or a supervised batch; in the isolated profile, one job or every row; the
// assisted collection of the selected row), the buttons that open a dialog
// ("Configurar Chrome", "Agendar lote", "Importar pasta de PDFs"), the UI
// events that open and follow the assisted and folder dialogs, and the work
// that is not a button: the start-up task, "Atualizar aplicativo" and the
// start of a due schedule's batch. "Parar" and its settlement live with the
// window itself (main_window.cpp). The dialogs' own files hold the dialogs
// only; this is where the window meets them.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "folder_import/folder_import.h"
#include "ui/window_events.h"

namespace arvendo {
class LocalRuntime;
}

namespace arvendo::ui {

class MainWindow;
class ChromeSetupDialog;
class FolderImportDialog;

inline constexpr const char* PREPARING_CHROME_TEXT = "Preparando Chrome e conferindo resultados pendentes na matriz...";
inline constexpr const char* UPDATE_REQUIRED_TEXT = "Atualizacao obrigatoria antes de iniciar.";
inline constexpr const char* VERSION_LATER_TEXT =
    "Verificacao de versao sera retomada automaticamente ao iniciar o lote. ";
inline constexpr const char* SHORTCUT_WARNING_TEXT = " Nao foi possivel atualizar o atalho do Menu Iniciar.";
inline constexpr const char* SCHEDULES_WARNING_TEXT = "Agenda do Windows nao atualizada; confira Agendar lote. ";
inline constexpr const char* SYNCING_CHROME_TEXT = "Conferindo e sincronizando a integracao com o Chrome...";
inline constexpr const char* HOST_BLOCKED_SUFFIX = " Importacao de PDFs e atualizacao continuam disponiveis. ";
inline constexpr const char* CHECKING_RELEASE_TEXT = "Conferindo nova versao na matriz...";

// The handlers, on the UI thread.
void start_chrome(MainWindow& window, bool batch);
void start_isolated(MainWindow& window, bool batch);
void upgrade(MainWindow& window);
void scheduled_start(MainWindow& window, const Json& entry);
// The start-up task body (on the worker).
void startup(MainWindow& window);

// "Importar PDF manualmente (selecionada)": refuses without a verified
// manifest or when it asks for an update, without a login or a selected row;
// otherwise runs the selected job on the worker with the assisted collector.
void start_assisted(MainWindow& window);
// The assisted collector's events: its wait for a file opens the dialog (at
// most one), a refused file shows in it, the end of the wait closes it.
void open_assisted(MainWindow& window, const AssistedRequest& request);
void show_assisted_error(MainWindow& window, const std::string& message);
void close_assisted(MainWindow& window);

// "Importar pasta de PDFs": asks for the folder, then scans it on the worker;
// the scan's preview opens the dialog.
void import_folder(MainWindow& window);
void open_folder_preview(MainWindow& window, const FolderPreview& preview);
void show_folder_progress(const FolderProgress& progress);
void show_folder_done(const FolderDone& done);
// The dialog's upload: sends `plan` on the window's worker with `runtime`.
void upload_folder(MainWindow& window, FolderImportDialog& dialog, const ImportItems& plan, LocalRuntime* runtime);

// The integration's preparation: gives the installed extension folder.
using PrepareChrome = std::function<std::filesystem::path()>;
// "Configurar Chrome", on the UI thread: prepares (by default for the
// installed program on the data root), then opens the dialog; a refusal shows
// the "Integrar Chrome" box and no dialog opens. Gives the dialog, if any.
ChromeSetupDialog* setup_chrome(MainWindow& window, const PrepareChrome& prepare = {});

// "Agendar lote": the schedule dialog for the combo box's tenant, registering
// a saved entry with `register_task` (empty: the product's registration).
void schedule_dialog(MainWindow& window, std::function<void(const Json& entry)> register_task = {});

// Whether a chain of Chrome jobs may go on after this job result.
bool chrome_batch_can_continue(const Json& result);
// The status text of a finished Chrome job and of an isolated-profile job.
std::string chrome_job_text(const Json& result);
std::string isolated_job_text(const Json& result);
// The status text of an assisted job's result.
std::string assisted_result_text(const Json& result);

}  // namespace arvendo::ui
