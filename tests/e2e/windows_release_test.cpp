// The Windows product as it ships, under Wine: the release package that
// scripts/release --windows built from this tree (0.2.20, its programs signed
// with a throw-away certificate), unpacked into a folder with accents, prints
// its help and version, logs in against the simulator from a data folder and
// with a computer name outside the ANSI code page, and --update installs the
// 0.2.21 package built the same way: the new version passes its start check,
// its host check and the shortcut step, and is handed over to. Its window,
// driven from the keyboard as a user would, archives a PDF picked in Windows'
// own file dialog for the job selected in the queue.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "chrome/setup.h"
#include "common/crypto.h"
#include "diagnostics/diagnostics.h"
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

// Keys pressed on the keyboard, as Windows delivers them to the window in
// front: "+" before a name holds Shift.
void press(HWND window, std::initializer_list<std::string_view> keys) {
  SetForegroundWindow(window);
  auto send = [](WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
  };
  static const std::map<std::string_view, WORD> codes{
      {"Tab", VK_TAB}, {"Home", VK_HOME}, {"Space", VK_SPACE}, {"Enter", VK_RETURN}};
  for (std::string_view key : keys) {
    const bool shift = key.starts_with('+');
    if (shift) {
      key.remove_prefix(1);
      send(VK_SHIFT, false);
    }
    send(codes.at(key), false);
    send(codes.at(key), true);
    if (shift) send(VK_SHIFT, true);
    // Each key handled before the next, so focus moves one step at a time.
    std::this_thread::sleep_for(150ms);
  }
}

// The window titles of a process's visible top-level windows, for a failure
// message that says what opened instead.
std::string windows_of(DWORD pid) {
  struct Search {
    DWORD pid;
    std::string titles;
  } search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto& found = *reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t title[256] = L"";
        if (owner == found.pid && IsWindowVisible(window) && GetWindowTextW(window, title, 256) > 0)
          found.titles += "\"" + utf8_from_path(fs::path(std::wstring(title))) + "\" ";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.titles;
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
    data_ = home_ / path_from_utf8("AppData Ωmega");
    env_ = {{"LOCALAPPDATA", utf8_from_path(data_)},
            {"COMPUTERNAME", computer_},
            {"ARVENDO_CHROME", ARVENDO_RECORD_ARGUMENTS},
            {"ARVENDO_RECORD_ARGUMENTS_TO", utf8_from_path(home_ / "chrome")}};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // A simulator whose release manifest is this one, signed by the packages'
  // release key.
  static MatrixSimOptions sim_offering(const std::string& manifest) {
    MatrixSimOptions options;
    options.login_interval = 1;
    options.extra_args = {"--release-key", std::string(NEXT_RELEASE_DIR_HOST) + "/../release-key.pem", "--release",
                          manifest};
    return options;
  }

  // The device login from the command line: the verification page "opens",
  // the simulator approves it, and the authorization lands in the data folder.
  void log_in(const MatrixSim& sim) {
    ProcessOptions login;
    const fs::path report = home_ / path_from_utf8("relatório Ω");
    login.args = {utf8_from_path(exe_), "--login", "--report-dir", utf8_from_path(report)};
    login.env = env_;
    Process arvendo = Process::start(login);
    sim.approve_login({}, 60s);
    ASSERT_EQ(arvendo.wait_for(60s), 0) << arvendo.take_errors();
    EXPECT_EQ(read_file(report / "run.private.json"), R"({"version": "0.2.20", "ok": true})");
    EXPECT_TRUE(fs::exists(data_ / "Arvendo" / "VORELIA" / "authorization.dpapi"));
  }

  fs::path home_, program_, exe_;
  fs::path data_;  // LOCALAPPDATA
  const std::string computer_ = "ESTAÇÃO-Ł";
  std::map<std::string, std::string> env_;
};

