// Chrome integration setup against the built native host, and against this
// test program standing in for a faulty host (see main below).
#include "chrome/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "arvendo/build_config.h"
#include "chrome/native_protocol.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/native_host_registry.h"
#include "platform/process.h"
#include "scratch.h"
#include "support/links.h"

using namespace std::chrono_literals;
using namespace arvendo;
namespace fs = std::filesystem;
using chrome_testing::read_bytes;
using chrome_testing::write_bytes;

namespace {

// Another key: a different public key gives a different ID.
const std::string FOREIGN_KEY = base64_encode("another public key, another extension");

// Gives an empty string when ARVENDO_FAKE_HOST is unset, so main treats unset and empty the same
// way.
std::string fake_host_mode() {
  const char* mode = std::getenv("ARVENDO_FAKE_HOST");
  return mode == nullptr ? "" : mode;
}

// Member order matters. scratch is built first, so the config and native-hosts variables can point
// into it. It is destroyed last, after those guards have restored the variables. root and bridge
// are the paths the code under test derives from LOCALAPPDATA.
class Setup : public ::testing::Test {
 protected:
  chrome_testing::Scratch scratch;
  chrome_testing::ScopedEnv config{"XDG_CONFIG_HOME", utf8_from_path(scratch / "config")};
  chrome_testing::ScopedEnv profile{"ARVENDO_NATIVE_HOSTS_DIR", utf8_from_path(scratch / "profile" / "NativeMessagingHosts")};
  fs::path root = scratch.data_root();
  fs::path bridge = scratch.bridge_root();
  fs::path host = ARVENDO_HOST_EXE;

  // A package as it ships: manifest.json with the built-in key and version,
  // and four more files.
  fs::path make_package(const std::string& name, const std::string& variant = "one",
                        const std::string& key = build::EXTENSION_KEY, const std::string& version = build::VERSION) {
    fs::path folder = scratch / name;
    fs::create_directories(folder);
    write_bytes(folder / "manifest.json",
                dump_json(Json{{"manifest_version", 3}, {"name", "Arvendo - Faturas"}, {"version", version}, {"key", key}},
                          JSON_PRETTY));
    // Only the variant changes the scripts' text. For example, variant two makes launch.js read
    // "// launch.js two", which is how tests tell whose files are installed.
    for (const char* file : {"background.js", "launch.html", "launch.js", "setup.html"}) {
      write_bytes(folder / file, std::string("// ") + file + " " + variant + "\n");
    }
    return folder;
  }

  // Collects bridge entries left behind by an install: staging folders, backups and .tmp files,
  // matched by prefix or suffix. The result is empty when bridge does not exist yet.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    if (!fs::exists(bridge)) return names;
    for (const auto& entry : fs::directory_iterator(bridge)) {
      std::string name = utf8_from_path(entry.path().filename());
      if (name.rfind("extension-new-", 0) == 0 || name.rfind("extension-previous-", 0) == 0 || name.ends_with(".tmp")) {
        names.push_back(name);
      }
    }
    return names;
  }

  // Gives the ProtocolError text the action threw, or "(accepted)" if it returned. Any other
  // exception escapes and fails the test.
  std::string refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const ProtocolError& error) {
      return error.what();
    }
    return "(accepted)";
  }
};

}  // namespace

TEST_F(Setup, PrepareInstallsWritesTheManifestAndRegistersIt) {
  fs::path package = make_package("package");
  fs::path installed = prepare_chrome(root, host, package);
  // The installed folder is compared under the canonical bridge path, so a linked temp directory
  // cannot make the paths differ.
  EXPECT_EQ(installed, fs::canonical(bridge) / "extension");
  // Leaving the installation record out, the installed folder must list the same files as the
  // package. The record itself holds one hash per package file, five in all.
  auto inventory = folder_inventory(installed, INSTALLATION_FILE);
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory, folder_inventory(package));
  Json recorded = *parse_json(read_bytes(installed / INSTALLATION_FILE));
  EXPECT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded["manifest.json"], sha256_file(package / "manifest.json"));

  // The host manifest is checked byte for byte: the canonical host path, the stdio type and a
  // single allowed origin.
  const std::string manifest = read_bytes(bridge / NATIVE_HOST_MANIFEST_FILE);
  EXPECT_EQ(manifest, "{\n"
                      "  \"name\": \"com.brunavel.arvendo\",\n"
                      "  \"description\": \"Arvendo - Chrome\",\n"
                      "  \"path\": \"" + utf8_from_path(fs::canonical(host)) + "\",\n"
                      "  \"type\": \"stdio\",\n"
                      "  \"allowed_origins\": [\n"
                      "    \"chrome-extension://jeohmppnlhclighmjbpgianabdgbpnni/\"\n"
                      "  ]\n"
                      "}");
  // All three registration places must hold the same manifest text. The third is the file in the
  // folder ARVENDO_NATIVE_HOSTS_DIR names.
  auto places = native_host_registration(HOST_NAME);
  ASSERT_EQ(places.size(), 3u);
  for (const auto& place : places) EXPECT_EQ(place.value, manifest) << place.place;
  EXPECT_EQ(places[2].place, utf8_from_path(scratch / "profile" / "NativeMessagingHosts" / "com.brunavel.arvendo.json"));
  EXPECT_TRUE(leftovers().empty());
}

