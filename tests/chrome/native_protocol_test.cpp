/*
 * Tests the native messaging protocol piece by piece: JSON encoding and decoding under a byte
 * limit, the length-prefixed frames built on them, the extension ID derived from its key, the
 * encrypted session descriptor, the setup receipt, and the key proof that opens a pipe connection.
 * Refusals are compared by their ProtocolError text through one helper, so each table case is an
 * input paired with one expected string. Pipe tests run the server half on an async thread and
 * read its outcome from a future, so both halves must finish their side of the exchange before the
 * test ends.
 */
#include "chrome/native_protocol.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <random>
#include <sstream>

#include "arvendo/extension_id.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "platform/process.h"
#include "platform/secret_store.h"
#include "scratch.h"

using namespace std::chrono_literals;
using namespace arvendo;

namespace {

// Lowest byte first, the order of a frame header; 18 becomes the bytes 0x12 0x00 0x00 0x00, which
// the writer test compares against its first frame.
std::string le32(uint32_t n) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((n >> shift) & 0xff));
  return bytes;
}

// Only ProtocolError is turned into text; any other exception escapes to the test. The frame
// reader test throws its own ProtocolError to report "(message)" or "(end)" through this same
// path.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProtocolError& error) {
    return error.what();
  }
  return "(accepted)";
}

// An object whose encoding is exactly `size` bytes: {"a":"xxx…"} is 8 + n.
Json message_of_size(size_t size) { return Json{{"a", std::string(size - 8, 'x')}}; }

}  // namespace

TEST(NativeEncoding, EscapesNonAsciiAndRefusesWhatJsonCannotCarry) {
  EXPECT_EQ(encode(Json{{"op", "stage"}, {"text", "Goi\u00e1s \u2013 ok"}, {"n", 1}, {"f", 1.5}, {"b", true}}),
            R"({"op":"stage","text":"Goi\u00e1s \u2013 ok","n":1,"f":1.5,"b":true})");
  EXPECT_EQ(refusal([] { encode(Json{{"x", std::numeric_limits<double>::quiet_NaN()}}); }), MESSAGE_INVALID);
  EXPECT_EQ(refusal([] { encode(Json{{"x", Json::array({std::numeric_limits<double>::infinity()})}}); }),
            MESSAGE_INVALID);
  // These two bytes are not valid UTF-8, so the string cannot be carried.
  EXPECT_EQ(refusal([] { encode(Json{{"x", std::string("\xff\xfe")}}); }), MESSAGE_INVALID);
  // Only an object is allowed at the top level.
  EXPECT_EQ(refusal([] { encode(Json::array({1})); }), MESSAGE_INVALID);
  // The limit is on bytes: one escaped character costs six.
  EXPECT_EQ(encode(message_of_size(MAX_MESSAGE)).size(), MAX_MESSAGE);
  EXPECT_EQ(refusal([] { encode(message_of_size(MAX_MESSAGE + 1)); }), MESSAGE_TOO_LARGE);
  std::string accented;
  for (int i = 0; i < 5460; ++i) accented += "\u00e9";
  EXPECT_EQ(encode(Json{{"a", accented}}).size(), MAX_MESSAGE);
  EXPECT_EQ(refusal([&] { encode(Json{{"a", accented + "\u00e9"}}); }), MESSAGE_TOO_LARGE);
}

