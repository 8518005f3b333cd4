// What the command-line tests of the attestation commands share: the built
// executable run as a person would run it, against a fresh fake control plane
// and artifact store, with a private home folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "harness/command_line.h"
#include "harness/platform.h"

namespace qb::attestation::cli_test {

using harness::Outcome;

class CLIFixture : public ::testing::Test {
 protected:
  // What the fake platform of each test starts with.
  virtual harness::PlatformOptions Options() { return {}; }

  void SetUp() override {
    auto p = harness::FakePlatform::Start(Options());
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::move(*p);
    cp_ = platform_.cp.get();
    cas_ = platform_.cas.get();
    att_ = platform_.attestation;
    cli_.args = platform_.Flags();
    state_ = cli_.Path("state.json");
  }

  const std::filesystem::path& Home() const { return cli_.Home(); }

  Outcome Exec(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"QUILLBEAM_TOKEN=" + token_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    cli_.cwd = cwd_;
    return cli_.Run(args, {.env = env});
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
    return cli_.Write(name, content);
  }

  std::string ReadFile(const std::string& path) { return cli_.Read(path); }

  // A P-256 signing key, made on first use.
  std::string Key() {
    std::string key = cli_.Path("signing.key");
    if (std::filesystem::exists(key)) return key;
    auto r = base::RunProcess({.argv = {"/usr/bin/openssl", "ecparam", "-name", "prime256v1",
                                        "-genkey", "-noout", "-out", key}});
    EXPECT_TRUE(r && r->exit_code == 0);
    return key;
  }

  harness::CommandLine cli_;
  harness::FakePlatform platform_;
  fakecp::FakeServer* cp_ = nullptr;
  fakecp::FakeServer* cas_ = nullptr;
  std::shared_ptr<fakecp::AttestationFake> att_;
  std::string state_;
  std::string cwd_;  // the commands' working folder; empty: the test's
  std::string token_ = fakecp::MintAPIToken("t-1", "org-1", "demo-org", "ci");
};

}  // namespace qb::attestation::cli_test
