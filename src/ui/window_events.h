#pragma once
// The window's UI events: what background work tells the UI thread. Each
// kind is a type of its own, so a payload of the wrong type does not compile,
// and the window dispatches them with std::visit.
//
// They travel on the project's one queue (`EventQueue`), which the batch
// supervisor, the assisted collector and the Chrome bridge also fill with
// their (kind, value) pairs; the window must show all of them in the order
// they were put. The window's own events go on that queue whole, under one
// kind of their own, and `window_event` is the one place that turns a queued
// pair back into a typed event.
#include <QPointer>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "collectors/staging.h"
#include "common/json.h"
#include "common/queue.h"
#include "folder_import/folder_import.h"
#include "protocol/access.h"

namespace arvendo {
class LocalRuntime;
}

namespace arvendo::ui {

class FolderImportDialog;

using arvendo::Access;  // allowed tenants, the tenant and its folder (the batch worker's too)
using arvendo::AssistedRequest;  // the assisted collector's wait for the user's file

// A status line text (the runtime's, a task's, or the Chrome bridge's).
struct StatusEvent {
  std::string text;
};
// The login ended at the matrix.
struct SignedOutEvent {};
// The matrix's pending list.
struct RowsEvent {
  Json items;
};
// The end of every task: its failure, or nothing.
using TaskFailure = std::exception_ptr;
struct TaskDone {
  TaskFailure failure;
};
// The new version has taken over: the window closes.
struct CloseWindowEvent {};
// The assisted collector refused the chosen file / ended its wait.
struct AssistedErrorEvent {
  std::string message;
};
struct AssistedCloseEvent {};

// The folder import. The dialog pointer is empty once the dialog is gone.
struct FolderPreview {
  std::filesystem::path folder;
  ImportItems items;
  Json pending;
  LocalRuntime* runtime = nullptr;  // the window's runtime that scanned
};
struct FolderProgress {
  QPointer<FolderImportDialog> dialog;
  ImportItems plan;
};
struct FolderDone {
  QPointer<FolderImportDialog> dialog;
  ImportItems plan;
  std::string error;
};

using WindowEvent = std::variant<StatusEvent, Access, SignedOutEvent, RowsEvent, TaskDone, CloseWindowEvent,
                                 AssistedRequest, AssistedErrorEvent, AssistedCloseEvent, FolderPreview,
                                 FolderProgress, FolderDone>;

// The kind under which the window's own events travel whole.
inline constexpr const char* WINDOW_EVENT_KIND = "window";

// The queued pair of one of the window's own events.
UiEvent queued(WindowEvent event);
// The typed event of a queued pair: the window's own, or one of the kinds the
// supervisor, the collector and the bridge put. Nothing for a kind the window
// does not show; std::bad_any_cast for a value that is not of its kind.
std::optional<WindowEvent> window_event(const UiEvent& pair);

}  // namespace arvendo::ui
