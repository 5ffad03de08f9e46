/*
 * Runs a batch in worker processes and watches them. supervise_batch starts one WorkerProcess per
 * attempt, passes each decoded message to Attempt::handle, and starts a new worker after a retry,
 * a stall or an early exit until the worker reports fatal or complete or the stop event is set.
 * WorkerProcess decodes the child's output frames into a queue on the reader thread and writes the
 * start record from a thread of its own. Progress times the messages that count as movement for
 * the stall and job limits, while Batch keeps counters and handled job ids across attempts.
 */
#include "batch/supervisor.h"

#include <algorithm>
#include <cmath>

#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "protocol/access.h"
#include "protocol/collector.h"

namespace arvendo::batch {
namespace {

using std::chrono::milliseconds;

// Each receive blocks at most this long, so the stop event and the limits are checked about five
// times a second.
constexpr milliseconds RECEIVE_WAIT{200};
// end_worker's waits: after closing the input, then after each of its two terminate calls.
constexpr milliseconds STOP_WAIT{3000};
constexpr milliseconds TERMINATE_WAIT{5000};
constexpr milliseconds KILL_WAIT{5000};
// The probe's deadline for the child's pid message, and the time a non-hanging probe child gets to
// exit by itself.
constexpr milliseconds PROBE_ID_WAIT{15000};
constexpr milliseconds PROBE_EXIT_WAIT{5000};

// Negative seconds become zero and fractions round up: 0.0004 gives 1 ms, -2 gives 0 ms.
milliseconds to_ms(double seconds) {
  return milliseconds(static_cast<long long>(std::ceil(std::max(0.0, seconds) * 1000.0)));
}

// With no command given, the worker is this executable started again with BATCH_WORKER_ARG.
std::vector<std::string> worker_command(const WorkerContext& context) {
  if (!context.command.empty()) return context.command;
  return {utf8_from_path(current_executable_path()), BATCH_WORKER_ARG};
}

// A value that is not a string, or is an empty string, gives `fallback`.
std::string text_or(const Json& value, const std::string& fallback) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() ? value.get<std::string>() : fallback;
}

// The supervisor's state for one batch; touched by its thread alone.
struct Batch {
  // Kept across attempts: each job id is counted in exactly one of downloaded, not_available and
  // deferred.
  long long downloaded = 0, not_available = 0, deferred = 0, restarts = 0;
  // Handed to every new worker as its `skipped` list.
  std::set<std::string> handled;
  // Stalls per job id; the third stall on one job marks it handled and deferred.
  std::map<std::string, int> stalls;

  Json counters() const {
    return Json{{"downloaded", downloaded}, {"not_available", not_available}, {"deferred", deferred},
                {"restarts", restarts}};
  }

  // A cancelled result neither counts nor marks the job handled, so a later attempt can still take
  // it; a second result for a handled id is ignored. Example: {"accepted": true, "downloaded":
  // false} without the not-available outcome counts as deferred.
  void count(const std::string& job_id, const Json& result) {
    if (result.value("outcome", Json()) == std::string(OUTCOME_CANCELLED)) return;
    if (!handled.insert(job_id).second) return;
    if (result.value("accepted", Json()) == true && result.value("downloaded", Json()) == true)
      ++downloaded;
    else if (result.value("outcome", Json()) == std::string(OUTCOME_NOT_AVAILABLE))
      ++not_available;
    else
      ++deferred;
  }
};

void put_status(EventQueue& events, const std::string& text) { events.put(UiEvent{"status", text}); }

// The UI event a forwarded message becomes; nothing for a malformed value.
std::optional<UiEvent> forwarded(const WorkerMessage& message) {
  const Json& value = message.value;
  if (message.kind == "status" || message.kind == "chrome_status") {
    if (!value.is_string()) return std::nullopt;
    return UiEvent{message.kind, value.get<std::string>()};
  }
  if (message.kind == "rows") {
    if (!value.is_array()) return std::nullopt;
    return UiEvent{"rows", value};
  }
  if (message.kind == "access") {
    // The value must be [list of tenant texts, tenant, folder]; one non-text tenant drops the
    // whole message.
    if (!value.is_array() || value.size() != 3 || !value[0].is_array() || !value[1].is_string() ||
        !value[2].is_string())
      return std::nullopt;
    Access access;
    for (const auto& tenant : value[0]) {
      if (!tenant.is_string()) return std::nullopt;
      access.tenants.push_back(tenant.get<std::string>());
    }
    access.tenant = value[1].get<std::string>();
    access.folder = value[2].get<std::string>();
    return UiEvent{"access", access};
  }
  return std::nullopt;
}

}  // namespace

