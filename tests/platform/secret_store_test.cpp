#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/utf.h"
#include "platform/secret_store.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace arvendo;
using testing_support::ScopedEnv;

namespace {

// On Linux every test gets its own key folder; DPAPI needs nothing.
class SecretStore : public ::testing::Test {
 protected:
  testing_support::ScratchFolder folder;
  ScopedEnv key_dir{"ARVENDO_SECRET_KEY_DIR", utf8_from_path(folder / "keys")};

  void expect_refused(const std::function<void()>& call, const char* message) {
    try {
      call();
      ADD_FAILURE() << "expected SecretStoreError \"" << message << "\"";
    } catch (const SecretStoreError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }

  size_t leftovers() {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (utf8_from_path(entry.path().filename()).rfind(".secret-", 0) == 0) ++count;
    }
    return count;
  }
};

}  // namespace

TEST_F(SecretStore, RoundTripThroughAFileWithoutTheSecretInIt) {
  std::string secret = "{\"access_token\":\"tok-9f8e7d6c5b4a\",\"note\":\"\xc3\xa7\"}";
  secret.push_back('\0');
  secret += "after nul";
  auto path = folder / "tenant" / "authorization.dpapi";
  save_secret(path, secret);
  std::string stored = testing_support::read_all(path);
  EXPECT_EQ(stored.find("tok-9f8e7d6c5b4a"), std::string::npos);
  EXPECT_EQ(stored.find("access_token"), std::string::npos);
  EXPECT_EQ(load_secret(path), secret);
  EXPECT_EQ(leftovers(), 0u);

  // A second save replaces the first whole.
  save_secret(path, "second");
  EXPECT_EQ(load_secret(path), "second");
  EXPECT_EQ(unprotect(protect("x")), "x");
  EXPECT_NE(protect("same"), protect("same")) << "every blob is freshly randomised";
}

TEST_F(SecretStore, SizeRules) {
  std::string largest(MAX_SECRET_BYTES, 's');
  EXPECT_FALSE(protect(largest).empty()) << "65536 bytes can be protected";
  for (size_t size : {size_t{0}, MAX_SECRET_BYTES + 1}) {
    std::string data(size, 'x');
    expect_refused([&] { protect(data); }, SECRET_SIZE_MESSAGE);
    expect_refused([&] { unprotect(data); }, SECRET_SIZE_MESSAGE);
  }
  auto path = folder / "sub" / "s.dpapi";
  expect_refused([&] { save_secret(path, ""); }, SECRET_SIZE_MESSAGE);
  // Its blob is over the limit that loading enforces: refused up front
  // rather than stored as a file that can never be read back.
  expect_refused([&] { save_secret(path, largest); }, SECRET_SIZE_MESSAGE);
  EXPECT_FALSE(fs::exists(folder / "sub")) << "a refused save creates nothing";

  testing_support::write_all(folder / "empty.dpapi", "");
  expect_refused([&] { load_secret(folder / "empty.dpapi"); }, SECRET_SIZE_MESSAGE);
  testing_support::write_all(folder / "big.dpapi", std::string(70000, 'b'));
  expect_refused([&] { load_secret(folder / "big.dpapi"); }, SECRET_SIZE_MESSAGE);
  EXPECT_THROW(load_secret(folder / "missing.dpapi"), fs::filesystem_error);
}

TEST_F(SecretStore, ChangedBytesAreRefused) {
  auto path = folder / "session.dpapi";
  save_secret(path, "{\"pipe\":\"p\",\"authkey\":\"k\"}");
  const std::string blob = testing_support::read_all(path);
  // Wine's DPAPI checks only the end of its blob (ciphertext and HMAC); the
  // Linux stand-in authenticates every byte.
  std::vector<size_t> positions{blob.size() - 1, blob.size() - 20, blob.size() - 40};
#ifndef _WIN32
  positions.insert(positions.end(), {0, 1, 13, blob.size() / 2});
#endif
  for (size_t at : positions) {
    std::string changed = blob;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    testing_support::write_all(path, changed);
    expect_refused([&] { load_secret(path); }, SECRET_REFUSED_MESSAGE);
  }
  expect_refused([&] { unprotect(blob.substr(0, blob.size() - 1)); }, SECRET_REFUSED_MESSAGE);
  testing_support::write_all(path, blob);
  EXPECT_EQ(load_secret(path), "{\"pipe\":\"p\",\"authkey\":\"k\"}");
}

TEST_F(SecretStore, FailedSaveKeepsThePreviousFileAndNoTemporary) {
  auto path = folder / "authorization.dpapi";
  save_secret(path, "kept");
  // The rename cannot replace a non-empty folder: the save fails after the
  // temporary was written, and the temporary goes.
  fs::create_directories(folder / "occupied" / "inside");
  EXPECT_THROW(save_secret(folder / "occupied", "lost"), fs::filesystem_error);
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(load_secret(path), "kept");
}

// A user whose profile folder has accents keeps a login like anyone else.
TEST_F(SecretStore, FoldersWithAccentsWork) {
  const fs::path user = folder.path() / path_from_utf8("Jo\xc3\xa3o") / "VORELIA";
  ScopedEnv keys("ARVENDO_SECRET_KEY_DIR", utf8_from_path(folder.path() / path_from_utf8("chaves-\xc3\xa7")));
  save_secret(user / "authorization.dpapi", "segredo");
  EXPECT_EQ(load_secret(user / "authorization.dpapi"), "segredo");
}

#ifndef _WIN32
// Linux only: Wine's DPAPI uses one fixed key for every user and prefix, so a
// blob of another user decrypts there; real Windows refuses it.
TEST_F(SecretStore, AnotherUsersKeyIsRefused) {
  auto path = folder / "authorization.dpapi";
  save_secret(path, "bound to the first key");
  fs::path key = folder / "keys" / "secret-store.key";
  ASSERT_TRUE(fs::is_regular_file(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder / "keys").permissions() & fs::perms::all, fs::perms::owner_all);
  {
    ScopedEnv other("ARVENDO_SECRET_KEY_DIR", utf8_from_path(folder / "other-user"));
    expect_refused([&] { load_secret(path); }, SECRET_REFUSED_MESSAGE);
  }
  EXPECT_EQ(load_secret(path), "bound to the first key");

  // A key others can read is not trusted.
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  expect_refused([&] { load_secret(path); }, SECRET_REFUSED_MESSAGE);
}
#endif