TEST(NativeEncoding, DecodeAcceptsOnlyUtf8JsonObjectsWithinTheLimit) {
  struct Case {
    std::string blob;
    std::string refusal;
  };
  // Surrounding whitespace, escaped and raw UTF-8 are accepted; trailing content, a byte-order
  // mark, NaN and out-of-range numbers such as 1e400 are refused, while 1e308, -0 and an integer
  // one past 64 bits pass. The last two cases wrap MAX_MESSAGE - 8 and MAX_MESSAGE - 7 x's in
  // {"a":"…"}, giving exactly the limit and one byte over.
  const std::vector<Case> cases = {
      {"{\"op\":\"ping\",\"id\":7}", "(accepted)"},
      {"  {\"text\": \"Goi\\u00e1s\"} \n", "(accepted)"},
      {"{\"text\":\"Goi\xc3\xa1s\"}", "(accepted)"},
      {"[1,2]", MESSAGE_INVALID},
      {"\"text\"", MESSAGE_INVALID},
      {"7", MESSAGE_INVALID},
      {"null", MESSAGE_INVALID},
      {"", MESSAGE_INVALID},
      {"{\"a\":1", MESSAGE_INVALID},
      {"{\"a\":1} {}", MESSAGE_INVALID},
      {"{\"a\":\"\xff\"}", MESSAGE_INVALID},
      {"\xEF\xBB\xBF{}", MESSAGE_INVALID},
      {"{\"a\":NaN}", MESSAGE_INVALID},
      {"{\"a\":[1e400]}", MESSAGE_INVALID},
      {"{\"a\":-1e400}", MESSAGE_INVALID},
      {"{\"a\":1e308,\"b\":-0,\"c\":18446744073709551616}", "(accepted)"},
      {std::string(R"({"a":")") + std::string(MAX_MESSAGE - 8, 'x') + "\"}", "(accepted)"},
      {std::string(R"({"a":")") + std::string(MAX_MESSAGE - 7, 'x') + "\"}", MESSAGE_TOO_LARGE},
  };
  // The prefix keeps failure output short for the oversized cases.
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { decode(c.blob); }), c.refusal) << c.blob.substr(0, 40);
  EXPECT_EQ(decode("{\"text\":\"Goi\\u00e1s\"}")["text"], "Goi\u00e1s");
  // The largest 32-bit signed integer and escaped accented text survive the round trip unchanged.
  Json back = decode(encode(Json{{"id", 2147483647}, {"t", "\u00e7\u00e3o"}}));
  EXPECT_EQ(back["id"], 2147483647);
  EXPECT_EQ(back["t"], "\u00e7\u00e3o");
}

TEST(NativeFrames, ReaderGivesMessagesAndRefusesBrokenFrames) {
  struct Case {
    std::string input;
    std::string refusal;
  };
  const std::string body = R"({"op":"ping"})";
  // The body is 13 bytes. Empty input is a clean end, not an error; a zero length, or any length
  // over the limit, is refused by size even when enough bytes follow, so the header is checked
  // before the body is read; a header claiming 20 bytes with 13 present is incomplete.
  const std::vector<Case> cases = {
      {"", "(end)"},
      {std::string("\x0d\x00\x00", 3), FRAME_HEADER_INCOMPLETE},
      {le32(0), FRAME_SIZE_INVALID},
      {le32(MAX_MESSAGE + 1) + std::string(MAX_MESSAGE + 1, ' '), FRAME_SIZE_INVALID},
      {le32(0xffffffffu), FRAME_SIZE_INVALID},
      {le32(20) + body, FRAME_INCOMPLETE},
      {le32(static_cast<uint32_t>(body.size())) + body, "(message)"},
      {le32(2) + "[]", MESSAGE_INVALID},
  };
  // Each case reads from its own stream, so one case's leftover bytes cannot reach the next.
  for (const auto& c : cases) {
    std::istringstream input(c.input);
    std::string result = refusal([&] {
      auto message = read_frame(input);
      throw ProtocolError(message ? "(message)" : "(end)");
    });
    EXPECT_EQ(result, c.refusal) << c.input.size() << " bytes";
  }
}

TEST(NativeFrames, WriterAndReaderAgreeAcrossSeveralFrames) {
  std::stringstream stream;
  const Json big = message_of_size(MAX_MESSAGE);
  write_frame(stream, Json{{"id", 1}, {"ok", true}});
  write_frame(stream, big);
  std::string bytes = stream.str();
  // {"id":1,"ok":true} is 18 bytes, so the first header must be 18.
  ASSERT_EQ(bytes.substr(0, 4), le32(18));
  EXPECT_EQ(bytes.substr(4, 18), R"({"id":1,"ok":true})");
  EXPECT_EQ(bytes.size(), 4 + 18 + 4 + MAX_MESSAGE);
  EXPECT_EQ(read_frame(stream), (Json{{"id", 1}, {"ok", true}}));
  EXPECT_EQ(read_frame(stream), big);
  // Reading past the last frame gives nullopt, matching the empty-input case.
  EXPECT_EQ(read_frame(stream), std::nullopt);

  std::ostringstream refusing;
  // A stream already in a bad state must surface as std::ios_base::failure instead of the frame
  // being lost quietly.
  refusing.setstate(std::ios::badbit);
  EXPECT_THROW(write_frame(refusing, Json{{"id", 1}}), std::ios_base::failure);
  std::ostringstream untouched;
  // The size is checked before anything is written, header included.
  EXPECT_THROW(write_frame(untouched, message_of_size(MAX_MESSAGE + 1)), ProtocolError);
  EXPECT_TRUE(untouched.str().empty()) << "an oversized message writes nothing";
}

