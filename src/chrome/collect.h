#pragma once
// The Chrome collector: one job collected in the user's own Chrome by the
// companion extension, through a bridge session that lives as long as the call.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chrome/bridge.h"
#include "protocol/collector.h"
#include "protocol/wire.h"

namespace arvendo {

inline constexpr const char* TICKET_INVALID = "Identificador de inicio invalido.";
inline constexpr const char* CHROME_MISSING = "Chrome nao encontrado neste computador.";
inline constexpr const char* EXTENSION_NEVER_CONNECTED =
    "A extensao nao se conectou ao aplicativo em 60 segundos. Lote interrompido sem tentar as outras UCs. Confira "
    "Configurar Chrome.";
inline constexpr const char* CHROME_BLOCKED = "O portal exibiu bloqueio/desafio no Chrome. Coleta encerrada sem nova tentativa.";
inline constexpr const char* CHROME_TOOK_TOO_LONG =
    "A extensao nao concluiu a coleta em 10 minutos. Nenhum sucesso registrado.";
inline constexpr const char* ONE_REFERENCE_PER_HISTORY =
    "No Chrome local, selecione uma referencia por tarefa de historico.";
inline constexpr const char* ABSENCE_WITHOUT_EVIDENCE = "Ausencia sem evidencia do portal. Nenhuma ausencia registrada.";
inline constexpr const char* CANCELLED_IN_EXTENSION = "Coleta interrompida na extensao.";

// Limits of one collection; the defaults are the product's, tests shrink them.
struct ChromeCollectOptions {
  std::chrono::milliseconds overall{600000};  // a decisive report must come within
  std::chrono::milliseconds connect{60000};   // the extension must ask for the task within
  std::chrono::milliseconds poll{250};        // between polls of the session
  std::chrono::milliseconds launch_retry{4000};  // first wait before the launch page is opened again
  // A connected extension is heard from within this (it pings between its
  // reports); past it, its reports no longer reach us. Longer than the 2
  // minutes the extension keeps re-sending a report that did not arrive.
  std::chrono::milliseconds silence{150000};
  BridgeTiming bridge;
  std::optional<std::filesystem::path> bridge_root;  // bridge_root() when absent
  // Test seam, empty in the product: see ChromeBridge::lose_request.
  std::function<bool(const Json& request)> lose_request;
};

// Starts Chrome with --new-tab on the extension's launch page for `ticket`
// (48 lowercase hexadecimal digits), without waiting for it; in the profile
// that setup recorded as holding the extension, when it recorded one.
void open_chrome_collection(const std::string& ticket);
// The arguments of that start (after Chrome's own path).
std::vector<std::string> chrome_collection_arguments(const std::string& ticket);

// Collects `lease` in Chrome: opens a bridge session, optionally opens the
// launch page (`launch`), waits for the extension's decisive report, forwards
// the observation and stages the PDF into `folder`. Gives the result for
// downloaded, not_available and item failures; raises PortalResult for the
// other outcomes, ChromeConnectionError when the extension never connects or
// falls silent before its decisive report, and whatever check, observe, staging or the opening of Chrome raise.
ChromeCollectionResult collect_in_chrome(const EventSink& events, const Lease& lease,
                                         const std::filesystem::path& folder, const CheckCallback& check,
                                         const ObserveCallback& observe, const StatusCallback& status,
                                         bool continue_queue = false, bool launch = false,
                                         const ChromeCollectOptions& options = {});

// collect_in_chrome in the shape the job execution calls a Chrome collector.
ChromeCollector chrome_collector(EventSink events, bool launch, bool continue_queue = false,
                                 ChromeCollectOptions options = {});

}  // namespace arvendo
