// What Windows reads from the two built programs: the version information
// Explorer shows, the manifest the loader applies (through the loader's own
// parser, so a setting in the wrong XML namespace counts as missing), and
// the icon Explorer and Qt's window take.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "arvendo/build_config.h"
#include "base/utf.h"

namespace {

// One built program under test. path is where the build put it, file_name is its expected file
// name and OriginalFilename, and description is its expected FileDescription. windowed selects the
// manifest settings expected and the test name.
struct Program {
  const char* path;
  const char* file_name;
  const char* description;
  bool windowed;
};

// gtest calls PrintTo to show a parameter in failure messages, so a failing case names the program
// by its file name instead of raw struct bytes.
void PrintTo(const Program& program, std::ostream* out) { *out << program.file_name; }

// Each TEST_P below runs once per entry here.
const Program PROGRAMS[] = {
    {ARVENDO_EXE, "Arvendo.exe", "Arvendo", true},
    {ARVENDO_HOST_EXE, "ArvendoChromeHost.exe", "Arvendo - host do Chrome", false},
};

// Converts between the UTF-8 text used by the build and the tests and the wchar_t text the Windows
// W functions take.
std::wstring wide(std::string_view text) { return arvendo::utf16_from_utf8<wchar_t>(text); }
std::string narrow(std::wstring_view text) { return arvendo::utf8_from_utf16<wchar_t>(text); }

// The loader wants backslashes; the build gives forward ones.
std::wstring windows_path(const char* path) { return arvendo::path_from_utf8(path).make_preferred().wstring(); }

// "0.2.20" as Windows writes versions: four parts.
std::string four_part(const std::string& version) {
  unsigned part[4] = {0, 0, 0, 0};
  std::sscanf(version.c_str(), "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
  return std::to_string(part[0]) + "." + std::to_string(part[1]) + "." + std::to_string(part[2]) + "." +
         std::to_string(part[3]);
}

std::string four_part(DWORD most, DWORD least) {
  return std::to_string(HIWORD(most)) + "." + std::to_string(LOWORD(most)) + "." + std::to_string(HIWORD(least)) +
         "." + std::to_string(LOWORD(least));
}

// Module frees a loaded image with FreeLibrary when it leaves scope; a null Module means the load
// failed.
class WindowsResources : public ::testing::TestWithParam<Program> {
 protected:
  using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)>;

  // The program's resources without running it.
  static Module resources_of(const Program& program) {
    // Loading as a data file and image resource lets the resource functions read the image without
    // running it; callers assert on the result because failure yields null.
    return Module(LoadLibraryExW(windows_path(program.path).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE),
                  &FreeLibrary);
  }
};

TEST_P(WindowsResources, VersionInformationNamesTheProgramAndTheBuildVersion) {
  const Program& program = GetParam();
  // Later checks compare OriginalFilename with file_name, so the build path must name that same
  // file.
  ASSERT_EQ(arvendo::path_from_utf8(program.path).filename(), program.file_name);
  const std::wstring path = windows_path(program.path);
  DWORD ignored = 0;
  // Zero means there is no readable version resource; otherwise the size is what
  // GetFileVersionInfoW needs to fill the buffer.
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information, error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  void* value = nullptr;
  UINT length = 0;
  // The root query "\\" yields the VS_FIXEDFILEINFO block.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
  // The signature marks a well-formed fixed block; without it the version fields below would be
  // read from arbitrary bytes.
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  // Product and file version must both equal the build version padded to four parts.
  EXPECT_EQ(four_part(fixed.dwProductVersionMS, fixed.dwProductVersionLS), four_part(arvendo::build::VERSION));
  EXPECT_EQ(four_part(fixed.dwFileVersionMS, fixed.dwFileVersionLS), four_part(arvendo::build::VERSION));
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));

  // Explorer finds the string table through the translation.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  // A single translation: one language WORD and one code page WORD.
  ASSERT_EQ(length, 4u);
  // The two WORDs must match the hex in the StringFileInfo key below: 0416, then 04B0, which is
  // 1200.
  EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0416);
  EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);

  // ProductVersion keeps the build's own text, while FileVersion is expected in four-part form.
  const std::pair<const char*, std::string> strings[] = {
      {"CompanyName", "Arvendo"},
      {"ProductName", "Arvendo"},
      {"FileDescription", program.description},
      {"OriginalFilename", program.file_name},
      {"ProductVersion", arvendo::build::VERSION},
      {"FileVersion", four_part(arvendo::build::VERSION)},
  };
  for (const auto& [name, expected] : strings) {
    // String values are addressed by language and code page in hex, so this key agrees with the
    // translation checked above.
    const std::wstring key = L"\\StringFileInfo\\041604B0\\" + wide(name);
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), &value, &length)) << name;
    const auto* text = static_cast<const wchar_t*>(value);
    // length may count a terminating null; wcsnlen bounds the read to length and drops the
    // terminator before comparing.
    EXPECT_EQ(narrow({text, wcsnlen(text, length)}), expected) << name;
  }
}

