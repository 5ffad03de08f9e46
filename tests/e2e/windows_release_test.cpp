// The Windows product as it ships, under Wine: the release package that
// scripts/release --windows built from this tree (0.2.20, its programs signed
// with a throw-away certificate), unpacked into a folder with accents, prints
// its help and version, logs in against the simulator from a data folder and
// with a computer name outside the ANSI code page, and --update installs the
// 0.2.21 package built the same way: the new version passes its start check,
// its host check and the shortcut step, and is handed over to.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "chrome/setup.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/appears_within.h"
#include "support/fake_powershell.h"

namespace fs = std::filesystem;
using namespace arvendo;
using namespace arvendo::test;
using namespace std::chrono_literals;

namespace {

std::string unix_lines(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The top-level window with this title, as the user's desktop shows it.
HWND window_titled(const std::wstring& title, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND window = FindWindowW(nullptr, title.c_str())) return window;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// Ends the process of the window (the test's clean-up, not a user's close:
// the window's own closing is the window tests' subject).
void end_program_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr) << GetLastError();
  TerminateProcess(process, 0);
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  CloseHandle(process);
}

class WindowsRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / path_from_utf8("arvendo-release-" + new_request_id() + " Usuário Łódź");
    fs::create_directories(home_);
    // The package as a user unpacks it, into a folder of their own.
    program_ = home_ / path_from_utf8("Programas ção");
    fs::copy(path_from_utf8(CURRENT_UNPACKED), program_, fs::copy_options::recursive);
    exe_ = program_ / "Arvendo" / "Arvendo.exe";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path home_, program_, exe_;
};

TEST_F(WindowsRelease, UnpackedPackageLogsInAndUpdatesItself) {
  // Help and version reach whoever started the program.
  ProcessResult version = run_and_capture({utf8_from_path(exe_), "--version"}, {}, 60s);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(unix_lines(version.output), "0.2.20\n");
  ProcessResult help = run_and_capture({utf8_from_path(exe_), "--help"}, {}, 60s);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Arvendo - homologacao isolada"), std::string::npos) << help.output;

  MatrixSimOptions options;
  options.login_interval = 1;
  options.extra_args = {"--release-key", NEXT_RELEASE_DIR_HOST "/../release-key.pem", "--release",
                        NEXT_RELEASE_DIR_HOST "/release.json"};
  MatrixSim sim(options);
  sim.use_as_matrix();

  const fs::path data = home_ / path_from_utf8("AppData Ωmega");
  const std::string computer = "ESTAÇÃO-Ł";
  // Every process under Wine gets Wine's own SystemRoot, whatever its parent
  // says: the PowerShell stand-in takes the place of Wine's PowerShell stub
  // for this test, which puts the stub back.
  ASSERT_TRUE(under_wine()) << "the PowerShell stand-in is placed for Wine";
  const fs::path system_root = path_from_utf8(environment_variable("SystemRoot").value_or("C:\\windows"));
  const fs::path stub = system_root / "System32/WindowsPowerShell/v1.0/powershell.exe";
  const std::optional<std::string> stub_bytes = read_file(stub);
  struct PutBack {
    fs::path stub;
    std::optional<std::string> bytes;
    ~PutBack() {
      if (bytes) write_text_file(stub, *bytes);
      std::error_code ignored;
      fs::remove(fs::path(stub) += ".json", ignored);
    }
  } put_back{stub, stub_bytes};
  test::FakePowerShell powershell(system_root, "ARVENDO_SHORTCUT_JSON",
                                  {.out = "{\"shortcut\": \"Arvendo.lnk\", \"target\": \"new\"}\n"});
  powershell.forget();
  const std::map<std::string, std::string> env{{"LOCALAPPDATA", utf8_from_path(data)},
                                               {"COMPUTERNAME", computer},
                                               {"ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS},
                                               {"ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(home_ / "chrome")}};

  // Login: the verification page "opens", the simulator approves it.
  ProcessOptions login;
  const fs::path login_report = home_ / path_from_utf8("relatório Ω");
  login.args = {utf8_from_path(exe_), "--login", "--report-dir", utf8_from_path(login_report)};
  login.env = env;
  Process arvendo = Process::start(login);
  sim.approve_login({}, 60s);
  ASSERT_EQ(arvendo.wait_for(60s), 0) << arvendo.take_errors();
  EXPECT_EQ(read_file(login_report / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
  EXPECT_TRUE(fs::exists(data / "Arvendo" / "VORELIA" / "authorization.dpapi"));
  Json devices = sim.state()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].value("device_name", ""), computer);

  // A job run from the command line: the queue is empty, which the run
  // record says.
  ProcessResult once = run_and_capture(
      {utf8_from_path(exe_), "--run-once", "--report-dir", utf8_from_path(home_ / "once")}, env, 120s);
  EXPECT_EQ(once.exit_code, 1) << once.errors;
  Json record = read_json_file(home_ / "once/run.private.json").value_or(Json());
  EXPECT_EQ(record.value("status", ""), "no_eligible_job") << record.dump();
  EXPECT_EQ(record.value("ok", true), false);

  // --update: the 0.2.21 package is installed beside this one and started.
  ProcessResult run = run_and_capture(
      {utf8_from_path(exe_), "--update", "--report-dir", utf8_from_path(home_ / "update")}, env, 300s);
  ASSERT_EQ(run.exit_code, 0) << run.errors << "\nPowerShell ran: " << powershell.ran() << " with "
                              << ::testing::PrintToString(powershell.args()) << " and " << powershell.payload_text();
  EXPECT_EQ(read_file(home_ / "update/run.private.json"), R"({"version": "0.2.20", "ok": true})");
  for (const char* text : {"Baixando aplicativo 0.2.21: 100%", "Conferindo integridade do pacote...",
                           "Instalando nova versao...", "Verificando inicializacao da nova versao...",
                           "Verificando componente de integracao com o Chrome...",
                           "Atualizando atalho do Menu Iniciar...", "Abrindo nova versao..."})
    EXPECT_NE(run.errors.find(text), std::string::npos) << text << "\n" << run.errors;

  const fs::path installed = data / "Arvendo/versions/0.2.21/Arvendo";
  ProcessResult next = run_and_capture({utf8_from_path(installed / "Arvendo.exe"), "--version"}, env, 60s);
  EXPECT_EQ(unix_lines(next.output), "0.2.21\n");
  EXPECT_TRUE(verify_native_host(installed / "ChromeHost/ArvendoChromeHost.exe", "0.2.21"));
  EXPECT_EQ(powershell.payload()["exe"], utf8_from_path(fs::canonical(installed / "Arvendo.exe")));

  // The new version's window opens in the same data folder.
  EXPECT_TRUE(appears_within(data / "Arvendo/application.lock", 60s));
  HWND window = window_titled(L"Arvendo 0.2.21", 60s);
  ASSERT_NE(window, nullptr) << "the new version's window did not open";
  end_program_of(window);
  powershell.forget();
}

}  // namespace
