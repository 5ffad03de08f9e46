// MatrixClient against the real simulator over HTTPS on 127.0.0.1, plus a few
// local peers for the network failures the simulator cannot produce (a peer
// that speaks no TLS, one that never answers the handshake, a closed port).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "arvendo/build_config.h"
#include "base/utf.h"
#include "common/crypto.h"
#include "matrix/client.h"
#include "matrix/proxy.h"
#include "platform/environment.h"
#include "protocol/observations.h"
#include "support/links.h"
#include "support/loopback_peer.h"
#include "support/matrix_sim.h"
#include "support/windows_skips.h"

using namespace arvendo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The API prefix as a std::string, so paths for calls, fault specs and request-log lookups can be
// built with plain concatenation.
const std::string API(API_PREFIX);

// Short limits so that time-outs and the retry pause are quick to observe.
MatrixClientOptions quick() {
  // Short limits keep the timing checks fast. For example, a GET that times out on both attempts
  // costs at least 1000 + 400 + 1000 = 2400 ms, the bound ReadTimeOuts checks. The pending and
  // complete limits are set to 3000 ms, so a 1600 ms delay on /pending or /leases/complete still
  // fits within them.
  MatrixClientOptions o;
  o.timeout = 1000ms;
  o.pending_timeout = 3000ms;
  o.complete_timeout = 3000ms;
  o.retry_pause = 400ms;
  o.download_timeout = 1000ms;
  return o;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The previous value is read before overwriting, so the destructor can put back exactly what was
  // there, or remove the variable if it was unset.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    old_ = environment_variable(name);
    set_environment(name, value);
  }
  // Instances unwind in reverse order of construction. So a nested ScopedEnv for the same name, as
  // in RulesTable, restores the outer value rather than the original one.
  ~ScopedEnv() {
    if (old_)
      set_environment(name_, *old_);
    else
      unset_environment(name_);
  }

 private:
  // Kept as a raw pointer. Every caller here passes a string literal, which outlives the object.
  const char* name_;
  std::optional<std::string> old_;
};

// The outcome of one call, flattened so table rows can compare the class name and message. The
// retry delay and reason are filled only for MatrixUnavailable.
struct Caught {
  std::string cls;
  std::string message;
  std::optional<double> retry_after;
  std::string reason;
};

// MatrixUnavailable is caught before std::exception because only it carries retry_after and
// reason. Any other standard exception is named through error_class_name. When nothing throws, the
// class is "(none)", so a row that expected an error fails on the class comparison.
Caught caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const MatrixUnavailable& e) {
    return {e.class_name(), e.what(), e.retry_after, e.reason};
  } catch (const std::exception& e) {
    return {error_class_name(e), e.what(), std::nullopt, ""};
  }
  return {"(none)", "", std::nullopt, ""};
}

// An authorization made locally, never issued by the simulator. It expires in one hour and carries
// a 40-character token. Tests that must send nothing, or that talk to peers that cannot log in,
// use it instead of the device flow.
Authorization local_authorization(std::set<std::string> scopes = {"queue:read", "queue:execute", "pdf:upload",
                                                                   "registry:refresh"},
                                  std::string tenant = "VORELIA") {
  return Authorization("dev-local", tenant, utc_now() + 1h, std::move(scopes), std::string(40, 'k'));
}

// A lease built without a claim, with the same UC and holder that seed() queues. Tenant, mode and
// expiry can be varied to reach the client's local checks for wrong tenant, history mode and
// expired lease.
Lease local_lease(std::string tenant = "VORELIA", std::string mode = "segunda-via",
                  Instant expires_at = utc_now() + 10min) {
  return Lease("lease-local", "job-local", tenant, "12345678", mode, expires_at, 1,
               Holder{"Maria", "12345678901", "1980-01-02"});
}

// Every network-class failure message ends with this sentence, so the expected texts below are
// written as prefix + NET_SUFFIX.
const std::string NET_SUFFIX = " O lote tentara reconectar automaticamente.";