// One RT_MANIFEST resource in all (a second one, say a toolchain's default in
// another language, could be the one Windows picks).
int manifest_count(HMODULE module) {
  // Every language of every RT_MANIFEST name is counted, so two languages under ID 1 also push the
  // count above one.
  int count = 0;
  EnumResourceNamesW(
      module, RT_MANIFEST,
      [](HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param) -> BOOL {
        EnumResourceLanguagesW(
            m, type, name,
            [](HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR counter) -> BOOL {
              // The counter's address travels through the LONG_PTR parameter of both enumerations.
              ++*reinterpret_cast<int*>(counter);
              return TRUE;
            },
            param);
        // Returning TRUE keeps the outer enumeration going over all names.
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&count));
  return count;
}

std::string manifest_text(HMODULE module) {
  // The loader takes an executable's manifest from ID 1. An empty result tells the caller no such
  // manifest exists.
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  if (!found) return {};
  const void* bytes = LockResource(LoadResource(module, found));
  // The manifest resource carries no terminator, so SizeofResource bounds the string.
  return bytes ? std::string(static_cast<const char*>(bytes), SizeofResource(module, found)) : std::string();
}

std::optional<std::string> setting(HANDLE context, const wchar_t* name_space, const wchar_t* name) {
  wchar_t buffer[256] = {};
  SIZE_T written = 0;
  // Returns nullopt when the context lacks the setting. Otherwise it returns the buffer's
  // null-terminated text, at most 256 wide characters.
  if (!QueryActCtxSettingsW(0, context, name_space, name, buffer, std::size(buffer), &written)) return std::nullopt;
  return narrow(buffer);
}

TEST_P(WindowsResources, ManifestIsTheOneTheLoaderApplies) {
  const Program& program = GetParam();
  const Module module = resources_of(program);
  ASSERT_TRUE(module) << "error " << GetLastError();
  EXPECT_EQ(manifest_count(module.get()), 1);
  const std::string text = manifest_text(module.get());
  ASSERT_FALSE(text.empty()) << "no manifest with resource ID 1";
  // Only the windowed program may depend on the common controls; for the host their presence is a
  // failure.
  EXPECT_EQ(text.find("Microsoft.Windows.Common-Controls") != std::string::npos, program.windowed) << text;

  // The activation context the loader would make of it: parsed, with its
  // dependencies found.
  const std::wstring path = windows_path(program.path);
  ACTCTXW request{};
  request.cbSize = sizeof request;
  // With this flag CreateActCtxW reads resource lpResourceName from the executable at lpSource, as
  // the loader does.
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  // CreateActCtxW signals failure with INVALID_HANDLE_VALUE, not null, which is why the check
  // below compares against it.
  const std::unique_ptr<void, decltype(&ReleaseActCtx)> context(CreateActCtxW(&request), &ReleaseActCtx);
  ASSERT_NE(context.get(), INVALID_HANDLE_VALUE) << "manifest refused, error " << GetLastError();

  const wchar_t* const ns2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
  const wchar_t* const ns2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
  const wchar_t* const ns2019 = L"http://schemas.microsoft.com/SMI/2019/WindowsSettings";
  struct Setting {
    const wchar_t* name_space;
    const wchar_t* name;
    std::optional<std::string> expected;
  };
  // A nullopt expectation means the setting must be absent, so the host must carry no DPI settings
  // at all.
  const Setting settings[] = {
      {ns2016, L"longPathAware", "true"},
      {ns2019, L"activeCodePage", "UTF-8"},
      {ns2005, L"dpiAware", program.windowed ? std::optional<std::string>("true/pm") : std::nullopt},
      {ns2016, L"dpiAwareness",
       program.windowed ? std::optional<std::string>("PerMonitorV2,PerMonitor") : std::nullopt},
  };
  for (const auto& [name_space, name, expected] : settings) {
    EXPECT_EQ(setting(context.get(), name_space, name), expected) << narrow(name);
  }

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
  ASSERT_TRUE(QueryActCtxW(0, context.get(), nullptr, RunlevelInformationInActivationContext, &run_level,
                           sizeof run_level, nullptr));
  // asInvoker: the program starts without asking for elevation.
  EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);

  // Windows 10 and 11 share one compatibility ID. The layout is the one
  // Windows 10 (and Wine) return: mingw-w64's header still lacks
  // MaxVersionTested, which moves every element.
  struct {
    // The number of elements filled. The loop below also stops at the array's 16 slots.
    DWORD count;
    struct {
      GUID id;
      ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
      ULONGLONG max_version_tested;
    } elements[16];
  } compatibility{};
  // A buffer too small for the returned elements makes the call fail, and the assertion then stops
  // the test.
  ASSERT_TRUE(QueryActCtxW(0, context.get(), nullptr, CompatibilityInformationInActivationContext, &compatibility,
                           sizeof compatibility, nullptr));
  const GUID windows10 = {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  bool found = false;
  for (DWORD i = 0; i < compatibility.count && i < std::size(compatibility.elements); ++i) {
    const auto& element = compatibility.elements[i];
    // Only operating-system elements count; the same GUID under another element type does not.
    found |= element.type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS && IsEqualGUID(element.id, windows10);
  }
  EXPECT_TRUE(found) << "Windows 10/11 not among the supported systems";
}

