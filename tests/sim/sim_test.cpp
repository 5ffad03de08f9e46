// The simulator driven over real HTTPS, as the agent and a tester would.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <future>
#include <regex>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"
#include "support/matrix_sim.h"
#include "tls.h"

namespace arvendo::test {
namespace {

// Each agent path sits under this prefix; the simulator's health, admin and panel paths do not.
const std::string API = "/oauth/local-agent";
// A minimal body the simulator takes as a PDF; it starts with %PDF-, and a body without that
// prefix is refused with 422.
const std::string PDF = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";

// A holder name and document are included so the panel check can show that they stay out of the
// panel.
Json job(const std::string& uc, const std::string& tenant = "VORELIA", const std::string& mode = "segunda-via") {
  return {{"tenant", tenant},
          {"uc", uc},
          {"holder", {{"name", "Maria Souza"}, {"document", "12345678901"}, {"birth_date", "1980-02-03"}}},
          {"mode", mode},
          {"competence", "2026-10"},
          {"history_count", 1}};
}

// An agent-side view of the simulator: bearer token and JSON calls.
struct Agent {
  // Held by reference, so the simulator must outlive each Agent made from it.
  const MatrixSim& sim;
  std::string token;

  // A null body is sent as an empty body. The bearer header is added only when there is a token,
  // and Idempotency-Key only when a key is given, so an Agent with an empty token makes anonymous
  // calls.
  SimResponse call(const std::string& method, const std::string& path, const Json& body = nullptr,
                   const std::string& key = "") const {
    std::multimap<std::string, std::string> headers{{"Accept", "application/json"}};
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (!key.empty()) headers.emplace("Idempotency-Key", key);
    return sim.request(method, API + path, body.is_null() ? "" : dump_json(body), "application/json", headers);
  }
  // The key defaults to the SHA-256 of the bytes, which is the only key the simulator accepts for
  // an upload. The fence travels as a query parameter.
  SimResponse upload(const std::string& lease_id, long long fence, const std::string& bytes,
                     const std::string& type = "application/pdf", std::string key = "") const {
    if (key.empty()) key = sha256_hex(bytes);
    return sim.request("POST", API + "/leases/" + lease_id + "/pdf?fence=" + std::to_string(fence), bytes, type,
                       {{"Authorization", "Bearer " + token}, {"Idempotency-Key", key}});
  }
};

// Logs a device in through the admin approval; returns its token.
std::string login(const MatrixSim& sim, const Json& approval = Json::object()) {
  // Starts a device login anonymously, approves it on the simulator's admin side with the given
  // approval fields, then redeems the device code once.
  Agent anonymous{sim, ""};
  Json begun = anonymous.call("POST", "/device/authorize", {{"tenant", ""}, {"device_name", "PC"}, {"version", "0.2.20"}})
                   .json();
  sim.approve_login(approval);
  Json answer = anonymous.call("POST", "/device/token", {{"device_code", begun["device_code"]}}).json();
  return answer["access_token"].get<std::string>();
}

// True when the envelope's signature verifies with the Base64 public key.
bool signed_by(const Json& envelope, const std::string& public_key) {
  // Base64 that fails to decode, or a key that is not the 32 bytes of a raw Ed25519 public key,
  // gives false instead of an exception.
  auto payload = base64_decode(envelope["payload"].get<std::string>());
  auto signature = base64_decode(envelope["signature"].get<std::string>());
  auto key = base64_decode(public_key);
  if (!payload || !signature || !key || key->size() != 32) return false;
  // Ed25519 is verified in one pass over the whole payload with no separate digest, which is why
  // the init call gets a null digest.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(payload->data()), payload->size()) == 1;
  // Both objects are freed whatever the verification returned.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The three fields that name a lease to the simulator; comparing two receipts checks that a lease
// kept its id, job and fence.
Json receipt(const Json& lease) {
  return {{"lease_id", lease["lease_id"]}, {"job_id", lease["job_id"]}, {"fence", lease["fence"]}};
}

TEST(MatrixSimFlow, LoginThroughPageClaimUploadCompleteReceipt) {
  MatrixSim sim;
  std::string job_id = sim.seed_job(job("12345678"));
  Agent agent{sim, ""};

  Json begun =
      agent.call("POST", "/device/authorize", {{"tenant", ""}, {"device_name", "PC-01"}, {"version", "0.2.20"}}).json();
  std::string verification = begun["verification_path"];
  // rfind at position 0 can only match at the start, so this checks that the verification path
  // begins with the verify page.
  ASSERT_EQ(verification.rfind(API + "/verify?", 0), 0u);
  EXPECT_EQ(begun["interval"], 1);
  Json pending = agent.call("POST", "/device/token", {{"device_code", begun["device_code"]}}).json();
  // Before approval, polling gets authorization_pending and not an error.
  EXPECT_EQ(pending, Json({{"status", "authorization_pending"}}));

  // The user presses the approve button of the verification page.
  SimResponse page = sim.request("GET", verification);
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  // The approve form carries a hex token for each page, and the POST must send it back.
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"form_token\" value=\"([0-9a-f]+)\"")));
  std::string form = "user_code=" + begun["user_code"].get<std::string>() + "&form_token=" + m[1].str() +
                     "&tenant=VORELIA&decision=approve";
  // The same user code with a made-up form token is refused with 403.
  SimResponse forged = sim.request("POST", API + "/verify", "user_code=" + begun["user_code"].get<std::string>() +
                                                                "&form_token=00&decision=approve",
                                   "application/x-www-form-urlencoded");
  EXPECT_EQ(forged.status, 403);
  SimResponse approved = sim.request("POST", API + "/verify", form, "application/x-www-form-urlencoded");
  ASSERT_EQ(approved.status, 200) << approved.body;

