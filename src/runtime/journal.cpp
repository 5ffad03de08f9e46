// The result journal and the matrix receipt of a work folder: uploading what
// was collected, resuming an unfinished upload without the portal, and
// completing the lease only when the matrix's answer proves what the journal
// claims.
#include <algorithm>

#include "common/crypto.h"
#include "common/files.h"
#include "runtime/local_copies.h"
#include "runtime/session.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

constexpr const char* JOURNAL = "result.private.json";
constexpr const char* RECEIPT = "matrix-receipt.private.json";

std::vector<std::string> text_list(const Json& pending, const char* key) {
  std::vector<std::string> items;
  if (pending.contains(key) && pending[key].is_array())
    for (const auto& item : pending[key])
      if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

bool is_true(const Json& answer, const char* key) { return answer.contains(key) && answer[key] == true; }
bool is_bool(const Json& answer, const char* key) { return answer.contains(key) && answer[key].is_boolean(); }

}  // namespace

std::vector<fs::path> unfinished_journals(const fs::path& spool) {
  std::vector<fs::path> journals;
  std::error_code error;
  if (!fs::is_directory(spool, error)) return journals;
  for (const auto& entry : fs::directory_iterator(spool)) {
    if (fs::is_regular_file(entry.path() / JOURNAL, error) && !fs::exists(entry.path() / RECEIPT, error))
      journals.push_back(entry.path() / JOURNAL);
  }
  std::sort(journals.begin(), journals.end());
  return journals;
}

Json read_journal(const fs::path& path, const char* unreadable) {
  auto pending = read_json_file(path);
  if (!pending || !pending->is_object() || !pending->contains("lease") || !(*pending)["lease"].is_object())
    throw ProtocolError(unreadable);
  return *pending;
}

Json lease_to_json(const Lease& lease) {
  return Json{{"lease_id", lease.lease_id()},
              {"job_id", lease.job_id()},
              {"tenant", lease.tenant()},
              {"uc", lease.uc()},
              {"mode", lease.mode()},
              {"expires_at", format_iso8601(lease.expires_at())},
              {"fence", lease.fence()},
              {"holder", lease.holder().to_json()},
              {"competence", lease.competence()},
              {"history_count", lease.history_count()}};
}

Lease lease_from_json(const Json& stored) {
  try {
    const Json& holder = stored.at("holder");
    return Lease(stored.at("lease_id").get<std::string>(), stored.at("job_id").get<std::string>(),
                 stored.at("tenant").get<std::string>(), stored.at("uc").get<std::string>(),
                 stored.at("mode").get<std::string>(), timestamp(stored.at("expires_at")),
                 stored.at("fence").get<long long>(),
                 Holder{holder.at("name").get<std::string>(), holder.at("document").get<std::string>(),
                        holder.at("birth_date").get<std::string>()},
                 stored.value("competence", ""), stored.value("history_count", 1));
  } catch (const ProtocolError&) {
    throw;
  } catch (const std::exception&) {
    throw ProtocolError("Estado local desconhecido. Arquivos preservados; nenhuma consulta iniciada.");
  }
}

void LocalRuntime::save_pending(const fs::path& folder, Json& pending, const Lease& lease) {
  pending["lease"] = lease_to_json(lease);
  write_json_file(folder / JOURNAL, pending, JSON_LINE_UTF8);
}