// One simulator process serves the whole suite. Each test starts with no faults and an empty
// request log, and ends with its temporary folders deleted. This is why request counts in a test
// reflect only that test's own traffic.
class MatrixClientTest : public ::testing::Test {
 protected:
  // The simulator is started once for the suite and made the matrix for every client. auto_approve
  // with an empty object approves each device login at once. Tests that change approval, such as
  // LoginPendingAndLogout, set it back before returning.
  static void SetUpTestSuite() {
    sim_ = new test::MatrixSim();
    sim_->use_as_matrix();
    sim_->auto_approve(Json::object());
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Clearing both before each test keeps leftover faults (for example the unused third 502 in
  // GetIsRetriedOnceAfterThePause) from firing in a later test.
  void SetUp() override {
    sim_->clear_faults();
    sim_->clear_requests();
  }

  test::MatrixSim& sim() { return *sim_; }

  // A client logged in through the device flow (approved at once).
  std::unique_ptr<MatrixClient> logged_in(MatrixClientOptions options = quick(), std::string tenant = "VORELIA") {
    auto client = std::make_unique<MatrixClient>(std::nullopt, options);
    Json started = client->begin_login(tenant, "Teste de integracao");
    EXPECT_TRUE(client->poll_login(started["device_code"]));
    EXPECT_TRUE(client->authorization().has_value());
    // The login's own requests are dropped from the log. The counts a test checks afterwards then
    // start at zero with the first call the test makes.
    sim_->clear_requests();
    return client;
  }

  Json requests() { return sim_->requests(); }
  size_t request_count() { return requests().size(); }

  // Queues one fault in the simulator for the given path. Specs below use kind, status, count,
  // delay_ms, headers, body and patch.
  int fault(Json spec) { return sim_->add_fault(spec); }

  // Queues a job for UC 12345678 with the same holder as local_lease. The returned job id is what
  // claim() is asked to take.
  std::string seed() {
    return sim_->seed_job({{"uc", "12345678"},
                           {"holder", {{"name", "Maria"}, {"document", "12345678901"}, {"birth_date", "1980-01-02"}}}});
  }

  // A fresh folder under the system temp directory, with a random suffix so parallel or repeated
  // runs do not collide. It is recorded so TearDown deletes it.
  fs::path work_folder() {
    fs::path dir = fs::temp_directory_path() / ("matrix-client-test-" + random_hex(6));
    fs::create_directories(dir);
    folders_.push_back(dir);
    return dir;
  }
  // remove_all takes the whole tree, including links and junctions planted inside a folder by
  // UploadFileChecks.
  void TearDown() override {
    for (const auto& dir : folders_) fs::remove_all(dir);
  }

  static test::MatrixSim* sim_;
  std::vector<fs::path> folders_;
};

// Storage for the suite-wide simulator pointer, set in SetUpTestSuite and cleared in
// TearDownTestSuite.
test::MatrixSim* MatrixClientTest::sim_ = nullptr;

// Binary mode keeps the bytes exact, which the size and hash checks on uploaded PDFs depend on.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// ---------------------------------------------------------------------------
// Operations end to end

TEST_F(MatrixClientTest, OneJobFromClaimToArchiveReceipt) {
  auto client = logged_in();
  Json me = client->status();
  EXPECT_EQ(me["tenant"], "VORELIA");
  EXPECT_TRUE(me["capabilities"]["assisted_pdf"].is_boolean());

  std::string job = seed();
  Json pending = client->pending();
  bool listed = false;
  // The pending list is scanned for the seeded job by id. Other jobs left in the queue by earlier
  // tests may also be listed.
  for (const auto& item : pending["items"]) listed = listed || item["job_id"] == job;
  EXPECT_TRUE(listed);

  // The same key is looked up later in the request log, to confirm it travelled as the claim's
  // idempotency key.
  std::string claim_key = new_request_id();
  std::optional<Lease> lease = client->claim(claim_key, job);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->job_id(), job);
  EXPECT_EQ(lease->uc(), "12345678");

  // A renewal must keep the lease's receipt unchanged; AnswersThatDoNotProve shows a renewal that
  // moves the fence being refused.
  Lease renewed = client->heartbeat(*lease);
  EXPECT_EQ(renewed.receipt(), lease->receipt());

  Json observation{{"schema_version", 1},
                   {"source", "equatorial_segunda_via"},
                   {"observed_at", format_iso8601(utc_now())},
                   {"complete", true},
                   {"faturas", Json::array({{{"referencia", "2026-01"}, {"valor", "10,00"}, {"vencimento", ""}}})}};
  std::string observe_key = new_request_id();
  // The request id passed here must be the one the simulator records on the observation. This ties
  // the stored observation to this call.
  Json observed = client->observe_second_copy(renewed, observation, "invoice_rows", observe_key);
  EXPECT_EQ(observed["accepted"], true);
  ASSERT_EQ(sim().observations().size(), 1u);
  EXPECT_EQ(sim().observations()[0]["request_id"], observe_key);

  fs::path spool = work_folder();
  // Large enough to go out in many pieces.
  const std::string pdf = "%PDF-1.4\n% test bill\n" + std::string(3 << 20, 'x');
  write_file(spool / "bill.PDF", pdf);
  // The upload reports its own byte count as it grows, up to the whole PDF.
  std::vector<std::pair<uint64_t, uint64_t>> counted;
  // Each callback is recorded as (sent, total). The loop below checks every total equals the file
  // size and each sent count is strictly larger than the one before.
  client->set_upload_progress([&](uint64_t sent, uint64_t total) { counted.emplace_back(sent, total); });
  Json upload = client->upload_pdf(renewed, spool / "bill.PDF", spool);
  ASSERT_TRUE(upload["upload_id"].is_string());
  std::string upload_id = upload["upload_id"];
  ASSERT_FALSE(counted.empty());
  for (size_t i = 0; i < counted.size(); ++i) {
    EXPECT_EQ(counted[i].second, pdf.size());
    if (i > 0) {
      EXPECT_GT(counted[i].first, counted[i - 1].first);
    }
  }
  EXPECT_EQ(counted.back().first, pdf.size());
  // Remembered so the later complete and archive_receipt calls can be shown not to add progress
  // callbacks.
  const size_t upload_counts = counted.size();

  // The completion has its own, longer limit: an answer slower than the
  // ordinary limit still arrives.
  fault({{"kind", "delay"}, {"path", API + "/leases/complete"}, {"delay_ms", 1600}});
  std::string complete_key = new_request_id();
  Json done = client->complete(renewed, "downloaded", {upload_id}, complete_key);
  EXPECT_EQ(done["status"], "done");

  Json receipt = client->archive_receipt(renewed, {upload_id});
  EXPECT_EQ(counted.size(), upload_counts) << "only a PDF upload reports its bytes";
  EXPECT_EQ(receipt["archive_verified"], true);

  // What went over the wire.
  Json log = requests();
  // Returns the first logged request with that method and path, or a null Json. A missing request
  // then fails every field comparison made on it.
  auto find = [&](const std::string& method, const std::string& path) {
    for (const auto& r : log)
      if (r["method"] == method && r["path"] == path) return r;
    return Json();
  };
  Json me_request = find("GET", API + "/me");
  EXPECT_EQ(me_request["accept"], "application/json");
  // The user agent is built from the build's version constant, so this check follows the version
  // without edits.
  EXPECT_EQ(me_request["user_agent"], std::string("Arvendo/") + build::VERSION);
  EXPECT_EQ(me_request["authorization"], true);
  EXPECT_EQ(me_request["idempotency_key"], "");
  EXPECT_EQ(me_request["content_type"], "");
  Json claim_request = find("POST", API + "/leases");
  EXPECT_EQ(claim_request["idempotency_key"], claim_key);
  EXPECT_EQ(claim_request["content_type"], "application/json");
  Json upload_request = find("POST", API + "/leases/" + lease->lease_id() + "/pdf");
  EXPECT_EQ(upload_request["query"], "fence=" + std::to_string(lease->fence()));
  // The upload's idempotency key is the SHA-256 hex of the PDF bytes, not a random id. The same
  // file therefore always maps to the same key.
  EXPECT_EQ(upload_request["idempotency_key"], sha256_hex(pdf));
  EXPECT_EQ(upload_request["content_type"], "application/pdf");
  EXPECT_EQ(upload_request["body_size"], pdf.size());
  EXPECT_EQ(find("POST", API + "/leases/complete")["idempotency_key"], complete_key);
  EXPECT_EQ(find("POST", API + "/leases/archive-receipt")["idempotency_key"], "");
  // The completion carried the receipt, the outcome and the ids, no method.
  Json completion = sim().completions().back()["request"];
  EXPECT_EQ(completion, (Json{{"lease_id", lease->lease_id()},
                              {"job_id", job},
                              {"fence", lease->fence()},
                              {"outcome", "downloaded"},
                              {"uploaded_ids", {upload_id}}}));
}

TEST_F(MatrixClientTest, ClaimWithoutJobAndTenantSwitch) {
  auto client = logged_in();
  // Nothing queued for this tenant: no lease.
  auto other = logged_in(quick(), "ARVENDO3");
  EXPECT_FALSE(other->claim(new_request_id()).has_value());
  EXPECT_EQ(sim().requests()[0]["body_size"], 2u);  // "{}"

  // A device that may not switch is refused by the matrix.
  EXPECT_EQ(caught([&] { client->switch_tenant("QSD"); }).message,
            "A matriz recusou o acesso. Confira a autorizacao e a versao.");  // not allowed for this device
  // A switch answers a new authorization and does not install it.
  auto master = std::make_unique<MatrixClient>(std::nullopt, quick());
  // Master approval is switched on only for this one login and switched back three lines later.
  // Logins elsewhere in the suite stay ordinary devices.
  sim().auto_approve({{"is_master", true}});
  Json started = master->begin_login("VORELIA", "Mestre");
  ASSERT_TRUE(master->poll_login(started["device_code"]));
  sim().auto_approve(Json::object());
  std::string token = master->authorization()->token();
  // The switch returns the new tenant's authorization. The unchanged token and tenant checked next
  // show the client keeps its current one.
  Authorization switched = master->switch_tenant("QSD");
  EXPECT_EQ(switched.tenant(), "QSD");
  EXPECT_EQ(master->authorization()->token(), token);
  EXPECT_EQ(master->authorization()->tenant(), "VORELIA");

  // A switch answered for another tenant is refused.
  fault({{"kind", "patch"}, {"path", API + "/device/switch"}, {"patch", {{"tenant", "ARVENDO3"}}}});
  // The simulator's answer is patched to name ARVENDO3 while QSD was asked for. The client
  // compares the answered tenant with the requested one and throws.
  EXPECT_EQ(caught([&] { master->switch_tenant("QSD"); }).message, "Autorizacao de outro contratante.");
}

TEST_F(MatrixClientTest, LoginPendingAndLogout) {
  // A null approval stops automatic approval, so polling reports false until approve_login is
  // called.
  sim().auto_approve(nullptr);
  MatrixClient client(std::nullopt, quick());
  // An empty tenant and a 100-character device name are accepted. The login the simulator recorded
  // shows the name cut to 80 characters.
  Json started = client.begin_login("", std::string(100, 'n'));
  EXPECT_FALSE(client.poll_login(started["device_code"]));
  EXPECT_FALSE(client.authorization());
  Json login = sim().logins().back();
  EXPECT_EQ(login["device_name"], std::string(80, 'n'));
  sim().approve_login();
  EXPECT_TRUE(client.poll_login(started["device_code"]));
  sim().auto_approve(Json::object());

  // Logout clears the authorization even when the call fails, and the failure
  // still reaches the caller.
  fault({{"kind", "status"}, {"path", API + "/device/revoke-self"}, {"status", 500}});
  // The 500 on revoke-self still surfaces as an exception, yet the authorization is already gone
  // when it does.
  Caught failed = caught([&] { client.logout(); });
  EXPECT_EQ(failed.message, "Matriz temporariamente indisponivel (HTTP 500).");
  EXPECT_FALSE(client.authorization());
  // Without an authorization nothing is sent.
  sim().clear_requests();
  // With no authorization, logout returns without sending and without throwing.
  client.logout();
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(MatrixClientTest, ReleaseManifestAndDownloadSendNoBearer) {
  auto client = logged_in();
  sim().set_release_manifest({{"version", "0.2.21"}});
  Json envelope = client->release_manifest();
  EXPECT_TRUE(envelope.contains("signature"));
  // The authorization field in the log is false, so no bearer header went out with the manifest
  // request.
  EXPECT_EQ(requests().back()["authorization"], false);

  // 3 MiB plus 17 bytes, filled with a position-dependent pattern. Any dropped, repeated or
  // reordered piece changes the content. The extra 17 bytes make the last piece a short one.
  std::string package(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31 % 251);
  sim().put_release_package("Arvendo-0.2.21.zip", package);
  std::string received;
  client->download(API + "/releases/Arvendo-0.2.21.zip", [&](std::string_view piece) {
    // Each piece handed to the sink is at most 1 MiB. Here that means at least four pieces for
    // this package.
    EXPECT_LE(piece.size(), 1048576u);
    received.append(piece);
  });
  EXPECT_EQ(received, package);
  EXPECT_EQ(requests().back()["authorization"], false);

  // Missing package, a redirect, a path outside the releases.
  EXPECT_EQ(caught([&] { client->download(API + "/releases/none.zip", [](std::string_view) {}); }).cls,
            "MatrixUnavailable");
  // The redirect is refused as unavailable rather than followed, just like the missing package
  // above.
  fault({{"kind", "redirect"}, {"path", API + "/releases/Arvendo-0.2.21.zip"}});
  EXPECT_EQ(caught([&] { client->download(API + "/releases/Arvendo-0.2.21.zip", [](std::string_view) {}); }).cls,
            "MatrixUnavailable");
  // /me lies outside the releases path, so the client refuses the address with a local message.
  EXPECT_EQ(caught([&] { client->download(API + "/me", [](std::string_view) {}); }).message,
            "Endereco fora do caminho permitido.");
  // The sink ends the download with its own error.
  EXPECT_EQ(caught([&] {
              // An exception thrown by the sink ends the download and reaches the caller
              // unchanged, keeping its own message.
              client->download(API + "/releases/Arvendo-0.2.21.zip",
                               [](std::string_view) { throw ProtocolError("Pacote excede o manifesto assinado."); });
            }).message,
            "Pacote excede o manifesto assinado.");
}

// ---------------------------------------------------------------------------
// HTTP error statuses

TEST_F(MatrixClientTest, HttpStatusTable) {
  // One expected mapping from an HTTP status on a given call to the exception class and message.
  // clears says whether the client drops its authorization.
  struct Row {
    int status;
    std::string path;  // relative to the API prefix
    std::string cls;
    std::string message;
    bool clears;
  };
  const std::string refused_pdf =
      "A matriz recusou o PDF: arquivo invalido, UC ou referencia diferente da tarefa. O original foi preservado; "
      "nenhum sucesso foi registrado.";
  const std::string denied = "A matriz recusou o acesso. Confira a autorizacao e a versao.";
  // The class depends on the call as well as the status. For example, 413 on the PDF upload is
  // PDFRejected, but 413 on observations is a generic ProtocolError. A 404 on the upload is also
  // generic. Only 401, 403 and 426 clear the authorization. 429 and 5xx are MatrixUnavailable,
  // while 302 and 418 are plain refusals.
  const std::vector<Row> rows = {
      {400, "pdf", "PDFRejected", refused_pdf, false},
      {413, "pdf", "PDFRejected", refused_pdf, false},
      {422, "pdf", "PDFRejected", refused_pdf, false},
      {401, "pdf", "AccessDenied", denied, true},
      {409, "pdf", "LeaseConflict", "A reserva mudou. Nao continuar esta coleta.", false},
      {404, "pdf", "ProtocolError", "A matriz recusou a operacao (HTTP 404).", false},
      {413, "/leases/observations", "ProtocolError", "A matriz recusou a operacao (HTTP 413).", false},
      {401, "/me", "AccessDenied", denied, true},
      {403, "/me", "AccessDenied", denied, true},
      {426, "/me", "AccessDenied", denied, true},
      {409, "/leases/heartbeat", "LeaseConflict", "A reserva mudou. Nao continuar esta coleta.", false},
      {429, "/leases/heartbeat", "MatrixUnavailable", "A matriz pediu intervalo. O lote retomara automaticamente.",
       false},
      {500, "/leases/heartbeat", "MatrixUnavailable", "Matriz temporariamente indisponivel (HTTP 500).", false},
      {503, "/leases/heartbeat", "MatrixUnavailable", "Matriz temporariamente indisponivel (HTTP 503).", false},
      {302, "/leases/heartbeat", "ProtocolError", "A matriz recusou a operacao (HTTP 302).", false},
      {418, "/leases/heartbeat", "ProtocolError", "A matriz recusou a operacao (HTTP 418).", false},
  };
  std::string job = seed();
  auto client = logged_in();
  std::optional<Lease> lease = client->claim(new_request_id(), job);
  ASSERT_TRUE(lease);
  fs::path spool = work_folder();
  write_file(spool / "bill.pdf", "%PDF-1.7\n");
  Json observation{{"schema_version", 1},
                   {"source", "equatorial_segunda_via"},
                   {"observed_at", format_iso8601(utc_now())},
                   {"complete", false},
                   {"faturas", Json::array()}};

  // Rows with 401, 403 or 426 remove the authorization. Each row reinstalls this copy first, so it
  // starts logged in.
  const Authorization saved = *client->authorization();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.path);
    client->set_authorization(saved);
    const std::string path = row.path == "pdf" ? API + "/leases/" + lease->lease_id() + "/pdf" : API + row.path;
    // A count of 2 lets a call that is retried see the same status on its second attempt too. The
    // answer mapped is the final one either way.
    fault({{"kind", "status"}, {"path", path}, {"status", row.status}, {"count", 2}});
    Caught c = caught([&] {
      if (row.path == "pdf")
        client->upload_pdf(*lease, spool / "bill.pdf", spool);
      else if (row.path == "/me")
        client->status();
      else if (row.path == "/leases/observations")
        client->observe_second_copy(*lease, observation, "partial_page", new_request_id());
      else
        client->heartbeat(*lease);
    });
    // Faults are cleared right away. A single-attempt call leaves its second fault unused, and it
    // must not fire in the next row.
    sim().clear_faults();
    EXPECT_EQ(c.cls, row.cls);
    EXPECT_EQ(c.message, row.message);
    EXPECT_EQ(!client->authorization().has_value(), row.clears);
    if (row.cls == "MatrixUnavailable") {
      // 429 maps to reason rate_limit with a 120-second wait. 500 and 503 map to reason server
      // with a retry_after of zero.
      EXPECT_EQ(c.reason, row.status == 429 ? "rate_limit" : "server");
      EXPECT_EQ(c.retry_after.value_or(-1), row.status == 429 ? 120.0 : 0.0);
    }
  }
}