  Json auth = agent.call("POST", "/device/token", {{"device_code", begun["device_code"]}}).json();
  EXPECT_EQ(auth["tenant"], "VORELIA");
  EXPECT_TRUE(std::regex_match(auth["access_token"].get<std::string>(), std::regex("[A-Za-z0-9_-]{32,256}")));
  EXPECT_EQ(agent.call("POST", "/device/token", {{"device_code", begun["device_code"]}}).status, 400)
      << "a device code is redeemed once";
  // Each later call from this Agent carries the redeemed token.
  agent.token = auth["access_token"];

  Json me = agent.call("GET", "/me").json();
  EXPECT_EQ(me["is_master"], false);
  EXPECT_EQ(me["allowed_tenants"], Json::array({"VORELIA"}));
  EXPECT_EQ(me["capabilities"]["assisted_pdf"], true);
  Json items = agent.call("GET", "/pending").json()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["job_id"], job_id);

  // Claims the seeded job by id under a fresh idempotency key; the first lease on a job has fence
  // 1.
  Json lease = agent.call("POST", "/leases", {{"job_id", job_id}}, new_request_id()).json()["lease"];
  ASSERT_TRUE(lease.is_object());
  EXPECT_EQ(lease["fence"], 1);
  EXPECT_EQ(lease["uc"], "12345678");
  // A lease expires no later than the token that claimed it.
  EXPECT_LE(*parse_iso8601(lease["expires_at"].get<std::string>()),
            *parse_iso8601(auth["expires_at"].get<std::string>()));

  // A heartbeat renews the lease and returns the same id, job and fence.
  Json renewed = agent.call("POST", "/leases/heartbeat", receipt(lease)).json()["lease"];
  EXPECT_EQ(receipt(renewed), receipt(lease)) << "a renewal keeps the fence";

  Json observation = {{"schema_version", 1},
                      {"source", "equatorial_segunda_via"},
                      {"observed_at", "2026-11-01T10:00:00+00:00"},
                      {"complete", true},
                      {"faturas", Json::array()}};
  Json observed = receipt(lease);
  observed["segunda_via_observacao"] = observation;
  observed["evidence"] = "portal_empty_message";
  std::string observe_key = new_request_id();
  // The same key and body are sent twice; both answers are 200 and one observation is stored.
  EXPECT_EQ(agent.call("POST", "/leases/observations", observed, observe_key).status, 200);
  EXPECT_EQ(agent.call("POST", "/leases/observations", observed, observe_key).status, 200);
  EXPECT_EQ(sim.observations().size(), 1u) << "a repeated observation is stored once";

  SimResponse up = agent.upload(lease["lease_id"], lease["fence"], PDF);
  ASSERT_EQ(up.status, 200) << up.body;
  std::string upload_id = up.json()["upload_id"];
  EXPECT_EQ(agent.upload(lease["lease_id"], lease["fence"], PDF).json()["upload_id"], upload_id)
      << "the PDF's SHA-256 as idempotency key returns the same upload";
  ASSERT_EQ(sim.uploads().size(), 1u);
  EXPECT_EQ(sim.uploads()[0]["sha256"], sha256_hex(PDF));

  Json completion = receipt(lease);
  completion["outcome"] = "downloaded";
  completion["uploaded_ids"] = {upload_id};
  std::string request_id = new_request_id();
  // The request id is kept so the repeats below can reuse it.
  SimResponse done = agent.call("POST", "/leases/complete", completion, request_id);
  ASSERT_EQ(done.status, 200) << done.body;
  Json answer = done.json();
  for (const char* key : {"accepted", "downloaded", "archive_verified"}) EXPECT_EQ(answer[key], true) << key;
  EXPECT_EQ(answer["status"], "done");
  EXPECT_EQ(answer["job_id"], job_id);
  EXPECT_EQ(answer["uploaded_ids"], Json::array({upload_id}));
  EXPECT_EQ(answer["collection_method"], "automated_browser");

  // A repeat after a lost answer is the same request; another body under the
  // same key is refused.
  EXPECT_EQ(agent.call("POST", "/leases/complete", completion, request_id).json(), answer);
  Json changed = completion;
  changed["outcome"] = "cancelled";
  EXPECT_EQ(agent.call("POST", "/leases/complete", changed, request_id).status, 422);
  EXPECT_EQ(agent.call("POST", "/leases/complete", completion, new_request_id()).status, 409)
      << "a completed lease takes no second completion";
  EXPECT_EQ(sim.completions().size(), 1u);

  Json asked = receipt(lease);
  asked["uploaded_ids"] = {upload_id};
  // The archive receipt reports the accepted, downloaded and verified state of a done lease for
  // its uploaded ids.
  Json proof = agent.call("POST", "/leases/archive-receipt", asked).json();
  EXPECT_EQ(proof["archive_verified"], true);
  EXPECT_EQ(proof["accepted"], true);
  EXPECT_EQ(proof["downloaded"], true);
  EXPECT_EQ(proof["status"], "done");
  EXPECT_EQ(proof["uploaded_ids"], Json::array({upload_id}));
  EXPECT_EQ(sim.receipts().size(), 1u);

  // After completion the queue is empty and the job is done; the panel lists the UC but not the
  // holder's name.
  EXPECT_TRUE(agent.call("GET", "/pending").json()["items"].empty());
  EXPECT_EQ(sim.jobs()[0]["state"], "done");
  SimResponse panel = sim.request("GET", "/faturas/");
  EXPECT_NE(panel.body.find("12345678"), std::string::npos);
  EXPECT_EQ(panel.body.find("Maria"), std::string::npos) << "the panel shows no holder data";
}