// Runs only when the build defines where the shipped package lives.
TEST_F(Setup, TheShippedExtensionPreparesWithTheBuiltHost) {
#ifndef ARVENDO_EXTENSION_PACKAGE
  GTEST_SKIP() << "this tree has no extension/ yet";
#else
  fs::path installed = prepare_chrome(root, host, fs::path(ARVENDO_EXTENSION_PACKAGE));
  EXPECT_EQ(folder_inventory(installed, INSTALLATION_FILE), folder_inventory(ARVENDO_EXTENSION_PACKAGE));
  EXPECT_TRUE(fs::is_regular_file(installed / "manifest.json"));
#endif
}

// Removing the host manifest first shows that a repeat prepare rewrites it, even though it leaves
// the extension files alone.
TEST_F(Setup, SamePackageLeavesTheFolderAloneAndANewOneReplacesItKeepingABackup) {
  fs::path package = make_package("package");
  fs::path installed = prepare_chrome(root, host, package);
  // Comparing file identity, not contents, proves that the second prepare did not copy launch.js
  // again.
  std::optional<FileIdentity> before = file_identity(installed / "launch.js");
  ASSERT_TRUE(before);
  fs::remove(bridge / NATIVE_HOST_MANIFEST_FILE);

  EXPECT_EQ(prepare_chrome(root, host, package), installed);
  std::optional<FileIdentity> after = file_identity(installed / "launch.js");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*before == *after) << "an unchanged package is not copied again";
  EXPECT_TRUE(leftovers().empty()) << "no staging or backup folder";
  EXPECT_TRUE(fs::exists(bridge / NATIVE_HOST_MANIFEST_FILE)) << "the manifest is written again";

  // A package with different files replaces the installation in place. It leaves exactly one
  // backup, named extension-previous- plus 16 characters, which holds the old files.
  fs::path newer = make_package("newer", "two");
  EXPECT_EQ(prepare_chrome(root, host, newer), installed);
  EXPECT_EQ(read_bytes(installed / "launch.js"), "// launch.js two\n");
  auto left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("extension-previous-", 0), 0u);
  EXPECT_EQ(left[0].size(), std::string("extension-previous-").size() + 16);
  EXPECT_EQ(read_bytes(bridge / left[0] / "launch.js"), "// launch.js one\n");
}