TEST_F(MatrixClientTest, AfterA401TheNextScopedCallFailsWithoutSending) {
  auto client = logged_in();
  // A single 401 on /me. The call is not retried and the authorization is dropped.
  fault({{"kind", "status"}, {"path", API + "/me"}, {"status", 401}});
  EXPECT_EQ(caught([&] { client->status(); }).cls, "AccessDenied");
  EXPECT_FALSE(client->authorization());
  size_t sent = request_count();
  EXPECT_EQ(sent, 1u);
  // pending() needs a scope, so with no authorization it fails locally with the login prompt
  // message. The request count stays at the one from status().
  Caught next = caught([&] { client->pending(); });
  EXPECT_EQ(next.cls, "AccessDenied");
  EXPECT_EQ(next.message, "Entre na matriz antes de continuar.");
  EXPECT_EQ(request_count(), sent);
  // A request without a scope still goes out.
  sim().set_release_manifest({{"version", "0.2.21"}});
  // The release manifest needs no scope, so it is still sent after the authorization was cleared.
  EXPECT_NO_THROW(client->release_manifest());
}

TEST_F(MatrixClientTest, ScopeChecksClearTheAuthorizationBeforeSending) {
  struct Row {
    Authorization auth;
    const char* what;
  };
  // One authorization lacks a scope status() needs, and one expired a second ago. Both are
  // refused, and cleared, before any request is sent.
  const std::vector<Row> rows = {
      {local_authorization({"queue:execute"}), "scope not granted"},
      {Authorization("dev-local", "VORELIA", utc_now() - 1s, {"queue:read"}, std::string(40, 'k')), "expired"},
  };
  for (const auto& row : rows) {
    MatrixClient client(row.auth, quick());
    Caught c = caught([&] { client.status(); });
    EXPECT_EQ(c.cls, "AccessDenied") << row.what;
    EXPECT_EQ(c.message, "Autorizacao expirada ou sem permissao. Entre novamente na matriz.") << row.what;
    EXPECT_FALSE(client.authorization()) << row.what;
  }
  // Across both rows, nothing reached the simulator.
  EXPECT_EQ(request_count(), 0u);
}