TEST_F(WindowsRelease, UnpackedPackageLogsInAndUpdatesItself) {
  // Help and version reach whoever started the program.
  ProcessResult version = run_and_capture({utf8_from_path(exe_), "--version"}, {}, 60s);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(unix_lines(version.output), "0.2.20\n");
  ProcessResult help = run_and_capture({utf8_from_path(exe_), "--help"}, {}, 60s);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Arvendo - homologacao isolada"), std::string::npos) << help.output;

  MatrixSim sim(sim_offering(std::string(NEXT_RELEASE_DIR_HOST) + "/release.json"));
  sim.use_as_matrix();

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
  log_in(sim);
  Json devices = sim.state()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].value("device_name", ""), computer_);

  // A job run from the command line: the queue is empty, which the run
  // record says.
  ProcessResult once = run_and_capture(
      {utf8_from_path(exe_), "--run-once", "--report-dir", utf8_from_path(home_ / "once")}, env_, 120s);
  EXPECT_EQ(once.exit_code, 1) << once.errors;
  Json record = read_json_file(home_ / "once/run.private.json").value_or(Json());
  EXPECT_EQ(record.value("status", ""), "no_eligible_job") << record.dump();
  EXPECT_EQ(record.value("ok", true), false);

  // --update: the 0.2.21 package is installed beside this one and started.
  ProcessResult run = run_and_capture(
      {utf8_from_path(exe_), "--update", "--report-dir", utf8_from_path(home_ / "update")}, env_, 300s);
  ASSERT_EQ(run.exit_code, 0) << run.errors << "\nPowerShell ran: " << powershell.ran() << " with "
                              << ::testing::PrintToString(powershell.args()) << " and " << powershell.payload_text();
  EXPECT_EQ(read_file(home_ / "update/run.private.json"), R"({"version": "0.2.20", "ok": true})");
  for (const char* text : {"Baixando aplicativo 0.2.21: 100%", "Conferindo integridade do pacote...",
                           "Instalando nova versao...", "Verificando inicializacao da nova versao...",
                           "Verificando componente de integracao com o Chrome...",
                           "Atualizando atalho do Menu Iniciar...", "Abrindo nova versao..."})
    EXPECT_NE(run.errors.find(text), std::string::npos) << text << "\n" << run.errors;

  const fs::path installed = data_ / "Arvendo/versions/0.2.21/Arvendo";
  ProcessResult next = run_and_capture({utf8_from_path(installed / "Arvendo.exe"), "--version"}, env_, 60s);
  EXPECT_EQ(unix_lines(next.output), "0.2.21\n");
  EXPECT_TRUE(verify_native_host(installed / "ChromeHost/ArvendoChromeHost.exe", "0.2.21"));
  EXPECT_EQ(powershell.payload()["exe"], utf8_from_path(fs::canonical(installed / "Arvendo.exe")));

  // The new version's window opens in the same data folder.
  EXPECT_TRUE(appears_within(data_ / "Arvendo/application.lock", 60s));
  HWND window = window_titled(L"Arvendo 0.2.21", 60s);
  ASSERT_NE(window, nullptr) << "the new version's window did not open";
  end_program_of(window);
  powershell.forget();
}

