// One job from lease to receipt: the checks before the lock, the journal walk
// that finishes earlier work first, the claim, the heartbeat, the collector.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/fs.h"
#include "runtime/session.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

constexpr const char* INTERRUPTED_BY_USER = "Coleta interrompida pelo usuario.";
constexpr const char* EARLIER_ATTEMPT_INTERRUPTED =
    "Tentativa anterior interrompida. Confira a evidencia local e a tarefa na matriz antes de outra consulta.";
constexpr const char* SPOOL_UNAVAILABLE =
    "A pasta de trabalho deste contratante nao aceita arquivos. Nenhuma tarefa foi reservada.";
constexpr const char* HEARTBEAT_STUCK = "A matriz demorou a responder. O lote tentara reconectar automaticamente.";

// Keeps one lease alive on a thread of its own. The thread shares the client
// and the lease slot, so when it does not end within the join limit it is
// left behind detached and may outlive the session safely; it never keeps
// the process alive.
class Heartbeat {
 public:
  Heartbeat(std::shared_ptr<MatrixClient> client, std::shared_ptr<LeaseSlot> current, const RuntimeOptions& options)
      : state_(std::make_shared<State>()), join_limit_(options.heartbeat_join) {
    state_->current = std::move(current);
    auto state = state_;
    auto period = options.heartbeat_period;
    auto retry = options.heartbeat_retry;
    auto finished = std::make_shared<std::promise<void>>();
    done_ = finished->get_future();
    thread_ = std::thread([state, client = std::move(client), period, retry, finished] {
      auto wait = period;
      while (!state->stop.wait_for(wait)) {
        try {
          state->current->set(client->heartbeat(state->current->get()));
          wait = period;
        } catch (const MatrixUnavailable&) {
          if (state->current->get().expires_at() <= utc_now()) {
            state->failed = true;
            break;
          }
          wait = retry;
        } catch (...) {
          state->failed = true;
          break;
        }
      }
      finished->set_value();
    });
  }
  ~Heartbeat() { stop(); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Asks the thread to end and waits for it up to the join limit. False when
  // it is still running (a renewal in flight): it is then left behind.
  bool stop() {
    if (!thread_.joinable()) return ended_;
    state_->stop.set();
    ended_ = done_.wait_for(join_limit_) == std::future_status::ready;
    if (ended_)
      thread_.join();
    else
      thread_.detach();
    return ended_;
  }
  bool failed() const { return state_->failed; }

 private:
  struct State {
    Event stop;
    std::atomic<bool> failed{false};
    std::shared_ptr<LeaseSlot> current;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::future<void> done_;
  std::chrono::milliseconds join_limit_;
  bool ended_ = false;
};

// How a collector ended: its files, or a classified outcome with its detail.
struct CollectorEnd {
  Paths files;
  std::string outcome{OUTCOME_TECHNICAL_FAILURE};
  std::string detail;
};

struct Collectors {
  const ManualCollector& manual;
  const ChromeCollector& chrome;
  const DefaultCollector& isolated;
};

// Runs the one collector of the job. PortalResult and unexpected failures
// become the outcome; AccessDenied and ProtocolError pass on. `pending`
// receives what a Chrome result says about the portal session.
CollectorEnd run_collector(const Collectors& collectors, const Lease& lease, const fs::path& folder,
                           const fs::path& profile, const CheckCallback& check, const ObserveCallback& observe,
                           const StatusCallback& status, Json& pending) {
  CollectorEnd end;
  try {
    if (collectors.manual) {
      check();
      end.files = collectors.manual(lease, folder, check);
      if (end.files.size() != 1)
        throw PortalResult(std::string(OUTCOME_CANCELLED), "Nenhum PDF unico selecionado. Tarefa devolvida a fila.");
      end.detail = "PDF fornecido pelo usuario no modo assistido; sem download automatizado.";
    } else if (collectors.chrome) {
      check();
      ChromeOutput output = collectors.chrome(lease, folder, check, observe, status);
      if (auto* record = std::get_if<ChromeCollectionResult>(&output)) {
        if (record->outcome != OUTCOME_DOWNLOADED && record->outcome != OUTCOME_NOT_AVAILABLE &&
            record->outcome != OUTCOME_TECHNICAL_FAILURE)
          throw ProtocolError("Resultado do Chrome invalido.");
        pending["portal_session_closed"] = record->session_closed;
        if (record->outcome == OUTCOME_TECHNICAL_FAILURE) {
          if (!record->files.empty() || !ITEM_FAILURES().contains(record->failure_reason))
            throw ProtocolError("Falha individual do Chrome invalida.");
          pending["failure_reason"] = record->failure_reason;
          throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), ITEM_FAILURES().at(record->failure_reason));
        }
        if (record->outcome == OUTCOME_NOT_AVAILABLE) {
          if (!record->files.empty()) throw ProtocolError("Ausencia de fatura nao pode conter PDF.");
          throw PortalResult(std::string(OUTCOME_NOT_AVAILABLE),
                             "A lista do portal nao contem a referencia solicitada.");
        }
        end.files = record->files;
      } else {
        end.files = std::get<Paths>(output);
      }
      if (end.files.size() != 1)
        throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), "Chrome nao confirmou um PDF unico.");
      end.detail = "PDF recebido pelo Chrome local; aguardando validacao da matriz.";
    } else {
      if (!collectors.isolated) throw std::runtime_error("isolated-profile collector not available in this build");
      end.files = collectors.isolated(lease, folder, profile, check, observe, status);
    }
    // A download without a file could never be completed: the matrix takes
    // "downloaded" only with its upload receipts.
    if (end.files.empty()) throw ProtocolError("Coleta sem PDF nao pode ser registrada como baixada.");
    end.outcome = OUTCOME_DOWNLOADED;
  } catch (const PortalResult& result) {
    // An outcome outside the seven would be refused by every completion.
    if (!is_outcome(result.outcome)) throw ProtocolError("Resultado de coleta invalido.");
    end.files.clear();
    end.outcome = result.outcome;
    end.detail = result.what();
  } catch (const AccessDenied&) {
    throw;
  } catch (const ProtocolError&) {
    throw;
  } catch (const std::exception& failure) {
    end.files.clear();
    if (collectors.manual) {
      end.outcome = OUTCOME_CANCELLED;
      end.detail = "Nao foi possivel preparar o PDF selecionado. Original preservado; tarefa devolvida a fila.";
    } else {
      end.outcome = OUTCOME_TECHNICAL_FAILURE;
      end.detail =
          "Falha tecnica do navegador: " + error_class_name(failure) + ". Evidencia preservada neste computador.";
    }
  }
  return end;
}

}  // namespace