// ---------------------------------------------------------------------------
// Retry and pauses

TEST_F(MatrixClientTest, GetIsRetriedOnceAfterThePause) {
  auto client = logged_in();
  // One 503: the second attempt succeeds, after the pause.
  fault({{"kind", "status"}, {"path", API + "/me"}, {"status", 503}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(client->status());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(request_count(), 2u);

  // Two server failures: two attempts, then the failure.
  sim().clear_requests();
  // Three 502 faults are queued but only two requests arrive. The client makes at most two
  // attempts per GET, and the last failure is the one reported.
  fault({{"kind", "status"}, {"path", API + "/me"}, {"status", 502}, {"count", 3}});
  EXPECT_EQ(caught([&] { client->status(); }).message, "Matriz temporariamente indisponivel (HTTP 502).");
  EXPECT_EQ(request_count(), 2u);
}

TEST_F(MatrixClientTest, DroppedConnection) {
  auto client = logged_in();
  // A POST whose connection closes before the answer: one request, no retry.
  fault({{"kind", "drop"}, {"path", API + "/leases"}, {"count", 3}});
  Caught dropped = caught([&] { client->claim(new_request_id()); });
  EXPECT_EQ(dropped.cls, "MatrixUnavailable");
  EXPECT_EQ(dropped.message, "Conexao com a matriz interrompida." + NET_SUFFIX);
  EXPECT_EQ(dropped.reason, "network");
  EXPECT_EQ(dropped.retry_after.value_or(-1), 0.0);
  EXPECT_EQ(request_count(), 1u);
  // A GET recovers on its second attempt.
  sim().clear_faults();
  // A single drop on a GET is absorbed by the retry, so status() succeeds.
  fault({{"kind", "drop"}, {"path", API + "/me"}, {"count", 1}});
  EXPECT_NO_THROW(client->status());
}

TEST_F(MatrixClientTest, PostAndRateLimitAreNotRetried) {
  auto client = logged_in();
  // Two 503s are queued, but the POST claim is sent only once and the 503 is reported directly.
  fault({{"kind", "status"}, {"path", API + "/leases"}, {"status", 503}, {"count", 2}});
  EXPECT_EQ(caught([&] { client->claim(new_request_id()); }).message, "Matriz temporariamente indisponivel (HTTP 503).");
  EXPECT_EQ(request_count(), 1u);

  sim().clear_faults();
  sim().clear_requests();
  // A 429 on a GET is not retried and does not wait for the pause. The call returns in under 400
  // ms with one request logged.
  fault({{"kind", "status"}, {"path", API + "/me"}, {"status", 429}, {"count", 2}});
  auto start = std::chrono::steady_clock::now();
  Caught paused = caught([&] { client->status(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(paused.reason, "rate_limit");
  EXPECT_GE(paused.retry_after.value_or(0), 120.0);
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(MatrixClientTest, RetryAfterVariants) {
  auto client = logged_in();
  struct Row {
    std::optional<std::string> header;
    double low, high;
  };
  // An HTTP date one hour ahead, formatted in GMT as Retry-After dates are written.
  const std::string in_an_hour = [] {
    std::time_t t = std::time(nullptr) + 3600;
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return std::string(buffer);
  }();
  // A server-given wait shorter than 120 seconds, or unusable, becomes 120. For example, "30", a
  // date in the past, "soon" and a missing header all give 120, while 600 and 600.5 are kept as
  // sent. The future date gives roughly 3600 minus the time the call took, hence the 3590 to 3601
  // window.
  const std::vector<Row> rows = {
      {"30", 120, 120},           {"600", 600, 600},        {"600.5", 600.5, 600.5}, {in_an_hour, 3590, 3601},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 120, 120},          {"soon", 120, 120},      {std::nullopt, 120, 120},
  };
  for (const auto& row : rows) {
    Json spec{{"kind", "status"}, {"path", API + "/me"}, {"status", 429}};
    if (row.header) spec["headers"] = {{"Retry-After", *row.header}};
    fault(spec);
    Caught c = caught([&] { client->status(); });
    ASSERT_TRUE(c.retry_after) << row.header.value_or("(absent)");
    EXPECT_GE(*c.retry_after, row.low) << row.header.value_or("(absent)");
    EXPECT_LE(*c.retry_after, row.high) << row.header.value_or("(absent)");
  }
}

TEST_F(MatrixClientTest, RedirectIsNotFollowed) {
  auto client = logged_in();
  // The Location points at another valid API path. Only /me appearing in the log shows the
  // redirect was reported as a refusal, not followed.
  fault({{"kind", "redirect"}, {"path", API + "/me"}, {"status", 302}, {"location", sim().origin() + API + "/pending"}});
  Caught c = caught([&] { client->status(); });
  EXPECT_EQ(c.message, "A matriz recusou a operacao (HTTP 302).");
  Json log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], API + "/me");
}

// ---------------------------------------------------------------------------
// Success answers

TEST_F(MatrixClientTest, SuccessBodyRules) {
  auto client = logged_in();
  // A 204-style answer without a body is read as an empty JSON object.
  fault({{"kind", "no_content"}, {"path", API + "/me"}});
  EXPECT_EQ(client->status(), Json::object());

  // An empty body is a protocol error, but not the wrong-content-type error the next fault
  // produces. The two cases take different paths.
  fault({{"kind", "empty"}, {"path", API + "/me"}});
  Caught empty = caught([&] { client->status(); });
  EXPECT_EQ(empty.cls, "ProtocolError");
  EXPECT_NE(empty.message, "Resposta da matriz nao e JSON.");

  fault({{"kind", "content_type"}, {"path", API + "/me"}});
  EXPECT_EQ(caught([&] { client->status(); }).message, "Resposta da matriz nao e JSON.");

  // One byte over the 2,000,000-byte cap is refused. The next fault sits exactly at the cap and is
  // accepted, with the pad string 11 bytes shorter than the body because of the JSON that wraps
  // it.
  fault({{"kind", "oversized"}, {"path", API + "/me"}, {"size", 2000001}});
  EXPECT_EQ(caught([&] { client->status(); }).message, "Resposta da matriz excede o limite.");
  // Exactly at the cap is fine.
  fault({{"kind", "oversized"}, {"path", API + "/me"}, {"size", 2000000}});
  EXPECT_EQ(client->status()["pad"].get<std::string>().size(), 2000000u - 11);

  // A JSON answer that is not an object.
  fault({{"kind", "status"}, {"path", API + "/me"}, {"status", 200}, {"body", "[1, 2]"}});
  // Valid JSON that is not an object, here an array, is refused as invalid.
  EXPECT_EQ(caught([&] { client->status(); }).message, "Resposta da matriz invalida.");
  // Deep nesting is refused rather than trusted.
  fault({{"kind", "status"}, {"path", API + "/me"}, {"status", 200},
         {"body", "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}"}});
  // 5000 nested arrays inside the object are refused with the same message as the array answer.
  EXPECT_EQ(caught([&] { client->status(); }).message, "Resposta da matriz invalida.");
  // A NUL byte does not end the answer early: what follows it is not ignored.
  fault({{"kind", "status"}, {"path", API + "/me"}, {"status", 200},
         {"body", std::string("{\"user\": \"x\"}\0{\"lixo\": 1}", 25)}});
  // The explicit length of 25 keeps the NUL and the second object in the body. The parser
  // therefore sees trailing bytes and fails with a parse message. The eight faults in this test
  // produced eight requests in total, so none of these failures triggered the GET retry.
  Caught nul = caught([&] { client->status(); });
  EXPECT_EQ(nul.cls, "ProtocolError");
  EXPECT_EQ(nul.message.rfind("Resposta da matriz nao pode ser lida como JSON: ", 0), 0u) << nul.message;
  // An answer already known to fail is not asked for again.
  EXPECT_EQ(request_count(), 8u);
}

// ---------------------------------------------------------------------------
// Network failures

TEST_F(MatrixClientTest, ReadTimeOuts) {
  auto client = logged_in();
  // A GET that times out twice: two attempts with the pause between.
  fault({{"kind", "delay"}, {"path", API + "/me"}, {"delay_ms", 2500}, {"count", 2}});
  // Two 2500 ms delays against a 1000 ms timeout: both attempts time out. The total is at least
  // 1000 + 400 + 1000 ms.
  auto start = std::chrono::steady_clock::now();
  Caught c = caught([&] { client->status(); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.cls, "MatrixUnavailable");
  EXPECT_EQ(c.message, "A matriz demorou a responder." + NET_SUFFIX);
  EXPECT_EQ(c.reason, "timeout");
  EXPECT_EQ(c.retry_after.value_or(-1), 0.0);
  EXPECT_GE(took, 2 * 1000ms + 400ms);

  // A POST that times out: one attempt.
  sim().clear_faults();
  // A POST that times out is reported after its single attempt.
  fault({{"kind", "delay"}, {"path", API + "/leases"}, {"delay_ms", 2500}, {"count", 2}});
  EXPECT_EQ(caught([&] { client->claim(new_request_id()); }).reason, "timeout");
  // The simulator finishes the delayed answer 2500 ms after it began, and the client gave up at
  // 1000 ms. Waiting 1600 ms more lets it log any request before the claims are counted.
  std::this_thread::sleep_for(1600ms);  // let the delayed answers finish before counting
  size_t claims = 0;
  for (const auto& r : requests()) claims += r["path"] == API + "/leases";
  EXPECT_EQ(claims, 1u);

  // /pending has a longer limit than /me.
  sim().clear_faults();
  // 1600 ms exceeds the ordinary 1000 ms timeout but not pending_timeout, so the call succeeds.
  fault({{"kind", "delay"}, {"path", API + "/pending"}, {"delay_ms", 1600}});
  EXPECT_NO_THROW(client->pending());
}

// The proxy rules on their own: which variables and which Internet Options
// entries name the matrix's proxy, and which exceptions send it direct.
TEST(MatrixProxy, RulesTable) {
  // url_host lowercases the host and strips the scheme, port, brackets around IPv6 and any user
  // part.
  EXPECT_EQ(url_host("https://Matriz.Example.com:8443/oauth/x"), "matriz.example.com");
  EXPECT_EQ(url_host("https://[::1]:443/"), "::1");
  EXPECT_EQ(url_host("https://user@localhost"), "localhost");

  struct Variables {
    std::map<std::string, std::string> set;
    std::string host;
    std::string proxy;
  };
  const std::vector<Variables> variables = {
      {{}, "matriz.example.com", ""},
      {{{"https_proxy", "http://proxy:3128"}}, "matriz.example.com", "http://proxy:3128"},
      {{{"HTTPS_PROXY", "http://upper:3128"}}, "matriz.example.com", "http://upper:3128"},
      {{{"all_proxy", "http://all:8080"}}, "matriz.example.com", "http://all:8080"},
      {{{"https_proxy", "http://a:1"}, {"all_proxy", "http://b:2"}}, "matriz.example.com", "http://a:1"},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "*"}}, "matriz.example.com", ""},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "intra, .example.com"}}, "matriz.example.com", ""},
      {{{"https_proxy", "http://a:1"}, {"NO_PROXY", "example.com"}}, "matriz.example.com", ""},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "ample.com"}}, "matriz.example.com", "http://a:1"},
      {{{"https_proxy", "http://a:1"}, {"no_proxy", "localhost,127.0.0.1"}}, "127.0.0.1", ""},
  };
  for (const auto& row : variables) {
    // Looks names up in the row's map rather than the process environment, so rows do not leak
    // into each other or into the real settings.
    auto variable = [&row](const char* name) -> std::optional<std::string> {
      auto it = row.set.find(name);
      if (it == row.set.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxy_from_variables(row.host, variable), row.proxy) << ::testing::PrintToString(row.set);
  }

  struct Options {
    std::string proxy, bypass, host, chosen;
  };
  // A bare proxy applies to every scheme. In a per-scheme list only the https entry counts, and a
  // list without one means direct. "<local>" bypasses dotless hosts only. Wildcards match
  // case-insensitively. "*.example.com" does not cover example.com itself, and "10.*" covers an
  // IPv4 address.
  const std::vector<Options> options = {
      {"proxy.corp:8080", "", "matriz.example.com", "proxy.corp:8080"},
      {"http=web:80;https=tls:443;ftp=f:21", "", "matriz.example.com", "tls:443"},
      {"http=web:80", "", "matriz.example.com", ""},
      {"proxy.corp:8080", "<local>", "intranet", ""},
      {"proxy.corp:8080", "<local>", "matriz.example.com", "proxy.corp:8080"},
      {"proxy.corp:8080", "*.EXAMPLE.com;10.*", "matriz.example.com", ""},
      {"proxy.corp:8080", "*.example.com", "example.com", "proxy.corp:8080"},
      {"proxy.corp:8080", "10.*", "10.1.2.3", ""},
  };
  for (const auto& row : options)
    EXPECT_EQ(proxy_from_internet_options(row.host, row.proxy, row.bypass), row.chosen)
        << row.proxy << " / " << row.bypass << " / " << row.host;

  // The explicit setting comes first: a proxy, or "direct" over the user's.
  ScopedEnv user("https_proxy", "http://user-proxy:3128");
  {
    ScopedEnv setting("ARVENDO_MATRIX_PROXY", "http://admin-proxy:8080");
    // The explicit ARVENDO_MATRIX_PROXY is preferred over the user's https_proxy set just above.
    EXPECT_EQ(matrix_proxy("https://matriz.example.com"), "http://admin-proxy:8080");
  }
  // "direct" in the explicit setting yields no proxy, even though https_proxy is still set.
  ScopedEnv setting("ARVENDO_MATRIX_PROXY", "direct");
  EXPECT_EQ(matrix_proxy("https://matriz.example.com"), "");
}

