#include "batch/worker.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "batch/supervisor.h"
#include "chrome/collect.h"
#include "chrome/setup.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "protocol/access.h"
#include "runtime/journal.h"
#include "updates/update_check.h"

namespace fs = std::filesystem;

namespace arvendo::batch {
namespace {

constexpr std::chrono::milliseconds UPLOAD_REPORT_EVERY{1000};

Json deferred_record(const std::string& detail) {
  return Json{{"downloaded", false}, {"deferred", true}, {"detail", detail}};
}

// Development builds only: ARVENDO_BATCH_TEST_COLLECTOR stands in for Chrome,
// so that tests run the real worker process without a browser. "pdf" hands
// every job a small PDF; "stall:<uc>" does the same except for jobs of that
// UC, which then show no progress at all until the worker is stopped.
CollectorFactory test_collectors() {
  std::string rule = dev_override("ARVENDO_BATCH_TEST_COLLECTOR");
  if (rule.empty()) return {};
  std::string stalled = rule.rfind("stall:", 0) == 0 ? rule.substr(6) : "";
  return [stalled](bool, bool) -> ChromeCollector {
    return [stalled](const Lease& lease, const fs::path& folder, const CheckCallback& check, const ObserveCallback&,
                     const StatusCallback&) -> ChromeOutput {
      while (!stalled.empty() && lease.uc() == stalled) {
        check();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      check();
      std::string bytes = "%PDF-1.4\n% " + lease.job_id() +
                          "\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
      fs::path pdf = folder / (sha256_hex(bytes) + ".pdf");
      write_text_file(pdf, bytes);
      return Paths{pdf};
    };
  };
}

// Reads exactly `size` bytes of standard input.
bool read_input(char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    size_t n = std::fread(buffer + got, 1, size - got, stdin);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

std::optional<Json> read_start_record() {
  unsigned char header[4];
  if (!read_input(reinterpret_cast<char*>(header), 4)) return std::nullopt;
  uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (size > MAX_FRAME_BYTES) return std::nullopt;
  std::string text(size, '\0');
  if (!read_input(text.data(), size)) return std::nullopt;
  return parse_json(text);
}

}  // namespace

std::vector<std::string> recovery_jobs(const LocalRuntime& runtime) {
  return journal_jobs(runtime.root, runtime.tenant, runtime.status);
}

void batch_worker(const std::string& tenant, MessageChannel& output, std::shared_ptr<Event> stop,
                  const std::set<std::string>& skipped, CollectorFactory collectors) {
  // A failure here ends the process without a message.
  LocalRuntime runtime(tenant, [&output](const std::string& text) { output.send("status", text); });
  runtime.stop = stop;
  // While a PDF goes out, its growing byte count is the worker's progress: a
  // slow upload that moves is no stall, one that stopped moving is. At most
  // about one message a second, and the last piece always.
  runtime.client->set_upload_progress(
      [&output, last = std::chrono::steady_clock::time_point()](uint64_t sent, uint64_t total) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (sent < total && now - last < UPLOAD_REPORT_EVERY) return;
        last = now;
        output.send(UPLOAD_KIND, Json::array({sent, total}));
      });
  try {
    output.send("status", CHECKING_TEXT);
    if (check_update(data_root()).update_required) throw AccessDenied(UPDATE_REQUIRED);

    Json me = runtime.client->status();
    Json allowed = authorized_tenants(me, tenant);
    output.send("access", Json::array({allowed, tenant, runtime.pdf_folder}));

    Json pending = runtime.client->pending();
    Json items = pending.is_object() && pending.contains("items") ? pending["items"] : Json::array();
    output.send("rows", items);

    if (stop->is_set()) return;
    if (!collectors) {
      prepare_chrome(data_root());
      // The bridge's chrome_status texts travel to the supervisor as messages.
      EventSink sink = [&output](UiEvent event) {
        if (const auto* text = std::any_cast<std::string>(&event.value)) output.send(event.kind, *text);
      };
      collectors = [sink](bool launch, bool continue_queue) { return chrome_collector(sink, launch, continue_queue); };
    }

    std::vector<std::string> jobs;
    auto add = [&](const std::string& job) {
      if (!skipped.count(job) && std::find(jobs.begin(), jobs.end(), job) == jobs.end()) jobs.push_back(job);
    };
    for (const auto& job : recovery_jobs(runtime)) add(job);
    if (items.is_array()) {
      for (const auto& item : items)
        if (item.is_object() && item.value("job_id", Json()).is_string()) add(item["job_id"].get<std::string>());
    }

    bool launched = false;
    bool retry_cancelled = false;
    std::vector<std::string> unclaimed;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (stop->is_set()) return;
      const std::string& job = jobs[i];
      output.send("job", job);
      const bool continue_queue = i + 1 < jobs.size();
      ChromeCollector collector = [&](const Lease& lease, const fs::path& folder, const CheckCallback& check,
                                      const ObserveCallback& observe, const StatusCallback& status) {
        bool launch = !launched;
        launched = true;
        return collectors(launch, continue_queue)(lease, folder, check, observe, status);
      };
      Json result;
      try {
        result = runtime.run_one(job, {}, collector, true);
      } catch (const ChromeConnectionError&) {
        throw;
      } catch (const ProtocolError& failure) {
        if (stop->is_set()) return;
        output.send("result", Json::array({job, deferred_record(failure.what())}));
        launched = false;
        continue;
      } catch (const PortalResult& failure) {
        if (stop->is_set()) return;
        output.send("result", Json::array({job, deferred_record(failure.what())}));
        launched = false;
        continue;
      }
      if (result.value("status", Json()) == "no_eligible_job") {
        // Not a deferral: the matrix gave no lease for it now (another
        // computer holds it, or it just ended). Looked at again below.
        unclaimed.push_back(job);
        continue;
      }
      output.send("result", Json::array({job, result}));
      std::string outcome = result.value("outcome", Json("")).is_string() ? result["outcome"].get<std::string>() : "";
      std::string detail = result.value("detail", Json("")).is_string() ? result["detail"].get<std::string>() : "";
      if (outcome == OUTCOME_PORTAL_UNAVAILABLE || outcome == OUTCOME_SECURITY_CHALLENGE) {
        output.send("fatal", detail.empty() ? std::string(PORTAL_STOPPED) : detail);
        return;
      }
      if (outcome == OUTCOME_CANCELLED && !stop->is_set()) retry_cancelled = true;
      if ((outcome != OUTCOME_DOWNLOADED && outcome != OUTCOME_NOT_AVAILABLE) ||
          result.contains("portal_cleanup_warning"))
        launched = false;
    }
    // A batch is complete only when no job it could not claim is claimable now.
    bool claimable_left = false;
    if (!unclaimed.empty()) {
      Json again = runtime.client->pending();
      if (again.is_object() && again.value("items", Json()).is_array())
        for (const auto& item : again["items"])
          claimable_left = claimable_left ||
                           (item.is_object() && item.value("status", Json()) == "queued" &&
                            std::find(unclaimed.begin(), unclaimed.end(), item.value("job_id", Json(""))) !=
                                unclaimed.end());
    }
    if (retry_cancelled)
      output.send("retry", Json{{"after", stall_limit()}, {"detail", CANCELLED_RETRY}});
    else if (claimable_left)
      output.send("retry", Json{{"after", stall_limit()}, {"detail", UNCLAIMED_RETRY}});
    else
      output.send("complete");
  } catch (const MatrixUnavailable& failure) {
    double after = std::max(stall_limit(), failure.retry_after.value_or(0.0));
    output.send("retry", Json{{"after", after}, {"detail", failure.what()}});
  } catch (const AccessDenied& failure) {
    output.send("fatal", failure.what());
  } catch (const MatrixTrustError& failure) {
    output.send("fatal", failure.what());
  } catch (const ProtocolError& failure) {
    output.send("fatal", failure.what());
  } catch (const std::exception&) {
    output.send("retry", Json{{"after", stall_limit()}, {"detail", INTERRUPTED_RETRY}});
  }
}

void probe_worker(MessageChannel& output, bool hang) {
  output.send("pid", current_process_id());
  if (hang) std::this_thread::sleep_for(std::chrono::seconds(60));
}

int worker_main() {
  use_raw_standard_streams();
  std::FILE* stream = claim_standard_output();
  if (stream == nullptr) return 1;
  MessageChannel output(stream);
  std::optional<Json> start = read_start_record();
  if (!start || !start->is_object()) return 1;

  // The child stop event: set when the supervisor closes our input, or dies.
  // It lives as long as the process, like the thread that watches the input.
  static Event* const stop_event = new Event();
  std::thread([] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    stop_event->set();
  }).detach();
  std::shared_ptr<Event> stop(stop_event, [](Event*) {});

  const Json& record = *start;
  if (record.value("mode", Json()) == "probe") {
    probe_worker(output, record.value("hang", Json(false)) == true);
    return 0;
  }
  if (record.value("mode", Json()) != "batch" || !record.value("tenant", Json()).is_string()) return 1;
  std::set<std::string> skipped;
  if (record.contains("skipped") && record["skipped"].is_array()) {
    for (const auto& job : record["skipped"])
      if (job.is_string()) skipped.insert(job.get<std::string>());
  }
  try {
    batch_worker(record["tenant"].get<std::string>(), output, stop, skipped, test_collectors());
  } catch (const std::exception&) {
    return 1;  // no runtime: the supervisor sees a worker that ended without a last message
  }
  return 0;
}

}  // namespace arvendo::batch