void LocalRuntime::upload_saved_files(LeaseSlot& current, Json& pending, const fs::path& folder,
                                      const CheckCallback& check) {
  const bool manual = pending.value("collection_method", "") == "user_selected_pdf";
  const bool chrome = pending.value("browser_engine", "") == "chrome_extension";
  if (!pending.contains("uploaded_ids") || !pending["uploaded_ids"].is_array()) pending["uploaded_ids"] = Json::array();
  for (const auto& name : text_list(pending, "files")) {
    try {
      check();
    } catch (const PortalResult& stopped) {
      if (!manual) throw;
      pending["outcome"] = OUTCOME_CANCELLED;
      pending["detail"] = stopped.what();
      break;
    }
    report("Enviando PDF para validacao na matriz.");
    Json answer;
    try {
      answer = client->upload_pdf(current.get(), folder / name, folder);
    } catch (const PDFRejected& refused) {
      if (!manual && !chrome) throw;
      pending["outcome"] = manual ? OUTCOME_CANCELLED : OUTCOME_TECHNICAL_FAILURE;
      pending["detail"] = refused.what();
      pending["pdf_rejected"] = true;
      break;
    }
    const Json& id = answer.contains("upload_id") ? answer["upload_id"] : Json(nullptr);
    auto& ids = pending["uploaded_ids"];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    save_pending(folder, pending, current.get());
  }
  pending["phase"] = "complete";
  save_pending(folder, pending, current.get());
}

Json LocalRuntime::resume_upload(const Lease& lease, Json& pending, const fs::path& folder) {
  report("Retomando envio do PDF preservado, sem abrir o portal.");
  std::optional<Lease> renewed;
  try {
    Json answer = client->_request("POST", "/leases/heartbeat", lease.receipt(), "queue:execute");
    auto authorization = client->authorization();
    if (!authorization) throw AccessDenied("Reserva pertence a outra autorizacao.");
    renewed = Lease::parse(answer.contains("lease") ? answer["lease"] : Json::object(), *authorization);
    if (renewed->receipt() != lease.receipt()) throw ProtocolError("A matriz alterou a reserva durante a retomada.");
  } catch (const LeaseConflict&) {
    if (lease.expires_at() > utc_now()) throw;
    renewed = client->claim(new_request_id(), lease.job_id());
    if (!renewed)
      throw ProtocolError("PDF preservado. A matriz ainda nao liberou a mesma tarefa para retomar o envio.");
  }
  if (renewed->job_id() != lease.job_id() || renewed->tenant() != lease.tenant() || renewed->uc() != lease.uc() ||
      renewed->competence() != lease.competence() || renewed->mode() != lease.mode() ||
      renewed->holder().to_json() != lease.holder().to_json() || renewed->history_count() != lease.history_count())
    throw ProtocolError("Dados da tarefa mudaram. PDF preservado, sem envio para outra tarefa.");
  if (renewed->receipt() != lease.receipt()) {
    if (!pending.contains("previous_leases") || !pending["previous_leases"].is_array())
      pending["previous_leases"] = Json::array();
    pending["previous_leases"].push_back(lease.receipt());
    pending["uploaded_ids"] = Json::array();
  }
  save_pending(folder, pending, *renewed);

  LeaseSlot current(*renewed);
  CheckCallback renew_before_each_file = [this, &current] {
    if (stop->is_set()) throw PortalResult(std::string(OUTCOME_CANCELLED), "Envio interrompido; PDF preservado.");
    current.set(client->heartbeat(current.get()));
  };
  upload_saved_files(current, pending, folder, renew_before_each_file);
  return finish(current.get(), pending, folder);
}

