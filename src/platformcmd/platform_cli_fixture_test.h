// The built executable against the fake control plane and a local platform
// over the same users and organisations (the seeded organisation's owner,
// who is also the instance administrator), with the built-in workflow
// template "sast-scan"; and a run on a pseudo-terminal for the questions
// that only a terminal may answer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fakebackend/connect_server.h"
#include "fakebackend/seeds.h"
#include "fakebackend/services.h"
#include "fakecp/admin_fake.h"
#include "fakecp/fakecp.h"
#include "harness/command_line.h"
#include "harness/platform.h"

namespace qb::platformcmd::testing {

using harness::Outcome;

inline bool Has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class PlatformCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = harness::FakePlatform::Start(
        {.admin = fakecp::AdminOptions{.org = "demo-org", .email = "owner@example.com"}});
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::move(*p);
    auto server = fakebackend::ConnectServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    backend_ = std::move(*server);
    model_ = std::make_shared<fakebackend::Model>(platform_.model);
    {
      std::lock_guard l(model_->mu());
      fakebackend::SeedCatalogue(*model_);
      fakebackend::SeedWorkflowTemplates(*model_);
    }
    fakebackend::InstallPlatformServices(*backend_, model_);
    cli_.args = platform_.Flags();
    cli_.args.push_back("--platform");
    cli_.args.push_back(backend_->URL());
  }

  std::vector<std::string> Env() const { return {"QUILLBEAM_TOKEN=" + token_}; }

  Outcome Exec(std::vector<std::string> args, std::string stdin_text = "") {
    return cli_.Run(args, {.env = Env(), .stdin_text = stdin_text});
  }

  size_t Calls(const std::string& procedure) const { return backend_->CallsOf(procedure).size(); }
  size_t AllCalls() const { return backend_->Calls().size(); }

  // The requests of one procedure, decoded.
  template <class Req>
  std::vector<Req> Requests(const std::string& procedure) const {
    std::vector<Req> out;
    for (const auto& c : backend_->CallsOf(procedure)) {
      Req r;
      r.ParseFromString(c.call.request);
      out.push_back(std::move(r));
    }
    return out;
  }

  harness::CommandLine cli_;
  harness::FakePlatform platform_;
  std::unique_ptr<fakebackend::ConnectServer> backend_;
  std::shared_ptr<fakebackend::Model> model_;
  std::string token_ = fakecp::MintUserToken("u-1");
};

// The executable with standard input, output and error on one
// pseudo-terminal: what it shows, keys typed when a text shows up, and how
// it ended.
class PtyRun {
 public:
  PtyRun(const harness::CommandLine& cli, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
    std::vector<std::string> argv = {cli.executable};
    argv.insert(argv.end(), cli.args.begin(), cli.args.end());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs = {"HOME=" + cli.Home().string(),
                                     "XDG_CONFIG_HOME=" + (cli.Home() / "cfg").string(),
                                     "PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=xterm"};
    envs.insert(envs.end(), cli.env.begin(), cli.env.end());
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~PtyRun() {
    if (pid_ > 0 && code_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Collects until `text` shows up, for ten seconds at most.
  bool WaitShown(const std::string& text) {
    for (int i = 0; i < 1000 && shown_.find(text) == std::string::npos; ++i) Drain(10);
    return shown_.find(text) != std::string::npos;
  }
  void Type(const std::string& keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits for the end (ten seconds at most) with everything shown.
  int Wait() {
    for (int i = 0; i < 1000 && code_ < 0; ++i) {
      Drain(10);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      } else {
        ::usleep(10000);  // a hung-up terminal makes Drain return at once
      }
    }
    Drain(50);
    return code_;
  }
  const std::string& Shown() const { return shown_; }

 private:
  void Drain(int millis) {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, millis) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
      millis = 0;
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int code_ = -1;
  std::string shown_;
};

}  // namespace qb::platformcmd::testing
