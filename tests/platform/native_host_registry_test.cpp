/*
 * Tests that registering a native messaging host writes it to every place the registry reports,
 * and that registering again replaces what was there. Each place comes back from
 * native_host_registration as a name plus an optional value, which is empty until registration. On
 * Windows the value is the manifest's path as UTF-8 bytes. Elsewhere the places are files under
 * folders taken from XDG_CONFIG_HOME and ARVENDO_NATIVE_HOSTS_DIR, and each value is the
 * manifest's text. ScopedEnv points those variables into a scratch folder and restores them when
 * the test ends.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/utf.h"
#include "platform/native_host_registry.h"
#include "support.h"

using namespace arvendo;
namespace fs = std::filesystem;

namespace {

// Two random_device draws are joined so that each run gets a host name no earlier or parallel run
// has registered, and the "nothing registered yet" checks start clean.
std::string fresh_host_name() {
  std::random_device device;
  return "com.arvendo.test" + std::to_string(device()) + std::to_string(device());
}

}  // namespace

TEST(NativeHostRegistry, EveryPlaceNamesTheManifestAndARerunReplacesIt) {
  testing_support::ScratchFolder folder;
  const std::string host = fresh_host_name();
#ifdef _WIN32
  // A user folder with a non-ASCII name, as the registry must keep it.
  const fs::path first = folder.path() / L"Jo\u00e3o" / L"native-host.json";
  const fs::path second = folder.path() / L"other" / L"native-host.json";
  // Before registration no place may hold a value; streaming the place name shows which one
  // failed.
  for (const auto& place : native_host_registration(host)) EXPECT_FALSE(place.value) << place.place;
  register_native_host(host, first);
  auto places = native_host_registration(host);
  ASSERT_EQ(places.size(), 2u);
  for (const auto& place : places) {
    ASSERT_TRUE(place.value) << place.place;
    // The value is UTF-8 bytes, so building a u8string makes fs::path read them as UTF-8 rather
    // than in the system code page, and the accented folder compares equal.
    EXPECT_EQ(fs::path(std::u8string(place.value->begin(), place.value->end())), first) << place.place;
  }
  // A second registration with another path must overwrite every place, not add beside it.
  register_native_host(host, second);
  for (const auto& place : native_host_registration(host)) {
    EXPECT_EQ(fs::path(std::u8string(place.value->begin(), place.value->end())), second) << place.place;
  }
#else
  testing_support::ScopedEnv config("XDG_CONFIG_HOME", utf8_from_path(folder / "config"));
  testing_support::ScopedEnv profile("ARVENDO_NATIVE_HOSTS_DIR", utf8_from_path(folder / "profile" / "NativeMessagingHosts"));
  const fs::path manifest = folder / "native-host.json";
  testing_support::write_all(manifest, "{\"name\": \"first\"}");
  for (const auto& place : native_host_registration(host)) EXPECT_FALSE(place.value) << place.place;
  register_native_host(host, manifest);
  auto places = native_host_registration(host);
  // Two places come from the config folder and one from the override folder, in the order checked
  // below.
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[0].place, utf8_from_path(folder / "config" / "google-chrome" / "NativeMessagingHosts" / (host + ".json")));
  EXPECT_EQ(places[1].place, utf8_from_path(folder / "config" / "chromium" / "NativeMessagingHosts" / (host + ".json")));
  EXPECT_EQ(places[2].place, utf8_from_path(folder / "profile" / "NativeMessagingHosts" / (host + ".json")));
  // Each place holds a copy of the manifest's contents, not a path to it.
  for (const auto& place : places) EXPECT_EQ(place.value, "{\"name\": \"first\"}") << place.place;
  testing_support::write_all(manifest, "{\"name\": \"second\"}");
  register_native_host(host, manifest);
  for (const auto& place : native_host_registration(host)) {
    EXPECT_EQ(place.value, "{\"name\": \"second\"}") << place.place;
    size_t entries = 0;
    // Each place's folder must hold exactly one entry, so the rewrite left no temporary file
    // beside the manifest.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(place.place).parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary left beside " << place.place;
  }
  // A source manifest that does not exist surfaces as a filesystem_error from the copy.
  EXPECT_THROW(register_native_host(host, folder / "missing.json"), fs::filesystem_error);
#endif
}
