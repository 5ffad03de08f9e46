// sign-release: signs a release manifest for the agent's update check, and
// makes the Ed25519 key that does it.
//
//   sign-release --generate-key PRIVATE.pem      new key (owner-only file);
//                                                prints the public key in Base64
//   sign-release --public-key PRIVATE.pem        prints the public key again
//   sign-release --key PRIVATE.pem --manifest MANIFEST.json [--package PACKAGE.zip]
//                [--announce NEXT_PUBLIC_KEY] [--out ENVELOPE.json]
//       the envelope over the manifest. Without --package and --announce the
//       manifest file's bytes are signed exactly as they are; with --package
//       the manifest's sha256 and size are set from the package, with
//       --announce its next_public_key is set to that Base64 public key (the
//       key that is to sign later releases: agents that accept this manifest
//       trust it from then on), and the manifest is signed as JSON indented
//       by 2. Before anything is written, the envelope is verified
//       as an agent with no sequence on record would verify it (signature,
//       members, versions, sequence of at least 1, expiry, download path,
//       package fields; and with --package the package itself), so a
//       manifest every agent would refuse is never signed. The signed
//       manifest's summary, its sequence included, goes to standard output
//       with --out, else to standard error (the envelope takes standard
//       output).
//
// The printed public key is what the build constant ARVENDO_RELEASE_PUBLIC_KEY
// (or its development override) takes.
#include <CLI/CLI.hpp>

#include <iostream>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/fs.h"
#include "updates/manifest.h"
#include "updates/release_signing.h"

namespace fs = std::filesystem;
using namespace arvendo;

namespace {

std::string read_or_fail(const fs::path& path, const char* what) {
  auto bytes = read_file(path);
  if (!bytes) throw std::runtime_error(std::string("cannot read ") + what + " " + utf8_from_path(path));
  return *bytes;
}

int generate_key(const fs::path& path) {
  std::string pem = ed25519_generate_private_pem();
  // 0600 from the start; never overwrite an existing key.
  bool created = create_file_exclusive(path, pem);
  std::string public_key = ed25519_public_key(pem);
  wipe(pem);
  if (!created) throw std::runtime_error("refusing to overwrite existing file " + utf8_from_path(path));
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

// Every agent is at least this version; the check of a manifest that offers
// an older version than the agent runs is the agent's own.
constexpr const char* ANY_INSTALLED_VERSION = "0.0.0";

// The manifest with sha256 and size taken from the package (when given) and
// the next key announced (when given).
std::string completed(const std::string& manifest_text, const std::string& package, const std::string& announce) {
  auto manifest = parse_json(manifest_text);
  if (!manifest || !manifest->is_object()) throw std::runtime_error("the manifest is not a JSON object");
  if (!package.empty()) {
    const fs::path path = path_from_utf8(package);
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error)))
      throw std::runtime_error("the package is not a regular file: " + utf8_from_path(path));
    (*manifest)["sha256"] = sha256_file(path);
    (*manifest)["size"] = static_cast<long long>(fs::file_size(path));
  }
  if (!announce.empty()) {
    auto key = base64_decode(announce);
    if (!key || key->size() != RELEASE_PUBLIC_KEY_BYTES)
      throw std::runtime_error("--announce takes a public key as sign-release --public-key prints it");
    (*manifest)["next_public_key"] = announce;
  }
  return dump_json(*manifest, JSON_PRETTY) + "\n";
}

int sign(const fs::path& key_path, const fs::path& manifest_path, const std::string& package,
         const std::string& announce, const std::string& out) {
  std::string manifest = read_or_fail(manifest_path, "manifest");
  if (!package.empty() || !announce.empty()) manifest = completed(manifest, package, announce);
  if (manifest.size() > MAX_MANIFEST_PAYLOAD_BYTES)
    throw std::runtime_error("manifest is " + std::to_string(manifest.size()) + " bytes; the agent accepts at most " +
                             std::to_string(MAX_MANIFEST_PAYLOAD_BYTES));
  std::string pem = read_or_fail(key_path, "private key");
  Json envelope = sign_manifest_envelope(pem, manifest);
  std::string public_key = ed25519_public_key(pem);
  wipe(pem);
  VerifiedRelease release;
  try {
    release = verify_manifest(envelope, public_key, ANY_INSTALLED_VERSION, 0);
    if (!package.empty()) verify_download(path_from_utf8(package), release);
  } catch (const ProtocolError& refusal) {
    throw std::runtime_error(std::string("an agent would refuse this manifest: ") + refusal.what());
  }
  if (out.empty()) {
    std::cout << dump_json(envelope, JSON_LINE) << "\n";
  } else {
    write_json_file(path_from_utf8(out), envelope, JSON_LINE);
  }
  (out.empty() ? std::cerr : std::cout) << "signed version " << release.version << " (minimum "
                                        << release.minimum_version << "), sequence " << release.sequence
                                        << ", expires " << release.expires_at << ", package " << release.size
                                        << " bytes sha256 " << release.sha256
                                        << (release.next_public_key ? ", announces key " + *release.next_public_key : "")
                                        << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Signs release manifests for the Arvendo update check.", "sign-release"};
  std::string generate, public_key, key, manifest, out, package, announce;
  auto* gen_opt = app.add_option("--generate-key", generate, "write a new Ed25519 private key (PEM) to this file");
  auto* pub_opt = app.add_option("--public-key", public_key, "print the Base64 public key of this private key");
  auto* key_opt = app.add_option("--key", key, "private key (PEM) that signs");
  auto* man_opt = app.add_option("--manifest", manifest, "manifest JSON file to sign, byte for byte");
  auto* out_opt = app.add_option("--out", out, "write the envelope here instead of standard output");
  auto* package_opt =
      app.add_option("--package", package, "release package whose SHA-256 and size go into the manifest");
  auto* announce_opt = app.add_option("--announce", announce,
                                      "Base64 public key of the next release key, announced in the manifest");
  gen_opt->excludes(pub_opt, key_opt, man_opt, out_opt, package_opt, announce_opt);
  pub_opt->excludes(key_opt, man_opt, out_opt, package_opt, announce_opt);
  announce_opt->needs(key_opt);
  key_opt->needs(man_opt);
  man_opt->needs(key_opt);
  out_opt->needs(key_opt);
  package_opt->needs(key_opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }

  try {
    if (!generate.empty()) return generate_key(path_from_utf8(generate));
    if (!public_key.empty()) return print_public_key(path_from_utf8(public_key));
    if (!key.empty()) return sign(path_from_utf8(key), path_from_utf8(manifest), package, announce, out);
    std::cerr << app.help();
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "sign-release: " << error.what() << "\n";
    return 1;
  }
}