// The ID depends only on the key, so the built-in key, the ID fixed at build time and the runtime
// accessors must all name the same extension. Malformed Base64 gives nullopt instead of throwing.
TEST(ExtensionIdentity, IdFollowsFromTheKey) {
  EXPECT_EQ(extension_id_from_key(build::EXTENSION_KEY), "jeohmppnlhclighmjbpgianabdgbpnni");
  // The built-in ID is computed when the build is configured: it must be the
  // one the rule gives for the built-in key.
  EXPECT_EQ(std::string(build::EXTENSION_ID), extension_id_from_key(build::EXTENSION_KEY));
  EXPECT_EQ(EXTENSION_ID(), "jeohmppnlhclighmjbpgianabdgbpnni");
  EXPECT_EQ(EXTENSION_ORIGIN(), "chrome-extension://jeohmppnlhclighmjbpgianabdgbpnni/");
  // SHA-256("") starts e3b0c442 98fc1c14 9afbf4c8 996fb924.
  EXPECT_EQ(extension_id_from_key(""), "odlameecjipmbmbejkplpemijjgpljce");
  EXPECT_EQ(extension_id_from_key("not base64!"), std::nullopt);
  // Three characters is not a whole Base64 group.
  EXPECT_EQ(extension_id_from_key("QQ="), std::nullopt);
  EXPECT_EQ(std::string(HOST_NAME), "com.brunavel.arvendo");
}

// The configuration's own computation of the ID against the rule, for keys
// whose decoded length puts the hash's padding on each side of a block's end
// (55, 56, 63, 64 bytes) and every Base64 padding.
TEST(ExtensionIdentity, ConfigurationComputesTheSameIdAsTheRule) {
#ifndef ARVENDO_EXTENSION_ID_SCRIPT
  // Without the script's path the check cannot run here, so it is skipped.
  GTEST_SKIP() << "the configuration's script runs on the build machine only";
#else
  // A fixed seed gives the same keys on every run, so a failure names a key that can be replayed.
  std::mt19937 bytes_of(28);
  for (int length : {0, 1, 2, 3, 55, 56, 57, 63, 64, 65, 120, 294}) {
    std::string raw(static_cast<size_t>(length), '\0');
    for (char& c : raw) c = static_cast<char>(bytes_of() & 0xFF);
    const std::string key = base64_encode(raw);
    // The script prints the ID followed by a newline, which the comparison adds to the rule's
    // result.
    ProcessResult run = run_and_capture({ARVENDO_CMAKE_COMMAND, "-DKEY=" + key, "-P", ARVENDO_EXTENSION_ID_SCRIPT});
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.output, extension_id_from_key(key).value() + "\n") << length << " bytes: " << key;
  }
  // A key that is not strict Base64 stops the configuration.
  for (const char* key : {"QQ=", "QR==", "not base64!"}) {
    ProcessResult run = run_and_capture({ARVENDO_CMAKE_COMMAND, std::string("-DKEY=") + key, "-P", ARVENDO_EXTENSION_ID_SCRIPT});
    // The script and the rule must refuse the same keys.
    EXPECT_NE(run.exit_code, 0) << key;
    EXPECT_EQ(extension_id_from_key(key), std::nullopt) << key;
  }
#endif
}

// scratch is declared before root because root is initialized from it; reordering would read
// scratch before it is constructed.
class SessionDescriptorTest : public ::testing::Test {
 protected:
  chrome_testing::Scratch scratch;
  std::filesystem::path root = scratch.bridge_root();
  std::string pipe = std::string(PIPE_PREFIX) + std::string(32, 'a');
  std::string key = std::string(32, '\x5a');

  std::string read_refusal() {
    return refusal([&] { read_session_descriptor(root); });
  }
};