TEST(MatrixSimLeases, FencesExpiryAndConflicts) {
  MatrixSim sim;
  std::string job_id = sim.seed_job(job("12345678"));
  Agent agent{sim, login(sim)};

  std::string claim_key = new_request_id();
  // An empty body lets the simulator pick the job; with one seeded job, that is the one it picks.
  Json lease = agent.call("POST", "/leases", Json::object(), claim_key).json()["lease"];
  ASSERT_TRUE(lease.is_object());
  EXPECT_EQ(agent.call("POST", "/leases", Json::object(), claim_key).json()["lease"], lease)
      << "a repeated claim returns the same lease";
  EXPECT_TRUE(agent.call("POST", "/leases", Json::object(), new_request_id()).json()["lease"].is_null())
      << "a leased job is not leased twice";

  // The lease holds fence 1, so an upload naming fence 7 is stale and gets 409.
  EXPECT_EQ(agent.upload(lease["lease_id"], 7, PDF).status, 409) << "stale fence";
  // Moving the fence to 5 on the simulator makes the receipt, still at fence 1, stale; renewing
  // with 5 then succeeds.
  sim.set_fence(lease["lease_id"], 5);
  EXPECT_EQ(agent.call("POST", "/leases/heartbeat", receipt(lease)).status, 409);
  lease["fence"] = 5;
  EXPECT_EQ(agent.call("POST", "/leases/heartbeat", receipt(lease)).status, 200);

  // The next heartbeat raises the fence by one, from 5 to 6, and the client must send 6 from then
  // on.
  sim.bump_fence_on_heartbeat(lease["lease_id"]);
  EXPECT_EQ(agent.call("POST", "/leases/heartbeat", receipt(lease)).json()["lease"]["fence"], 6);
  lease["fence"] = 6;

  // An expired lease is not renewed, and its job can be leased again with a
  // higher fence; the old lease is then out for good.
  sim.expire_lease(lease["lease_id"]);
  EXPECT_EQ(agent.call("POST", "/leases/heartbeat", receipt(lease)).status, 409);
  // The new lease on the same job has another id and a fence above 6, so completing with the old
  // receipt gets 409.
  Json again = agent.call("POST", "/leases", {{"job_id", job_id}}, new_request_id()).json()["lease"];
  ASSERT_TRUE(again.is_object());
  EXPECT_NE(again["lease_id"], lease["lease_id"]);
  EXPECT_GT(again["fence"].get<long long>(), 6);
  Json stale = receipt(lease);
  stale["outcome"] = "cancelled";
  stale["uploaded_ids"] = Json::array();
  EXPECT_EQ(agent.call("POST", "/leases/complete", stale, new_request_id()).status, 409);

  // Completion rules the agent relies on.
  std::string upload_id = agent.upload(again["lease_id"], again["fence"], PDF).json()["upload_id"];
  // Each patch is merged into the new lease's receipt. Downloaded without uploads, an unknown
  // outcome, an upload id the simulator never issued, and not_available marked as
  // user_selected_pdf are each refused with 422.
  struct Case {
    Json patch;
    int status;
  } cases[] = {
      {{{"outcome", "downloaded"}, {"uploaded_ids", Json::array()}}, 422},
      {{{"outcome", "exploded"}, {"uploaded_ids", Json::array()}}, 422},
      {{{"outcome", "downloaded"}, {"uploaded_ids", {"upl-unknown"}}}, 422},
      {{{"outcome", "not_available"}, {"uploaded_ids", Json::array()}, {"collection_method", "user_selected_pdf"}},
       422},
  };
  for (const auto& c : cases) {
    Json body = receipt(again);
    body.merge_patch(c.patch);
    EXPECT_EQ(agent.call("POST", "/leases/complete", body, new_request_id()).status, c.status) << c.patch.dump();
  }
  // A user-selected PDF with outcome downloaded and a real upload is accepted, and the collection
  // method is echoed back.
  Json manual = receipt(again);
  manual.merge_patch({{"collection_method", "user_selected_pdf"}, {"outcome", "downloaded"}, {"uploaded_ids", {upload_id}}});
  Json answer = agent.call("POST", "/leases/complete", manual, new_request_id()).json();
  EXPECT_EQ(answer["collection_method"], "user_selected_pdf");
  EXPECT_EQ(answer["downloaded"], true);

  // An unknown id placed before the real one makes archive verification false, while the request
  // itself still gets an answer.
  Json reordered = receipt(again);
  reordered["uploaded_ids"] = {"upl-other", upload_id};
  EXPECT_EQ(agent.call("POST", "/leases/archive-receipt", reordered).json()["archive_verified"], false);
}

