/*
 * Packs the window's own events into queue pairs under one kind of their own, and turns any queued
 * pair back into a typed WindowEvent by matching the kind by name and reading the payload with
 * std::any_cast.
 */
#include "ui/window_events.h"

#include "chrome/bridge.h"

namespace arvendo::ui {

UiEvent queued(WindowEvent event) { return UiEvent{WINDOW_EVENT_KIND, std::move(event)}; }

std::optional<WindowEvent> window_event(const UiEvent& pair) {
  const std::string& kind = pair.kind;
  if (kind == WINDOW_EVENT_KIND) return std::any_cast<const WindowEvent&>(pair.value);
  if (kind == "status" || kind == CHROME_STATUS_EVENT) return StatusEvent{std::any_cast<const std::string&>(pair.value)};
  if (kind == "access") return std::any_cast<const Access&>(pair.value);
  if (kind == "rows") return RowsEvent{std::any_cast<const Json&>(pair.value)};
  if (kind == EVENT_ASSISTED) return std::any_cast<const AssistedRequest&>(pair.value);
  if (kind == EVENT_ASSISTED_ERROR) return AssistedErrorEvent{std::any_cast<const std::string&>(pair.value)};
  // A close carries no payload, so its value is not read.
  if (kind == EVENT_ASSISTED_CLOSE) return AssistedCloseEvent{};
  return std::nullopt;
}

}  // namespace arvendo::ui
