#pragma once
// The window's collection buttons (in the user's Chrome, one job or a
// supervised batch; in the isolated profile, one job or every row) and its
// work that is not a button: the start-up task, "Atualizar aplicativo" and the
// start of a due schedule's batch. "Parar" and its settlement live with the
// window itself (main_window.cpp).
#include <string>
#include <vector>

#include "common/json.h"

namespace arvendo::ui {

class MainWindow;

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

// Whether a chain of Chrome jobs may go on after this job result.
bool chrome_batch_can_continue(const Json& result);
// The status text of a finished Chrome job and of an isolated-profile job.
std::string chrome_job_text(const Json& result);
std::string isolated_job_text(const Json& result);

}  // namespace arvendo::ui