TEST_F(Setup, AlteredOrLinkedInstallationIsNeverReplaced) {
  fs::path installed = prepare_chrome(root, host, make_package("package"));
  fs::path newer = make_package("newer", "two");
  // An inventory larger than any state file is not read, even when what it
  // begins with is the right one (blanks after a JSON value are still JSON).
  const std::string inventory = read_bytes(installed / INSTALLATION_FILE);
  write_bytes(installed / INSTALLATION_FILE, inventory + std::string(MAX_JSON_BYTES, ' '));
  EXPECT_EQ(refusal([&] { prepare_chrome(root, host, newer); }), EXTENSION_ALTERED);
  EXPECT_EQ(read_bytes(installed / "launch.js"), "// launch.js one\n");
  write_bytes(installed / INSTALLATION_FILE, inventory);

  // Flipping one bit makes launch.js disagree with its recorded hash. The install is refused and
  // the edited file stays as it is.
  std::string edited = read_bytes(installed / "launch.js");
  edited[0] ^= 1;
  write_bytes(installed / "launch.js", edited);
  EXPECT_EQ(refusal([&] { prepare_chrome(root, host, newer); }), EXTENSION_ALTERED);
  EXPECT_EQ(read_bytes(installed / "launch.js"), edited);
  EXPECT_TRUE(leftovers().empty());

  // install_extension_files is called directly here. A missing file counts as alteration, and so
  // do an extra file and an extra subfolder.
  fs::remove(installed / "launch.js");
  EXPECT_EQ(refusal([&] { install_extension_files(bridge, newer); }), EXTENSION_ALTERED);
  write_bytes(installed / "extra.js", "x");
  fs::create_directory(installed / "sub");
  EXPECT_EQ(refusal([&] { install_extension_files(bridge, newer); }), EXTENSION_ALTERED);

  // Without the record, the read itself fails and its filesystem_error comes through instead of a
  // ProtocolError.
  fs::remove(installed / INSTALLATION_FILE);
  EXPECT_THROW(install_extension_files(bridge, newer), fs::filesystem_error) << "no inventory: the read failure";

  fs::remove_all(installed);
  // Where a junction can be made, an installation that is a junction is refused. remove_tree must
  // then remove only the junction, and newer still holding launch.js shows that the target was not
  // emptied.
  if (arvendo::test::planted(arvendo::test::make_junction(newer, installed), "installation is a junction", true)) {
    EXPECT_EQ(refusal([&] { install_extension_files(bridge, newer); }), EXTENSION_FOLDER_IS_LINK);
    std::error_code error;
    remove_tree(installed, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(fs::exists(newer / "launch.js"));
  }
  // The rest of the test needs a symbolic link and is skipped where link_skip gives a reason.
  if (auto why = arvendo::test::link_skip(arvendo::test::make_link(newer, installed))) GTEST_SKIP() << *why;
  EXPECT_EQ(refusal([&] { install_extension_files(bridge, newer); }), EXTENSION_FOLDER_IS_LINK);
}

// Each case builds its package and picks its host inside the loop. After the refusal, the test
// checks that there is no extension folder, no host manifest and no registration.
TEST_F(Setup, BadPackagesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<fs::path()> package;
    std::function<fs::path()> host;
    std::string refusal;
  };
  auto real_host = [&] { return host; };
  std::vector<Case> cases = {
      {"four files",
       [&] {
         fs::path p = make_package("four");
         fs::remove(p / "setup.html");
         return p;
       },
       real_host, PACKAGE_INVALID},
      {"a subfolder",
       [&] {
         fs::path p = make_package("sub");
         fs::create_directory(p / "icons");
         return p;
       },
       real_host, PACKAGE_INVALID},
      {"another key", [&] { return make_package("foreign", "one", FOREIGN_KEY); }, real_host, EXTENSION_IDENTITY_DIFFERS},
      {"a key that is not Base64", [&] { return make_package("garbled", "one", "not*base64"); }, real_host,
       EXTENSION_IDENTITY_DIFFERS},
      {"another version", [&] { return make_package("old", "one", build::EXTENSION_KEY, "0.2.19"); }, real_host,
       EXTENSION_VERSION_DIFFERS},
      {"no manifest",
       [&] {
         fs::path p = make_package("bare");
         fs::remove(p / "manifest.json");
         return p;
       },
       real_host, PACKAGE_INCOMPLETE},
      {"no host", [&] { return make_package("nohost"); }, [&] { return scratch / "ChromeHost" / "missing"; },
       PACKAGE_INCOMPLETE},
  };
  // The link case is added only when a test link can be made in scratch.
  if (arvendo::test::planted(arvendo::test::make_link(scratch / "a-file", scratch / "a-link"), "a link"))
    cases.push_back({"a link",
                     [&] {
                       fs::path p = make_package("link");
                       EXPECT_FALSE(arvendo::test::make_link(p / "launch.js", p / "alias.js"));
                       return p;
                     },
                     real_host, PACKAGE_INVALID});
  for (const auto& c : cases) {
    fs::path package = c.package();
    EXPECT_EQ(refusal([&] { prepare_chrome(root, c.host(), package); }), c.refusal) << c.name;
    EXPECT_FALSE(fs::exists(bridge / "extension")) << c.name;
    EXPECT_FALSE(fs::exists(bridge / NATIVE_HOST_MANIFEST_FILE)) << c.name;
    for (const auto& place : native_host_registration(HOST_NAME)) EXPECT_FALSE(place.value) << c.name;
  }
  EXPECT_EQ(refusal([&] { prepare_chrome(root, std::nullopt, make_package("dev")); }), NOT_INSTALLED)
      << "a development run must name its host";
}

