// What the command-line tests of the attestation commands share: the built
// executable run as a person would run it, against a fresh fake control plane
// and artifact store, with a private home folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"

namespace qb::attestation::cli_test {

inline std::string Binary() {
  const char* dir = std::getenv("QB_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/quillbeam";
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

class CLIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-att-cli");
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    auto cp = fakecp::FakeServer::Start();
    auto cas = fakecp::FakeServer::Start();
    ASSERT_TRUE(cp && cas);
    cp_ = std::move(*cp);
    cas_ = std::move(*cas);
    att_ = fakecp::AttestationFake::Install(*cp_, cas_.get(), {.cas_address = cas_->Address()});
    state_ = (dir_->path() / "state.json").string();
  }

  Outcome Exec(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv = {Binary(),         "--control-plane", cp_->Address(),
                                     "--artifact-cas", cas_->Address(),   "--insecure",
                                     "--org",          "demo-org"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "HOME=" + dir_->path().string(), "XDG_CONFIG_HOME=" + (dir_->path() / "cfg").string(),
        "PATH=/usr/bin:/bin", "NO_COLOR=1", "QUILLBEAM_TOKEN=" + token_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto r = base::RunProcess(
        {.argv = argv, .env = env, .cwd = cwd_, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->exit_code, r->stdout_text, r->stderr_text};
  }

  Outcome Init(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> a = {"attestation", "init",  "--local-state-path", state_,
                                  "--workflow",  "build", "--project",          "demo"};
    a.insert(a.end(), extra.begin(), extra.end());
    return Exec(a, env);
  }

  Outcome Add(std::vector<std::string> extra) {
    std::vector<std::string> a = {"attestation", "add", "--local-state-path", state_};
    a.insert(a.end(), extra.begin(), extra.end());
    return Exec(a);
  }

  base::Json Status() {
    Outcome r = Exec({"attestation", "status", "--local-state-path", state_, "--output", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? base::Json::parse(r.out) : base::Json::object();
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    auto p = dir_->path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, content).has_value());
    return p.string();
  }

  std::string ReadFile(const std::string& path) {
    auto r = base::ReadFile(path);
    EXPECT_TRUE(r.has_value()) << path;
    return r ? *r : "";
  }

  // A P-256 signing key, made on first use.
  std::string Key() {
    std::string key = (dir_->path() / "signing.key").string();
    if (std::filesystem::exists(key)) return key;
    auto r = base::RunProcess({.argv = {"/usr/bin/openssl", "ecparam", "-name", "prime256v1",
                                        "-genkey", "-noout", "-out", key}});
    EXPECT_TRUE(r && r->exit_code == 0);
    return key;
  }

  std::unique_ptr<base::TempDir> dir_;
  std::unique_ptr<fakecp::FakeServer> cp_, cas_;
  std::shared_ptr<fakecp::AttestationFake> att_;
  std::string state_;
  std::string cwd_;  // the commands' working folder; empty: the test's
  std::string token_ = fakecp::MintAPIToken("t-1", "org-1", "demo-org", "ci");
};

}  // namespace qb::attestation::cli_test
