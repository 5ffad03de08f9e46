// The import: one normal job execution per ready file, with a manual collector
// that stages exactly the file that was scanned.
#include <memory>
#include <set>
#include <string>

#include "collectors/staging.h"
#include "common/errors.h"
#include "common/text.h"
#include "folder_import/folder_import.h"
#include "protocol/collector.h"
#include "protocol/wire.h"
#include "runtime/journal.h"
#include "runtime/session.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

[[noreturn]] void cancel(const std::string& message) { throw PortalResult(std::string(OUTCOME_CANCELLED), message); }

// The item's collector; `called` tells whether this run reached it (and so
// whether a result is this item's own attempt or an earlier one finished).
ManualCollector collector_for(const ImportItem& item, const std::string& tenant, std::shared_ptr<bool> called) {
  return [item, tenant, called](const Lease& lease, const fs::path& folder, const CheckCallback& check) -> Paths {
    *called = true;
    check();
    if (uc_key(lease.uc()) != uc_key(item.uc) || lease.competence() != item.reference || lease.tenant() != tenant)
      cancel(LEASE_NOT_THE_FILE);
    fs::path staged;
    try {
      staged = stage_selected_pdf(item.path, folder, METHOD_USER_SELECTED_PDF);
    } catch (const ProtocolError& refusal) {
      // Any refusal of staging is one of the file, not of the job or the
      // tenant: the job is handed back, so that its journal never stays open
      // and blocks every later execution. A file gone, replaced or still
      // being written says so.
      std::string text = refusal.what();
      if (text == PDF_NOT_COMPLETE || text == PDF_STILL_CHANGING || text == PDF_INVALID_OR_TOO_LARGE)
        cancel(FILE_CHANGED_SINCE_SCAN);
      cancel(text);
    }
    // The staged name is the digest of the bytes staging read.
    const std::string expected = std::string(MANUAL_PREFIX) + item.sha256 + ".pdf";
    if (utf8_from_path(staged.filename()) != expected) cancel(FILE_CHANGED_SINCE_SCAN);
    check();
    return {staged};
  };
}

// Runs of one item's job before its own attempt is reached; more would mean
// a journal that keeps coming back.
constexpr int MAX_RUNS_PER_ITEM = 4;

bool is_true(const Json& result, const char* key) { return result.is_object() && result.value(key, Json()) == true; }

}  // namespace

void carry_on_sent_journals(LocalRuntime& runtime, const Json& pending) {
  std::set<std::string> pending_jobs;
  if (pending.is_array())
    for (const auto& item : pending)
      if (item.is_object() && item.value("job_id", Json()).is_string()) pending_jobs.insert(item["job_id"].get<std::string>());
  for (const OpenJournal& journal : open_journals(runtime.root, runtime.tenant, runtime.status)) {
    if (runtime.stop->is_set()) return;
    const std::string phase = journal.phase();
    if (journal.paused() || pending_jobs.count(journal.job_id()) ||
        (phase != PHASE_UPLOAD && phase != PHASE_COMPLETE))
      continue;
    // The journal's own run never reaches a collector; one that claimed the
    // job afresh would hand it back untouched.
    ManualCollector none = [](const Lease&, const fs::path&, const CheckCallback&) -> Paths {
      cancel(JOURNAL_ALREADY_FINISHED);
    };
    try {
      runtime.run_one(journal.job_id(), none);
    } catch (const MatrixUnavailable&) {
      throw;
    } catch (const AccessDenied&) {
      throw;
    } catch (const std::exception& failure) {
      if (runtime.status) runtime.status(failure.what());
    }
  }
}

ImportItems& import_plan(LocalRuntime& runtime, ImportItems& plan, const ImportReport& report) {
  auto authorization = runtime.client->authorization();
  if (!is_tenant(runtime.tenant) || !authorization || authorization->tenant() != runtime.tenant)
    throw ProtocolError(IMPORT_WRONG_TENANT);
  bool any_ready = false;
  for (const ImportItem& item : plan) any_ready = any_ready || item.state == STATE_READY;
  // Completing a user-selected PDF is refused for any other tenant; leasing and
  // uploading first would leave a journal no execution can ever finish.
  if (any_ready && runtime.tenant != ASSISTED_TENANT) throw ProtocolError(IMPORT_ASSISTED_PILOT_ONLY);

  ConfirmedHashes confirmed(runtime.root);
  for (ImportItem& item : plan) {
    if (runtime.stop->is_set()) break;
    if (item.state != STATE_READY) continue;
    Json result;
    bool own = false;
    // A run may first finish earlier work: another job's journal, or an
    // earlier attempt of this very job handed back. The item's file is sent
    // only by a run that reaches its collector; each extra run finishes one
    // journal, so this ends.
    for (int attempt = 0; attempt < MAX_RUNS_PER_ITEM && !own; ++attempt) {
      auto called = std::make_shared<bool>(false);
      try {
        result = runtime.run_one(item.job_id, collector_for(item, runtime.tenant, called));
      } catch (const PortalResult&) {
        // A stop that arrived between the test above and the claim: nothing was
        // leased for this item, which stays ready like the ones after it.
        if (runtime.stop->is_set()) break;
        throw;
      }
      const bool archived = is_true(result, "accepted") && is_true(result, "downloaded");
      own = (result.is_object() && result.value("job_id", Json()) == item.job_id && (*called || archived)) ||
            result.value("status", Json()) == "no_eligible_job";
      if (runtime.stop->is_set() && !archived) break;
    }
    if (!own) {
      if (runtime.stop->is_set()) break;  // stays ready for the next import
      item.state = STATE_REJECTED;
      item.detail = DETAIL_NOT_REACHED;
      if (report) report(item);
      continue;
    }
    if (is_true(result, "accepted") && is_true(result, "downloaded")) {
      confirmed.refresh();
      if (confirmed.contains(item.sha256)) {
        item.state = STATE_ARCHIVED;
        item.detail = DETAIL_ARCHIVED;
      } else {
        // The job was finished from an earlier, interrupted upload of another file.
        item.state = STATE_RESUMED;
        item.detail = DETAIL_RESUMED;
      }
    } else {
      std::string detail;
      if (result.is_object() && result.contains("detail") && result["detail"].is_string())
        detail = result["detail"].get<std::string>();
      item.state = STATE_REJECTED;
      item.detail = detail.empty() ? DETAIL_NOT_ELIGIBLE : detail;
    }
    if (report) report(item);
  }
  return plan;
}

}  // namespace arvendo