// This test program acts as the host and is told to report another version. The failed check must
// leave the old files, the host manifest and every registration unchanged.
TEST_F(Setup, FailedHostCheckKeepsThePreviousIntegration) {
  fs::path installed = prepare_chrome(root, host, make_package("package"));
  const std::string manifest = read_bytes(bridge / NATIVE_HOST_MANIFEST_FILE);
  chrome_testing::ScopedEnv mode("ARVENDO_FAKE_HOST", "other-version");
  EXPECT_EQ(refusal([&] { prepare_chrome(root, ARVENDO_TEST_EXE, make_package("newer", "two")); }), HOST_WRONG_ANSWER);
  EXPECT_EQ(read_bytes(installed / "launch.js"), "// launch.js one\n");
  EXPECT_EQ(read_bytes(bridge / NATIVE_HOST_MANIFEST_FILE), manifest);
  for (const auto& place : native_host_registration(HOST_NAME)) EXPECT_EQ(place.value, manifest);
}

// Against the real host, only the build's version passes. The fake host then changes one thing in
// its reply per mode. Only echo is accepted, exit-3 is reported with its exit code, and hang meets
// the time limit.
TEST_F(Setup, HostCheckAcceptsOnlyTheExactAnswer) {
  EXPECT_TRUE(verify_native_host(host, build::VERSION));
  EXPECT_EQ(refusal([&] { verify_native_host(host, "0.2.21"); }), HOST_WRONG_ANSWER);
  struct Case {
    const char* mode;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"echo", "(accepted)"},
      {"other-version", HOST_WRONG_ANSWER},
      {"extra-byte", HOST_WRONG_ANSWER},
      {"two-frames", HOST_WRONG_ANSWER},
      {"protocol-true", HOST_WRONG_ANSWER},
      {"id-float", HOST_WRONG_ANSWER},
      {"extra-key", HOST_WRONG_ANSWER},
      {"other-nonce", HOST_WRONG_ANSWER},
      {"nothing", HOST_WRONG_ANSWER},
      {"broken-frame", HOST_WRONG_ANSWER},
      {"exit-3", "ArvendoChromeHost.exe encerrou sem responder (codigo 3). A integracao anterior foi preservada."},
      {"hang", HOST_CHECK_TIMEOUT},
  };
  for (const auto& c : cases) {
    chrome_testing::ScopedEnv mode("ARVENDO_FAKE_HOST", std::string(c.mode));
    // Only the hanging host meets the (shrunk) limit; the others get time
    // enough on a loaded machine.
    auto limit = std::string(c.mode) == "hang" ? 2s : 60s;
    EXPECT_EQ(refusal([&] { verify_native_host(ARVENDO_TEST_EXE, build::VERSION, limit); }), c.refusal) << c.mode;
  }
}

// The file has no execute permission, so starting it fails. The message carries the system's error
// code.
TEST_F(Setup, HostThatCannotStartIsReportedWithTheSystemsCode) {
  const fs::path not_executable = scratch / "ArvendoChromeHost";
  write_bytes(not_executable, "#!/bin/sh\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(refusal([&] { verify_native_host(not_executable, build::VERSION); }),
            "Nao foi possivel iniciar ArvendoChromeHost.exe (codigo 13). Verifique a instalacao do aplicativo.");
  // The Windows policy refusals, as the process layer reports them there.
  for (int code : {577, 4551, 1260}) {
    try {
      // host_start_failure returns an exception_ptr. Rethrowing it lets the test check the
      // exception's type as well as its text.
      std::rethrow_exception(host_start_failure(code));
    } catch (const NativeHostBlocked& error) {
      EXPECT_EQ(std::string(error.what()),
                "O Windows bloqueou ArvendoChromeHost.exe (codigo " + std::to_string(code) +
                    "). A integracao anterior foi preservada. Nao desative a protecao; este componente precisa de "
                    "aprovacao do Windows.");
    } catch (...) {
      ADD_FAILURE() << code << " is not NativeHostBlocked";
    }
  }
  // When no code is known, the message says so in place of a number.
  EXPECT_EQ(refusal([] { std::rethrow_exception(host_start_failure(std::nullopt)); }),
            "Nao foi possivel iniciar ArvendoChromeHost.exe (codigo indisponivel). Verifique a instalacao do aplicativo.");
  // Catching NativeHostBlocked before ProtocolError tells the two apart: code 5 must land only in
  // the second handler.
  EXPECT_THROW(std::rethrow_exception(host_start_failure(5)), ProtocolError);
  try {
    std::rethrow_exception(host_start_failure(5));
  } catch (const NativeHostBlocked&) {
    ADD_FAILURE() << "access denied is no policy block";
  } catch (const ProtocolError&) {
  }
}