// The override is read with std::stod: unparsable or non-positive values fall back to
// STALL_SECONDS.
double stall_limit() {
  std::string chosen = dev_override("ARVENDO_STALL_SECONDS");
  if (!chosen.empty()) {
    try {
      double seconds = std::stod(chosen);
      if (seconds > 0) return seconds;
    } catch (const std::exception&) {
    }
  }
  return STALL_SECONDS;
}

// Same rule as stall_limit, with JOB_SECONDS as the fallback.
double job_limit() {
  std::string chosen = dev_override("ARVENDO_JOB_SECONDS");
  if (!chosen.empty()) {
    try {
      double seconds = std::stod(chosen);
      if (seconds > 0) return seconds;
    } catch (const std::exception&) {
    }
  }
  return JOB_SECONDS;
}

// Monotonic seconds; only differences between readings are used, so wall-clock changes do not
// affect them.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both timers start at the same reading, so a worker silent from its start is measured from here.
Progress::Progress(Clock clock) : clock_(std::move(clock)), last_(clock_()), step_started_(last_) {}

// job, rows and result restart both timers. status, chrome_status and upload messages restart only
// the idle timer, and only when they differ in kind or value from the last message that counted:
// "a", "a" counts once, while "a", "b", "a" counts three times. Other kinds never count as
// progress.
void Progress::record(const WorkerMessage& message) {
  const bool step = message.kind == "job" || message.kind == "rows" || message.kind == "result";
  bool progress = step;
  if (message.kind == "status" || message.kind == "chrome_status" || message.kind == UPLOAD_KIND)
    progress = !last_message_ || last_message_->kind != message.kind || last_message_->value != message.value;
  if (!progress) return;
  last_ = clock_();
  if (step) step_started_ = last_;
  last_message_ = message;
}

double Progress::idle() const { return clock_() - last_; }

double Progress::step() const { return clock_() - step_started_; }

// Output is captured for the channel, errors go to our own stream, and the input stays open
// because closing it ends the worker.
WorkerProcess::WorkerProcess(const WorkerContext& context, const Json& start)
    : queue_(std::make_shared<BlockingQueue<WorkerMessage>>()) {
  ProcessOptions options;
  options.args = worker_command(context);
  options.env = context.env;
  options.output = Stream::capture;
  options.errors = Stream::inherit;
  options.keep_input_open = true;
  // Runs on the process's reader thread; frames arrive in the order written.
  options.on_output = [queue = queue_, reader = std::make_shared<FrameReader>()](std::string_view bytes) {
    reader->feed(bytes);
    while (auto body = reader->next()) {
      if (auto message = message_from_frame(*body)) queue->put(std::move(*message));
    }
  };
  process_ = Process::start(std::move(options));
  // The pid is reported before the start record is written.
  if (context.started) context.started(process_.pid());
  // A write to a child that does not read blocks once the pipe is full; it
  // ends when the child does. A child that is gone already simply ends its
  // attempt.
  sender_ = std::thread([process = &process_, sent = sent_, frame = encode_frame(start)] {
    process->write_input(frame);
    sent->set();
  });
}

// Zero grace: if the start record is still unwritten, the child is terminated so the blocked write
// ends and the join can finish.
WorkerProcess::~WorkerProcess() { finish_sending(milliseconds(0)); }

void WorkerProcess::finish_sending(milliseconds grace) {
  if (!sender_.joinable()) return;
  if (!sent_->wait_for(grace)) process_.terminate();
  sender_.join();
}

std::optional<WorkerMessage> WorkerProcess::receive(milliseconds timeout) { return queue_->get_for(timeout); }

// True only once the process has exited and its queued messages are all read, so the final
// messages are never lost.
bool WorkerProcess::ended() { return process_.wait_for(milliseconds(0)).has_value() && queue_->empty(); }

void WorkerProcess::stop(milliseconds grace) {
  // The input is closed only when no thread writes to it any more.
  finish_sending(grace);
  process_.close_input();
}