// A simulator with its CONNECT proxy, the matrix for one scope, approving
// every login.
struct ProxiedSim {
  // Starts the simulator with its CONNECT proxy enabled, for the proxy tests only.
  static test::MatrixSimOptions with_proxy() {
    test::MatrixSimOptions options;
    options.extra_args = {"--proxy"};
    return options;
  }
  // Members are built in declaration order, so the simulator exists before its origin and CA
  // bundle are read into the environment. On destruction the variables are restored before the
  // simulator stops.
  test::MatrixSim sim{with_proxy()};
  ScopedEnv origin{"ARVENDO_MATRIX_ORIGIN", sim.origin()};
  ScopedEnv ca{"ARVENDO_CA_BUNDLE", utf8_from_path(sim.ca_bundle_path())};
  ProxiedSim() { sim.auto_approve(Json::object()); }
};

#ifdef _WIN32
// A user's Internet Options for this process alone: HKEY_CURRENT_USER is
// redirected to a key of the test's own, which holds the proxy settings in
// the form Windows stores them, so no other program sees them.
class InternetOptions {
 public:
  // A key named with a fresh request id becomes the test's own user hive. Concurrent runs
  // therefore do not share settings.
  InternetOptions(const std::string& proxy, const std::string& bypass) {
    root_name_ = L"Software\\ArvendoTestUser-" + std::filesystem::path(new_request_id()).wstring();
    RegCreateKeyExW(HKEY_CURRENT_USER, root_name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_, nullptr);
    // The blob is a sequence of native-order DWORDs and length-prefixed strings without
    // terminators. number appends one DWORD and text appends its length followed by its bytes.
    std::vector<BYTE> blob;
    auto number = [&blob](DWORD value) {
      const auto* bytes = reinterpret_cast<const BYTE*>(&value);
      blob.insert(blob.end(), bytes, bytes + sizeof value);
    };
    auto text = [&](const std::string& value) {
      number(static_cast<DWORD>(value.size()));
      blob.insert(blob.end(), value.begin(), value.end());
    };
    number(0x46);     // the settings' format
    number(1);        // how often they were changed
    number(0x1 | 0x2);  // direct, and a fixed proxy
    text(proxy);
    text(bypass);
    text("");  // no PAC script
    for (int i = 0; i < 8; ++i) number(0);
    HKEY connections = nullptr;
    // The Connections path is recreated under the private root, so that after the override Windows
    // finds the settings where it looks for the user's.
    RegCreateKeyExW(root_, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0, nullptr,
                    0, KEY_ALL_ACCESS, nullptr, &connections, nullptr);
    RegSetValueExW(connections, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                   static_cast<DWORD>(blob.size()));
    RegCloseKey(connections);
    // The override comes last. The keys above are created under the real HKEY_CURRENT_USER, and
    // only from here on does this process see root_ in its place.
    RegOverridePredefKey(HKEY_CURRENT_USER, root_);
  }
  // The override is lifted before deleting, so RegDeleteTreeW removes the private key from the
  // real hive rather than from itself.
  ~InternetOptions() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(root_);
    RegDeleteTreeW(HKEY_CURRENT_USER, root_name_.c_str());
  }

 private:
  std::wstring root_name_;
  HKEY root_ = nullptr;
};