// Chrome's user-data folder with profiles, each listing the extensions of
// `extensions` in its Preferences (or Secure Preferences, where Chrome keeps
// the ones it guards).
struct ProfileCase {
  std::string name;
  std::map<std::string, std::vector<std::string>> profiles;  // folder -> extension IDs
  // When set, it is written to Local State as the last used profile. When unset, no Local State
  // file is written.
  std::optional<std::string> last_used;
  // The folder profile_with_extension must return, or nullopt when none should be chosen.
  std::optional<std::string> chosen;
};

// Writes profiles in map order, which is sorted by folder name, and alternates the file: the
// first, third and so on go to Preferences, the others to Secure Preferences. For example, Default
// and Profile 1 put Default in Preferences and Profile 1 in Secure Preferences, so both files must
// be read.
void write_profiles(const fs::path& user_data, const ProfileCase& c) {
  bool secure = false;
  for (const auto& [folder, ids] : c.profiles) {
    Json settings = Json::object();
    for (const auto& id : ids) settings[id] = Json{{"path", "/somewhere"}, {"location", 4}};
    fs::create_directories(user_data / folder);
    write_bytes(user_data / folder / (secure ? "Secure Preferences" : "Preferences"),
                dump_json(Json{{"extensions", {{"settings", settings}}}, {"profile", {{"name", folder}}}}, JSON_PRETTY));
    secure = !secure;
  }
  if (c.last_used) write_bytes(user_data / "Local State", dump_json(Json{{"profile", {{"last_used", *c.last_used}}}}, JSON_PRETTY));
}