// Escalates: close the input and wait 3 s, then terminate and wait 5 s, then terminate again and
// wait 5 s. A worker still running after that raises ProtocolError(END_FAILED). stop() may itself
// spend up to 3 s on the sender first.
void end_worker(WorkerProcess& worker) {
  worker.stop(STOP_WAIT);
  if (worker.process().wait_for(STOP_WAIT)) return;
  worker.process().terminate();
  if (worker.process().wait_for(TERMINATE_WAIT)) return;
  worker.process().terminate();
  if (worker.process().wait_for(KILL_WAIT)) return;
  throw ProtocolError(END_FAILED);
}

namespace {

// One attempt's reading of its worker's messages.
struct Attempt {
  Batch& batch;
  EventQueue& events;
  Progress progress;
  bool started = false;
  // The job the worker last announced and has not yet given a result for.
  std::optional<std::string> current;
  // Stays "retry" unless fatal or complete arrives, so any other end of an attempt leads to a new
  // worker.
  std::string state = "retry";
  // Seconds to wait before the next attempt; starts at stall_seconds.
  double pause;

  // Acts on one message; true when it ends the attempt.
  bool handle(const WorkerMessage& message) {
    progress.record(message);
    // Any message, even a malformed one, switches the idle limit from startup_seconds to
    // stall_seconds.
    started = true;
    const std::string& kind = message.kind;
    const Json& value = message.value;
    if (kind == "job") {
      if (value.is_string()) current = value.get<std::string>();
    } else if (kind == "result") {
      count_result(value);
    } else if (kind == "retry") {
      // The wait is the worker's `after` (or the current pause) minus the idle time already
      // passed. Example: after 30 with the last progress 12 s ago gives 18; after 5 gives 0.
      double after = value.is_object() && value.value("after", Json()).is_number() ? value["after"].get<double>()
                                                                                     : pause;
      pause = std::max(0.0, after - progress.idle());
      std::string detail = value.is_object() ? text_or(value.value("detail", Json()), "") : "";
      put_status(events, detail + PAUSE_SUFFIX);
      return true;
    } else if (kind == "fatal") {
      state = "fatal";
      put_status(events, value.is_string() ? value.get<std::string>() : "");
      return true;
    } else if (kind == "complete") {
      state = "complete";
      return true;
    } else if (auto event = forwarded(message)) {
      events.put(std::move(*event));
    }
    return false;
  }

  void count_result(const Json& value) {
    // Cleared whatever the value's shape, so even a malformed result frees the job it ends.
    current.reset();
    if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_object()) {
      batch.count(value[0].get<std::string>(), value[1]);
      put_status(events, text_or(value[1].value("detail", Json()), RESULT_RECEIVED_TEXT));
    } else {
      put_status(events, RESULT_RECEIVED_TEXT);
    }
  }

  // What the worker had already said when it was ended: a job it finished
  // is counted, so the counters tell what happened. A job it gave up because
  // it was ended (`cancelled`) stays the one it was stuck in. Nothing else of
  // a worker already ended changes the batch.
  void hear_the_rest(WorkerProcess& worker) {
    // Drains without waiting, after the worker was ended; only job and result messages matter
    // here.
    while (auto message = worker.receive(milliseconds(0))) {
      if (message->kind == "job" && message->value.is_string()) {
        current = message->value.get<std::string>();
      } else if (message->kind == "result") {
        const std::optional<std::string> stuck = current;
        count_result(message->value);
        const Json& value = message->value;
        if (value.is_array() && value.size() == 2 && value[1].is_object() &&
            value[1].value("outcome", Json()) == std::string(OUTCOME_CANCELLED))
          current = stuck;
      }
    }
  }
};

}  // namespace

