// The environment check, the fixture PDF and the diagnostic report.
#include <cstdio>
#include <string>

#include "arvendo/build_config.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/time.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/temp_folder.h"
#include "matrix/client.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/system_info.h"

namespace fs = std::filesystem;

namespace arvendo {

namespace {

// Round trip of a throw-away secret through the secret store, in a folder of
// its own so that nothing of the user's is read or changed. The store is
// DPAPI on Windows and its stand-in elsewhere, which protects the login on
// that system just the same: it is tested, never "not_tested".
std::string secret_store_probe() {
  try {
    diagnostics_detail::TempFolder folder("arvendo-dpapi-check-");
    const fs::path file = folder.path() / "synthetic.dpapi";
    std::string secret = random_bytes(32);
    std::string read_back;
    struct Wipe {
      std::string& a;
      std::string& b;
      ~Wipe() {
        wipe_secret(a);
        wipe_secret(b);
      }
    } wipe_both{secret, read_back};
    save_secret(file, secret);
    read_back = load_secret(file);
    const auto stored = read_file(file);
    // The blob must give the secret back and must not hold it in the clear.
    const bool ok = read_back == secret && stored && stored->find(secret) == std::string::npos;
    return ok ? "ok" : "failed";
  } catch (const std::exception&) {
    return "failed";
  }
}

}  // namespace

Json environment_check(bool matrix, std::chrono::milliseconds matrix_timeout) {
  Json result{{"version", build::VERSION},
              {"platform", system_name()},
              {"architecture", machine_type()},
              {"chrome_found", chrome_path().has_value()},
              {"dpapi", "not_tested"},
              {"matrix_tls", "not_tested"},
              {"production_collection", false},
              {"checked_at", format_iso8601(utc_now())}};
  result["dpapi"] = secret_store_probe();
  if (matrix) {
    try {
      MatrixClient client;
      const long status =
          client.probe(HEALTH_PATH, std::string("Arvendo-Health/") + build::VERSION, matrix_timeout);
      // Any HTTP answer, an error status included, proves the TLS channel.
      result["matrix_tls"] = "ok";
      result["matrix_http_status"] = status;
    } catch (const MatrixUnavailable&) {
      result["matrix_tls"] = "failed";
    } catch (const MatrixTrustError&) {
      result["matrix_tls"] = "failed";
    }
  }
  return result;
}

std::string fixture_pdf() {
  static const std::string pdf = [] {
    const std::string content = "BT /F1 12 Tf 30 150 Td (Arvendo - TESTE SINTETICO) Tj ET";
    const std::string bodies[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
        ">> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    constexpr size_t entries = std::size(bodies) + 1;  // the free entry and the objects
    std::string out = "%PDF-1.4\n";
    size_t offsets[std::size(bodies)];
    for (size_t i = 0; i < std::size(bodies); ++i) {
      offsets[i] = out.size();
      out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(entries) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
      out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(entries) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
  }();
  return pdf;
}

Json diagnostic_report(bool with_browser_check, const fs::path& report_folder,
                       const BrowserCheckOptions& browser_options) {
  Json report{{"version", build::VERSION}, {"checked_at", format_iso8601(utc_now())}};
  try {
    const Json environment = environment_check(true);
    report["environment"] = environment;
    bool ok = environment["dpapi"] == "ok" && environment["chrome_found"] == true;
    if (with_browser_check) {
      const Json browser = browser_check(report_folder, browser_options);
      report["browser_check"] = browser;
      ok = ok && browser["ok"] == true;
    }
    report["ok"] = ok;
  } catch (const std::exception& failure) {
    report["ok"] = false;
    report["error_type"] = error_class_name(failure);
    report["error"] = DIAGNOSTIC_FAILURE_MESSAGE;
  }
  return report;
}

}  // namespace arvendo
