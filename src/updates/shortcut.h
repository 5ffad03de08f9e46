#pragma once
// The current user's Start-menu shortcut "Arvendo.lnk", pointed at one
// executable by a Windows PowerShell script (shortcut.ps1) that proves the
// executable's hash, builds the new shortcut under a temporary name, refuses a
// shortcut of another program, backs up the previous one and moves the new
// one into place.
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/json.h"
#include "updates/powershell.h"

namespace arvendo {

inline constexpr const char* SHORTCUT_NEEDS_WINDOWS = "Atalho requer Windows.";
inline constexpr const char* SHORTCUT_FAILED =
    "Nao foi possivel atualizar o atalho do Menu Iniciar. A janela atual foi mantida.";
inline constexpr const char* SHORTCUT_BACKUPS = "shortcut-backups";

// The payload of the script, members in order: exe, sha, backups, programs.
Json shortcut_payload(const std::filesystem::path& executable, const std::filesystem::path& root,
                      const std::optional<std::filesystem::path>& programs);

// Returns the script's result {"shortcut", "target"}. Fails with ProtocolError
// (SHORTCUT_NEEDS_WINDOWS without a Windows PowerShell, SHORTCUT_FAILED when
// the script fails), std::filesystem::filesystem_error for a missing or
// unreadable executable, PowerShellTimeout, ProcessStartError, or a JSON
// reading failure of the output.
Json update_shortcut(const std::filesystem::path& executable, const std::filesystem::path& root,
                     const std::optional<std::filesystem::path>& programs = std::nullopt,
                     std::chrono::milliseconds limit = POWERSHELL_LIMIT);

// The embedded script text.
std::string_view shortcut_script();

}  // namespace arvendo