TEST_F(Setup, TheProfileThatHoldsTheExtensionIsChosenAndNoOther) {
  const std::string ours = EXTENSION_ID();
  // Has the same length as an extension ID but is not ours.
  const std::string other(32, 'b');
  // The expected choices: a single holder wins. Among several holders, the last used one wins if
  // it holds the extension, otherwise Default. With neither, Profile 2 is chosen over Profile 3.
  const std::vector<ProfileCase> cases{
      {"only the second profile holds it", {{"Default", {other}}, {"Profile 1", {other, ours}}}, "Default", "Profile 1"},
      {"several hold it: the one used last", {{"Default", {ours}}, {"Profile 1", {ours}}, {"Profile 2", {ours}}}, "Profile 2", "Profile 2"},
      {"several hold it, the last used not", {{"Default", {ours}}, {"Profile 1", {other}}, {"Profile 2", {ours}}}, "Profile 1", "Default"},
      {"several hold it, no Default", {{"Profile 3", {ours}}, {"Profile 2", {ours}}}, std::nullopt, "Profile 2"},
      {"none holds it", {{"Default", {other}}, {"Profile 1", {}}}, "Profile 1", std::nullopt},
      {"no profiles at all", {}, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own user-data folder, so files from earlier cases cannot leak in.
    const fs::path user_data = scratch / ("user-data-" + std::to_string(++n));
    write_profiles(user_data, c);
    EXPECT_EQ(profile_with_extension(user_data, ours), c.chosen) << c.name;
  }
}

// Setup records the profile where it finds the extension, and forgets it
// once no profile holds it.
TEST_F(Setup, PrepareRecordsTheProfileThatHoldsTheExtension) {
  const fs::path user_data = scratch / "chrome-user-data";
  chrome_testing::ScopedEnv chrome_data("ARVENDO_CHROME_USER_DATA", utf8_from_path(user_data));
  // Profile 1 is second in map order, so its extension list lands in Secure Preferences. Removing
  // that file below leaves no profile holding the extension.
  write_profiles(user_data, {"", {{"Default", {}}, {"Profile 1", {EXTENSION_ID()}}}, "Default", {}});
  fs::path package = make_package("package");
  prepare_chrome(root, host, package);
  // The settings file is pretty JSON with a single key.
  EXPECT_EQ(read_bytes(bridge / CHROME_SETTINGS_FILE), "{\n  \"profile_directory\": \"Profile 1\"\n}");
  EXPECT_EQ(recorded_chrome_profile(bridge), "Profile 1");

  fs::remove(user_data / "Profile 1" / "Secure Preferences");
  prepare_chrome(root, host, package);
  EXPECT_FALSE(fs::exists(bridge / CHROME_SETTINGS_FILE));
  EXPECT_EQ(recorded_chrome_profile(bridge), std::nullopt);

  // A record that names a path, not a profile folder, is not used.
  for (const char* name : {"../Profile 1", "--user-data-dir=/tmp/x", "", "a/b"}) {
    // Each bad name is written as the only key. recorded_chrome_profile must reject it, the empty
    // name included.
    write_bytes(bridge / CHROME_SETTINGS_FILE, dump_json(Json{{"profile_directory", name}}, JSON_PRETTY));
    EXPECT_EQ(recorded_chrome_profile(bridge), std::nullopt) << name;
  }
}

TEST_F(Setup, ExtensionsPageOpensInChromeOrFailsWithoutIt) {
  const fs::path record = scratch / "arguments";
  const fs::path chrome = scratch / "chrome";
  // A shell script stands in for Chrome. It writes its arguments to a .tmp file and then renames
  // it, so the test never reads a half-written record.
  write_bytes(chrome, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + utf8_from_path(record) + ".tmp' && mv '" + utf8_from_path(record) +
                          ".tmp' '" + utf8_from_path(record) + "'\n");
  fs::permissions(chrome, fs::perms::owner_all);
  {
    chrome_testing::ScopedEnv use("ARVENDO_CHROME", utf8_from_path(chrome));
    open_extension_settings();
  }
  // The browser outlives us by design; wait for what it wrote.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  std::string args = read_bytes(record);
  // Either argument list is accepted: with or without --no-sandbox ahead of the page.
  EXPECT_TRUE(args == "chrome://extensions/\n" || args == "--no-sandbox\nchrome://extensions/\n") << args;

  // Pointing ARVENDO_CHROME at a file that does not exist makes opening fail with the not-found
  // message.
  chrome_testing::ScopedEnv none("ARVENDO_CHROME", utf8_from_path(scratch / "no-chrome"));
  EXPECT_EQ(refusal([] { open_extension_settings(); }), "Chrome nao encontrado.");
}

// This program doubles as a faulty native host: with ARVENDO_FAKE_HOST set
// and an origin as its argument it answers one host_info its way.
int fake_host(const std::string& mode) {
  // Reads one request frame and exits with 1 if it is unreadable or missing. The reply echoes the
  // request's nonce along with the build's version, then each mode changes one field or how the
  // reply is sent.
  std::optional<Json> request;
  try {
    request = read_frame(std::cin);
  } catch (...) {
    return 1;
  }
  if (!request) return 1;
  Json reply{{"id", 1}, {"ok", true}, {"nonce", (*request)["nonce"]}, {"version", build::VERSION}, {"protocol", 1}};
  std::string tail;
  // Sleeps far longer than the 2 s limit the test gives this mode, so the check must time out.
  if (mode == "hang") std::this_thread::sleep_for(120s);
  if (mode == "exit-3") return 3;
  if (mode == "nothing") return 0;
  if (mode == "other-version") reply["version"] = "0.2.19";
  if (mode == "protocol-true") reply["protocol"] = true;
  // 1.0 is stored as a float, unlike the integer 1, and the check must refuse it.
  if (mode == "id-float") reply["id"] = 1.0;
  if (mode == "extra-key") reply["extra"] = 0;
  if (mode == "other-nonce") reply["nonce"] = new_nonce();
  // extra-byte and two-frames send a valid reply followed by more output, which the check must
  // refuse.
  if (mode == "extra-byte") tail = "\n";
  if (mode == "two-frames") tail = frame_bytes(reply);
  if (mode == "broken-frame") {
    // Sends these raw bytes in place of a frame from write_frame, then exits with 0.
    std::cout << std::string("\x10\x00\x00\x00{}", 6) << std::flush;
    return 0;
  }
  write_frame(std::cout, reply);
  std::cout << tail << std::flush;
  return 0;
}

int main(int argc, char** argv) {
  if (!fake_host_mode().empty() && argc == 2 && std::string(argv[1]).rfind("chrome-extension://", 0) == 0) {
    return fake_host(fake_host_mode());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