TEST_F(SessionDescriptorTest, WrittenThroughTheSecretStoreAndReadBack) {
  // A missing descriptor file means no session, reported as nullopt.
  EXPECT_EQ(read_session_descriptor(root), std::nullopt) << "no session: nothing, not a failure";
  Json descriptor = session_descriptor(pipe, key);
  // The key is stored as lowercase hex, 64 characters for its 32 bytes.
  EXPECT_EQ(dump_json(descriptor, JSON_COMPACT), R"({"pipe":"\\\\.\\pipe\\ArvendoChrome-)" + std::string(32, 'a') +
                                                     R"(","authkey":")" + to_hex(key) +
                                                     "\"}");
  save_secret(root / SESSION_FILE, encode(descriptor));
  // Searching the raw file for part of the pipe name shows save_secret did not write it as plain
  // text.
  EXPECT_EQ(chrome_testing::read_bytes(root / SESSION_FILE).find("ArvendoChrome"), std::string::npos)
      << "the descriptor is never stored in the clear";
  auto back = read_session_descriptor(root);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pipe, pipe);
  // descriptor_key turns the hex back into the original 32 bytes.
  EXPECT_EQ(descriptor_key(*back), key);
}

TEST_F(SessionDescriptorTest, BrokenDescriptorsAreRefused) {
  const std::string hex64 = std::string(64, 'b');
  // Extra members are tolerated; authkey must be a string of exactly 64 lowercase hex characters,
  // and pipe a string of PIPE_PREFIX followed by exactly 32 hex characters.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"pipe", pipe}, {"authkey", hex64}, {"extra", 1}}, "(accepted)"},
      {Json{{"pipe", pipe}}, SESSION_INVALID},
      {Json{{"authkey", hex64}}, SESSION_INVALID},
      {Json{{"pipe", pipe}, {"authkey", std::string(64, 'B')}}, SESSION_INVALID},
      {Json{{"pipe", pipe}, {"authkey", std::string(62, 'b')}}, SESSION_INVALID},
      {Json{{"pipe", pipe}, {"authkey", 5}}, SESSION_INVALID},
      {Json{{"pipe", std::string(PIPE_PREFIX) + std::string(32, 'G')}, {"authkey", hex64}}, SESSION_INVALID},
      {Json{{"pipe", std::string(PIPE_PREFIX) + std::string(33, 'a')}, {"authkey", hex64}}, SESSION_INVALID},
      {Json{{"pipe", "\\\\.\\pipe\\Other-" + std::string(32, 'a')}, {"authkey", hex64}}, SESSION_INVALID},
      {Json{{"pipe", true}, {"authkey", hex64}}, SESSION_INVALID},
  };
  for (const auto& [descriptor, expected] : cases) {
    save_secret(root / SESSION_FILE, encode(descriptor));
    EXPECT_EQ(read_refusal(), expected) << dump_json(descriptor);
  }
  // A blob that decodes to a non-object fails in decode, before any descriptor check, so the text
  // is MESSAGE_INVALID, not SESSION_INVALID.
  save_secret(root / SESSION_FILE, "[\"not an object\"]");
  EXPECT_EQ(read_refusal(), MESSAGE_INVALID);
  // A damaged blob is the secret store's refusal, not a missing session.
  std::string blob = chrome_testing::read_bytes(root / SESSION_FILE);
  // Flipping one bit of the stored blob makes the secret store reject it with SecretStoreError,
  // which is neither nullopt nor a protocol refusal.
  blob.back() ^= 1;
  chrome_testing::write_bytes(root / SESSION_FILE, blob);
  EXPECT_THROW(read_session_descriptor(root), SecretStoreError);
}

TEST(SetupReceipt, ReplacesTheReceiptWholeAndLeavesNoTemporary) {
  chrome_testing::Scratch scratch;
  auto root = scratch.bridge_root();
  const std::string nonce(64, 'c');
  write_setup_receipt(root, nonce, "0.2.20");
  // The receipt is compact JSON with ok, nonce and version in that order.
  EXPECT_EQ(chrome_testing::read_bytes(root / SETUP_RECEIPT_FILE), R"({"ok":true,"nonce":")" + nonce + R"(","version":"0.2.20"})");
  write_setup_receipt(root, std::string(64, 'd'), "0.2.20");
  EXPECT_EQ(decode(chrome_testing::read_bytes(root / SETUP_RECEIPT_FILE))["nonce"], std::string(64, 'd'));
  size_t entries = 0;
  // After two writes the folder must hold only the receipt, so the replacement leaves no temporary
  // file behind.
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), SETUP_RECEIPT_FILE);
  }
  EXPECT_EQ(entries, 1u);
}

