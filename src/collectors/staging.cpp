/*
 * Copies PDFs brought in from outside into a lease's work folder under names derived from their
 * content, and runs the assisted collection that waits for the user to pick such a file.
 * stage_selected_pdf checks the method and the paths, reads the source through one open handle
 * while confirming that it held still, and then publishes the bytes and a provenance record
 * without replacing anything. request_pdf announces the request with a fresh command queue and
 * lets wait_for_pdf poll it until a file stages, the user cancels or time runs out. Every exit of
 * request_pdf puts assisted_close.
 */
#include "collectors/staging.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "platform/open_file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

// Only ASCII letters are lowered, so "BILL.PDF" passes; a name shorter than four bytes fails.
bool has_pdf_ending(const fs::path& source) {
  std::string name = utf8_from_path(source.filename());
  if (name.size() < 4) return false;
  std::string ending = name.substr(name.size() - 4);
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return ending == ".pdf";
}

// symlink_status does not follow links, and a failed query leaves a type other than regular, so
// any error yields false.
bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return !is_link_or_junction(path) && fs::symlink_status(path, error).type() == fs::file_type::regular;
}

bool is_plain_folder(const fs::path& path) {
  std::error_code error;
  return !is_link_or_junction(path) && fs::symlink_status(path, error).type() == fs::file_type::directory;
}

}  // namespace

fs::path stage_selected_pdf(const fs::path& source, const fs::path& folder, std::string_view method) {
  return stage_selected_pdf(source, folder, method, StagingHooks{});
}

fs::path stage_selected_pdf(const fs::path& source, const fs::path& folder, std::string_view method,
                            const std::function<void()>& after_read) {
  return stage_selected_pdf(source, folder, method, StagingHooks{after_read, {}});
}

fs::path stage_selected_pdf(const fs::path& source, const fs::path& folder, std::string_view method,
                            const StagingHooks& hooks) {
  std::string_view prefix;
  // An unknown method is refused before the source is touched.
  if (method == METHOD_USER_SELECTED_PDF) {
    prefix = MANUAL_PREFIX;
  } else if (method == METHOD_AUTOMATED_BROWSER) {
    prefix = CHROME_PREFIX;
  } else {
    throw ProtocolError(PDF_ORIGIN_INVALID);
  }
  if (!is_plain_file(source) || !has_pdf_ending(source)) throw ProtocolError(PDF_NOT_COMPLETE);
  if (!is_plain_folder(folder)) throw ProtocolError(WORK_FOLDER_UNAVAILABLE);

  // Reading one byte past the limit tells an oversized file apart without reading all of it: a
  // file of exactly limit bytes reads back limit bytes, while a longer one reads back limit + 1
  // and is refused below.
  const size_t limit = static_cast<size_t>(MAX_PDF_BYTES);
  std::string bytes;
  {
    ReadOnlyFile file(source);
    // Something else may have been put under the name since the look above.
    if (!file.is_regular()) throw ProtocolError(PDF_NOT_COMPLETE);
    FileIdentity before = file.identity();
    bytes = file.read_up_to(limit + 1);
    if (hooks.after_read) hooks.after_read();
    FileIdentity after = file.identity();
    std::optional<FileIdentity> by_path = file_identity(source);  // still holding the file open
    // Size and mtime must match before and after the read, the byte count must equal the size
    // (capped at limit + 1), and the path must still name the same file. For example, a file
    // growing from 1000 to 1200 bytes during the read fails the first test.
    bool still = before.size == after.size && before.mtime_ns == after.mtime_ns &&
                 bytes.size() == std::min<uint64_t>(after.size, limit + 1) && by_path.has_value() &&
                 by_path->volume == after.volume && by_path->index == after.index && by_path->size == after.size &&
                 by_path->mtime_ns == after.mtime_ns;
    if (!still) throw ProtocolError(PDF_STILL_CHANGING);
  }
  // compare clips at a shorter string's end, so an empty or four-byte file is refused here as
  // well.
  if (bytes.size() > limit || bytes.compare(0, 5, "%PDF-") != 0) throw ProtocolError(PDF_INVALID_OR_TOO_LARGE);

  const std::string digest = sha256_hex(bytes);
  const std::string stem = std::string(prefix) + digest;
  // Equal content always gets the same name, so staging it again meets the existing entry, and
  // only differing content under that name throws.
  const fs::path target = folder / (stem + ".pdf");
  // Published without replacing: two stagings of the same content at once
  // never overwrite each other, and an existing entry is only ever read.
  if (is_link_or_junction(target) ||
      publish_new_file(target, bytes, hooks.before_publish) == Published::different_content) {
    throw ProtocolError(WORK_COPY_DIVERGES);
  }

  Json provenance = Json::object();
  provenance["collection_method"] = std::string(method);
  provenance["sha256"] = digest;
  provenance["selected_at"] = format_iso8601(utc_now());
  provenance["browser_automated"] = method == METHOD_AUTOMATED_BROWSER;
  // Created once: a later staging of the same content keeps the first record.
  const fs::path record = folder / (stem + ".provenance.json");
  // The result is ignored, so an existing record of the same content is kept as it is.
  if (!is_link_or_junction(record)) publish_new_file(record, dump_json(provenance, JSON_LINE_UTF8));
  return target;
}

