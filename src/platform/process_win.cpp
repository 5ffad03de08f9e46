#include <windows.h>
#include <process.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace arvendo {
namespace {

std::wstring widen(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("NUL byte in a process argument");
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::invalid_argument("process argument is not UTF-8");
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The rule that CommandLineToArgvW and the C runtime both parse back: quote
// when needed, double the backslashes that precede a quote or the closing
// quote, escape inner quotes.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line.push_back(arg[i]);
  }
  line.push_back(L'"');
}

std::wstring command_line(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) throw std::invalid_argument("empty process arguments");
  std::wstring program = widen(args[0]);
  // The program name is parsed without escapes: it can only be quoted whole.
  if (program.find(L'"') != std::wstring::npos) throw std::invalid_argument("quote in a program name");
  // CreateProcess hands .bat and .cmd files to cmd.exe, whose parsing no
  // quoting makes safe for arbitrary arguments.
  std::wstring lower = program;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
  for (const wchar_t* extension : {L".bat", L".cmd"}) {
    size_t length = wcslen(extension);
    if (lower.size() >= length && lower.compare(lower.size() - length, length, extension) == 0) {
      throw std::invalid_argument("batch files are not started directly");
    }
  }
  std::wstring line;
  if (program.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + program + L"\"";
  } else {
    line = program;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    line.push_back(L' ');
    append_quoted(line, widen(args[i]));
  }
  return line;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment with the overrides applied (names compare without case),
// sorted by name as Windows expects of a Unicode environment block.
std::vector<wchar_t> environment_block(const std::map<std::string, std::string>& overrides) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // name, "name=value"
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [key, value] : overrides) {
    std::wstring name = widen(key);
    if (name.empty() || name.find(L'=') != std::wstring::npos) throw std::invalid_argument("bad environment name");
    added.emplace_back(name, name + L"=" + widen(value));
  }
  if (LPWCH block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring text(entry);
      // Names such as "=C:" start with '='; the separator is the next one.
      std::wstring name = text.substr(0, text.find(L'=', 1));
      bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& a) { return same_name(a.first, name); });
      if (!replaced) entries.emplace_back(std::move(name), std::move(text));
    }
    FreeEnvironmentStringsW(block);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::vector<wchar_t> block;
  for (const auto& entry : entries) {
    block.insert(block.end(), entry.second.begin(), entry.second.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

void close_handle(HANDLE& handle) noexcept {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

HANDLE open_null(bool writing) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE handle = CreateFileW(L"NUL", writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &attributes, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "NUL");
  return handle;
}

// A pipe whose child end is inheritable and whose parent end is not.
void make_pipe(HANDLE& parent, HANDLE& child, bool child_reads) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &attributes, 0)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreatePipe");
  }
  parent = child_reads ? write : read;
  child = child_reads ? read : write;
  SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
}

HANDLE inherited_std(DWORD which) {
  HANDLE ours = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return open_null(true);
  }
  return copy;
}

// Child ends of the standard streams, closed once the child has them.
struct ChildHandles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  ~ChildHandles() {
    if (err == out) err = nullptr;
    close_handle(in);
    close_handle(out);
    close_handle(err);
  }
};

// Starts the program suspended with exactly the three handles inherited.
PROCESS_INFORMATION create(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const fs::path& folder, const ChildHandles& handles, DWORD extra_flags) {
  std::wstring line = command_line(args);
  std::vector<wchar_t> block = environment_block(env);
  std::vector<HANDLE> inherit;
  for (HANDLE h : {handles.in, handles.out, handles.err}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<BYTE> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) throw ProcessStartError(static_cast<int>(GetLastError()), args[0]);
  // Only these handles reach the child, even when another thread starts a
  // process at the same moment with its own inheritable handles.
  bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                          inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.in;
  startup.StartupInfo.hStdOutput = handles.out;
  startup.StartupInfo.hStdError = handles.err;
  startup.lpAttributeList = listed ? attributes : nullptr;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | extra_flags |
                (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  std::wstring directory = folder.wstring();
  PROCESS_INFORMATION info{};
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                           directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info);
  DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!ok) throw ProcessStartError(static_cast<int>(error), args[0]);
  return info;
}

}  // namespace