TEST_P(WindowsResources, IconHasEverySizeWindowsAsksFor) {
  const Module module = resources_of(GetParam());
  ASSERT_TRUE(module) << "error " << GetLastError();
  // Qt's window takes IDI_ICON1; Explorer, the first group.
  HRSRC group = FindResourceW(module.get(), L"IDI_ICON1", RT_GROUP_ICON);
  ASSERT_TRUE(group);
  const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module.get(), group)));
  ASSERT_TRUE(bytes);
  // The group: three WORDs, then an entry of 14 bytes per image (width
  // first, 0 meaning 256; the image's RT_ICON ID last).
  const DWORD size = SizeofResource(module.get(), group);
  ASSERT_GE(size, 6u);
  WORD count = 0;
  // The image count is the third WORD, at byte offset 4. memcpy avoids an unaligned read.
  std::memcpy(&count, bytes + 4, sizeof count);
  // If the size disagrees with the count, the loop would read past the resource, so the test stops
  // here.
  ASSERT_EQ(size, 6u + 14u * count);
  std::set<int> widths;
  for (WORD i = 0; i < count; ++i) {
    const BYTE* entry = bytes + 6 + 14 * i;
    // Widths collect in a set, so two images of the same width but different colour depth count
    // once.
    widths.insert(entry[0] == 0 ? 256 : entry[0]);
    WORD id = 0;
    // The RT_ICON ID is at offset 12 of each entry; each listed image must exist as its own
    // resource.
    std::memcpy(&id, entry + 12, sizeof id);
    EXPECT_TRUE(FindResourceW(module.get(), MAKEINTRESOURCEW(id), RT_ICON)) << "image " << id;
  }
  // Small and large icons at 100 %, 150 % and 200 % scaling, and Explorer's largest view.
  EXPECT_EQ(widths, (std::set<int>{16, 24, 32, 48, 64, 256}));
}

// Tests are named Agent or ChromeHost after the windowed flag, not by index.
INSTANTIATE_TEST_SUITE_P(Programs, WindowsResources, ::testing::ValuesIn(PROGRAMS),
                         [](const auto& program) { return program.param.windowed ? "Agent" : "ChromeHost"; });

}  // namespace

namespace {

// Arvendo.exe typed in a console (cmd.exe starts it with no standard
// handles: it is a windowed program) writes its version into that console.
TEST(WindowsConsole, AWindowedStartFromAConsoleWritesThere) {
  // Dropping any inherited console first lets AllocConsole give this process a fresh, blank
  // console, which the child then shares.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  // The path is quoted so spaces do not split the command line. CreateProcessW may modify the
  // buffer, hence the mutable string.
  std::wstring command = L"\"" + windows_path(ARVENDO_EXE) + L"\" --version";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The zeroed STARTUPINFO and no handle inheritance leave the child without standard handles, as
  // cmd.exe starts a windowed program.
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process))
      << GetLastError();
  // The child gets up to 60 s. status stays 1 if the exit code cannot be read, so the later check
  // then fails.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(status, 0u);

  // CONOUT$ opens the active screen buffer of the console allocated above.
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  std::wstring text(200, L' ');
  DWORD read = 0;
  // Reads 200 cells from the top-left. rfind at position 0 then requires the version to open the
  // screen text.
  ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), COORD{0, 0}, &read);
  CloseHandle(screen);
  // The console is released again once its text has been read.
  FreeConsole();
  EXPECT_EQ(narrow(text).rfind(arvendo::build::VERSION, 0), 0u) << narrow(text);
}

}  // namespace
