// The plan: which scanned file goes to which pending job.
#include <algorithm>
#include <set>
#include <utility>

#include "common/errors.h"
#include "folder_import/folder_import.h"

namespace arvendo {
namespace {

// One row of the pending list as the plan reads it.
struct PendingJob {
  std::string job_id;
  std::string uc_key;
  std::string mode;
  std::string competence;
};

std::string text_of(const Json& row, const char* key) {
  if (!row.contains(key) || !row[key].is_string()) return "";
  return row[key].get<std::string>();
}

std::vector<PendingJob> pending_jobs(const Json& pending) {
  std::vector<PendingJob> jobs;
  if (!pending.is_array()) return jobs;
  for (const Json& row : pending) {
    // A row without a job id cannot be run; nothing can be planned for it.
    if (!row.is_object() || text_of(row, "job_id").empty()) continue;
    jobs.push_back({text_of(row, "job_id"), uc_key(row.value("uc", Json())), text_of(row, "mode"),
                    text_of(row, "competence")});
  }
  return jobs;
}

void settle(ImportItem& item, std::string_view state, const char* detail) {
  item.state = state;
  item.detail = detail;
}

}  // namespace

ImportItems plan_import(const ImportItems& items, const Json& pending, std::string_view reference) {
  if (!reference.empty() && !is_reference(reference)) throw ProtocolError(REFERENCE_MALFORMED);
  const std::vector<PendingJob> jobs = pending_jobs(pending);

  std::set<std::pair<std::string, std::string>> reserved;  // (UC key, reference)
  std::set<std::string> planned;                           // digests
  ImportItems plan;
  plan.reserve(items.size());
  for (const ImportItem& scanned : items) {
    ImportItem& item = plan.emplace_back(scanned);
    if (item.state != STATE_CANDIDATE) continue;
    // The user's month applies only to names without one.
    if (item.reference.empty()) item.reference = reference;
    const std::string key = uc_key(item.uc);

    std::vector<const PendingJob*> matches;
    for (const PendingJob& job : jobs)
      if (job.uc_key == key && (item.reference.empty() || job.competence == item.reference)) matches.push_back(&job);
    if (matches.empty()) {
      settle(item, STATE_IGNORED, DETAIL_NO_PENDING_JOB);
      continue;
    }
    const std::string& competence = matches.front()->competence;
    bool one_month = std::all_of(matches.begin(), matches.end(),
                                 [&](const PendingJob* job) { return job->competence == competence; });
    if (!one_month || !is_reference(competence)) {
      settle(item, STATE_AMBIGUOUS, DETAIL_CHOOSE_REFERENCE);
      continue;
    }
    item.reference = competence;
    if (reserved.contains({key, item.reference}) || planned.contains(item.sha256)) {
      settle(item, STATE_DUPLICATE, DETAIL_ALREADY_IN_BATCH);
      continue;
    }
    // Second copies first, then the smallest job id.
    const PendingJob* chosen = *std::min_element(matches.begin(), matches.end(), [](auto* a, auto* b) {
      bool a_second = a->mode == "segunda-via", b_second = b->mode == "segunda-via";
      return a_second != b_second ? a_second : a->job_id < b->job_id;
    });
    item.job_id = chosen->job_id;
    settle(item, STATE_READY, DETAIL_READY);
    reserved.insert({key, item.reference});
    planned.insert(item.sha256);
  }
  return plan;
}

}  // namespace arvendo