struct Process::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  bool ended = false;
  int code = -1;

  HANDLE out = nullptr, err = nullptr;  // our ends of captured streams
  HANDLE feed = nullptr;                // stdin pipe fed by a writer thread
  HANDLE input = nullptr;               // stdin pipe written by the caller
  std::string pending_input;
  std::function<void(std::string_view)> on_output;
  std::vector<HANDLE> threads;

  std::mutex mutex;
  std::string output, errors;

  static unsigned __stdcall read_output(void* self) {
    static_cast<State*>(self)->read(static_cast<State*>(self)->out, true);
    return 0;
  }
  static unsigned __stdcall read_errors(void* self) {
    static_cast<State*>(self)->read(static_cast<State*>(self)->err, false);
    return 0;
  }
  static unsigned __stdcall write_input(void* self) {
    auto* state = static_cast<State*>(self);
    std::string_view rest = state->pending_input;
    while (!rest.empty()) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 20));
      if (!WriteFile(state->feed, rest.data(), chunk, &written, nullptr)) break;  // the child closed its end
      rest.remove_prefix(written);
    }
    // Closing is what tells the child its input has ended.
    close_handle(state->feed);
    return 0;
  }

  void read(HANDLE pipe, bool is_output) {
    char buffer[65536];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
      std::string_view chunk(buffer, count);
      if (is_output && on_output) {
        try {
          on_output(chunk);
        } catch (...) {
          // A failing consumer must not take the reader down with it.
        }
      } else {
        std::lock_guard lock(mutex);
        (is_output ? output : errors).append(chunk);
      }
    }
  }

  void spawn(unsigned(__stdcall* body)(void*)) {
    uintptr_t thread = _beginthreadex(nullptr, 0, body, this, 0, nullptr);
    if (thread == 0) throw std::system_error(errno, std::generic_category(), "thread");
    threads.push_back(reinterpret_cast<HANDLE>(thread));
  }

  bool wait_threads(DWORD milliseconds) {
    if (threads.empty()) return true;
    DWORD result = WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, milliseconds);
    if (result >= WAIT_OBJECT_0 + threads.size()) return false;
    for (HANDLE& thread : threads) close_handle(thread);
    threads.clear();
    return true;
  }

  ~State() {
    if (!wait_threads(5000)) {
      // Something outside the job still holds a pipe: stop the blocked reads.
      for (HANDLE thread : threads) CancelSynchronousIo(thread);
      wait_threads(INFINITE);
    }
    close_handle(out);
    close_handle(err);
    close_handle(feed);
    close_handle(input);
    close_handle(process);
    close_handle(job);  // KILL_ON_JOB_CLOSE ends whatever is left of the tree
  }
};