Json LocalRuntime::run_one(const std::string& job_id, const ManualCollector& manual, const ChromeCollector& chrome,
                           bool batch) {
  auto authorization = client->authorization();
  if (!authorization && restore_failed_) throw ProtocolError(LOGIN_UNREADABLE);
  if (!authorization || authorization->tenant() != tenant)
    throw ProtocolError("Entre no contratante correto antes de iniciar a coleta.");
  if (chrome && (job_id.empty() || manual))
    throw ProtocolError("Selecione uma tarefa do contratante para o Chrome local.");
  if (manual && job_id.empty()) throw ProtocolError("Selecione uma tarefa do contratante para a coleta assistida.");
  // The matrix takes a user-selected PDF only in the assisted pilot; a job
  // claimed for it elsewhere could never be completed.
  if (manual && tenant != "VORELIA") throw ProtocolError("Resultado nao permitido no piloto assistido.");
  FileLock lock = execution_lock();
  return _run_one(job_id, manual, chrome, batch);
}

Json LocalRuntime::_run_one(const std::string& job_id, const ManualCollector& manual, const ChromeCollector& chrome,
                            bool batch) {
  if (stop->is_set()) throw PortalResult(std::string(OUTCOME_CANCELLED), INTERRUPTED_BY_USER);
  Json me = client->status();
  if (manual && !(me.contains("capabilities") && me["capabilities"].is_object() &&
                  me["capabilities"].value("assisted_pdf", Json(false)) == true))
    throw ProtocolError("O modo assistido ainda nao foi habilitado pela matriz para este dispositivo.");

  if (auto earlier = _recover(job_id, batch)) return *earlier;

  if (stop->is_set()) throw PortalResult(std::string(OUTCOME_CANCELLED), INTERRUPTED_BY_USER);
  _check_spool();
  auto claimed = _claim(job_id);
  if (!claimed) return Json{{"status", "no_eligible_job"}, {"downloaded", false}};
  if (claimed->tenant() != tenant) throw ProtocolError("Reserva pertence a outro contratante. Nenhum PDF sera enviado.");
  if ((manual || chrome) && claimed->job_id() != job_id)
    throw ProtocolError("A matriz reservou outra tarefa. Nenhum arquivo sera solicitado ou enviado.");
  return _collect(*claimed, manual, chrome);
}

