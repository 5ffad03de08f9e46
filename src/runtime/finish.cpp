// From collected files to a verified result: uploading what the journal
// lists, resuming an unfinished upload without the portal, and completing the
// lease only when the matrix's answer proves what the journal claims.
#include <algorithm>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "runtime/local_copies.h"
#include "runtime/session.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

constexpr const char* RESULT_NOT_CONFIRMED =
    "A matriz nao confirmou o resultado desta tarefa. Recibo pendente; nao repita a coleta.";

bool is_true(const Json& answer, const char* key) { return answer.contains(key) && answer[key] == true; }
bool is_bool(const Json& answer, const char* key) { return answer.contains(key) && answer[key].is_boolean(); }

// An upload id as the completion will send it: a text that is an identifier.
bool is_upload_id(const Json& id) {
  if (!id.is_string()) return false;
  try {
    identifier(id);
    return true;
  } catch (const ProtocolError&) {
    return false;
  }
}

}  // namespace

void LocalRuntime::save_pending(const fs::path& folder, Json& pending, const Lease& lease) {
  write_journal(folder, pending, lease);
}

void LocalRuntime::upload_saved_files(LeaseSlot& current, Json& pending, const fs::path& folder,
                                      const CheckCallback& check) {
  const bool manual = is_manual_collection(pending);
  const bool chrome = is_chrome_collection(pending);
  if (!pending.contains("uploaded_ids") || !pending["uploaded_ids"].is_array()) pending["uploaded_ids"] = Json::array();
  for (const auto& name : journal_texts(pending, "files")) {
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
      answer = client->upload_pdf(current.get(), folder / path_from_utf8(name), folder);
    } catch (const PDFRejected& refused) {
      if (!manual && !chrome) throw;
      pending["outcome"] = manual ? OUTCOME_CANCELLED : OUTCOME_TECHNICAL_FAILURE;
      pending["detail"] = refused.what();
      pending["pdf_rejected"] = true;
      break;
    }
    const Json id = answer.contains("upload_id") ? answer["upload_id"] : Json(nullptr);
    // Journalled only as what the completion can send back.
    if (!is_upload_id(id)) throw ProtocolError("Resposta da matriz invalida.");
    auto& ids = pending["uploaded_ids"];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    save_pending(folder, pending, current.get());
  }
  pending["phase"] = PHASE_COMPLETE;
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

void LocalRuntime::_lose_lease(const Lease& lease, Json& pending, const fs::path& folder) {
  pending["lease_lost"] = Json{{"at", format_iso8601(utc_now())}, {"detail", LEASE_LOST_DETAIL}};
  save_pending(folder, pending, lease);
  report(LEASE_LOST_DETAIL);
  throw LeaseLost(LEASE_LOST_DETAIL);
}

Json LocalRuntime::finish(const Lease& lease, Json& pending, const fs::path& folder) {
  report("Confirmando arquivamento ou resultado na matriz.");
  const std::string method = journal_text(pending, "collection_method", "automated_browser");
  const bool chrome = is_chrome_collection(pending);
  const std::string outcome = journal_text(pending, "outcome");
  const std::string detail = journal_text(pending, "detail");
  const std::vector<std::string> uploaded_ids = journal_texts(pending, "uploaded_ids");
  const std::string request_id = journal_text(pending, "request_id");

  Json answer;
  try {
    answer = method == "user_selected_pdf" ? client->complete(lease, outcome, uploaded_ids, request_id, method)
                                           : client->complete(lease, outcome, uploaded_ids, request_id);
  } catch (const LeaseConflict&) {
    // Only a lease that ran out can have been given to another one; until
    // then the conflict may pass and the journal waits.
    const bool given_away = lease.expires_at() <= utc_now();
    if (outcome != OUTCOME_DOWNLOADED) {
      if (given_away) _lose_lease(lease, pending, folder);
      throw;
    }
    try {
      answer = client->archive_receipt(lease, uploaded_ids);
    } catch (const ProtocolError&) {
      if (given_away) _lose_lease(lease, pending, folder);
      throw;
    }
  }
  // A download counts only with the proof of its archive.
  if (outcome == OUTCOME_DOWNLOADED && !(is_true(answer, "downloaded") && is_true(answer, "archive_verified"))) {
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
  if (pending.contains("pdf_rejected") && (!is_true(answer, "accepted") || answer.value("downloaded", Json()) != false))
    throw ProtocolError("A matriz nao confirmou a recusa do PDF. Arquivo preservado.");
  // Whatever the collection, a receipt is only written for this job, accepted.
  if (!is_true(answer, "accepted") || answer.value("job_id", Json(nullptr)) != lease.job_id())
    throw ProtocolError(RESULT_NOT_CONFIRMED);

  answer["outcome"] = outcome;
  answer["detail"] = detail;
  answer["collection_method"] = method;
  if (chrome && !journal_text(pending, "failure_reason").empty()) answer["failure_reason"] = pending["failure_reason"];
  if (pending.contains("pdf_rejected")) answer["pdf_rejected"] = true;
  if (chrome) {
    if (pending.contains("portal_session_closed")) answer["portal_session_closed"] = pending["portal_session_closed"];
    if (!is_true(pending, "portal_session_closed"))
      answer["portal_cleanup_warning"] =
          std::string(is_true(answer, "downloaded") ? "PDF arquivado na matriz." : "Resultado registrado na matriz.") +
          " O portal nao confirmou a saida da sessao. Lote encerrado antes do proximo cliente.";
  }
  write_json_file(folder / RECEIPT_FILE, answer, JSON_LINE_UTF8);

  if (is_true(answer, "accepted") && is_true(answer, "downloaded") && !pdf_folder.empty()) {
    // A value or file-system failure of the copy is not a failure of the job.
    bool copied = false;
    try {
      answer["local_copies"] = export_pdfs(pdf_folder, lease.tenant(), lease.uc(), lease.competence(), folder,
                                           journal_texts(pending, "files"));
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