Json LocalRuntime::finish(const Lease& lease, Json& pending, const fs::path& folder) {
  report("Confirmando arquivamento ou resultado na matriz.");
  const std::string method = pending.value("collection_method", "automated_browser");
  const bool chrome = pending.value("browser_engine", "") == "chrome_extension";
  const std::string outcome = pending.value("outcome", "");
  const std::string detail = pending.value("detail", "");
  const std::vector<std::string> uploaded_ids = text_list(pending, "uploaded_ids");
  const std::string request_id = pending.value("request_id", "");

  Json answer;
  try {
    answer = method == "user_selected_pdf" ? client->complete(lease, outcome, uploaded_ids, request_id, method)
                                           : client->complete(lease, outcome, uploaded_ids, request_id);
  } catch (const LeaseConflict&) {
    if (outcome != OUTCOME_DOWNLOADED) throw;
    answer = client->archive_receipt(lease, uploaded_ids);
  }
  if (outcome == OUTCOME_DOWNLOADED && !is_true(answer, "downloaded")) {
    report("PDF recebido; conferindo arquivo, UC e referencia no acervo da matriz.");
    answer = client->archive_receipt(lease, uploaded_ids);
  }
  if (is_true(answer, "archive_verified")) {
    Json ids = Json::array();
    for (const auto& id : uploaded_ids) ids.push_back(id);
    bool proven = answer.value("collection_method", Json(nullptr)) == method && is_true(answer, "accepted") &&
                  is_true(answer, "downloaded") && answer.value("status", Json(nullptr)) == "done" &&
                  answer.value("job_id", Json(nullptr)) == lease.job_id() &&
                  answer.value("uploaded_ids", Json(nullptr)) == ids;
    if (!proven) throw ProtocolError("Origem ou identidade do PDF diverge do recibo de arquivamento.");
  }
  if (method == "user_selected_pdf") {
    bool confirmed = answer.value("collection_method", Json(nullptr)) == method && is_true(answer, "accepted") &&
                     is_bool(answer, "downloaded") &&
                     !(is_true(answer, "downloaded") && outcome == OUTCOME_CANCELLED);
    if (!confirmed) throw ProtocolError("A matriz nao confirmou a origem manual. Recibo pendente; nao repita a coleta.");
  }
  if (chrome) {
    bool confirmed = is_true(answer, "accepted") && is_bool(answer, "downloaded") &&
                     answer["downloaded"].get<bool>() == (outcome == OUTCOME_DOWNLOADED);
    if (!confirmed)
      throw ProtocolError("A matriz nao confirmou o resultado do Chrome. Recibo pendente; nao repita a coleta.");
  }
  answer["outcome"] = outcome;
  answer["detail"] = detail;
  answer["collection_method"] = method;
  if (chrome && !pending.value("failure_reason", "").empty()) answer["failure_reason"] = pending["failure_reason"];
  if (pending.contains("pdf_rejected")) {
    if (!is_true(answer, "accepted") || answer.value("downloaded", Json(nullptr)) != false)
      throw ProtocolError("A matriz nao confirmou a recusa do PDF. Arquivo preservado.");
    answer["pdf_rejected"] = true;
  }
  if (chrome) {
    if (pending.contains("portal_session_closed")) answer["portal_session_closed"] = pending["portal_session_closed"];
    if (!is_true(pending, "portal_session_closed"))
      answer["portal_cleanup_warning"] =
          std::string(is_true(answer, "downloaded") ? "PDF arquivado na matriz." : "Resultado registrado na matriz.") +
          " O portal nao confirmou a saida da sessao. Lote encerrado antes do proximo cliente.";
  }
  write_json_file(folder / RECEIPT, answer, JSON_LINE_UTF8);

  if (is_true(answer, "accepted") && is_true(answer, "downloaded") && !pdf_folder.empty()) {
    // A value or file-system failure of the copy is not a failure of the job.
    bool copied = false;
    try {
      answer["local_copies"] = export_pdfs(pdf_folder, lease.tenant(), lease.uc(), lease.competence(), folder,
                                           text_list(pending, "files"));
      copied = true;
    } catch (const ProtocolError&) {
    } catch (const std::invalid_argument&) {
    } catch (const fs::filesystem_error&) {
    }
    if (!copied)
      answer["local_copy_warning"] = "PDF arquivado na matriz, mas a copia local falhou. O original continua no spool.";
  }
  if (answer.contains("portal_cleanup_warning"))
    report(answer["portal_cleanup_warning"].get<std::string>());
  else if (is_true(answer, "downloaded"))
    report("Arquivamento confirmado.");
  else
    report(detail.empty() ? "Resultado registrado na matriz." : detail);
  return answer;
}

}  // namespace arvendo
