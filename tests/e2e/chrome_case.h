#pragma once
// The fixture of the extension's end-to-end tests: Xvfb and the simulator
// with its portal once per test suite; for each case a data root, a home
// folder and a secret-store key of its own, Chrome set up as "Configurar
// Chrome" does it, a Chromium with the installed extension, and a runtime
// logged in at the simulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arvendo/build_config.h"
#include "batch/supervisor.h"
#include "batch/worker.h"
#include "chrome/collect.h"
#include "chrome/native_protocol.h"
#include "chrome/setup.h"
#include "chrome_rig.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/queue.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "runtime/session.h"

namespace arvendo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline MatrixSim* sim = nullptr;
inline Xvfb* display = nullptr;
inline fs::path* scratch = nullptr;

inline std::string portal() { return sim->admin("GET", "/__admin/portal")["origin"].get<std::string>(); }

inline constexpr const char* DOCUMENT = "12345678909";

class ChromeExtension : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new fs::path(fs::temp_directory_path() / ("arvendo-chrome-e2e-" + new_request_id()));
    fs::create_directories(*scratch);
    display = new Xvfb();
    MatrixSimOptions options;
    options.login_interval = 1;
    options.extra_args = {"--portal-port", "0"};
    sim = new MatrixSim(options);
    sim->use_as_matrix();
    ::setenv("ARVENDO_PORTAL_ORIGIN", portal().c_str(), 1);
    ::setenv("DISPLAY", display->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sim;
    delete display;
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    delete scratch;
  }

  void SetUp() override {
    sim->admin("DELETE", "/__admin/portal");
    static int counter = 0;
    dir_ = *scratch / ("case-" + std::to_string(++counter));
    fs::create_directories(dir_ / "home");
    // The agent, the browser and the host it starts share one data root and
    // one secret-store key, as they do under one Windows user.
    env_ = {{"HOME", utf8_from_path(dir_ / "home")},
            {"LOCALAPPDATA", utf8_from_path(dir_ / "local")},
            {"ARVENDO_SECRET_KEY_DIR", utf8_from_path(dir_ / "keys")}};
    for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
    char uc[16];
    std::snprintf(uc, sizeof uc, "%08d", 41000000 + counter);
    uc_ = uc;
  }
  void TearDown() override {
    runtime_.reset();
    chromium_.reset();
  }

  fs::path data_root() const { return dir_ / "local" / "Arvendo"; }
  fs::path bridge_root() const { return data_root() / "chrome-bridge"; }

  // Chrome set up as the window's "Configurar Chrome" does it, for the
  // portal imitation: the package checked and installed into the bridge
  // root, native-host.json written and registered. Chromium with its own
  // profile reads host manifests from the profile folder only.
  void prepare() {
    stage_extension(ARVENDO_EXTENSION_DIR, dir_ / "package", portal());
    fs::path installed = prepare_chrome(data_root(), fs::path(ARVENDO_HOST_EXE), dir_ / "package");
    ASSERT_EQ(installed, bridge_root() / "extension");
    fs::create_directories(dir_ / "profile" / "NativeMessagingHosts");
    fs::copy_file(bridge_root() / "native-host.json",
                  dir_ / "profile" / "NativeMessagingHosts" / (std::string(HOST_NAME) + ".json"),
                  fs::copy_options::overwrite_existing);
  }

  // Chromium on a fresh profile with the installed extension loaded. With
  // `old_version`, what is installed (intact, with its inventory) and loaded
  // is that earlier release of the extension, and nothing is registered yet.
  void start_chromium(const std::string& old_version = "") {
    if (old_version.empty()) {
      prepare();
      extension_id_ = EXTENSION_ID();
    } else {
      extension_id_ = stage_extension(ARVENDO_EXTENSION_DIR, bridge_root() / "extension", portal(), old_version);
      Json inventory(folder_inventory(bridge_root() / "extension").value());
      write_text_file(bridge_root() / "extension" / ".installation.json", dump_json(inventory));
    }
    ASSERT_EQ(extension_id_, EXTENSION_ID()) << "the built-in ID follows the manifest key";
    Chromium::Options options;
    options.profile = dir_ / "profile";
    options.extension = bridge_root() / "extension";
    options.display = display->display();
    options.environment = env_;
    chromium_ = std::make_unique<Chromium>(options);
    chromium_->wait_for_extension(extension_id_, 30s);
    ::setenv("ARVENDO_CHROME", chromium_->write_launcher(dir_ / "chrome", dir_ / "chrome-starts.log").c_str(), 1);
  }

  // A session logged in at the simulator, with a job for this case's UC.
  std::string seed(const Json& unit, const std::string& mode, const std::string& competence,
                   const std::string& birth_date = "01/02/1980") {
    if (runtime_) return seed_job(unit, mode, competence, birth_date);
    RuntimeOptions options;
    options.heartbeat_period = 2s;
    options.heartbeat_join = 10s;
    runtime_ = std::make_unique<LocalRuntime>("VORELIA", [this](const std::string& s) { statuses_.push_back(s); },
                                              options);
    sim->auto_approve(Json{{"tenant", "VORELIA"}});
    EXPECT_TRUE(runtime_->login(false));
    sim->auto_approve(nullptr);
    return seed_job(unit, mode, competence, birth_date);
  }
  // Another job, for a UC of its own.
  std::string seed_job(const Json& unit, const std::string& mode, const std::string& competence,
                       const std::string& birth_date) {
    if (!uc_seeded_.empty()) uc_ = std::to_string(std::stoll(uc_) + 500);
    uc_seeded_ = uc_;
    std::string job = sim->seed_job(Json{{"uc", uc_},
                                         {"mode", mode},
                                         {"competence", competence},
                                         {"holder", {{"name", "Ana Souza"}, {"document", DOCUMENT}, {"birth_date", birth_date}}}});
    sim->admin("PUT", "/__admin/portal/units/" + uc_, unit);
    return job;
  }

  Json run(const std::string& job, bool launch = true, std::chrono::milliseconds relaunch = 3s,
           bool continue_queue = false) {
    ChromeCollectOptions options;
    options.overall = 180s;
    options.bridge.relaunch_delay = relaunch;
    return runtime_->run_one(job, {}, chrome_collector(event_sink(events_), launch, continue_queue, options));
  }

  std::vector<std::string> chrome_starts() const {
    std::vector<std::string> lines;
    std::istringstream text(read_file(dir_ / "chrome-starts.log").value_or(""));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The ticket of the first launch page the agent opened.
  std::string started_ticket() const {
    auto starts = chrome_starts();
    return starts.empty() ? "" : starts[0].substr(starts[0].find('#') + 1);
  }
  std::string launch_url(const std::string& fragment = "") const {
    return "chrome-extension://" + extension_id_ + "/launch.html" + (fragment.empty() ? "" : "#" + fragment);
  }
  // The launch page's state and text ("state: text").
  std::string launch_page(const std::string& fragment) {
    auto value = chromium_->evaluate(launch_url(fragment), "document.body.dataset.state + ': ' + "
                                                           "document.getElementById('status').textContent");
    return value && value->is_string() ? value->get<std::string>() : "(no launch page)";
  }
  Json portal_events(const std::string& kind) const {
    Json out = Json::array();
    const Json events = sim->admin("GET", "/__admin/portal")["events"];
    for (const auto& e : events)
      if (e["kind"] == kind && e["uc"] == uc_) out.push_back(e);
    return out;
  }
  // The simulator's records (uploads, observations, completions) of one job.
  static Json of_job(const Json& records, const std::string& job) {
    Json out = Json::array();
    for (const auto& r : records)
      if (r.value("job_id", "") == job) out.push_back(r);
    return out;
  }
  std::vector<std::string> chrome_events() {
    std::vector<std::string> texts;
    while (auto e = events_.try_get()) texts.push_back(std::any_cast<std::string>(e->value));
    return texts;
  }

  // A job for a tenant of its own, for a UC of its own.
  std::string seed_for(const std::string& tenant, const Json& unit, const std::string& mode,
                       const std::string& competence) {
    uc_ = std::to_string(std::stoll(uc_) + 700);
    std::string job = sim->seed_job(Json{{"tenant", tenant},
                                         {"uc", uc_},
                                         {"mode", mode},
                                         {"competence", competence},
                                         {"holder", {{"name", "Ana Souza"}, {"document", DOCUMENT}, {"birth_date", "01/02/1980"}}}});
    sim->admin("PUT", "/__admin/portal/units/" + uc_, unit);
    return job;
  }

  // Batch workers of the installed program (only it may prepare Chrome
  // without being told the host), the simulator offering that same version.
  batch::WorkerContext worker_context() {
    const fs::path program = data_root() / "versions" / build::VERSION / "Arvendo";
    if (!fs::exists(program / "Arvendo")) {
      fs::create_directories(program / "ChromeHost");
      fs::copy_file(ARVENDO_EXE, program / "Arvendo");
      // Linux: the agent's modules lie beside it, as installed.
      for (const auto& entry : fs::directory_iterator(fs::path(ARVENDO_EXE).parent_path()))
        if (entry.path().extension() == ".so") fs::copy_file(entry.path(), program / entry.path().filename());
      fs::copy_file(ARVENDO_HOST_EXE, program / "ChromeHost" / "ArvendoChromeHost");
      fs::copy(dir_ / "package", program / "chrome_extension", fs::copy_options::recursive);
      sim->announce_release(build::VERSION, build::VERSION, 1);
    }
    batch::WorkerContext context;
    context.command = {utf8_from_path(program / "Arvendo"), batch::BATCH_WORKER_ARG};
    return context;
  }

  // The receipts of `tenant`'s jobs, by job id.
  std::map<std::string, Json> receipts(const std::string& tenant) const {
    std::map<std::string, Json> out;
    for (const auto& entry : fs::directory_iterator(data_root() / tenant / "spool")) {
      Json receipt = read_json_file(entry.path() / "matrix-receipt.private.json").value_or(Json());
      Json journal = read_json_file(entry.path() / "result.private.json").value_or(Json());
      if (!receipt.is_null()) out[journal["lease"]["job_id"].get<std::string>()] = receipt;
    }
    return out;
  }
  // Each job left the portal through its "Sair" and says so in its receipt.
  void expect_signed_out(const std::string& tenant, const std::vector<std::string>& jobs) const {
    auto found = receipts(tenant);
    for (const auto& job : jobs) {
      ASSERT_EQ(found.count(job), 1u) << job;
      EXPECT_EQ(found[job].value("portal_session_closed", Json()), true) << found[job].dump();
      EXPECT_FALSE(found[job].contains("portal_cleanup_warning")) << found[job].dump();
    }
  }

  fs::path dir_;
  std::string uc_;
  std::map<std::string, std::string> env_;
  std::string extension_id_;
  std::unique_ptr<Chromium> chromium_;
  std::unique_ptr<LocalRuntime> runtime_;
  std::string uc_seeded_;
  EventQueue events_;
  std::vector<std::string> statuses_;
};

}  // namespace arvendo::test
