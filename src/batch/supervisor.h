#pragma once
// The batch supervisor: runs a tenant's pending jobs in a worker process (a
// second start of this executable), relays the worker's messages to the
// window, restarts a worker that shows no progress, defers a job that stalls
// three times, waits when the matrix asks for a pause and writes
// batch-status.json after every attempt. Only the worker is ever ended; the
// user's Chrome is never closed by a batch.
//
// Also the supervisor probe of --supervisor-check: a child of this executable
// ended once cleanly and once by force, with no matrix or portal traffic.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch/channel.h"
#include "common/event.h"
#include "common/json.h"
#include "common/queue.h"
#include "platform/process.h"
#include "runtime/session.h"

namespace arvendo::batch {

// The progress limit of a running worker, the limit for its first message,
// the default pause of a retry and the least pause the matrix can ask for.
inline constexpr double STALL_SECONDS = 120;
// STALL_SECONDS; development builds take ARVENDO_STALL_SECONDS instead when
// set, so that tests of the real processes never wait two minutes.
double stall_limit();
// The longest one step of a worker may take: a job from its `job` message to
// its `result`, or the start-up until the queue is read, however much the
// worker reports meanwhile. Collection in Chrome alone may take 600 s, an
// upload and completion a few minutes more. Development builds take
// ARVENDO_JOB_SECONDS instead when set.
inline constexpr double JOB_SECONDS = 1800;
double job_limit();

inline constexpr const char* STALL_TEXT =
    "120 segundos sem progresso. Reiniciando a tentativa e atualizando a fila automaticamente.";
inline constexpr const char* JOB_LIMIT_TEXT =
    "Tarefa excedeu o tempo limite. Reiniciando a tentativa e atualizando a fila automaticamente.";
inline constexpr const char* RESULT_RECEIVED_TEXT = "Resultado recebido da matriz.";
inline constexpr const char* PAUSE_SUFFIX = " Retomada automatica aguardando intervalo.";
inline constexpr const char* END_FAILED =
    "Nao foi possivel encerrar a tentativa anterior. Nenhum segundo executor foi iniciado.";
inline constexpr const char* PROBE_FAILED = "A verificacao do supervisor nao recebeu o processo filho.";

// Monotonic seconds.
using Clock = std::function<double()>;
double steady_seconds();

// The progress of one attempt: `job`, `rows` and `result` always count, a
// `status`, `chrome_status` or `upload` only when it differs from the last
// progress message, so a text repeated alone does not keep a stuck worker
// alive, nor an upload whose byte count no longer grows. Anything else
// (`access` included) is no progress.
class Progress {
 public:
  explicit Progress(Clock clock = steady_seconds);
  void record(const WorkerMessage& message);
  // Seconds since the last progress (or since creation).
  double idle() const;
  // Seconds since the current step began: the last `job`, `rows` or `result`
  // (or creation). Texts that keep changing do not restart it.
  double step() const;

 private:
  Clock clock_;
  double last_;
  double step_started_;
  std::optional<WorkerMessage> last_message_;
};

// The worker's upload progress message: the bytes of the PDF sent so far and
// its size, as the upload itself counts them.
inline constexpr const char* UPLOAD_KIND = "upload";

// How workers are started: by default this executable with the worker marker.
struct WorkerContext {
  std::vector<std::string> command;            // empty: {this executable, BATCH_WORKER_ARG}
  std::map<std::string, std::string> env;      // added to the inherited environment
  std::function<void(int64_t pid)> started;    // told the id of each worker started
};

// The first argument that marks a start as the worker process; recognised
// before option parsing.
inline constexpr const char* BATCH_WORKER_ARG = "--arvendo-batch-worker";

// The supervisor's end of one worker process: the child, its message channel
// (a reader on its standard output feeding an ordered queue) and its stop
// event (the child's standard input, closed to set it).
class WorkerProcess {
 public:
  // Starts the child and hands it `start` (its start record) from a thread of
  // its own, so that a child that never reads its input blocks nobody: the
  // caller goes on watching the child, its limits and the user's stop.
  WorkerProcess(const WorkerContext& context, const Json& start);
  // Ends a child still being handed its start record.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  // The next message within `timeout`, in the order sent.
  std::optional<WorkerMessage> receive(std::chrono::milliseconds timeout);
  // True once the child has ended and every message it wrote is queued.
  bool ended();
  // True once the write of the start record has ended: written whole, or
  // given up because the child is gone.
  bool start_sent() const { return sent_->is_set(); }
  // Sets the child's stop event. A child that has not taken its whole start
  // record within `grace` has nothing to wind down and is terminated, which
  // also ends the write.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  Process& process() { return process_; }

 private:
  void finish_sending(std::chrono::milliseconds grace);

  std::shared_ptr<BlockingQueue<WorkerMessage>> queue_;
  Process process_;
  std::shared_ptr<Event> sent_ = std::make_shared<Event>();
  std::thread sender_;
};

// Ends a worker for certain: its stop event and 3 s, then terminated and 5 s,
// then killed and 5 s; ProtocolError END_FAILED when it still runs.
void end_worker(WorkerProcess& worker);

// Runs one batch for `runtime` (its tenant, tenant folder and stop event),
// reporting to `events`. Returns the final record: the four counters,
// `tenant`, `state` and `at` (only the counters and state `stopped` when the
// stop event was set before any attempt). `job_seconds` bounds each step of
// a worker (see JOB_SECONDS); a step over it is handled as a stall.
Json supervise_batch(LocalRuntime& runtime, EventQueue& events, const WorkerContext& context = {},
                     double stall_seconds = stall_limit(), double startup_seconds = stall_limit(),
                     double job_seconds = job_limit());

// The probe report: spawn, clean_exit, forced_exit, matrix_queries, portal_queries.
Json supervisor_probe(const WorkerContext& context = {});

}  // namespace arvendo::batch