namespace {

// 16 random bytes as 32 hex characters give each test its own pipe name.
std::string fresh_pipe() { return std::string(PIPE_PREFIX) + random_hex(16); }

// Runs the server side of the proof on its own thread; gives its refusal text.
std::future<std::string> serve_proof(PipeServer& server, std::string key, bool then_echo) {
  // server is captured by reference, so the caller must keep it alive until the future is read;
  // key is copied in.
  return std::async(std::launch::async, [&server, key, then_echo] {
    PipeConnection connection = server.accept(20s);
    std::string result = refusal([&] { prove_key_as_server(connection, key, 20s); });
    // After a successful proof the server echoes the client's first message, then waits for one
    // more so it does not finish before the client has read the echo.
    if (result == "(accepted)" && then_echo) connection.send(connection.receive(MAX_MESSAGE, 20s));
    if (result == "(accepted)" && then_echo) connection.receive(MAX_MESSAGE, 20s);
    return result;
  });
}

}  // namespace

TEST(PipeKeyProof, SameKeyOpensTheConnectionBothWays) {
  const std::string name = fresh_pipe();
  const std::string key = random_bytes(32);
  PipeServer server(name);
  auto served = serve_proof(server, key, true);
  PipeConnection client = connect_pipe(name, 20s);
  prove_key_as_client(client, key, 20s);
  // The echo shows data flows both ways once the proof passes; the final send releases the
  // server's last wait.
  client.send(R"({"op":"ping"})");
  EXPECT_EQ(client.receive(MAX_MESSAGE, 20s), R"({"op":"ping"})");
  client.send(R"({"received":true})");
  EXPECT_EQ(served.get(), "(accepted)");
}

TEST(PipeKeyProof, AnotherKeyIsRefusedOnBothSides) {
  const std::string name = fresh_pipe();
  PipeServer server(name);
  auto served = serve_proof(server, random_bytes(32), false);
  PipeConnection client = connect_pipe(name, 20s);
  EXPECT_EQ(refusal([&] { prove_key_as_client(client, random_bytes(32), 20s); }), PIPE_PROOF_FAILED);
  // Each side checks the other's proof, so both report the same refusal.
  EXPECT_EQ(served.get(), PIPE_PROOF_FAILED);
}

TEST(PipeKeyProof, ServerThatCannotProveTheKeyIsRefused) {
  // A listener that knows the protocol but not the key: it answers the
  // client's proof with one of its own making.
  const std::string name = fresh_pipe();
  const std::string key = random_bytes(32);
  PipeServer server(name);
  auto impostor = std::async(std::launch::async, [&] {
    PipeConnection connection = server.accept(20s);
    // A challenge of its own, sent the way a real server would, draws a proof from the client.
    connection.send(encode(Json{{"challenge", random_hex(32)}}));
    Json reply = decode(connection.receive(MAX_MESSAGE, 20s));
    // Replaying the client's own proof must not pass either.
    connection.send(encode(Json{{"proof", reply["proof"]}}));
    connection.receive(MAX_MESSAGE, 20s);
  });
  PipeConnection client = connect_pipe(name, 20s);
  EXPECT_EQ(refusal([&] { prove_key_as_client(client, key, 20s); }), PIPE_PROOF_FAILED);
  // Closing the client makes the impostor's last receive fail, and that PipeError reaches the test
  // through get().
  client.close();
  EXPECT_THROW(impostor.get(), PipeError);
}

TEST(PipeKeyProof, GarbageInsteadOfAProofIsRefused) {
  const std::string name = fresh_pipe();
  PipeServer server(name);
  auto served = serve_proof(server, random_bytes(32), false);
  PipeConnection client = connect_pipe(name, 20s);
  // The server's challenge is read first, so the garbage arrives where the proof is expected.
  client.receive(MAX_MESSAGE, 20s);
  client.send("not json");
  EXPECT_EQ(served.get(), PIPE_PROOF_FAILED);
}
