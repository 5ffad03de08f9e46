#pragma once
// Shared set-up of the runtime tests: a real simulator over TLS, a private data
// root, a logged-in session and small real PDFs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "matrix_sim.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "runtime/session.h"

namespace arvendo::test {

inline std::string pdf_bytes(const std::string& tag) {
  return "%PDF-1.4\n% " + tag + "\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

// Writes a PDF into the work folder under its SHA-256 name, as staging does.
inline std::filesystem::path put_pdf(const std::filesystem::path& folder, const std::string& tag,
                                     const std::string& prefix = "") {
  std::string bytes = pdf_bytes(tag);
  auto path = folder / (prefix + sha256_hex(bytes) + ".pdf");
  write_text_file(path, bytes);
  return path;
}

inline Json holder() {
  return Json{{"name", "Maria da Silva"}, {"document", "12345678901"}, {"birth_date", "31/12/1980"}};
}

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("arvendo-runtime-" + new_request_id());
    std::filesystem::create_directories(home_);
    set_environment("LOCALAPPDATA", utf8_from_path(home_));
    set_environment("ARVENDO_SECRET_KEY_DIR", utf8_from_path(home_ / "key"));
    MatrixSimOptions sim_options;
    sim_options.lease_seconds = lease_seconds();
    sim_options.login_interval = 1;
    sim_ = std::make_unique<MatrixSim>(sim_options);
    sim_->use_as_matrix();
  }
  void TearDown() override {
    sim_.reset();
    // Never into a link or junction a test planted.
    std::error_code ignored;
    remove_tree(home_, ignored);
  }
  virtual int lease_seconds() const { return 300; }

  RuntimeOptions fast_options() const {
    RuntimeOptions options;
    options.heartbeat_period = std::chrono::milliseconds(300);
    options.heartbeat_retry = std::chrono::milliseconds(100);
    options.heartbeat_join = std::chrono::milliseconds(5000);
    options.client.retry_pause = std::chrono::milliseconds(50);
    return options;
  }

  // A session of `tenant` logged in through the real device flow.
  std::unique_ptr<LocalRuntime> logged_in(const std::string& tenant = "VORELIA", Json approval = Json::object(),
                                          RuntimeOptions options = {}) {
    if (options.heartbeat_period == std::chrono::milliseconds(30000)) options = fast_options();
    auto runtime = std::make_unique<LocalRuntime>(tenant, [this](const std::string& s) { statuses_.push_back(s); },
                                                  options);
    approval["tenant"] = tenant;
    if (!approval.contains("assisted_pdf")) approval["assisted_pdf"] = true;
    sim_->auto_approve(approval);
    EXPECT_TRUE(runtime->login(false));
    sim_->auto_approve(nullptr);
    return runtime;
  }

  std::string seed(const std::string& tenant = "VORELIA", const std::string& competence = "2024-05",
                   const std::string& mode = "segunda-via") {
    return sim_->seed_job(Json{{"tenant", tenant},
                               {"uc", "12345678"},
                               {"holder", holder()},
                               {"mode", mode},
                               {"competence", competence}});
  }

  std::filesystem::path spool(const std::string& tenant = "VORELIA") const { return home_ / "Arvendo" / tenant / "spool"; }
  // The single work folder of the tenant's spool.
  std::filesystem::path only_work_folder(const std::string& tenant = "VORELIA") const {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(spool(tenant))) folders.push_back(entry.path());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? std::filesystem::path() : folders[0];
  }
  Json journal(const std::filesystem::path& folder) const {
    return read_json_file(folder / "result.private.json").value_or(Json());
  }

  std::filesystem::path home_;
  std::unique_ptr<MatrixSim> sim_;
  std::vector<std::string> statuses_;
};

// Runs `f` and returns the message of the error it raises (or "(no error)").
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace arvendo::test