std::optional<Lease> LocalRuntime::_claim(const std::string& job_id) {
  // A claim a crash left unanswered is sent again with its key: the matrix
  // answers it as before, so its lease is never orphaned.
  if (auto earlier = read_claim(root)) {
    std::optional<Lease> lease = client->claim(earlier->request_id, earlier->job_id);
    std::error_code error;
    const bool journalled = lease && fs::exists(root / "spool" / path_from_utf8(lease->lease_id()), error);
    if (lease && !journalled && lease->tenant() == tenant) {
      if (job_id.empty() || lease->job_id() == job_id) {
        report("Reserva recuperada apos interrupcao; tarefa " + lease->job_id() + " retomada.");
        return lease;  // the claim record goes once the journal exists
      }
      _hand_back(*lease);
    }
    clear_claim(root);
  }
  const ClaimRecord record{new_request_id(), job_id};
  try {
    write_claim(root, record);
  } catch (const std::exception&) {
    throw ProtocolError(SPOOL_UNAVAILABLE);
  }
  std::optional<Lease> lease = client->claim(record.request_id, job_id);
  if (!lease) clear_claim(root);
  return lease;
}

bool LocalRuntime::_hand_back(const Lease& lease) {
  try {
    client->complete(lease, OUTCOME_CANCELLED, {}, new_request_id());
    return true;
  } catch (const std::exception&) {
    return false;  // it then runs out at the matrix
  }
}

namespace {

std::string interrupted_text(const std::string& job) {
  return std::string(EARLIER_ATTEMPT_INTERRUPTED) + " Tarefa " + job + ": execute esta tarefa (--run-once --job-id " +
         job + ") ou use Parar para liberar.";
}

}  // namespace

std::optional<Json> LocalRuntime::_recover(const std::string& job_id, bool batch) {
  for (OpenJournal& journal : open_journals(root, tenant, [this](const std::string& text) { report(text); })) {
    const fs::path& folder = journal.folder;
    Json& pending = journal.pending;
    const Lease& lease = journal.lease;
    if (batch && lease.job_id() != job_id) continue;
    const bool own = !job_id.empty() && lease.job_id() == job_id;

    if (journal.phase() == PHASE_BROWSER_RUNNING) {
      // A PDF already held is never fetched again: a batch or a run of this
      // very job settles its interrupted attempt, every walk one of the
      // isolated profile. Without a whole PDF, the run of the job itself
      // hands the attempt back, so nobody is left needing the window.
      if (!((batch || own || is_isolated_collection(pending)) && journal_settle(folder, pending, lease)) &&
          (batch || own))
        journal_release(folder, pending, lease);
    }
    const std::string phase = journal.phase();

    if (journal.paused() && lease.job_id() != job_id) {
      if (job_id.empty())
        throw ProtocolError("Ha tentativas pausadas. Selecione a tarefa que deseja executar. Tarefa pausada: " +
                            lease.job_id() + ".");
      continue;
    }
    if (phase == PHASE_BROWSER_RUNNING) throw ProtocolError(interrupted_text(lease.job_id()));

    report("Conferindo na matriz o recibo do PDF ou resultado anterior, sem repetir a consulta.");
    const bool asked = job_id.empty() || lease.job_id() == job_id;
    Json result;
    try {
      result = phase == PHASE_COMPLETE ? finish(lease, pending, folder) : resume_upload(lease, pending, folder);
    } catch (const LeaseLost&) {
      if (asked) throw;
      continue;  // final now: it no longer stands before the asked job
    }
    if (asked) return result;
    if (result.contains("portal_cleanup_warning") || result.contains("local_copy_warning")) return result;
  }
  return std::nullopt;
}