TEST(MatrixSimUploads, RefusalsOfTheMatrix) {
  MatrixSim sim;
  sim.seed_job(job("12345678"));
  Agent agent{sim, login(sim)};
  Json lease = agent.call("POST", "/leases", Json::object(), new_request_id()).json()["lease"];
  std::string id = lease["lease_id"];
  long long fence = lease["fence"];

  // With a 100-byte limit, the 205-byte body gets 413.
  sim.set_settings({{"max_pdf_bytes", 100}});
  EXPECT_EQ(agent.upload(id, fence, "%PDF-" + std::string(200, 'x')).status, 413);
  // Non-PDF content gets 422, a wrong content type gets 415, and a key that is not the body's
  // SHA-256 gets 400.
  EXPECT_EQ(agent.upload(id, fence, "<html>not a pdf</html>").status, 422);
  EXPECT_EQ(agent.upload(id, fence, PDF, "text/plain").status, 415);
  EXPECT_EQ(agent.upload(id, fence, PDF, "application/pdf", new_request_id()).status, 400)
      << "the idempotency key must be the PDF's SHA-256";
  // refuse_pdfs(count, status) refuses the next count uploads with that status; the third argument
  // skips that many uploads first, so "second" passes, "third" is refused and "fourth" passes.
  sim.refuse_pdfs(1, 422);
  EXPECT_EQ(agent.upload(id, fence, PDF).status, 422);
  EXPECT_EQ(agent.upload(id, fence, PDF).status, 200) << "the refusal was for one upload";
  sim.refuse_pdfs(1, 400, 1);
  EXPECT_EQ(agent.upload(id, fence, "%PDF-second").status, 200) << "skipped";
  EXPECT_EQ(agent.upload(id, fence, "%PDF-third").status, 400);
  EXPECT_EQ(agent.upload(id, fence, "%PDF-fourth").status, 200);
  // Three are stored: the PDF accepted after the one-shot refusal, "second" and "fourth"; refused
  // uploads are not kept.
  EXPECT_EQ(sim.uploads().size(), 3u);
  // A well-formed token that the simulator never issued gets 401.
  Agent stranger{sim, std::string(40, 'a')};
  EXPECT_EQ(stranger.upload(id, fence, PDF).status, 401);
}

