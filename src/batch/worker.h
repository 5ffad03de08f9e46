#pragma once
// The batch worker: the body of the child process the supervisor starts. It
// builds its own LocalRuntime, recovers journalled jobs and runs every pending
// job of the tenant in the user's Chrome, reporting only through the message
// channel. Failures never escape as errors: they become its last message.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "batch/channel.h"
#include "common/event.h"
#include "protocol/collector.h"
#include "runtime/session.h"

namespace arvendo::batch {

inline constexpr const char* CHECKING_TEXT = "Conferindo acesso e atualizando a fila do lote...";
inline constexpr const char* UPDATE_REQUIRED = "Atualizacao obrigatoria. Atualize o aplicativo antes do lote.";
inline constexpr const char* CANCELLED_RETRY = "Reserva interrompida devolvida. Atualizando o lote para retomar.";
inline constexpr const char* UNCLAIMED_RETRY = "Tarefa ainda na fila sem reserva. Atualizando o lote para retomar.";
inline constexpr const char* INTERRUPTED_RETRY = "Tentativa interrompida. PDFs preservados para retomada.";
inline constexpr const char* PORTAL_STOPPED = "Portal indisponivel ou com desafio. Lote interrompido.";

// The collector of one job: (launch, continue_queue) -> the Chrome collector.
using CollectorFactory = std::function<ChromeCollector(bool launch, bool continue_queue)>;

// The job ids of the runtime's interrupted jobs, in the order of their journal
// paths. A journal that cannot be read or is another tenant's is set aside
// with its files and named through the runtime's status.
std::vector<std::string> recovery_jobs(const LocalRuntime& runtime);

// The worker's body. `stop` becomes the runtime's stop event; `skipped` is the
// supervisor's handled set as it was at the start. `collectors` defaults to
// collection in the user's Chrome (the Chrome integration is prepared first).
void batch_worker(const std::string& tenant, MessageChannel& output, std::shared_ptr<Event> stop,
                  const std::set<std::string>& skipped, CollectorFactory collectors = {});

// The probe's child: sends its process id; with `hang`, then sleeps 60 s
// without looking at its stop event.
void probe_worker(MessageChannel& output, bool hang);

// The worker process: claims standard output for the channel, reads the start
// record from standard input, watches the input's end as the stop event and
// runs the body the record names. Its exit status.
int worker_main();

}  // namespace arvendo::batch
