// Fuzz target for the bridge session's dispatch: every operation the
// extension can send, in any order and any shape, against a session that is
// not opened (dispatch needs no pipe). An input is a list of messages, one
// JSON text per line; "$SESSION", "$TICKET", "$DOWNLOADS" and "$NOW" stand
// for the session's id, its launch ticket, a folder of real downloads and the
// present time, so mutated inputs reach past the session and time checks.
// An input that begins with the line "#historico" runs a history job.
//
// Properties checked on every input, beyond "no crash, no leak, no UB":
// - dispatch answers with a JSON object or refuses with ProtocolError, and
//   nothing else escapes it;
// - a refused message changes no recorded result (outcome, pdf, blocked);
// - once blocked or a PDF recorded, it stays so;
// - never more than MAX_OFFERED downloads are offered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <filesystem>
#include <sstream>
#include <string>

#include "chrome/bridge.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A scratch folder with two downloads Chrome could have recorded, made once
// and removed when the program ends.
struct Scratch {
  fs::path folder = fs::temp_directory_path() / ("arvendo-dispatch-fuzz-" + arvendo::new_request_id());
  Scratch() {
    fs::create_directories(folder / "downloads");
    arvendo::write_text_file(folder / "downloads" / "fatura-1.pdf", "%PDF-1.4 fatura\n%%EOF\n");
    arvendo::write_text_file(folder / "downloads" / "nota.txt", "nada\n");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const fs::path& downloads() {
  static const Scratch scratch;
  return scratch.folder;
}

struct Recorded {
  bool blocked;
  std::optional<std::string> outcome;
  std::optional<fs::path> pdf;
  bool operator==(const Recorded&) const = default;
};

Recorded recorded(const arvendo::ChromeBridge& bridge) { return {bridge.blocked, bridge.outcome, bridge.pdf}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string mode = input.rfind("#historico\n", 0) == 0 ? "historico" : "segunda-via";
  arvendo::Lease lease("lease-1", "job-1", "VORELIA", "12345678", mode,
                       arvendo::utc_now() + std::chrono::minutes(10), 3,
                       arvendo::Holder{"Maria da Silva", "12345678901", "31/12/1980"}, "2024-06", 1);
  arvendo::ChromeBridge bridge(lease, [](arvendo::UiEvent) {}, false, arvendo::BridgeTiming{},
                               downloads() / "bridge");
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    replace_all(line, "$SESSION", bridge.session);
    replace_all(line, "$TICKET", bridge.launch_ticket);
    replace_all(line, "$NOW", arvendo::format_iso8601(arvendo::utc_now()));
    replace_all(line, "$DOWNLOADS", arvendo::utf8_from_path(downloads() / "downloads"));
    auto message = arvendo::parse_json(line);
    if (!message) continue;
    const Recorded before = recorded(bridge);
    try {
      arvendo::Json reply = bridge.dispatch(*message);
      if (!reply.is_object()) violated("a reply that is not an object");
    } catch (const arvendo::ProtocolError&) {
      if (!(recorded(bridge) == before)) violated("a refused message changed the recorded result");
    } catch (...) {
      violated("dispatch let something other than a refusal escape");
    }
    const Recorded after = recorded(bridge);
    if (before.blocked && !after.blocked) violated("a block was undone");
    if (before.pdf && after.pdf != before.pdf) violated("a recorded PDF was replaced");
    if (bridge.offered.size() > arvendo::MAX_OFFERED) violated("more downloads offered than allowed");
  }
  return 0;
}
