#pragma once
// Side-by-side installation of a verified release: download into a fresh
// attempt folder, proof against the signed size and SHA-256, the entry and
// path rules, extraction with exclusive creates and one rename into
// versions/<version>/ (or the proof of an existing tree), then the start
// check, the native host check, the Start-menu shortcut and the hand-over.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chrome/setup.h"
#include "common/errors.h"
#include "common/event.h"
#include "protocol/collector.h"
#include "updates/manifest.h"
#include "updates/package_zip.h"

namespace arvendo {

inline constexpr size_t MAX_PACKAGE_ENTRIES = 20000;
inline constexpr uint64_t MAX_PACKAGE_UNPACKED_BYTES = 1073741824;  // 1 GiB
inline constexpr const char* PACKAGE_TOP_FOLDER = "Arvendo";
// The layout is the same on every system: the Linux build ships its ELF
// files under these names too, so one rule proves every package.
inline constexpr const char* PACKAGE_EXECUTABLE = "Arvendo/Arvendo.exe";
inline constexpr const char* INSTALLED_EXECUTABLE = "Arvendo.exe";
inline constexpr const char* INSTALLED_HOST = "ChromeHost/ArvendoChromeHost.exe";

inline constexpr const char* UNSAFE_PATH = "Caminho inseguro no pacote.";
inline constexpr const char* LINK_IN_INSTALLATION = "Atalho nao permitido na instalacao.";
inline constexpr const char* OUTSIDE_AUTHORIZED_FOLDER = "Pacote fora da pasta autorizada.";
inline constexpr const char* UNPACKED_LIMIT = "Pacote descompactado excede o limite.";
inline constexpr const char* DUPLICATE_OR_LINK = "Entrada duplicada ou atalho no pacote.";
inline constexpr const char* OUTSIDE_APP_FOLDER = "Conteudo fora da pasta do aplicativo.";
inline constexpr const char* PACKAGE_EXCEEDS_MANIFEST = "Pacote excede o manifesto assinado.";
inline constexpr const char* EXECUTABLE_MISSING = "Executavel esperado nao consta no pacote.";
inline constexpr const char* EXISTING_INCOMPLETE = "Instalacao existente incompleta. Arquivos preservados; procure suporte.";
inline constexpr const char* EXISTING_DIFFERENT = "Instalacao existente diferente do pacote. Arquivos preservados.";
inline constexpr const char* EXISTING_UNEXPECTED =
    "Instalacao existente contem arquivos inesperados. Arquivos preservados.";
inline constexpr const char* DOWNLOAD_FAILED =
    "Nao foi possivel baixar ou gravar a atualizacao. Confira conexao, espaco e permissao da pasta. A janela atual "
    "foi mantida.";
inline constexpr const char* START_CHECK_FAILED =
    "A nova versao nao passou na verificacao de inicializacao. A janela atual foi mantida.";
inline constexpr const char* START_CHECK_TOO_LONG =
    "A verificacao da nova versao demorou demais. A janela atual foi mantida.";
inline constexpr const char* APPLICATION_CONTROL_BLOCKED =
    "O Controle de Aplicativos do Windows bloqueou a nova versao. A janela atual foi mantida. Nao desative a "
    "protecao; solicite um pacote aprovado.";
inline constexpr const char* LAUNCH_FAILED =
    "Nao foi possivel abrir a nova versao. A janela atual foi mantida; tente Atualizar aplicativo novamente.";
inline constexpr const char* HOST_BLOCKED_STATUS =
    "Aplicativo verificado. A coleta no Chrome continua bloqueada pelo Windows; importacao de PDFs e atualizacao "
    "permanecem disponiveis.";
inline constexpr const char* DOWNLOAD_TOO_SLOW =
    "O download da atualizacao excedeu o tempo total permitido. A janela atual foi mantida.";
inline constexpr const char* DOWNLOAD_CANCELLED = "Atualizacao cancelada. A janela atual foi mantida.";
inline constexpr const char* NEW_VERSION_DID_NOT_START =
    "A nova versao nao abriu. A janela atual foi mantida; tente Atualizar aplicativo novamente.";
// Windows error of a start refused by the Application Control policy.
inline constexpr int APPLICATION_CONTROL_ERROR = 4551;

// Limits of the installer. Tests shrink them; the defaults are the product's.
struct InstallOptions {
  std::chrono::milliseconds download_timeout{60000};   // connection and each read
  // The whole download: a server that sends just fast enough to beat the
  // read time-out still cannot hold the update longer than this (300 MiB at
  // about 170 KiB/s).
  std::chrono::milliseconds download_deadline{30 * 60 * 1000};
  // Set by the user to end the download at once (checked about once a second).
  std::shared_ptr<const Event> cancel;
  std::chrono::milliseconds start_check_limit{30000};  // the new version's --version
  std::chrono::milliseconds host_check_limit{HOST_CHECK_LIMIT};
  std::chrono::milliseconds shortcut_limit{30000};
  // Told the name of each point the installation passes ("piece", "entry",
  // "staged", "installed", ...), so a test can end the process exactly there.
  std::function<void(std::string_view)> checkpoint;
};

// Installs and starts the release's version. True once the new version has
// been started; ProtocolError (or the host check's and the shortcut's own
// failures, or PackageReadError) otherwise.
bool install_update(const std::filesystem::path& root, const VerifiedRelease& manifest,
                    const StatusCallback& status = {}, const InstallOptions& options = {});
// _prepare_update under update_lock(root).
std::filesystem::path prepare_update(const std::filesystem::path& root, const VerifiedRelease& manifest,
                                     const StatusCallback& status = {}, const InstallOptions& options = {});
// Downloads, proves and installs; gives the real path of the installed executable.
std::filesystem::path _prepare_update(const std::filesystem::path& root, const VerifiedRelease& manifest,
                                      const StatusCallback& status = {}, const InstallOptions& options = {});

// `root` joined with a slash- (or backslash-) separated relative name, after
// the name, link and containment rules.
std::filesystem::path _safe_path(const std::filesystem::path& root, std::string_view name);

// The package's entries in archive order after the count, size, duplicate,
// link and top-folder rules.
std::vector<ZipEntry> _entries(const ZipPackage& package);

// The error to report for a failed process start.
ProtocolError _launch_error(const std::exception& exc);

// How long the window that handed over waits for the new version to take the
// application lock before it opens again itself.
inline constexpr std::chrono::milliseconds HAND_OVER_LIMIT{30000};

// The process id of the new version that install_update started in this
// process, once: the launcher's watchdog takes it after the window closed.
std::optional<int64_t> take_hand_over();

// The watchdog after the hand-over, run once this process released the
// application lock at `lock_path`: true as soon as another holder (the new
// version) has the lock; false when the process `pid` has ended without
// taking it, or `limit` passed. The lock is probed every `pause`, each probe
// held only for the moment it takes.
bool new_version_took_over(const std::filesystem::path& lock_path, int64_t pid,
                           std::chrono::milliseconds limit = HAND_OVER_LIMIT,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// Points the shortcut at the running version when it is the installed one
// (installed_mode() of the Chrome setup, and root's copy of this version).
bool ensure_current_shortcut(const std::filesystem::path& root);

}  // namespace arvendo
