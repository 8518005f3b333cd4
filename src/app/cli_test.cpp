// Runs the built executable the way a person would and checks what it
// prints, writes and exits with.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/command_line.h"

namespace {

namespace fs = std::filesystem;

using qb::harness::Outcome;

class CLI : public ::testing::Test {
 protected:
  CLI() { cli_.timeout = std::chrono::seconds(30); }
  Outcome Exec(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    return cli_.Run(args, {.env = extra_env});
  }
  fs::path ConfigFile() { return cli_.SettingsDir() / "config.toml"; }
  qb::harness::CommandLine cli_;
};

TEST_F(CLI, ConfigViewCreatesPrivateSettingsFile) {
  Outcome r = Exec({"config", "view"});
  EXPECT_EQ(r.code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.out, "Config file: " + ConfigFile().string() +
                       "\ncontrol-plane: api.cp.quillbeam.dev:443\n"
                       "artifact-cas: api.cas.quillbeam.dev:443\n"
                       "platform: api.platform.quillbeam.dev:443\n");
}

TEST_F(CLI, HookProcessesLeaveTheSettingsAlone) {
  // Outside any repository, each does nothing and succeeds.
  cli_.cwd = cli_.Home().string();
  for (std::vector<std::string> hook : {std::vector<std::string>{"claude", "session-end"},
                                        {"cursor", "pre-tool-use"},
                                        {"git", "post-rewrite"}}) {
    std::vector<std::string> args = {"trace", "hook"};
    args.insert(args.end(), hook.begin(), hook.end());
    Outcome r = cli_.Run(args, {.stdin_text = ""});
    EXPECT_EQ(r.code, 0) << hook[0] << " " << hook[1] << ": " << r.err;
    EXPECT_FALSE(fs::exists(cli_.SettingsDir())) << hook[0] << " " << hook[1];
  }
  // The settings they find are read all the same.
  cli_.Write("cfg/quillbeam/config.toml", "[bogus\n");
  Outcome r = cli_.Run({"trace", "hook", "claude", "session-end"}, {.stdin_text = ""});
  EXPECT_NE(r.code, 0);
}

TEST_F(CLI, PlatformSettingsInViewSaveAndHelp) {
  auto ca = cli_.Home() / "platform-ca.pem";
  ASSERT_TRUE(base::WriteFileAtomic(ca, "-----BEGIN CERTIFICATE-----\nP\n").has_value());
  Outcome r = Exec({"config", "save", "--platform", "127.0.0.1:1", "--platform-ca", ca.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"config", "view"});
  EXPECT_NE(r.out.find("platform: 127.0.0.1:1\nplatform-ca: -----BEGIN CERTIFICATE-----\nP\n"),
            std::string::npos)
      << r.out;
  r = Exec({"config", "view"}, {"QUILLBEAM_PLATFORM_API=env:2", "QUILLBEAM_PLATFORM_API_CA="});
  EXPECT_NE(r.out.find("platform: env:2\n"), std::string::npos) << r.out;
  // A path naming no file is saved as it is.
  cli_.NewHome();
  r = Exec({"config", "save", "--platform-ca", "/missing/platform.pem"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(Exec({"config", "view"}).out.find("platform-ca: /missing/platform.pem\n"),
            std::string::npos);

  r = Exec({"--help"});
  EXPECT_NE(r.out.find("URL for the platform backend API ($QUILLBEAM_PLATFORM_API)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("CUSTOM CA file for the Platform API (optional) ($QUILLBEAM_PLATFORM_API_CA)"),
      std::string::npos);
  // Groups are listed by name.
  size_t deployment = r.out.find("\n  deployment "), product = r.out.find("\n  product ");
  EXPECT_NE(deployment, std::string::npos) << r.out;
  EXPECT_LT(deployment, product);
}

TEST_F(CLI, UnusablePlatformAddress) {
  // The control plane on a closed local port: its refusal is no failure here.
  Outcome r =
      Exec({"--control-plane", "127.0.0.1:1", "--insecure", "--platform", "", "product", "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("failed to create platform client: platform API endpoint is required"),
            std::string::npos)
      << r.err;
  r = Exec({"--platform", "", "config", "view"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(CLI, FirstRunRecordsNoFlagOrVariable) {
  Outcome r = Exec({"config", "view", "--control-plane", "localhost:1234", "--insecure"},
                   {"QUILLBEAM_ARTIFACT_CAS_API=env:2", "QUILLBEAM_ORGANIZATION=acme"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("control-plane: localhost:1234\nartifact-cas: env:2\ninsecure: true\n"),
            std::string::npos)
      << r.out;
  auto text = base::ReadFile(ConfigFile());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "\n");
  r = Exec({"config", "view"});
  EXPECT_NE(r.out.find("control-plane: api.cp.quillbeam.dev:443\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("insecure"), std::string::npos) << r.out;
  // What config save stores is used by later runs, variables still first.
  ASSERT_EQ(Exec({"config", "save", "--control-plane", "localhost:1234"}).code, 0);
  r = Exec({"config", "view"});
  EXPECT_NE(r.out.find("control-plane: localhost:1234\n"), std::string::npos) << r.out;
  r = Exec({"config", "view"}, {"QUILLBEAM_CONTROL_PLANE_API=env:1"});
  EXPECT_NE(r.out.find("control-plane: env:1\n"), std::string::npos) << r.out;
  // A file written by an earlier build keeps working as it says.
  fs::create_directories(ConfigFile().parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(ConfigFile(), "api-insecure = true\n").has_value());
  r = Exec({"config", "view"});
  EXPECT_NE(r.out.find("insecure: true\n"), std::string::npos) << r.out;
}

TEST_F(CLI, ConfigSaveInlinesCertificateFiles) {
  auto ca = cli_.Home() / "ca.pem";
  ASSERT_TRUE(base::WriteFileAtomic(ca, "-----BEGIN CERTIFICATE-----\nX\n").has_value());
  Outcome r = Exec({"config", "save", "--control-plane-ca", ca.string(), "--artifact-cas-ca",
                    "/missing/ca.pem"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto text = base::ReadFile(ConfigFile());
  EXPECT_NE(text->find("BEGIN CERTIFICATE"), std::string::npos) << *text;
  EXPECT_NE(text->find("/missing/ca.pem"), std::string::npos) << *text;
  r = Exec({"config", "reset"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Config file removed"), std::string::npos) << r.err;
  EXPECT_FALSE(base::PathExists(ConfigFile()));
}

TEST_F(CLI, FailuresGiveOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  } cases[] = {
      {{"--config", "/missing.toml", "config", "view"}, "Error: open /missing.toml"},
      {{"--config", "/tmp", "config", "view"}, "Error: "},
      {{"no-such-command"}, "ERR unknown command \"no-such-command\" for \"quillbeam\""},
      {{"config", "view", "--no-such-flag"}, "ERR unknown flag: --no-such-flag"},
  };
  for (const auto& c : cases) {
    Outcome r = Exec(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.want_err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CLI, BadSettingsFileIsReported) {
  fs::create_directories(ConfigFile().parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(ConfigFile(), "not = [valid").has_value());
  Outcome r = Exec({"config", "view"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  auto ro = cli_.Home() / "ro";
  fs::create_directories(ro);
  chmod(ro.c_str(), 0500);
  if (geteuid() != 0) {  // root writes anywhere
    Outcome r2 = Exec({"config", "view"}, {"XDG_CONFIG_HOME=" + ro.string()});
    EXPECT_EQ(r2.code, 1);
    EXPECT_EQ(r2.err.rfind("Error: ", 0), 0u) << r2.err;
  }
}

// A broken settings file is named in the error and can still be removed.
TEST_F(CLI, BrokenSettingsFileCanBeReset) {
  fs::create_directories(ConfigFile().parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(ConfigFile(), "[control-plane\n", 0600).has_value());
  Outcome r = Exec({"config", "view"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err.rfind("Error: read " + ConfigFile().string() + ": While parsing config: toml:", 0), 0u)
      << r.err;
  r = Exec({"config", "reset"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(ConfigFile()));
  r = Exec({"config", "view"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// Each writing command keeps a --config file in the format it is in.
TEST_F(CLI, ConfigFileKeepsItsFormat) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"s.yaml", "control-plane:\n  API: cp.local:1\nunused: kept\n"},
      {"s.json", "{\"control-plane\": {\"API\": \"cp.local:1\"}, \"unused\": \"kept\"}"},
      {"s.env", "control-plane.api=cp.local:1\nunused=kept\n"},
  };
  for (const auto& c : cases) {
    std::string file = cli_.Write(c.name, c.text);
    Outcome r = Exec({"--config", file, "config", "save", "--artifact-cas", "cas.local:2"});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    r = Exec({"--config", file, "config", "view"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "Config file: " + file +
                         "\ncontrol-plane: cp.local:1\nartifact-cas: cas.local:2\n"
                         "platform: api.platform.quillbeam.dev:443\n")
        << c.name << ": " << cli_.Read(file);
    EXPECT_NE(cli_.Read(file).find("kept"), std::string::npos) << c.name;
  }
}

TEST_F(CLI, SettingsFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  fs::create_directories(cli_.SettingsDir());
  ASSERT_EQ(chown(cli_.SettingsDir().c_str(), 4242, -1), 0);
  Outcome r = Exec({"config", "view"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Error: settings folder " + cli_.SettingsDir().string() + " belongs to another user\n");
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

TEST_F(CLI, HelpWorksEverywhereAndCreatesNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"config", "--help"},
                                        {"config", "view", "-h"},
                                        {"config"}}) {
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(base::PathExists(cli_.Home() / "cfg" / "quillbeam"));
}

}  // namespace
