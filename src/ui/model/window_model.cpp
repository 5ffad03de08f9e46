/*
 * Turns the window's state into decisions without touching widgets. Pending items become queue
 * rows. begin_task, press_stop and task_done run the busy and stop cycle: begin_task marks the
 * window busy, and press_stop requests a stop and empties the table. task_done clears busy and
 * says whether the stop settlement must start now, while apply_rows is dropped until that
 * settlement ends. decide and due_entry only read the state, mapping a press or the schedule store
 * to what may run.
 */
#include "ui/model/window_model.h"

#include <algorithm>

#include "common/errors.h"
#include "ui/model/failures.h"
#include "common/text.h"
#include "scheduling/schedules.h"

namespace arvendo::ui {
namespace {

// A pending item's cell: texts as they are; a holder record by its name.
std::string cell_text(const Json& item, const char* key) {
  // A missing or null key gives empty text, and an object with a string "name" gives that name.
  // Any other value, such as a number, array or object without a name, is shown as its one-line
  // JSON dump.
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto name = it->find("name");
    if (name != it->end() && name->is_string()) return name->get<std::string>();
  }
  return dump_json(*it, JSON_LINE_UTF8);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

constexpr const char* UPDATE_TITLE = "Atualizacao";
constexpr const char* SIGN_IN_AND_SELECT = "Entre e selecione uma tarefa do seu contratante.";

Decision refuse(BoxKind kind, const char* title, const char* text) {
  return Decision{Decision::box, Box{kind, title, text}};
}

}  // namespace

// Every column past 2, and any negative column, falls to competence.
const std::string& QueueRow::cell(int column) const {
  switch (column) {
    case 0: return uc;
    case 1: return holder;
    case 2: return mode;
    default: return competence;
  }
}

std::vector<QueueRow> queue_rows(const Json& items) {
  std::vector<QueueRow> rows;
  if (!items.is_array()) return rows;
  for (const auto& item : items) {
    // Non-object items are skipped. An item without job_id gets "", so a second such item counts
    // as a repeat and is dropped.
    if (!item.is_object()) continue;
    QueueRow row{cell_text(item, "job_id"), cell_text(item, "uc"), cell_text(item, "holder"), cell_text(item, "mode"),
                 cell_text(item, "competence")};
    // A row identifier names one row.
    if (std::any_of(rows.begin(), rows.end(), [&](const QueueRow& r) { return r.job_id == row.job_id; })) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

// False after apply_signed_out, since choices is empty and no tenant can be in it.
bool WindowModel::signed_in() const { return !tenant.empty() && contains(choices, tenant); }

bool WindowModel::begin_task() {
  if (busy) {
    status = BUSY_TEXT;
    return false;
  }
  busy = true;
  tenant_enabled = false;
  return true;
}

// The tenant becomes the runtime's unless the login allows none. The combo box is enabled only
// with two or more choices. When the finished task was the settlement itself, both stop flags
// reset and false is returned. Otherwise a "Parar" pressed during the task returns true, so the
// settlement starts now.
bool WindowModel::task_done(const std::string& runtime_tenant, const std::exception_ptr& failure) {
  busy = false;
  tenant = choices.empty() ? "" : runtime_tenant;
  tenant_enabled = choices.size() > 1;
  if (failure) status = failure_text(failure, TASK_FAILED_TEXT);
  if (stopping) {
    stopping = false;
    stop_requested = false;
    return false;
  }
  return stop_requested;
}

// Returns true only when idle, so the caller submits the settlement at once. While busy, the
// running task's task_done starts it instead.
bool WindowModel::press_stop() {
  if (stopping) return false;
  stop_requested = true;
  clear_rows();
  status = STOPPING_TEXT;
  return !busy;
}

void WindowModel::apply_access(const Access& access) {
  choices = access.tenants;
  tenant = access.tenant;
  folder = access.folder;
}

void WindowModel::apply_signed_out() {
  choices.clear();
  tenant.clear();
  tenant_enabled = false;
  clear_rows();
  status = SIGNED_OUT_TEXT;
}

void WindowModel::apply_rows(const Json& items) {
  // A list arriving after a press would refill the table the press just emptied.
  if (stop_requested || stopping) return;
  rows = queue_rows(items);
  selected.reset();
}

void WindowModel::clear_rows() {
  rows.clear();
  selected.reset();
}

void WindowModel::sort(int column) {
  // operator[] inserts false for a new column, so the first sort is ascending. Example: cells "b"
  // and "A" fold to "b" and "a", giving A then b. The next press on that column gives b then A.
  const bool down = descending[column];
  std::vector<std::pair<std::string, QueueRow>> keyed;
  for (QueueRow& row : rows) keyed.emplace_back(casefold(row.cell(column)), std::move(row));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [down](const auto& a, const auto& b) { return down ? b.first < a.first : a.first < b.first; });
  rows.clear();
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
  descending[column] = !down;
}

std::vector<std::string> WindowModel::row_ids() const {
  std::vector<std::string> ids;
  for (const QueueRow& row : rows) ids.push_back(row.job_id);
  return ids;
}

Decision WindowModel::decide(Action action, const ActionFacts& facts) const {
  // An unknown manifest blocks everything except the Chrome actions. The Chrome actions are
  // blocked only by a known manifest that requires the update.
  const bool blocked_if_known = facts.manifest_known && facts.update_required;
  const bool blocked_unless_verified = !facts.manifest_known || facts.update_required;
  switch (action) {
    case Action::chrome_job:
    case Action::chrome_batch:
      if (blocked_if_known) return refuse(BoxKind::error, UPDATE_TITLE, "Confirme a atualizacao antes de iniciar.");
      if (!signed_in() || (action == Action::chrome_job && !selected))
        return refuse(BoxKind::information, "Chrome local", SIGN_IN_AND_SELECT);
      if (!facts.chrome_set_up) return Decision{Decision::setup_chrome, std::nullopt};
      return {};
    case Action::assisted:
      if (blocked_unless_verified)
        return refuse(BoxKind::error, UPDATE_TITLE, "Confirme a atualizacao antes de iniciar.");
      if (!signed_in() || !selected) return refuse(BoxKind::information, "Coleta assistida", SIGN_IN_AND_SELECT);
      return {};
    case Action::isolated_job:
    case Action::isolated_batch:
      if (blocked_unless_verified)
        return refuse(BoxKind::error, UPDATE_TITLE, "Confirme a atualizacao antes de iniciar consultas.");
      return {};  // a missing login is refused by the job itself
    case Action::import_folder:
      // While busy this press does nothing, without a box, before any update check.
      if (busy) return Decision{Decision::nothing, std::nullopt};
      if (blocked_unless_verified)
        return refuse(BoxKind::error, UPDATE_TITLE, "Confirme a atualizacao antes de importar.");
      if (!signed_in()) return refuse(BoxKind::information, "Importar pasta", "Entre na matriz antes de importar.");
      return {};
    case Action::schedule:
      if (!signed_in())
        return refuse(BoxKind::information, "Agendamento", "Entre no contratante antes de configurar a agenda.");
      return {};
  }
  return {};
}

std::optional<Json> WindowModel::due_entry(const Json& entries, Instant now, bool authorized,
                                           const std::string& runtime_tenant) const {
  // Example: with schedule_tenant "x", entries y at 08:00 and x at 09:00 are tried x first, then
  // y. Times compare as plain strings. An entry is skipped when its tenant is neither allowed by
  // the login nor the runtime's.
  if (busy || stop_requested || !authorized) return std::nullopt;
  std::vector<Json> ordered;
  for (auto it = entries.begin(); it != entries.end(); ++it) ordered.push_back(it.value());
  std::stable_sort(ordered.begin(), ordered.end(), [this](const Json& a, const Json& b) {
    const bool a_first = schedule_tenant && a["tenant"] == *schedule_tenant;
    const bool b_first = schedule_tenant && b["tenant"] == *schedule_tenant;
    if (a_first != b_first) return a_first;
    return a["time"].get<std::string>() < b["time"].get<std::string>();
  });
  for (const Json& entry : ordered) {
    const std::string entry_tenant = entry["tenant"].get<std::string>();
    if (!contains(choices, entry_tenant) && entry_tenant != runtime_tenant) continue;
    if (scheduling::due(entry, now)) return entry;
  }
  return std::nullopt;
}

}  // namespace arvendo::ui