// The user's Internet Options, as WinHTTP reads them, decide the proxy when
// no explicit setting does: its exceptions are honoured, and the matrix is
// reached through the proxy they name.
TEST(MatrixProxy, InternetOptionsOfTheUser) {
  {
    InternetOptions options("proxy.corp:3128", "<local>;*.intra");
    // A plain name is sent through the proxy. "intranet" has no dot, so "<local>" bypasses it, and
    // painel.intra matches "*.intra".
    EXPECT_EQ(system_proxy("https://matriz.example.com").value_or("(none)"), "proxy.corp:3128");
    EXPECT_EQ(system_proxy("https://intranet:8443").value_or("(none)"), "(none)");
    EXPECT_EQ(system_proxy("https://painel.intra").value_or("(none)"), "(none)");
  }
  // Once the object is destroyed the process reads the real user settings again, which this test
  // expects to name no proxy.
  EXPECT_EQ(system_proxy("https://matriz.example.com").value_or("(none)"), "(none)") << "the test's settings are gone";

  ProxiedSim proxied;
  test::MatrixSim& sim = proxied.sim;
  const std::string proxy = sim.proxy_origin();
  // The Internet Options proxy field takes host:port, so the scheme is cut from the simulator's
  // proxy origin.
  InternetOptions options(proxy.substr(proxy.find("://") + 3), "");
  MatrixClient client(std::nullopt, quick());
  EXPECT_TRUE(client.poll_login(client.begin_login("VORELIA", "Teste do proxy")["device_code"]));
  EXPECT_FALSE(sim.proxy_connects().empty());
}
#endif

// The matrix reached through a company proxy: the tunnel carries TLS that is
// still verified against the matrix's certificate, and a proxy that refuses
// or cannot be reached is named in the failure.
TEST_F(MatrixClientTest, ThroughAProxy) {
  ProxiedSim proxied;
  test::MatrixSim& sim = proxied.sim;
  // The explicit setting points every client in this test at the simulator's CONNECT proxy.
  ScopedEnv setting("ARVENDO_MATRIX_PROXY", sim.proxy_origin());
  {
    // A device login and a claim, every request through the tunnel.
    auto client = std::make_unique<MatrixClient>(std::nullopt, quick());
    ASSERT_TRUE(client->poll_login(client->begin_login("VORELIA", "Teste do proxy")["device_code"]));
    EXPECT_NO_THROW(client->claim(new_request_id()));
    const Json connects = sim.proxy_connects();
    ASSERT_FALSE(connects.empty());
    for (const Json& target : connects)
      EXPECT_EQ(target.get<std::string>(), sim.origin().substr(std::string("https://").size()));
    // The simulator behind the tunnel logged exactly three requests, matching the login start, its
    // poll and the claim.
    EXPECT_EQ(sim.requests().size(), 3u) << sim.requests().dump();
  }
  // The proxy now answers CONNECT with 407. The client reports it as a proxy failure that names
  // the status. refuse_proxy(0) below turns the refusal off.
  sim.refuse_proxy(407);
  {
    // A locally made authorization avoids a login through the refusing proxy.
    MatrixClient client(local_authorization(), quick());
    Caught c = caught([&] { client.claim(new_request_id()); });
    EXPECT_EQ(c.cls, "MatrixUnavailable");
    EXPECT_EQ(c.message, "O proxy da rede recusou a conexao com a matriz (HTTP 407)." + NET_SUFFIX);
    EXPECT_EQ(c.reason, "proxy");
  }
  sim.refuse_proxy(0);
  {
    std::string closed = test::LoopbackPeer::closed_origin();
    ScopedEnv gone("ARVENDO_MATRIX_PROXY", "http://" + closed.substr(closed.find("://") + 3));
    MatrixClient client(local_authorization(), quick());
    Caught c = caught([&] { client.claim(new_request_id()); });
    EXPECT_EQ(c.message, "Nao foi possivel conectar ao proxy da rede." + NET_SUFFIX);
    EXPECT_EQ(c.reason, "proxy");
  }
#ifdef _WIN32
  // Wine's Schannel leaves the check against the Windows store to Windows.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) return;
#endif
  // Through the tunnel the matrix's certificate is checked all the same:
  // without the extra root its test authority is unknown.
  ScopedEnv no_ca("ARVENDO_CA_BUNDLE", "");
  // With ARVENDO_CA_BUNDLE emptied, the simulator's test authority is no longer trusted. The
  // tunnelled TLS fails with a trust error rather than going through.
  MatrixClient client(local_authorization(), quick());
  EXPECT_EQ(caught([&] { client.claim(new_request_id()); }).cls, "MatrixTrustError");
}

