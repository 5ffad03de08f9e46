#pragma once
// Setup and health of the Chrome integration: the host check, the installed
// copy of the companion extension, Chrome's native-messaging host manifest and
// its registration for the current user. Every check comes before the first
// change; the setup never edits Chrome's profiles or policies.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace arvendo {

inline constexpr const char* NATIVE_HOST_MANIFEST_FILE = "native-host.json";
inline constexpr const char* EXTENSION_FOLDER = "extension";
inline constexpr const char* INSTALLATION_FILE = ".installation.json";
inline constexpr const char* CHROME_SETTINGS_FILE = "chrome-settings.json";
inline constexpr size_t MIN_EXTENSION_FILES = 5;
inline constexpr std::chrono::seconds HOST_CHECK_LIMIT{15};

inline constexpr const char* HOST_CHECK_TIMEOUT =
    "O componente do Chrome nao respondeu em 15 segundos. Nenhuma fatura foi reservada por esta verificacao.";
inline constexpr const char* HOST_WRONG_ANSWER =
    "O componente do Chrome esta incompleto ou pertence a outra versao. A integracao anterior foi preservada.";
inline constexpr const char* PACKAGE_INVALID = "Pacote da extensao invalido.";
inline constexpr const char* EXTENSION_FOLDER_IS_LINK = "Pasta da extensao nao pode ser um atalho.";
inline constexpr const char* EXTENSION_ALTERED = "Extensao local alterada. Nenhum arquivo foi substituido.";
inline constexpr const char* EXTENSION_OUTSIDE_ROOT = "Destino da extensao fora da pasta autorizada.";
inline constexpr const char* NOT_INSTALLED = "Use o executavel instalado para preparar a extensao.";
inline constexpr const char* PACKAGE_INCOMPLETE = "Pacote da extensao incompleto. Atualize o aplicativo.";
inline constexpr const char* EXTENSION_IDENTITY_DIFFERS = "Identidade da extensao divergente.";
inline constexpr const char* EXTENSION_VERSION_DIFFERS = "Extensao e aplicativo pertencem a versoes diferentes.";
inline constexpr const char* SETTINGS_CHROME_NOT_FOUND = "Chrome nao encontrado.";

// Runs the host at `host` once with a host_info request and accepts only the
// exact answer for `version`: true, or NativeHostBlocked / ProtocolError.
bool verify_native_host(const std::filesystem::path& host, const std::string& version,
                        std::chrono::milliseconds limit = HOST_CHECK_LIMIT);
// The error for a host that could not be started with the system's error
// `code` (nothing: the system gave none): NativeHostBlocked for the Windows
// policy refusals 577, 4551 and 1260, else ProtocolError.
std::exception_ptr host_start_failure(std::optional<int> code);

// The package that comes with the program: chrome_extension beside the
// running executable.
std::filesystem::path extension_path();

// File name -> SHA-256 (64 lowercase hex digits) of every regular file
// directly in `folder`, except `skip`. Nothing when the folder holds anything
// else (a folder, a link, a junction, a special file).
std::optional<std::map<std::string, std::string>> folder_inventory(const std::filesystem::path& folder,
                                                                   const std::string& skip = "");

// Installs the package folder `source` as root/extension, replacing an
// earlier copy only if it is intact; gives root/extension.
std::filesystem::path install_extension_files(const std::filesystem::path& root, const std::filesystem::path& source);

// Chrome's host manifest for the host executable at `host`.
Json native_host_manifest(const std::filesystem::path& host);

// True when this process runs as the installed program:
// <data root>/versions/<program version>/Arvendo/<this executable>.
bool installed_mode();

// Checks the package and the host, then installs the extension files into the
// bridge root of the data root `root`, writes native-host.json and registers
// it. Without `host_exe`, only the installed program may prepare (its
// ChromeHost/ArvendoChromeHost). Gives the installed extension folder.
std::filesystem::path prepare_chrome(const std::filesystem::path& root,
                                     const std::optional<std::filesystem::path>& host_exe = std::nullopt,
                                     const std::optional<std::filesystem::path>& extension = std::nullopt);

// ---- the Chrome profile that holds the extension ----
//
// A user with several Chrome profiles has the extension in one of them; the
// launch page must open there, not in the profile Chrome used last. Setup
// finds that profile by reading (never writing) Chrome's preferences and
// records its folder name in the bridge root's chrome-settings.json
// ({"profile_directory": "Profile 1"}); the collection passes it to Chrome as
// --profile-directory.

// The folder name of the profile under `user_data` whose preferences list
// the extension `extension_id`; the profile Chrome used last when several
// do, else "Default", else the first by name. Nothing when none does.
std::optional<std::string> profile_with_extension(const std::filesystem::path& user_data,
                                                  const std::string& extension_id);
// Looks through Chrome's user-data folders (chrome_user_data_folders()) and
// records the first profile that holds our extension in the bridge root
// `bridge`; with none, removes an earlier record. Gives what it recorded.
std::optional<std::string> record_chrome_profile(const std::filesystem::path& bridge);
// The recorded profile folder name, when there is a sound one.
std::optional<std::string> recorded_chrome_profile(const std::filesystem::path& bridge);

// Opens Chrome's extensions page (ProtocolError SETTINGS_CHROME_NOT_FOUND without Chrome).
void open_extension_settings();

}  // namespace arvendo
