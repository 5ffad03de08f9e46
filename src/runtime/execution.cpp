// One job from lease to receipt: the checks before the lock, the journal walk
// that finishes earlier work first, the claim, the heartbeat, the collector.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "runtime/session.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

constexpr const char* INTERRUPTED_BY_USER = "Coleta interrompida pelo usuario.";
constexpr const char* UNKNOWN_STATE = "Estado local desconhecido. Arquivos preservados; nenhuma consulta iniciada.";

// Keeps one lease alive on a thread of its own. The thread never keeps the
// process alive: when it does not end within the join limit it is left behind
// detached, holding only shared state.
class Heartbeat {
 public:
  Heartbeat(MatrixClient& client, std::shared_ptr<LeaseSlot> current, const RuntimeOptions& options)
      : state_(std::make_shared<State>()) {
    state_->current = std::move(current);
    auto state = state_;
    auto period = options.heartbeat_period;
    auto retry = options.heartbeat_retry;
    auto finished = std::make_shared<std::promise<void>>();
    done_ = finished->get_future();
    thread_ = std::thread([state, &client, period, retry, finished] {
      auto wait = period;
      while (!state->stop.wait_for(wait)) {
        try {
          state->current->set(client.heartbeat(state->current->get()));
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
    join_limit_ = options.heartbeat_join;
  }
  ~Heartbeat() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    state_->stop.set();
    if (done_.wait_for(join_limit_) == std::future_status::ready)
      thread_.join();
    else
      thread_.detach();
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
  std::chrono::milliseconds join_limit_{35000};
};

std::vector<std::string> relative_names(const Paths& paths, const fs::path& folder) {
  std::vector<std::string> names;
  fs::path base = fs::absolute(folder).lexically_normal();
  for (const auto& p : paths)
    names.push_back(utf8_from_path(fs::absolute(p).lexically_normal().lexically_relative(base)));
  return names;
}

}  // namespace

Json LocalRuntime::run_one(const std::string& job_id, const ManualCollector& manual, const ChromeCollector& chrome,
                           bool batch) {
  auto authorization = client->authorization();
  if (!authorization || authorization->tenant() != tenant)
    throw ProtocolError("Entre no contratante correto antes de iniciar a coleta.");
  if (chrome && (job_id.empty() || manual))
    throw ProtocolError("Selecione uma tarefa do contratante para o Chrome local.");
  if (manual && job_id.empty()) throw ProtocolError("Selecione uma tarefa do contratante para a coleta assistida.");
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

  // Earlier work first, without touching the portal.
  for (const auto& path : unfinished_journals(root / "spool")) {
    fs::path folder = path.parent_path();
    Json pending = read_journal(path, UNKNOWN_STATE);
    if (pending["lease"].value("tenant", "") != tenant)
      throw ProtocolError("Resultado local pertence a outro contratante.");
    Lease lease = lease_from_json(pending["lease"]);
    if (batch && lease.job_id() != job_id) continue;
    std::string phase = pending.value("phase", "");
    if (batch && phase == "browser_running") {
      std::vector<std::string> staged;
      for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = utf8_from_path(entry.path().filename());
        if (entry.is_regular_file() && name.rfind("chrome-", 0) == 0 && entry.path().extension() == ".pdf")
          staged.push_back(name);
      }
      if (!staged.empty()) {
        pending["phase"] = "upload";
        pending["outcome"] = OUTCOME_DOWNLOADED;
        pending["files"] = staged;
        pending["detail"] = "PDF local recuperado apos interrupcao; aguardando validacao da matriz.";
      } else {
        pending["phase"] = "complete";
        pending["outcome"] = OUTCOME_CANCELLED;
        pending["detail"] = "Tentativa local interrompida; reserva devolvida para retomada do lote.";
      }
      save_pending(folder, pending, lease);
      phase = pending["phase"].get<std::string>();
    }
    if (pending.contains("local_pause") && lease.job_id() != job_id) {
      if (job_id.empty()) throw ProtocolError("Ha tentativas pausadas. Selecione a tarefa que deseja executar.");
      continue;
    }
    if (phase == "upload" || phase == "complete") {
      report("Conferindo na matriz o recibo do PDF ou resultado anterior, sem repetir a consulta.");
      Json result = phase == "complete" ? finish(lease, pending, folder) : resume_upload(lease, pending, folder);
      if (job_id.empty() || lease.job_id() == job_id) return result;
      if (result.contains("portal_cleanup_warning") || result.contains("local_copy_warning")) return result;
      continue;
    }
    if (phase == "browser_running")
      throw ProtocolError(
          "Tentativa anterior interrompida. Confira a evidencia local e a tarefa na matriz antes de outra consulta.");
    throw ProtocolError(UNKNOWN_STATE);
  }

  if (stop->is_set()) throw PortalResult(std::string(OUTCOME_CANCELLED), INTERRUPTED_BY_USER);
  auto claimed = client->claim(new_request_id(), job_id);
  if (!claimed) return Json{{"status", "no_eligible_job"}, {"downloaded", false}};
  if (claimed->tenant() != tenant) throw ProtocolError("Reserva pertence a outro contratante. Nenhum PDF sera enviado.");
  if ((manual || chrome) && claimed->job_id() != job_id)
    throw ProtocolError("A matriz reservou outra tarefa. Nenhum arquivo sera solicitado ou enviado.");

  auto current = std::make_shared<LeaseSlot>(*claimed);
  Heartbeat heartbeat(*client, current, options);
  fs::path folder = root / "spool" / claimed->lease_id();
  fs::create_directories(folder);

  const bool is_manual = static_cast<bool>(manual);
  const bool is_chrome = static_cast<bool>(chrome);
  Json pending = Json::object();
  pending["phase"] = "browser_running";
  pending["outcome"] = OUTCOME_TECHNICAL_FAILURE;
  pending["uploaded_ids"] = Json::array();
  pending["files"] = Json::array();
  pending["request_id"] = new_request_id();
  pending["detail"] = "";
  pending["collection_method"] = is_manual ? "user_selected_pdf" : "automated_browser";
  if (is_chrome) pending["browser_engine"] = "chrome_extension";
  save_pending(folder, pending, current->get());

  CheckCallback check = [this, &heartbeat, current] {
    if (stop->is_set()) throw PortalResult(std::string(OUTCOME_CANCELLED), INTERRUPTED_BY_USER);
    if (heartbeat.failed() || current->get().expires_at() <= utc_now())
      throw AccessDenied(RENEWAL_NOT_CONFIRMED);
  };
  ObserveCallback observe = [this, current](const Json& snapshot, const Json& evidence) {
    return client->observe_second_copy(current->get(), snapshot, evidence, new_request_id());
  };
  StatusCallback status_callback = [this](const std::string& text) { report(text); };

  std::string outcome(OUTCOME_TECHNICAL_FAILURE);
  std::string detail;
  try {
    Paths files;
    if (is_manual) {
      check();
      files = manual(current->get(), folder, check);
      if (files.size() != 1)
        throw PortalResult(std::string(OUTCOME_CANCELLED), "Nenhum PDF unico selecionado. Tarefa devolvida a fila.");
      detail = "PDF fornecido pelo usuario no modo assistido; sem download automatizado.";
    } else if (is_chrome) {
      check();
      ChromeOutput output = chrome(current->get(), folder, check, observe, status_callback);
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
        files = record->files;
      } else {
        files = std::get<Paths>(output);
      }
      if (files.size() != 1)
        throw PortalResult(std::string(OUTCOME_TECHNICAL_FAILURE), "Chrome nao confirmou um PDF unico.");
      detail = "PDF recebido pelo Chrome local; aguardando validacao da matriz.";
    } else {
      if (!options.default_collector)
        throw std::runtime_error("isolated-profile collector not available in this build");
      files = options.default_collector(current->get(), folder, root / "chrome-profile", check, observe,
                                        status_callback);
    }
    outcome = OUTCOME_DOWNLOADED;
    pending["files"] = relative_names(files, folder);
  } catch (const PortalResult& result) {
    outcome = result.outcome;
    detail = result.what();
  } catch (const AccessDenied&) {
    throw;
  } catch (const ProtocolError&) {
    throw;
  } catch (const std::exception& failure) {
    if (is_manual) {
      outcome = OUTCOME_CANCELLED;
      detail = "Nao foi possivel preparar o PDF selecionado. Original preservado; tarefa devolvida a fila.";
    } else {
      outcome = OUTCOME_TECHNICAL_FAILURE;
      detail = "Falha tecnica do navegador: " + error_class_name(failure) + ". Evidencia preservada neste computador.";
    }
  }
  pending["phase"] = "upload";
  pending["outcome"] = outcome;
  pending["detail"] = detail;
  save_pending(folder, pending, current->get());

  upload_saved_files(*current, pending, folder, check);
  heartbeat.stop();
  return finish(current->get(), pending, folder);
}

}  // namespace arvendo