TEST_F(MatrixClientTest, NetworkFailureTable) {
  // Three peers that the main simulator cannot imitate: one with an untrusted certificate, one
  // that accepts and never answers, and one that speaks plain HTTP.
  test::MatrixSimOptions untrusted_options;
  untrusted_options.untrusted = true;
  test::MatrixSim untrusted(untrusted_options);
  test::LoopbackPeer silent(test::PeerKind::silent);
  test::LoopbackPeer plain(test::PeerKind::plain_http);

  struct Row {
    std::string origin;
    std::string cls;
    std::string message;
    std::string reason;
  };
  // TLS failures are MatrixTrustError with no reason. Timeouts, DNS failures and refused
  // connections are MatrixUnavailable with a reason and a zero retry delay. The .invalid name
  // cannot resolve, which makes the DNS row deterministic.
  const std::vector<Row> rows = {
      {untrusted.origin(), "MatrixTrustError",
       "Certificado HTTPS da matriz nao validado. Confira data/hora e certificado.", ""},
      {plain.origin(), "MatrixTrustError",
       "Falha na negociacao HTTPS com a matriz. Conexao nao liberada.", ""},
      {silent.origin(), "MatrixUnavailable",
       "A matriz demorou a responder." + NET_SUFFIX, "timeout"},
      {"https://arvendo-no-such-host.invalid", "MatrixUnavailable",
       "Nao foi possivel localizar a matriz (DNS)." + NET_SUFFIX, "dns"},
      {test::LoopbackPeer::closed_origin(), "MatrixUnavailable",
       "Conexao com a matriz interrompida." + NET_SUFFIX, "network"},
  };
  // On platforms where the unknown-authority check cannot be exercised, that row is skipped with a
  // printed note.
  const auto trust_gap = test::windows_skip(test::WindowsSkip::schannel_trust);
  for (const auto& row : rows) {
    if (trust_gap && row.origin == untrusted.origin()) {
      std::printf("[ LEFT OUT ] unknown authority: %s\n", trust_gap->c_str());
      continue;
    }
    // The client is created inside the scope of the row's origin, so each row talks to its own
    // peer.
    ScopedEnv origin("ARVENDO_MATRIX_ORIGIN", row.origin);
    MatrixClient client(local_authorization(), quick());
    // A POST, so that each row makes one attempt.
    Caught c = caught([&] { client.claim(new_request_id()); });
    EXPECT_EQ(c.cls, row.cls) << row.origin;
    EXPECT_EQ(c.message, row.message) << row.origin;
    // Trust rows leave reason empty, and reason and retry_after are only checked for
    // MatrixUnavailable rows.
    if (!row.reason.empty()) {
      EXPECT_EQ(c.reason, row.reason) << row.origin;
      EXPECT_EQ(c.retry_after.value_or(-1), 0.0) << row.origin;
    }
  }
  // The final check depends on the same platform trust behaviour, so it is skipped together with
  // the untrusted row.
  if (trust_gap) return;
  // Without the extra root, the simulator's test authority is unknown to the
  // system roots.
  ScopedEnv no_ca("ARVENDO_CA_BUNDLE", "");
  ScopedEnv trusted_origin("ARVENDO_MATRIX_ORIGIN", sim().origin());
  // Without an authorization, release_manifest is still sent, so only the certificate decides the
  // outcome.
  MatrixClient bare(std::nullopt, quick());
  sim().set_release_manifest({{"version", "0.2.21"}});
  Caught c = caught([&] { bare.release_manifest(); });
  EXPECT_EQ(c.cls, "MatrixTrustError");
  EXPECT_EQ(c.message, "Certificado HTTPS da matriz nao validado. Confira data/hora e certificado.");
}

// ---------------------------------------------------------------------------
// Local checks: refused before anything is sent