TEST(MatrixSimFaults, EachKindAsTheClientSeesIt) {
  MatrixSim sim;
  Agent agent{sim, login(sim)};
  const std::string pending = API + "/pending";

  // A fault matches its path exactly and fires once unless it is given a count; the extra headers
  // are sent with the status.
  sim.add_fault({{"path", pending}, {"kind", "status"}, {"status", 429}, {"headers", {{"Retry-After", "30"}}}});
  SimResponse r = agent.call("GET", "/pending");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.find("Retry-After")->second, "30");
  EXPECT_EQ(agent.call("GET", "/pending").status, 200) << "one-shot fault";

  sim.add_fault({{"path", pending}, {"kind", "redirect"}});
  r = agent.call("GET", "/pending");
  EXPECT_EQ(r.status, 302);
  // The redirect points to the root of the simulator's origin.
  EXPECT_EQ(r.headers.find("Location")->second, sim.origin() + "/");

  sim.add_fault({{"path", pending}, {"kind", "content_type"}});
  r = agent.call("GET", "/pending");
  EXPECT_EQ(r.status, 200);
  // The status stays 200 but the type is HTML, so a client that checks only the status would
  // misread the answer.
  EXPECT_EQ(r.headers.find("Content-Type")->second.rfind("text/html", 0), 0u);

  sim.add_fault({{"path", pending}, {"kind", "oversized"}});
  // The oversized answer is more than 2,000,000 bytes.
  EXPECT_GT(agent.call("GET", "/pending").body.size(), 2000000u);

  sim.add_fault({{"path", pending}, {"kind", "empty"}});
  r = agent.call("GET", "/pending");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());

  sim.add_fault({{"path", pending}, {"kind", "no_content"}});
  EXPECT_EQ(agent.call("GET", "/pending").status, 204);

  sim.add_fault({{"path", pending}, {"kind", "drop"}});
  r = agent.call("GET", "/pending");
  // The connection ends with no response, and the client reports status 0.
  EXPECT_EQ(r.status, 0) << "no HTTP answer at all";

  // A prefix with a method matches any POST under /device/; count 2 is used up by two calls to
  // different paths, so the third call is answered.
  sim.add_fault({{"prefix", API + "/device/"}, {"method", "POST"}, {"kind", "status"}, {"status", 503}, {"count", 2}});
  EXPECT_EQ(agent.call("POST", "/device/switch", {{"tenant", "QSD"}}).status, 503);
  EXPECT_EQ(agent.call("POST", "/device/authorize", Json::object()).status, 503);
  EXPECT_EQ(agent.call("POST", "/device/authorize", Json::object()).status, 200);

  // The patch is merged into the real answer: true overrides is_master and null removes scopes.
  sim.add_fault({{"path", API + "/me"}, {"kind", "patch"}, {"patch", {{"is_master", true}, {"scopes", nullptr}}}});
  Json me = agent.call("GET", "/me").json();
  EXPECT_EQ(me["is_master"], true);
  EXPECT_FALSE(me.contains("scopes"));

  // A slow answer outlasts a short client time-out; the answer itself is real.
  sim.add_fault({{"path", API + "/me"}, {"kind", "delay"}, {"delay_ms", 1500}});
  auto started = std::chrono::steady_clock::now();
  r = agent.call("GET", "/me");
  EXPECT_EQ(r.status, 200);
  // The bound sits a little under the 1500 ms delay to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));

  // A held request waits, unanswered, until the test releases it.
  int held = sim.add_fault({{"path", API + "/me"}, {"kind", "hold"}});
  // The call runs on another thread because it blocks until the fault is released.
  auto answer = std::async(std::launch::async, [&] { return agent.call("GET", "/me").status; });
  // Returns the hit count of the held fault, or -1 once the fault is no longer listed, which also
  // ends the wait loop.
  auto hits = [&] {
    for (const auto& f : sim.faults())
      if (f["id"] == held) return f["hits"].get<int>();
    return -1;
  };
  while (hits() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  sim.release_fault(held);
  EXPECT_EQ(answer.get(), 200);

  // A count of -1 keeps the fault active until clear_faults.
  sim.add_fault({{"path", pending}, {"kind", "status"}, {"status", 500}, {"count", -1}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.call("GET", "/pending").status, 500);
  sim.clear_faults();
  EXPECT_EQ(agent.call("GET", "/pending").status, 200);

  // The request log records whether an Authorization header was sent as a boolean, not its value.
  Json log = sim.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["path"], pending);
  EXPECT_EQ(log.back()["authorization"], true);
  EXPECT_EQ(log.back().dump().find(agent.token), std::string::npos) << "the log never holds the token";
  // An unknown kind is rejected when the fault is added.
  EXPECT_THROW(sim.add_fault({{"kind", "meltdown"}}), std::runtime_error);
}

