// The instance administrator's feature flags from the built executable:
// the removal question is a terminal question, asked and answered on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include "platformcmd/platform_cli_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Has;
using testing::Outcome;
using testing::PtyRun;

class AdminCLI : public testing::PlatformCLI {
 protected:
  // The flag commands' own --org would take the global one given first on
  // the command line: the organisation comes from the environment instead.
  void SetUp() override {
    PlatformCLI::SetUp();
    auto& a = cli_.args;
    for (size_t i = 0; i + 1 < a.size(); i++)
      if (a[i] == "--org")
        a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
    cli_.env.push_back("QUILLBEAM_ORGANIZATION=demo-org");
  }
  size_t Flags() {
    std::lock_guard l(model_->mu());
    return model_->feature_flags.size();
  }
};

TEST_F(AdminCLI, FeatureFlagRemovalIsAskedOnTheTerminal) {
  ASSERT_EQ(Exec({"admin", "ff", "set", "--name", "f"}).code, 0);
  ASSERT_EQ(Exec({"admin", "ff", "set", "--name", "f", "--org", "demo-org", "--enabled"}).code, 0);
  Outcome r = Exec({"admin", "ff", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "(global)") && Has(r.out, "demo-org")) << r.out;

  // Without a terminal the question cannot be asked, and --yes never answers it.
  r = Exec({"--yes", "admin", "ff", "remove", "--name", "f"}, "y\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Flags(), 2u);

  const std::string question = "Remove the global flag \"f\" and its 1 organization row(s)?";
  {
    PtyRun pty(cli_, {"admin", "ff", "remove", "--name", "f"}, Env());
    ASSERT_TRUE(pty.WaitShown(question)) << pty.Shown();
    pty.Type("\r");  // the default answer: no
    EXPECT_EQ(pty.Wait(), 0) << pty.Shown();
    EXPECT_TRUE(Has(pty.Shown(), "Removal cancelled")) << pty.Shown();
  }
  EXPECT_EQ(Flags(), 2u);
  {
    PtyRun pty(cli_, {"admin", "ff", "remove", "--name", "f"}, Env());
    ASSERT_TRUE(pty.WaitShown(question)) << pty.Shown();
    pty.Type("y");
    EXPECT_EQ(pty.Wait(), 0) << pty.Shown();
    EXPECT_TRUE(Has(pty.Shown(), "Removed the flag \"f\".")) << pty.Shown();
  }
  EXPECT_EQ(Flags(), 0u);
}

// A server's error text that holds terminal commands (clear the screen, set
// the window title) is printed with them escaped: standard error gets no
// control character of it.
TEST_F(AdminCLI, ServerTextsReachTheTerminalEscaped) {
  const std::string hostile =
      "shop\x1b[2J\x1b]0;pwned\x07\xc2\x9b"
      "31m";
  ASSERT_EQ(Exec({"product", "create", "--name", hostile}).code, 0);
  Outcome r = Exec({"product", "create", "--name", hostile});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "shop\\x1b[2J\\x1b]0;pwned\\x07\\u009b31m already exists")) << r.err;
  for (char c : r.err + r.out) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u == 0x1b || u == 0x07) << r.err;
  }
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
}

// A server that echoes the caller's token in a result field gets it shown
// on neither output.
TEST_F(AdminCLI, AnEchoedTokenIsNeverPrinted) {
  for (const char* format : {"json", "table"}) {
    SCOPED_TRACE(format);
    Outcome r = Exec({"--output", format, "product", "create", "--name",
                      std::string("echo-") + format, "--description", token_});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.out, token_)) << r.out;
    EXPECT_FALSE(Has(r.err, token_)) << r.err;
    EXPECT_TRUE(Has(r.out, "[REDACTED]")) << r.out;
  }
}

}  // namespace
}  // namespace qb::platformcmd
