// sign-release: signs a release manifest for the agent's update check, and
// makes the Ed25519 key that does it.
//
//   sign-release --generate-key PRIVATE.pem      new key (owner-only file);
//                                                prints the public key in Base64
//   sign-release --public-key PRIVATE.pem        prints the public key again
//   sign-release --key PRIVATE.pem --manifest MANIFEST.json [--out ENVELOPE.json]
//                                                the envelope over exactly the
//                                                manifest file's bytes
//
// The printed public key is what the build constant ARVENDO_RELEASE_PUBLIC_KEY
// (or its development override) takes.
#include <CLI/CLI.hpp>

#include <iostream>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/fs.h"
#include "updates/manifest.h"
#include "updates/release_signing.h"

namespace fs = std::filesystem;
using namespace arvendo;

namespace {

std::string read_or_fail(const fs::path& path, const char* what) {
  auto bytes = read_file(path);
  if (!bytes) throw std::runtime_error(std::string("cannot read ") + what + " " + path.string());
  return *bytes;
}

int generate_key(const fs::path& path) {
  std::string pem = ed25519_generate_private_pem();
  // 0600 from the start; never overwrite an existing key.
  bool created = create_file_exclusive(path, pem);
  std::string public_key = ed25519_public_key(pem);
  wipe(pem);
  if (!created) throw std::runtime_error("refusing to overwrite existing file " + path.string());
  make_owner_only(path);
  std::cout << base64_encode(public_key) << "\n";
  return 0;
}

int print_public_key(const fs::path& path) {
  std::string pem = read_or_fail(path, "private key");
  std::string public_key = ed25519_public_key(pem);
  wipe(pem);
  std::cout << base64_encode(public_key) << "\n";
  return 0;
}

int sign(const fs::path& key_path, const fs::path& manifest_path, const std::string& out) {
  std::string manifest = read_or_fail(manifest_path, "manifest");
  if (manifest.size() > MAX_MANIFEST_PAYLOAD_BYTES)
    throw std::runtime_error("manifest is " + std::to_string(manifest.size()) + " bytes; the agent accepts at most " +
                             std::to_string(MAX_MANIFEST_PAYLOAD_BYTES));
  std::string pem = read_or_fail(key_path, "private key");
  Json envelope = sign_manifest_envelope(pem, manifest);
  wipe(pem);
  if (out.empty()) {
    std::cout << dump_json(envelope, JSON_LINE) << "\n";
  } else {
    write_json_file(out, envelope, JSON_LINE);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signs release manifests for the Arvendo update check.", "sign-release"};
  std::string generate, public_key, key, manifest, out;
  auto* gen_opt = app.add_option("--generate-key", generate, "write a new Ed25519 private key (PEM) to this file");
  auto* pub_opt = app.add_option("--public-key", public_key, "print the Base64 public key of this private key");
  auto* key_opt = app.add_option("--key", key, "private key (PEM) that signs");
  auto* man_opt = app.add_option("--manifest", manifest, "manifest JSON file to sign, byte for byte");
  auto* out_opt = app.add_option("--out", out, "write the envelope here instead of standard output");
  gen_opt->excludes(pub_opt, key_opt, man_opt, out_opt);
  pub_opt->excludes(key_opt, man_opt, out_opt);
  key_opt->needs(man_opt);
  man_opt->needs(key_opt);
  out_opt->needs(key_opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }

  try {
    if (!generate.empty()) return generate_key(generate);
    if (!public_key.empty()) return print_public_key(public_key);
    if (!key.empty()) return sign(key, manifest, out);
    std::cerr << app.help();
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "sign-release: " << error.what() << "\n";
    return 1;
  }
}