TEST(MatrixSimTenants, LoginAnswersSwitchAndRevoke) {
  MatrixSim sim;
  sim.seed_jobs({job("11111111", "VORELIA"), job("22222222", "QSD")});
  Agent anonymous{sim, ""};

  // After a denial, polling with the device code gets 403.
  Json begun = anonymous.call("POST", "/device/authorize", {{"tenant", "QSD"}}).json();
  sim.deny_login();
  EXPECT_EQ(anonymous.call("POST", "/device/token", {{"device_code", begun["device_code"]}}).status, 403);
  begun = anonymous.call("POST", "/device/authorize", {{"tenant", ""}}).json();
  // A device code expired through the admin path gets 400 with error expired_token.
  sim.admin("POST", "/logins/expire", {{"device_code", begun["device_code"]}});
  SimResponse expired = anonymous.call("POST", "/device/token", {{"device_code", begun["device_code"]}});
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.json()["error"], "expired_token");
  // An unknown tenant is refused at authorize.
  EXPECT_EQ(anonymous.call("POST", "/device/authorize", {{"tenant", "NOPE"}}).status, 400);

  Agent plain{sim, login(sim)};
  // A device without master rights cannot switch tenant.
  EXPECT_EQ(plain.call("POST", "/device/switch", {{"tenant", "QSD"}}).status, 403);

  // A master sees all three tenants. Switching returns a new token bound to QSD while the master's
  // own token stays on VORELIA, so each token lists only its own tenant's job.
  Agent master{sim, login(sim, {{"is_master", true}})};
  Json all_tenants = Json::array({"VORELIA", "QSD", "ARVENDO3"});
  EXPECT_EQ(master.call("GET", "/me").json()["allowed_tenants"], all_tenants);
  Json switched = master.call("POST", "/device/switch", {{"tenant", "QSD"}}).json();
  EXPECT_EQ(switched["tenant"], "QSD");
  Agent qsd{sim, switched["access_token"]};
  Json items = qsd.call("GET", "/pending").json()["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["uc"], "22222222");
  EXPECT_EQ(master.call("GET", "/pending").json()["items"][0]["uc"], "11111111");

  // Scopes come from the approval.
  Agent reader{sim, login(sim, {{"scopes", {"queue:read"}}})};
  // A device with only queue:read is refused when it claims a lease.
  EXPECT_EQ(reader.call("POST", "/leases", Json::object(), new_request_id()).status, 403);

  // Revocation covers the whole device: the switched token came from the master device and stops
  // working too, while the other device's token still works.
  EXPECT_EQ(master.call("POST", "/device/revoke-self", Json::object()).status, 200);
  EXPECT_EQ(master.call("GET", "/me").status, 401);
  EXPECT_EQ(qsd.call("GET", "/me").status, 401) << "revoking the device ends all its tokens";
  EXPECT_EQ(plain.call("GET", "/me").status, 200);

  // auto_approve approves later logins with these fields, with no approve_login call.
  sim.auto_approve({{"tenant", "ARVENDO3"}});
  begun = anonymous.call("POST", "/device/authorize", {{"tenant", ""}}).json();
  EXPECT_EQ(anonymous.call("POST", "/device/token", {{"device_code", begun["device_code"]}}).json()["tenant"],
            "ARVENDO3");
}

