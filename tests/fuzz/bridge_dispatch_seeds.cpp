// Seeds for the bridge dispatch target: the extension's conversations of a
// successful download, a history, a block and a failed fill.
#include <string>
#include <vector>

#include "arvendo/build_config.h"
#include "common/settings.h"

// Each seed is a whole conversation, one JSON message per line, written with the placeholders the
// fuzz target replaces before parsing, so the seeds get past the session and ticket checks.
std::vector<std::string> fuzz_seeds() {
  const std::string version = arvendo::build::VERSION;
  // The task message carries the build's own version; the last seed first sends a task with
  // another version and then this one.
  const std::string task = R"({"id": 1, "op": "task", "version": ")" + version + R"(", "launch": "$TICKET"})";
  // op gives every later message the same id and the session placeholder, and adds a comma and the
  // extra fields only when some are given.
  auto op = [](const std::string& name, const std::string& fields = "") {
    return R"({"id": 7, "op": ")" + name + R"(", "session": "$SESSION")" + (fields.empty() ? "" : ", " + fields) +
           "}";
  };
  // The download names the PDF in the target's scratch folder, started "now" and from the portal's
  // origin.
  const std::string download =
      R"("download": {"id": 1, "size": 22, "state": "complete", "danger": "safe", "filename": "$DOWNLOADS/fatura-1.pdf", "started_at": "$NOW", "source_origin": ")" +
      arvendo::portal_origin() + R"("}, "session_closed": true)";
  const std::string snapshot =
      R"("snapshot": {"schema_version": 1, "source": "equatorial_segunda_via", "observed_at": "2024-06-10T12:00:00Z", "complete": true, "faturas": [{"referencia": "2024-06", "valor": "135,45", "vencimento": "2024-07-10"}]}, "evidence": "invoice_rows")";
  // The second seed's leading "#historico" line switches the target's lease to history mode, and
  // the fourth ends with an op name no handler knows.
  return {
      task + "\n" + op("ping") + "\n" + op("stage", R"("code": "login_form")") + "\n" + op("filled") + "\n" +
          op("observation", snapshot) + "\n" + op("arm", R"("reference": "2024-06")") + "\n" + op("download", download) +
          "\n",
      "#historico\n" + task + "\n" + op("stage", R"("code": "invoice_list")") + "\n" + op("arm", R"("reference": "2024-05")") +
          "\n" + op("download", download) + "\n" + op("outcome", R"("outcome": "downloaded")") + "\n",
      task + "\n" + op("blocked") + "\n" + op("ping") + "\n",
      task + "\n" + op("outcome", R"("outcome": "technical_failure", "reason": "uc_mismatch", "session_closed": true)") +
          "\n" + op("dance") + "\n",
      std::string(R"({"id": 1, "op": "task", "version": "0.0.1", "launch": "$TICKET"})") + "\n" + task + "\n",
  };
}
