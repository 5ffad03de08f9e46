#pragma once
// Every PDF that enters a lease's work folder from outside the isolated-profile
// collector passes through stage_selected_pdf: the user's selection, Chrome's
// download for the extension, each file of a folder import. Also the assisted
// collector (request_pdf) and the Chrome opener of its dialog.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/queue.h"
#include "protocol/collector.h"
#include "protocol/wire.h"

namespace arvendo {

// Collection methods, with the prefix of the staged name each one gives.
inline constexpr std::string_view METHOD_USER_SELECTED_PDF = "user_selected_pdf";
inline constexpr std::string_view METHOD_AUTOMATED_BROWSER = "automated_browser";
inline constexpr std::string_view MANUAL_PREFIX = "manual-";
inline constexpr std::string_view CHROME_PREFIX = "chrome-";

inline constexpr const char* PDF_ORIGIN_INVALID = "Origem do PDF invalida.";
inline constexpr const char* PDF_NOT_COMPLETE = "Selecione um PDF completo, nao um atalho ou download em andamento.";
inline constexpr const char* WORK_FOLDER_UNAVAILABLE = "Pasta de trabalho indisponivel.";
inline constexpr const char* PDF_STILL_CHANGING = "O arquivo ainda esta sendo alterado. Aguarde o download terminar.";
inline constexpr const char* PDF_INVALID_OR_TOO_LARGE = "PDF invalido ou maior que 25 MB.";
inline constexpr const char* WORK_COPY_DIVERGES = "Copia de trabalho divergente; nenhum arquivo foi sobrescrito.";
inline constexpr const char* CHROME_NOT_FOUND = "Chrome nao encontrado neste computador.";
inline constexpr const char* ASSISTED_FILE_REFUSED =
    "Arquivo nao aceito. Selecione um PDF completo de ate 25 MB; original preservado.";
inline constexpr const char* ASSISTED_CANCELLED = "Coleta assistida cancelada. Tarefa devolvida a fila.";
inline constexpr const char* ASSISTED_TIMED_OUT = "Tempo assistido encerrado. Tarefa devolvida a fila.";

// UI event kinds of an assisted request, and the commands its dialog sends.
inline constexpr std::string_view EVENT_ASSISTED = "assisted";
inline constexpr std::string_view EVENT_ASSISTED_ERROR = "assisted_error";  // value: std::string message
inline constexpr std::string_view EVENT_ASSISTED_CLOSE = "assisted_close";  // no value
inline constexpr std::string_view COMMAND_PDF = "pdf";        // value: std::string (UTF-8) or std::filesystem::path
inline constexpr std::string_view COMMAND_CANCEL = "cancel";  // no value

// The value of the "assisted" UI event: what the dialog shows and where it
// sends its commands. Shared, so a dialog that outlives the request can still
// put a command safely.
struct AssistedRequest {
  Lease lease;
  std::shared_ptr<CommandQueue> commands;
};

inline constexpr std::chrono::seconds ASSISTED_LIMIT{1800};
inline constexpr std::chrono::milliseconds ASSISTED_POLL{250};

// Stages `source` into the work folder `folder` as <prefix><sha256>.pdf with
// <prefix><sha256>.provenance.json beside it and returns the staged path.
// Both are written to a temporary and published without replacing, so a
// staged name never holds a torn copy.
// Refusals are ProtocolError with the texts above; file-system failures pass
// as std::filesystem::filesystem_error. The source is never changed.
std::filesystem::path stage_selected_pdf(const std::filesystem::path& source, const std::filesystem::path& folder,
                                         std::string_view method = METHOD_USER_SELECTED_PDF);

// Points inside a staging where tests look in: `after_read` once the bytes
// are read and before the file's status is taken again (where a file still
// being written shows); `before_publish` with the flushed temporary copy just
// before it takes the staged name.
struct StagingHooks {
  std::function<void()> after_read;
  std::function<void(const std::filesystem::path& temporary)> before_publish;
};

std::filesystem::path stage_selected_pdf(const std::filesystem::path& source, const std::filesystem::path& folder,
                                         std::string_view method, const StagingHooks& hooks);
std::filesystem::path stage_selected_pdf(const std::filesystem::path& source, const std::filesystem::path& folder,
                                         std::string_view method, const std::function<void()>& after_read);

// Opens the portal's home page (portal origin + "/") in the user's own Chrome,
// which is left running. ProtocolError CHROME_NOT_FOUND without Chrome;
// ProcessStartError when it cannot be started.
void open_user_chrome();

// The assisted collector: asks the window for the dialog, waits for the user's
// file or cancellation and stages the file (method user_selected_pdf). Returns
// the one staged path, or raises PortalResult cancelled (cancel or `limit`
// elapsed); failures of `check` pass through. "assisted_close" is put on every
// way out.
Paths request_pdf(EventQueue& events, const Lease& lease, const std::filesystem::path& folder,
                  const CheckCallback& check, std::chrono::milliseconds limit = ASSISTED_LIMIT);

// request_pdf bound to the window's event queue, as the job execution calls a
// manual collector.
ManualCollector assisted_collector(EventQueue& events);

}  // namespace arvendo
