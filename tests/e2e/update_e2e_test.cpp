// --update end to end: the agent at 0.2.20 against the simulator serving the
// 0.2.21 package that scripts/release built from this tree, with the manifest
// it signed. The Start-menu step runs a fake Windows PowerShell.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "chrome/setup.h"
#include "common/crypto.h"
#include "common/files.h"
#include "matrix_sim.h"
#include "platform/process.h"
#include "support/appears_within.h"
#include "support/fake_powershell.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

TEST(UpdateEndToEnd, InstallsTheNextVersionBesideTheRunningOneAndHandsOver) {
  const fs::path release = RELEASE_DIR;
  const fs::path home = fs::temp_directory_path() / ("arvendo-update-e2e-" + new_request_id());
  fs::create_directories(home);
  MatrixSimOptions options;
  // The simulator serves the manifest from RELEASE_DIR and is given the key that signed it.
  options.extra_args = {"--release-key", (release / "release-key.pem").string(), "--release",
                        (release / "release.json").string()};
  MatrixSim sim(options);
  sim.use_as_matrix();

  test::FakePowerShell powershell(home / "Windows", "ARVENDO_SHORTCUT_JSON",
                                  {.out = "{\"shortcut\": \"Arvendo.lnk\", \"target\": \"new\"}\n"});
  // LOCALAPPDATA and HOME both point at the temporary folder, so the data root, the versions and
  // the downloads all land under it.
  const std::map<std::string, std::string> env{{"LOCALAPPDATA", home.string()},
                                               {"HOME", home.string()},
                                               {"ARVENDO_SECRET_KEY_DIR", (home / "key").string()},
                                               {"SystemRoot", (home / "Windows").string()}};

  // The 300 s limit covers the download, the install and the new version's start and host checks.
  ProcessResult run = run_and_capture({ARVENDO_EXE, "--update", "--report-dir", (home / "first").string()}, env, 300s);
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  // The run record still names 0.2.20, because the old version writes it before handing over.
  EXPECT_EQ(read_file(home / "first/run.private.json"), R"({"version": "0.2.20", "ok": true})");
  // Each progress step is looked for in standard error, in any order.
  for (const char* text : {"Baixando aplicativo 0.2.21: 100%", "Conferindo integridade do pacote...",
                           "Instalando nova versao...", "Verificando inicializacao da nova versao...",
                           "Verificando componente de integracao com o Chrome...",
                           "Atualizando atalho do Menu Iniciar...", "Abrindo nova versao..."})
    EXPECT_NE(run.errors.find(text), std::string::npos) << text;

  const fs::path installed = home / "Arvendo/versions/0.2.21/Arvendo";
  const fs::path exe = installed / "Arvendo.exe";
  ProcessResult version = run_and_capture({exe.string(), "--version"}, env, 60s);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output, "0.2.21\n");
  EXPECT_TRUE(verify_native_host(installed / "ChromeHost/ArvendoChromeHost.exe", "0.2.21"));
  // The shortcut step must be given the canonical path of the new executable.
  EXPECT_EQ(powershell.payload()["exe"], fs::canonical(exe).string());
  // After the install, the version's download folder is left empty.
  EXPECT_TRUE(fs::is_empty(home / "Arvendo/updates/0.2.21"));
  // The started window takes the application lock in the same data root.
  EXPECT_TRUE(appears_within(home / "Arvendo/application.lock", 60s));

  // The new version finds nothing to do.
  sim.clear_requests();
  run = run_and_capture({exe.string(), "--update", "--report-dir", (home / "second").string()}, env, 120s);
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(read_file(home / "second/run.private.json"), R"({"version": "0.2.21", "ok": true})");
  // Every request recorded after clear_requests must be the manifest fetch, so any package
  // download fails here.
  for (const auto& r : sim.requests())
    EXPECT_EQ(r.value("path", ""), "/oauth/local-agent/releases/manifest.json") << "no download";
  fs::remove_all(home);
}

}  // namespace