// The batch.lock under data_root is held while the batch runs.
Json supervise_batch(LocalRuntime& runtime, EventQueue& events, const WorkerContext& context, double stall_seconds,
                     double startup_seconds, double job_seconds) {
  Batch batch;
  FileLock lock = local_lock(data_root() / "batch.lock");
  Event& stop = *runtime.stop;

  while (!stop.is_set()) {
    // Each attempt starts with the ids handled so far as `skipped`.
    Json start{{"mode", "batch"}, {"tenant", runtime.tenant}, {"skipped", batch.handled}};
    WorkerProcess worker(context, start);
    Attempt attempt{batch, events, Progress(), false, std::nullopt, "retry", stall_seconds};
    const char* stalled = nullptr;  // the text of the limit that ended the worker

    try {
      while (!stop.is_set()) {
        if (std::optional<WorkerMessage> message = worker.receive(RECEIVE_WAIT)) {
          if (attempt.handle(*message)) break;
        } else if (worker.ended()) {
          break;
        }
        // Checked on every pass: a worker that keeps talking without progress
        // is as stuck as a silent one.
        const Progress& progress = attempt.progress;
        // Example: with stall_seconds 60 and startup_seconds 120, a worker gets 120 s for its
        // first message and then 60 s between progress messages, however many non-progress
        // messages it sends.
        if (progress.idle() >= (attempt.started ? stall_seconds : startup_seconds)) {
          stalled = STALL_TEXT;
        } else if (progress.step() >= job_seconds) {
          stalled = JOB_LIMIT_TEXT;
        } else {
          continue;
        }
        put_status(events, stalled);
        // A stalled worker is replaced without a pause.
        attempt.pause = 0;
        break;
      }
    } catch (...) {
      // The worker is ended before any failure leaves this function.
      end_worker(worker);
      throw;
    }
    end_worker(worker);
    // Read after ending, so a result sent just before the end still counts and clears `current`.
    attempt.hear_the_rest(worker);
    if (stalled) {
      ++batch.restarts;
      // A job whose result came after all was not stuck in it.
      if (attempt.current && ++batch.stalls[*attempt.current] == 3) {
        batch.handled.insert(*attempt.current);
        ++batch.deferred;
      }
    }
    const std::string& state = attempt.state;

    Json record = batch.counters();
    record["tenant"] = runtime.tenant;
    // A set stop event overrides the attempt's state in the record.
    record["state"] = stop.is_set() ? "stopped" : state;
    record["at"] = format_iso8601(utc_now());
    // Rewritten after every attempt, so the file holds the latest counters.
    write_json_file(runtime.root / "batch-status.json", record, JSON_LINE_UTF8);

    if (state == "fatal" || state == "complete" || stop.is_set()) {
      // The summary appears only for a complete batch that was not stopped.
      if (record["state"] == "complete")
        put_status(events, "Lote finalizado: " + std::to_string(batch.downloaded) + " PDFs arquivados, " +
                               std::to_string(batch.not_available) + " sem fatura e " +
                               std::to_string(batch.deferred) + " pendencias para conferencia.");
      return record;
    }
    // Stop set during the pause ends the batch as stopped.
    if (stop.wait_for(to_ms(attempt.pause))) {
      record["state"] = "stopped";
      return record;
    }
  }
  // Reached only when stop is set before an attempt starts; this record has no tenant or time and
  // is not written to the file.
  Json record = batch.counters();
  record["state"] = "stopped";
  return record;
}

// Starts two probe children, first one that exits by itself and then one that hangs.
Json supervisor_probe(const WorkerContext& context) {
  bool notes[2] = {false, false};
  for (bool hang : {false, true}) {
    WorkerProcess child(context, Json{{"mode", "probe"}, {"hang", hang}});
    try {
      std::optional<WorkerMessage> message;
      auto deadline = std::chrono::steady_clock::now() + PROBE_ID_WAIT;
      while (!message && std::chrono::steady_clock::now() < deadline) {
        auto got = child.receive(RECEIVE_WAIT);
        // Messages other than pid are ignored while the probe waits.
        if (got && got->kind == "pid") message = got;
        // A child that exited without a pid message fails the probe at once.
        if (!got && child.ended()) break;
      }
      // The pid must be an integer that matches the child's pid and is not ours.
      if (!message || !message->value.is_number_integer() ||
          message->value.get<int64_t>() == current_process_id() || message->value.get<int64_t>() != child.process().pid())
        throw ProtocolError(PROBE_FAILED);
      // Only the non-hanging child gets time to exit by itself; the hanging one goes straight to
      // end_worker.
      if (!hang) child.process().wait_for(PROBE_EXIT_WAIT);
      // A child that could not be ended is not a probe failure; it shows as a missing exit code.
      try {
        end_worker(child);
      } catch (const ProtocolError&) {
      }
      // clean_exit for the first child and forced_exit for the second: whether each has an exit
      // code.
      notes[hang ? 1 : 0] = child.process().exit_code().has_value();
    } catch (...) {
      // On any failure the child is terminated and given KILL_WAIT before the failure goes on.
      child.process().terminate();
      child.process().wait_for(KILL_WAIT);
      throw;
    }
  }
  // The two query counts are fixed at zero.
  return Json{{"spawn", true}, {"clean_exit", notes[0]}, {"forced_exit", notes[1]}, {"matrix_queries", 0},
              {"portal_queries", 0}};
}

}  // namespace arvendo::batch