TEST_F(MatrixClientTest, LocalChecksFailBeforeSending) {
  MatrixClient client(local_authorization(), quick());
  Lease lease = local_lease();
  Lease qsd = local_lease("QSD");
  fs::path spool = work_folder();
  write_file(spool / "bill.pdf", "%PDF-1.4\n");
  // Thirteen upload ids, enough to exceed the per-call limit on both complete and archive_receipt.
  std::vector<std::string> thirteen(13, "upl-1");

  struct Row {
    const char* what;
    std::function<void()> call;
    std::string cls;
    std::string message;
  };
  const std::string other = "Reserva pertence a outra autorizacao.";
  const std::string pilot = "Resultado nao permitido no piloto assistido.";
  // Each row fails inside the client before any request. Lease operations on another tenant's
  // lease are AccessDenied, while malformed input is ProtocolError. The expired-lease completion
  // shows complete does not refuse expiry before it reaches the invalid method "robot". Assisted
  // ("user_selected_pdf") results are refused for QSD and for not_available.
  const std::vector<Row> rows = {
      {"login tenant", [&] { client.begin_login("VO RELIA", "x"); }, "ProtocolError", "Identificador invalido."},
      {"device code too long", [&] { client.poll_login(std::string(257, 'c')); }, "ProtocolError",
       "Codigo de acesso invalido."},
      {"device code not text", [&] { client.poll_login(Json(12)); }, "ProtocolError", "Codigo de acesso invalido."},
      {"switch tenant", [&] { client.switch_tenant("ACME"); }, "ProtocolError", "Contratante invalido."},
      {"claim job id", [&] { client.claim(new_request_id(), "-job"); }, "ProtocolError", "Identificador invalido."},
      {"claim request id", [&] { client.claim("not an id"); }, "ProtocolError", "Identificador invalido."},
      {"heartbeat other tenant", [&] { client.heartbeat(qsd); }, "AccessDenied", other},
      {"heartbeat expired", [&] { client.heartbeat(local_lease("VORELIA", "segunda-via", utc_now() - 1s)); },
       "AccessDenied", "Reserva expirada. Nao enviar resultado antigo."},
      {"observe historico",
       [&] { client.observe_second_copy(local_lease("VORELIA", "historico"), Json::object(), "partial_page", new_request_id()); },
       "ProtocolError", "Historico nao produz observacao de segunda via."},
      {"observe invalid", [&] { client.observe_second_copy(lease, Json::object(), "partial_page", new_request_id()); },
       "ProtocolError", "Observacao de segunda via invalida."},
      {"complete other tenant", [&] { client.complete(qsd, "cancelled", {}, new_request_id()); }, "AccessDenied", other},
      {"complete expired lease is fine up to the method check",
       [&] { client.complete(local_lease("VORELIA", "segunda-via", utc_now() - 1h), "cancelled", {}, new_request_id(), "robot"); },
       "ProtocolError", "Origem da coleta invalida."},
      {"assisted for QSD",
       [&] {
         // A QSD client with the needed scope, so the lease tenant matches. What is refused is the
         // assisted method for that tenant.
         MatrixClient qsd_client(local_authorization({"queue:execute"}, "QSD"), quick());
         qsd_client.complete(qsd, "downloaded", {"upl-1"}, new_request_id(), "user_selected_pdf");
       },
       "ProtocolError", pilot},
      {"assisted not_available",
       [&] { client.complete(lease, "not_available", {}, new_request_id(), "user_selected_pdf"); }, "ProtocolError", pilot},
      {"bad outcome", [&] { client.complete(lease, "lost", {}, new_request_id()); }, "ProtocolError",
       "Resultado de coleta invalido."},
      {"downloaded without ids", [&] { client.complete(lease, "downloaded", {}, new_request_id()); }, "ProtocolError",
       "Nao registrar download sem recibo da matriz."},
      {"13 ids", [&] { client.complete(lease, "downloaded", thirteen, new_request_id()); }, "ProtocolError",
       "Limite de PDFs excedido."},
      {"bad upload id", [&] { client.complete(lease, "downloaded", {"a b"}, new_request_id()); }, "ProtocolError",
       "Identificador invalido."},
      {"registry unit", [&] { client.refresh_registry("../x", new_request_id()); }, "ProtocolError",
       "Identificador invalido."},
      {"receipt other tenant", [&] { client.archive_receipt(qsd, {"upl-1"}); }, "AccessDenied", other},
      {"receipt no ids", [&] { client.archive_receipt(lease, {}); }, "ProtocolError",
       "Recibos de PDF ausentes ou invalidos."},
      {"receipt 13 ids", [&] { client.archive_receipt(lease, thirteen); }, "ProtocolError",
       "Recibos de PDF ausentes ou invalidos."},
  };
  for (const auto& row : rows) {
    Caught c = caught(row.call);
    EXPECT_EQ(c.cls, row.cls) << row.what;
    EXPECT_EQ(c.message, row.message) << row.what;
  }
  // Unlike the scope checks, none of these refusals drops the authorization.
  EXPECT_TRUE(client.authorization());
  // None of the rows sent anything to the simulator.
  EXPECT_EQ(request_count(), 0u);

  // Without an authorization, the lease operations name the lease's owner.
  MatrixClient anonymous(std::nullopt, quick());
  // With no authorization, heartbeat and complete report the lease as belonging to another
  // authorization. They do not ask the user to log in.
  EXPECT_EQ(caught([&] { anonymous.heartbeat(lease); }).message, other);
  EXPECT_EQ(caught([&] { anonymous.complete(lease, "cancelled", {}, new_request_id()); }).message, other);
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(MatrixClientTest, UploadFileChecks) {
  MatrixClient client(local_authorization(), quick());
  Lease lease = local_lease();
  fs::path spool = work_folder();
  fs::path elsewhere = work_folder();
  write_file(spool / "bill.pdf", "%PDF-1.4\n");
  write_file(spool / "notes.txt", "%PDF-1.4\n");
  write_file(spool / "fake.pdf", "<html>");
  write_file(elsewhere / "outside.pdf", "%PDF-1.4\n");
  fs::create_directory(spool / "folder.pdf");
  fs::create_directory(spool / "sub");
  // "%PDF-" is 5 bytes, so the file is MAX_PDF_BYTES + 1 bytes and passes the header check but not
  // the size check.
  write_file(spool / "sub" / "deep.pdf", std::string("%PDF-") + std::string(MAX_PDF_BYTES - 5 + 1, 'x'));

  const std::string outside = "Arquivo fora da pasta de trabalho autorizada.";
  const std::string invalid = "PDF invalido ou maior que 25 MB.";
  struct Row {
    fs::path file;
    std::string cls;
    std::string message;
  };
  // Refused as outside the work folder: a file in another folder, a directory with a .pdf name, a
  // file without the .pdf extension, and a path that climbs out through "..". Content without the
  // PDF header and one byte too many are invalid. A missing file surfaces as OSError, whose text
  // is not checked.
  std::vector<Row> rows = {
      {elsewhere / "outside.pdf", "ProtocolError", outside},
      {spool / "folder.pdf", "ProtocolError", outside},
      {spool / "notes.txt", "ProtocolError", outside},
      {spool / "sub" / ".." / ".." / fs::path(elsewhere.filename()) / "outside.pdf", "ProtocolError", outside},
      {spool / "fake.pdf", "ProtocolError", invalid},
      {spool / "sub" / "deep.pdf", "ProtocolError", invalid},  // one byte over 25 MiB
      {spool / "missing.pdf", "OSError", ""},
  };
  // planted reports whether the link could be made. Link and junction rows are added only where
  // the platform allowed it. A link even to a file inside the folder is refused.
  if (test::planted(test::make_link(spool / "bill.pdf", spool / "link.pdf"), "link inside"))
    rows.push_back({spool / "link.pdf", "ProtocolError", outside});
  if (test::planted(test::make_link(elsewhere / "outside.pdf", spool / "escape.pdf"), "link out"))
    rows.push_back({spool / "escape.pdf", "ProtocolError", outside});
  if (test::planted(test::make_junction(elsewhere, spool / "junction"), "junction in the middle", true))
    rows.push_back({spool / "junction" / "outside.pdf", "ProtocolError", outside});
  for (const auto& row : rows) {
    Caught c = caught([&] { client.upload_pdf(lease, row.file, spool); });
    EXPECT_EQ(c.cls, row.cls) << row.file;
    if (!row.message.empty()) {
      EXPECT_EQ(c.message, row.message) << row.file;
    }
  }
  // No upload request reached the simulator in any row.
  EXPECT_EQ(request_count(), 0u);
}

// ---------------------------------------------------------------------------
// Answers that do not prove what they must

TEST_F(MatrixClientTest, AnswersThatDoNotProve) {
  std::string job = seed();
  auto client = logged_in();
  std::optional<Lease> lease = client->claim(new_request_id(), job);
  ASSERT_TRUE(lease);

  // A renewal that moved the fence.
  sim().bump_fence_on_heartbeat(lease->lease_id());
  EXPECT_EQ(caught([&] { client->heartbeat(*lease); }).message,
            "A matriz trocou os dados da reserva durante a renovacao.");
  // A fresh job and lease, since the previous lease's fence no longer matches what the simulator
  // holds.
  lease = client->claim(new_request_id(), seed());
  ASSERT_TRUE(lease);
  // A renewal without a lease.
  fault({{"kind", "status"}, {"path", API + "/leases/heartbeat"}, {"status", 200}, {"body", "{}"}});
  // A 200 whose body lacks the lease is refused as an unrecognised job format.
  EXPECT_EQ(caught([&] { client->heartbeat(*lease); }).message, "Formato de tarefa nao reconhecido.");

  fs::path spool = work_folder();
  write_file(spool / "a.pdf", "%PDF-1.4 a\n");
  write_file(spool / "b.pdf", "%PDF-1.4 b\n");
  std::string a = client->upload_pdf(*lease, spool / "a.pdf", spool)["upload_id"];
  std::string b = client->upload_pdf(*lease, spool / "b.pdf", spool)["upload_id"];
  client->complete(*lease, "downloaded", {a, b}, new_request_id());
  // The unpatched receipt for both uploads is accepted, which shows the patched rows below fail
  // only because of their patch.
  EXPECT_NO_THROW(client->archive_receipt(*lease, {a, b}));

  const std::string unproven = "A matriz nao comprovou o arquivamento do PDF pendente.";
  // Each patch alters one field of an otherwise valid receipt. The cases are ids in a different
  // order, archive_verified as a number, accepted false, downloaded null, an error status, another
  // job id, and one id missing. All must be refused with the same message.
  const std::vector<Json> patches = {
      {{"uploaded_ids", {b, a}}},        {{"archive_verified", 1}},   {{"accepted", false}},
      {{"downloaded", nullptr}},         {{"status", "error"}},       {{"job_id", "job-other"}},
      {{"uploaded_ids", {a}}},
  };
  for (const auto& patch : patches) {
    // A patch fault with no count, placed before each call, so each call sees its own patch.
    fault({{"kind", "patch"}, {"path", API + "/leases/archive-receipt"}, {"patch", patch}});
    EXPECT_EQ(caught([&] { client->archive_receipt(*lease, {a, b}); }).message, unproven) << patch.dump();
  }
}

// ---------------------------------------------------------------------------
// Two threads at once

TEST_F(MatrixClientTest, TwoThreadsShareOneClient) {
  std::string job = seed();
  auto client = logged_in();
  std::optional<Lease> lease = client->claim(new_request_id(), job);
  ASSERT_TRUE(lease);
  sim().clear_requests();
  // Exceptions from either thread are counted here rather than asserted inside the threads, and
  // checked once both have joined.
  std::atomic<int> failures{0};
  std::jthread heartbeat([&] {
    for (int i = 0; i < 25; ++i) {
      try {
        client->heartbeat(*lease);
      } catch (...) {
        ++failures;
      }
    }
  });
  std::jthread reader([&] {
    for (int i = 0; i < 25; ++i) {
      try {
        client->status();
        client->pending();
      } catch (...) {
        ++failures;
      }
    }
  });
  heartbeat.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // 25 heartbeats plus 25 rounds of status and pending give 25 + 50 = 75. Every call made exactly
  // one request under concurrent use, with none lost, retried or duplicated.
  EXPECT_EQ(request_count(), 75u);
}

}  // namespace