TEST_F(WindowsRelease, WindowArchivesAPdfPickedForTheSelectedJob) {
  ASSERT_TRUE(under_wine()) << "the file dialog's controls are found as Wine lays them out";
  // This version's own manifest: the window finds no update to ask for.
  MatrixSim sim(sim_offering(std::string(NEXT_RELEASE_DIR_HOST) + "/../0.2.20/release.json"));
  sim.use_as_matrix();
  const std::string job = sim.seed_job({{"uc", "10002000"},
                                        {"holder", {{"name", "Ana Souza"}, {"document", "12345678901"},
                                                    {"birth_date", "01/02/1980"}}}});
  log_in(sim);
  const fs::path pdf = home_ / path_from_utf8("Faturas baixadas Ω") / path_from_utf8("fatura ção.pdf");
  fs::create_directories(pdf.parent_path());
  write_text_file(pdf, fixture_pdf());

  sim.clear_requests();
  ProcessOptions start;
  start.args = {utf8_from_path(exe_)};
  start.env = env_;
  Process arvendo = Process::start(start);
  HWND window = window_titled(L"Arvendo 0.2.20", 60s);
  ASSERT_NE(window, nullptr) << arvendo.take_errors();
  // The queue is on screen once the window has asked for it and handled the
  // answer: it waits for input with nothing left to do.
  const auto listed = [&sim] {
    for (const Json& request : sim.requests())
      if (request.value("path", "") == "/oauth/local-agent/pending" && request.value("status", 0) == 200) return true;
    return false;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !listed();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the window never asked for the queue";
    std::this_thread::sleep_for(100ms);
  }
  // The answer still has to reach the window (its events are taken every
  // 200 ms) and end its start-up task: until then its buttons are disabled
  // and out of the keyboard's path, so the keys below would land elsewhere.
  // Nothing shows that moment outside the process; ten polls' worth of time
  // is given to it.
  std::this_thread::sleep_for(2s);

  // The queue holds the keyboard when the window opens, its first row
  // current but not selected: Home and Space select it, then five steps back to "Importar PDF manualmente
  // (selecionada)". Until the window has shown the queue, the button says
  // there is no job to take; that box is closed and the keys pressed again.
  const DWORD pid = static_cast<DWORD>(arvendo.pid());
  HWND dialog = nullptr;
  for (int attempt = 0; attempt < 10 && dialog == nullptr; ++attempt) {
    press(window, {"Home", "Space", "+Tab", "+Tab", "+Tab", "+Tab", "+Tab", "Space"});
    dialog = window_titled(L"Coleta assistida - VORELIA", 5s);
    if (dialog != nullptr) break;
    HWND box = FindWindowW(nullptr, L"Coleta assistida");
    ASSERT_NE(box, nullptr) << "something else opened: " << windows_of(pid);
    press(box, {"Enter"});
    // Back on the button: five steps forward to the queue.
    press(window, {"Tab", "Tab", "Tab", "Tab", "Tab"});
    std::this_thread::sleep_for(1s);
  }
  ASSERT_NE(dialog, nullptr) << windows_of(pid);

  // In the dialog the keyboard starts on its first field: two steps back is
  // "Selecionar PDF", which opens Windows' file dialog.
  press(dialog, {"+Tab", "+Tab", "Space"});
  HWND picker = nullptr;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       picker == nullptr && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
    picker = FindWindowW(L"#32770", L"Selecionar fatura baixada");
  ASSERT_NE(picker, nullptr) << windows_of(pid);
  HWND name = GetDlgItem(picker, 1152);  // the file name field
  ASSERT_NE(name, nullptr);
  const std::wstring chosen = pdf.wstring();
  SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(chosen.c_str()));
  PostMessageW(picker, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(picker, IDOK)));

  // The job reaches the matrix with exactly that PDF, and the receipt is
  // verified: the job is done and its lease completed.
  const auto done = [&sim, &job] {
    for (const Json& entry : sim.jobs())
      if (entry.value("job_id", "") == job) return entry.value("state", "") == "done";
    return false;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 120s; !done();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << sim.jobs().dump() << "\n" << windows_of(pid);
    std::this_thread::sleep_for(200ms);
  }
  Json uploads = sim.uploads();
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  EXPECT_EQ(uploads[0].value("sha256", ""), sha256_hex(fixture_pdf()));
  Json jobs = sim.jobs();
  EXPECT_EQ(jobs[0].value("collection_method", ""), "user_selected_pdf") << jobs.dump();
  Json completions = sim.completions();
  ASSERT_EQ(completions.size(), 1u);
  const Json& receipt = completions[0]["answer"];
  EXPECT_EQ(receipt.value("archive_verified", false), true) << receipt.dump();
  EXPECT_EQ(receipt.value("uploaded_ids", Json()), Json::array({uploads[0].value("upload_id", "")})) << receipt.dump();
  EXPECT_TRUE(fs::exists(pdf)) << "the picked file stays where it was";
  // The dialog closes once the job has ended.
  const auto gone = [](const wchar_t* title) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      if (FindWindowW(nullptr, title) == nullptr) return true;
    return false;
  };
  EXPECT_TRUE(gone(L"Coleta assistida - VORELIA"));
  end_program_of(window);
}

}  // namespace