Process Process::start(ProcessOptions options) {
  auto state = std::make_unique<State>();
  state->on_output = std::move(options.on_output);
  ChildHandles child;
  try {
    if (options.input || options.keep_input_open) {
      make_pipe(options.keep_input_open ? state->input : state->feed, child.in, true);
    } else {
      child.in = open_null(false);
    }
    auto route = [&](Stream mode, HANDLE& parent, HANDLE& target, DWORD which) {
      switch (mode) {
        case Stream::capture:
          make_pipe(parent, target, false);
          break;
        case Stream::inherit:
          target = inherited_std(which);
          break;
        case Stream::discard:
          target = open_null(true);
          break;
      }
    };
    route(options.output, state->out, child.out, STD_OUTPUT_HANDLE);
    route(options.errors, state->err, child.err, STD_ERROR_HANDLE);
  } catch (const std::system_error& error) {
    throw ProcessStartError(error.code().value(), options.args.empty() ? std::string() : options.args[0]);
  }

  // The job exists before the child runs a single instruction (it starts
  // suspended), so nothing it starts can escape. BREAKAWAY_OK lets a
  // start_detached program in the tree leave it.
  state->job = CreateJobObjectW(nullptr, nullptr);
  if (state->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(state->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      close_handle(state->job);
    }
  }
  PROCESS_INFORMATION info = create(options.args, options.env, options.working_directory, child, 0);
  if (state->job != nullptr && !AssignProcessToJobObject(state->job, info.hProcess)) close_handle(state->job);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  state->process = info.hProcess;
  state->pid = info.dwProcessId;

  if (state->feed != nullptr) {
    if (options.input->empty()) {
      close_handle(state->feed);
    } else {
      state->pending_input = std::move(*options.input);
    }
  }
  try {
    if (state->out != nullptr) state->spawn(&State::read_output);
    if (state->err != nullptr) state->spawn(&State::read_errors);
    if (state->feed != nullptr) state->spawn(&State::write_input);
  } catch (...) {
    if (state->job != nullptr) TerminateJobObject(state->job, 1);
    else TerminateProcess(state->process, 1);
    throw;
  }
  Process process;
  process.state_ = std::move(state);
  return process;
}

Process::~Process() {
  if (!state_) return;
  if (!state_->ended || !state_->threads.empty()) terminate();
  close_input();
  WaitForSingleObject(state_->process, 5000);
  state_.reset();
}

Process::Process() = default;
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

int64_t Process::pid() const { return state_ ? static_cast<int64_t>(state_->pid) : -1; }

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&]() -> DWORD {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
  };
  if (!state_->ended) {
    if (WaitForSingleObject(state_->process, left()) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(state_->process, &code);
    state_->code = static_cast<int>(code);
    state_->ended = true;
  }
  if (!state_->wait_threads(left())) return std::nullopt;
  return state_->code;
}

int Process::wait() {
  while (true) {
    if (auto code = wait_for(std::chrono::hours(24))) return *code;
    if (!state_) return -1;
  }
}

void Process::terminate() noexcept {
  if (!state_) return;
  if (state_->job != nullptr) {
    TerminateJobObject(state_->job, 1);
  } else if (!state_->ended) {
    TerminateProcess(state_->process, 1);
  }
}

std::optional<int> Process::exit_code() const {
  if (!state_ || !state_->ended) return std::nullopt;
  return state_->code;
}

std::string Process::take_output() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->output, {});
}

std::string Process::take_errors() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->errors, {});
}

bool Process::write_input(std::string_view bytes) {
  if (!state_ || state_->input == nullptr) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(state_->input, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

void Process::close_input() noexcept {
  if (state_) close_handle(state_->input);
}

int64_t start_detached(const std::vector<std::string>& args) {
  ChildHandles child;
  try {
    child.in = open_null(false);
    child.out = open_null(true);
    child.err = child.out;
  } catch (const std::system_error& error) {
    throw ProcessStartError(error.code().value(), args.empty() ? std::string() : args[0]);
  }
  // Out of any job we are in (a batch worker runs in its supervisor's), so
  // that ending us never closes the user's program. A job that forbids
  // breaking away refuses with ERROR_ACCESS_DENIED: then start it inside.
  PROCESS_INFORMATION info{};
  try {
    info = create(args, {}, {}, child, CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP);
  } catch (const ProcessStartError& error) {
    if (error.os_code() != ERROR_ACCESS_DENIED) throw;
    info = create(args, {}, {}, child, CREATE_NEW_PROCESS_GROUP);
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int64_t>(info.dwProcessId);
}

fs::path current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
    if (size < buffer.size()) {
      buffer.resize(size);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void ignore_broken_pipes() {}

}  // namespace arvendo
