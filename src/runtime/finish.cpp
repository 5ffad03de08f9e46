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

// The matrix's answer that a lease is not the job's any more and never will
// be again (replaced by another lease, completed, unknown). Any other
// conflict, such as a fence that moved, may pass when the lease runs out.
bool given_away(const LeaseConflict& conflict) {
  return conflict.reason == "lease_superseded" || conflict.reason == "lease_completed" ||
         conflict.reason == "unknown_lease" || conflict.reason == "job_mismatch";
}

}  // namespace

void LocalRuntime::upload_saved_files(LeaseSlot& current, Json& pending, const fs::path& folder,
                                      const CheckCallback& check, const std::function<void()>& last_renewal) {
  const bool manual = is_manual_collection(pending);
  if (!pending.contains("uploaded_ids") || !pending["uploaded_ids"].is_array()) pending["uploaded_ids"] = Json::array();
  std::optional<UploadEnding> ending;
  for (const auto& name : journal_texts(pending, "files")) {
    try {
      check();
    } catch (const PortalResult& stopped) {
      if (!manual) throw;
      ending = UploadEnding{std::string(OUTCOME_CANCELLED), stopped.what()};
      break;
    }
    // A PDF deleted or made unreadable since it was journalled (by the user,
    // by an antivirus) would fail every later upload the same way.
    if (!listed_file_usable(folder, name)) {
      if (last_renewal) last_renewal();
      report("PDF local " + name + " ausente ou ilegivel; tarefa devolvida a fila.");
      journal_file_unusable(folder, pending, current.get(), name);
      return;
    }
    report("Enviando PDF para validacao na matriz.");
    Json answer;
    try {
      answer = client->upload_pdf(current.get(), folder / path_from_utf8(name), folder);
    } catch (const PDFRejected& refused) {
      // A refusal is the matrix's word on these bytes: sending them again
      // would only be refused again, so every collection reports it. The
      // PDF stays in the work folder.
      ending = UploadEnding{std::string(manual ? OUTCOME_CANCELLED : OUTCOME_TECHNICAL_FAILURE), refused.what(), true};
      break;
    }
    const Json id = answer.contains("upload_id") ? answer["upload_id"] : Json(nullptr);
    // Journalled only as what the completion can send back.
    if (!is_upload_id(id)) throw ProtocolError("Resposta da matriz invalida.");
    journal_uploaded(folder, pending, current.get(), id);
  }
  // The journal leaves upload with the lease as the last renewal left it.
  if (last_renewal) last_renewal();
  journal_uploads_done(folder, pending, current.get(), ending);
}

// Asks the matrix for the job again after a conflict, with the key journalled
// before it is sent. The job itself decides: a lease when the matrix can take
// it back, nothing when another lease holds it or it is over.
Lease LocalRuntime::_reclaim(const Lease& stored, Json& pending, const fs::path& folder, bool lost) {
  // A key already journalled is a re-claim whose answer never came, not one more.
  if (!pending.contains("claim_request_id") && journal_new_leases(pending) >= MAX_NEW_LEASES)
    _lose_lease(stored, pending, folder, NEW_LEASES_EXHAUSTED_DETAIL);
  const std::string key = journal_reclaim_key(folder, pending, stored);
  std::optional<Lease> claimed = client->claim(key, stored.job_id());
  if (claimed) {
    _same_job(stored, *claimed);
    journal_new_lease(folder, pending, stored, *claimed);
    return *claimed;
  }
  if (lost) _lose_lease(stored, pending, folder);
  // Still this computer's lease at the matrix, under another fence: it is
  // taken back once it runs out there.
  pending.erase("claim_request_id");
  write_journal(folder, pending, stored);
  throw ProtocolError("PDF preservado. A matriz ainda nao liberou a mesma tarefa para retomar o envio. Tarefa " +
                      stored.job_id() + ".");
}

void LocalRuntime::_same_job(const Lease& stored, const Lease& renewed) {
  if (renewed.job_id() != stored.job_id() || renewed.tenant() != stored.tenant() || renewed.uc() != stored.uc() ||
      renewed.competence() != stored.competence() || renewed.mode() != stored.mode() ||
      renewed.holder().to_json() != stored.holder().to_json() || renewed.history_count() != stored.history_count())
    throw ProtocolError("Dados da tarefa mudaram. PDF preservado, sem envio para outra tarefa.");
}

Json LocalRuntime::resume_upload(const Lease& lease, Json& pending, const fs::path& folder) {
  report("Retomando envio do PDF preservado, sem abrir o portal.");
  std::optional<Lease> renewed;
  // A re-claim whose answer never came is sent again first, with its key;
  // its answer alone never makes the journal final.
  bool lost = false;
  if (!pending.contains("claim_request_id")) {
    try {
      Json answer = client->_request("POST", "/leases/heartbeat", lease.receipt(), "queue:execute");
      auto authorization = client->authorization();
      if (!authorization) throw AccessDenied("Reserva pertence a outra autorizacao.");
      renewed = Lease::parse(answer.contains("lease") ? answer["lease"] : Json::object(), *authorization);
      if (renewed->receipt() != lease.receipt()) throw ProtocolError("A matriz alterou a reserva durante a retomada.");
    } catch (const LeaseConflict& conflict) {
      lost = given_away(conflict);
    }
  }
  if (renewed) {
    _same_job(lease, *renewed);
    journal_new_lease(folder, pending, lease, *renewed);
  } else {
    // Whether the job can be taken back is the matrix's answer, not the local clock's.
    renewed = _reclaim(lease, pending, folder, lost);
  }

  LeaseSlot current(*renewed);
  CheckCallback renew_before_each_file = [this, &current] {
    if (stop->is_set()) throw PortalResult(std::string(OUTCOME_CANCELLED), "Envio interrompido; PDF preservado.");
    current.set(client->heartbeat(current.get()));
  };
  upload_saved_files(current, pending, folder, renew_before_each_file);
  return finish(current.get(), pending, folder);
}

void LocalRuntime::_lose_lease(const Lease& lease, Json& pending, const fs::path& folder, const char* detail) {
  journal_lose_lease(folder, pending, lease, detail);
  const std::string text = std::string(detail) + " Tarefa " + lease.job_id() + ".";
  report(text);
  throw LeaseLost(text);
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
  } catch (const LeaseConflict& conflict) {
    // The archive receipt shows whether a PDF already went in under this lease.
    bool proven = false;
    if (outcome == OUTCOME_DOWNLOADED) {
      try {
        answer = client->archive_receipt(lease, uploaded_ids);
        proven = is_true(answer, "archive_verified");
      } catch (const ProtocolError&) {
      }
    }
    if (!proven) {
      if (!given_away(conflict) && outcome == OUTCOME_DOWNLOADED)
        throw ProtocolError("A matriz nao comprovou o arquivamento do PDF pendente.");
      // Not ours any more: the matrix says whether the job can be taken back,
      // under a new lease that then carries the result.
      Lease renewed = _reclaim(lease, pending, folder, given_away(conflict));
      if (pending["phase"] == std::string(PHASE_UPLOAD)) return resume_upload(renewed, pending, folder);
      return finish(renewed, pending, folder);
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