void LocalRuntime::_check_spool() {
  const fs::path spool = root / "spool";
  try {
    std::error_code error;
    fs::file_type kind = fs::symlink_status(spool, error).type();
    // Not there yet: the tenant folder that will hold it must take files.
    fs::path where = spool;
    if (kind == fs::file_type::not_found) {
      where = root;
    } else if (error || kind != fs::file_type::directory || is_link_or_junction(spool)) {
      throw ProtocolError(SPOOL_UNAVAILABLE);
    }
    // Found out here, not after a claim that would leave a lease without a journal.
    fs::path probe = where / (".write-check-" + random_hex(8) + ".tmp");
    if (!create_file_exclusive(probe, "")) throw ProtocolError(SPOOL_UNAVAILABLE);
    fs::remove(probe);
  } catch (const fs::filesystem_error&) {
    throw ProtocolError(SPOOL_UNAVAILABLE);
  }
}

Json LocalRuntime::_collect(const Lease& claimed, const ManualCollector& manual, const ChromeCollector& chrome) {
  auto current = std::make_shared<LeaseSlot>(claimed);
  Heartbeat heartbeat(client, current, options);
  const fs::path folder = root / "spool" / claimed.lease_id();
  Json pending;
  try {
    fs::create_directories(folder);
    pending = journal_begin(folder, current->get(), static_cast<bool>(manual), static_cast<bool>(chrome));
  } catch (const std::system_error&) {
    // The job is reserved already: it goes back to the queue now when the
    // matrix takes it, else when its lease runs out.
    heartbeat.stop();
    const bool handed_back = _hand_back(current->get());
    clear_claim(root);
    throw ProtocolError("A pasta de trabalho deste contratante nao aceita arquivos. A tarefa " + claimed.job_id() +
                        (handed_back ? " foi devolvida a fila; nenhum PDF foi solicitado."
                                     : " volta a fila quando a reserva expirar; nenhum PDF foi solicitado."));
  }
  clear_claim(root);

  CheckCallback check = [this, &heartbeat, current] {
    if (stop->is_set()) throw PortalResult(std::string(OUTCOME_CANCELLED), INTERRUPTED_BY_USER);
    if (heartbeat.failed() || current->get().expires_at() <= utc_now()) throw AccessDenied(RENEWAL_NOT_CONFIRMED);
  };
  ObserveCallback observe = [this, current](const Json& snapshot, const Json& evidence) {
    return client->observe_second_copy(current->get(), snapshot, evidence, new_request_id());
  };
  StatusCallback status_callback = [this](const std::string& text) { report(text); };

  CollectorEnd end = run_collector(Collectors{manual, chrome, options.default_collector}, current->get(), folder,
                                   root / "chrome-profile", check, observe, status_callback, pending);
  // Nothing enters the journal that an upload or a completion would refuse on every retry.
  std::vector<std::string> files;
  if (end.outcome == OUTCOME_DOWNLOADED) files = collected_files(end.files, folder);
  journal_collected(folder, pending, current->get(), end.outcome, end.detail, files);

  // No renewal may run while the lease is completed, nor after the journal
  // last records the lease: a renewal still in flight leaves the journal in
  // upload for the next execution.
  upload_saved_files(*current, pending, folder, check, [&heartbeat] {
    if (!heartbeat.stop()) throw MatrixUnavailable(HEARTBEAT_STUCK, std::nullopt, "timeout");
  });
  if (!heartbeat.stop()) throw MatrixUnavailable(HEARTBEAT_STUCK, std::nullopt, "timeout");
  return finish(current->get(), pending, folder);
}

}  // namespace arvendo