TEST(MatrixSimRelease, SignedManifestAndPackage) {
  MatrixSim sim;
  Agent anonymous{sim, ""};
  // Before a manifest is set, the manifest path gets 404.
  EXPECT_EQ(anonymous.call("GET", "/releases/manifest.json").status, 404);
  std::string package = "PK\x03\x04 not really a zip";
  sim.put_release_package("Arvendo-0.2.21.zip", package);
  sim.set_release_manifest({{"product", "arvendo-windows"},
                            {"platform", "windows-x64"},
                            {"version", "0.2.21"},
                            {"minimum_version", "0.2.20"},
                            {"sequence", 3},
                            {"expires_at", "2030-01-01T00:00:00+00:00"},
                            {"download_path", API + "/releases/Arvendo-0.2.21.zip"}});

  Json envelope = anonymous.call("GET", "/releases/manifest.json").json();
  // The envelope has exactly payload and signature, and the signature is checked over the decoded
  // payload with the simulator's release key.
  ASSERT_TRUE(has_exact_keys(envelope, {"payload", "signature"}));
  auto payload = base64_decode(envelope["payload"].get<std::string>());
  ASSERT_TRUE(payload);
  EXPECT_TRUE(signed_by(envelope, sim.release_public_key()));

  Json manifest = *parse_json(*payload);
  // The simulator adds sha256 and size from the stored package; the manifest set above had
  // neither.
  EXPECT_EQ(manifest["sha256"], sha256_hex(package)) << "filled from the package";
  EXPECT_EQ(manifest["size"], package.size());
  SimResponse download = anonymous.call("GET", "/releases/Arvendo-0.2.21.zip");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, package);
  // Only stored packages are served.
  EXPECT_EQ(anonymous.call("GET", "/releases/other.zip").status, 404);
}

TEST(MatrixSimRelease, StartupFilesForJobsReleaseAndKey) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("sim-files-" + random_hex(6));
  fs::create_directories(dir);
  // A fresh Ed25519 key: its private half goes into the PEM that the simulator loads, and its raw
  // 32-byte public half is kept for comparison.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  FILE* pem = std::fopen((dir / "release.pem").c_str(), "wb");
  ASSERT_NE(pem, nullptr);
  PEM_write_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(pem);
  std::string raw(32, '\0');
  size_t raw_size = raw.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &raw_size);
  EVP_PKEY_free(key);
  write_text_file(dir / "Arvendo.zip", "PK package bytes");
  // The manifest in the file has no download_path or sha256; the simulator fills both from the
  // package named next to it.
  write_json_file(dir / "release.json", {{"manifest", {{"product", "arvendo-windows"}, {"version", "0.2.21"}}},
                                         {"package", "Arvendo.zip"}});
  write_json_file(dir / "jobs.json", {{"jobs", {job("33333333", "QSD")}}});

  MatrixSimOptions options;
  options.jobs_file = dir / "jobs.json";
  options.extra_args = {"--release", utf8_from_path(dir / "release.json"), "--release-key",
                        utf8_from_path(dir / "release.pem")};
  // The jobs file seeds the queue, and the extra arguments give the release file and its signing
  // key at startup.
  MatrixSim sim(options);
  EXPECT_EQ(sim.release_public_key(), base64_encode(raw));
  Json envelope = sim.request("GET", API + "/releases/manifest.json").json();
  EXPECT_TRUE(signed_by(envelope, base64_encode(raw)));
  Json manifest = *parse_json(*base64_decode(envelope["payload"].get<std::string>()));
  EXPECT_EQ(manifest["download_path"], API + "/releases/Arvendo.zip");
  EXPECT_EQ(manifest["sha256"], sha256_hex("PK package bytes"));
  EXPECT_EQ(sim.request("GET", API + "/releases/Arvendo.zip").body, "PK package bytes");
  ASSERT_EQ(sim.jobs().size(), 1u);
  EXPECT_EQ(sim.jobs()[0]["tenant"], "QSD");
  fs::remove_all(dir);
}