void open_user_chrome() {
  std::optional<fs::path> chrome = chrome_path();
  if (!chrome) throw ProtocolError(CHROME_NOT_FOUND);
  // The user's own browser: started detached, never waited for or closed.
  start_detached({utf8_from_path(*chrome), portal_origin() + "/"});
}

namespace {

// Any other value type gives nullopt, which is refused as PDF_NOT_COMPLETE.
std::optional<fs::path> command_path(const std::any& value) {
  if (const auto* text = std::any_cast<std::string>(&value)) return path_from_utf8(*text);
  if (const auto* path = std::any_cast<fs::path>(&value)) return *path;
  return std::nullopt;
}

Paths wait_for_pdf(EventQueue& events, CommandQueue& commands, const fs::path& folder, const CheckCallback& check,
                   std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (check) check();
    Clock::time_point now = Clock::now();
    if (now >= deadline) throw PortalResult(std::string(OUTCOME_CANCELLED), ASSISTED_TIMED_OUT);
    // The wait is clipped to the time left, so the loop wakes by the deadline and runs check at
    // least every ASSISTED_POLL.
    auto wait = std::min<Clock::duration>(ASSISTED_POLL, deadline - now);
    std::optional<UiEvent> command = commands.get_for(wait);
    if (!command) continue;
    if (command->kind == COMMAND_CANCEL) throw PortalResult(std::string(OUTCOME_CANCELLED), ASSISTED_CANCELLED);
    if (command->kind != COMMAND_PDF) continue;
    // check runs again around the staging, so a stop requested while the file was copied surfaces
    // before the path is returned.
    if (check) check();
    fs::path staged;
    try {
      std::optional<fs::path> selected = command_path(command->value);
      if (!selected) throw ProtocolError(PDF_NOT_COMPLETE);
      staged = stage_selected_pdf(*selected, folder, METHOD_USER_SELECTED_PDF);
    } catch (const ProtocolError&) {
      events.put({std::string(EVENT_ASSISTED_ERROR), std::string(ASSISTED_FILE_REFUSED)});
      continue;
    } catch (const std::system_error&) {  // file-system failures included
      events.put({std::string(EVENT_ASSISTED_ERROR), std::string(ASSISTED_FILE_REFUSED)});
      continue;
    }
    if (check) check();
    return {staged};
  }
}

}  // namespace

Paths request_pdf(EventQueue& events, const Lease& lease, const fs::path& folder, const CheckCallback& check,
                  std::chrono::milliseconds limit) {
  // The command queue is shared with the dialog through the event, so a dialog that outlives this
  // call still has it.
  auto commands = std::make_shared<CommandQueue>();
  events.put({std::string(EVENT_ASSISTED), AssistedRequest{lease, commands}});
  try {
    Paths staged = wait_for_pdf(events, *commands, folder, check, limit);
    events.put({std::string(EVENT_ASSISTED_CLOSE), {}});
    return staged;
  } catch (...) {
    events.put({std::string(EVENT_ASSISTED_CLOSE), {}});
    throw;
  }
}

ManualCollector assisted_collector(EventQueue& events) {
  // The lambda holds events by reference, so the queue must outlive the returned collector.
  return [&events](const Lease& lease, const fs::path& folder, const CheckCallback& check) {
    return request_pdf(events, lease, folder, check);
  };
}

}  // namespace arvendo