TEST(MatrixSimTls, UnknownAuthorityAndAdminToken) {
  MatrixSimOptions options;
  // The client does not trust this simulator's certificate authority, so no HTTP status comes back
  // and the error comes from TLS.
  options.untrusted = true;
  MatrixSim rogue(options);
  SimResponse r = rogue.request("GET", "/api/v1/health");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error.find("SSL"), std::string::npos) << r.error;

  MatrixSim sim;
  EXPECT_EQ(sim.request("GET", "/api/v1/health").json()["status"], "ok");
  // Admin paths need X-Sim-Admin with the right token; a request without the header and one with a
  // wrong value both get 403.
  EXPECT_EQ(sim.request("GET", "/__admin/state").status, 403) << "admin calls need the admin token";
  EXPECT_EQ(sim.request("GET", "/__admin/state", "", "application/json", {{"X-Sim-Admin", "wrong"}}).status, 403);
  sim.admin("POST", "/shutdown");
  // The process ending is the condition; how long that takes on a loaded
  // machine is not.
  ASSERT_TRUE(sim.wait_exit(std::chrono::seconds(120))) << "the admin shutdown stops the server";
  // Once the process has ended, nothing answers.
  EXPECT_EQ(sim.request("GET", "/api/v1/health").status, 0);
}

// Wine refuses an ECDSA certificate signature with a half shorter than the
// curve's 32 bytes (about one signature in 128), which made a Windows test
// fail now and then at its first request. Every certificate the simulator
// makes has whole halves; a thousand folders would meet many short ones.
TEST(MatrixSimTls, EveryCertificateSignatureHasWholeHalves) {
  namespace fs = std::filesystem;
  // A scratch folder for each run keeps parallel runs apart.
  const fs::path scratch = fs::temp_directory_path() / ("sim-certs-" + random_hex(6));
  int checked = 0;
  // Each round makes a fresh CA folder and checks both certificates in it.
  for (int i = 0; i < 1000; ++i) {
    fs::path dir = scratch / std::to_string(i);
    sim::make_ca(dir);
    for (const char* name : {"ca.pem", "server.pem"}) {
      FILE* file = std::fopen((dir / name).c_str(), "rb");
      ASSERT_NE(file, nullptr);
      X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
      std::fclose(file);
      ASSERT_NE(cert, nullptr);
      const ASN1_BIT_STRING* signature = nullptr;
      // The signature bits hold a DER ECDSA signature, and parsing it gives r and s.
      X509_get0_signature(&signature, nullptr, cert);
      const unsigned char* der = ASN1_STRING_get0_data(signature);
      ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
      ASSERT_NE(parsed, nullptr);
      // BN_num_bytes leaves out leading zero bytes, so a short half shows as fewer than 32.
      EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_r(parsed)), 32) << dir << "/" << name;
      EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_s(parsed)), 32) << dir << "/" << name;
      ECDSA_SIG_free(parsed);
      X509_free(cert);
      ++checked;
    }
    // Each folder is removed right away so that a thousand of them do not pile up.
    fs::remove_all(dir);
  }
  fs::remove_all(scratch);
  // 1000 folders times 2 certificates each.
  EXPECT_EQ(checked, 2000);
}

}  // namespace
}  // namespace arvendo::test
