// The pre-run's connection steps and the version command against the fake
// control plane: through the built executable as a person runs it, and in
// process where a test command is needed. `version -o json` reports the
// control plane's Infoz as `control_plane`; the platform address points at
// a closed port on this machine, so `platform` reads "unknown".
#include "app/prerun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "api/error_reason.h"
#include "app/exit_codes.h"
#include "base/files.h"
#include "base/json.h"
#include "controlplane/v1/context.pb.h"
#include "fakecp/fakecp.h"
#include "frame/build_info.h"
#include "frame/connection.h"
#include "frame/settings.h"
#include "frame/update_notice.h"
#include "harness/command_line.h"

namespace qb::app {
namespace {

namespace fs = std::filesystem;
using fakecp::FakeServer;

using harness::Outcome;

class VersionCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeServer::Start();
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
    fake_->SetInfoz("9.9.9");
    cli_.timeout = std::chrono::seconds(30);
  }
  Outcome Exec(std::vector<std::string> args, std::vector<std::string> extra_env = {},
               std::string addr = "") {
    std::vector<std::string> all = {"--control-plane", addr.empty() ? fake_->Address() : addr,
                                    "--platform", "http://127.0.0.1:1"};
    all.insert(all.end(), args.begin(), args.end());
    return cli_.Run(all, {.env = extra_env});
  }
  std::string ConfigText() {
    for (const char* name : {"config.toml", "config.devel.toml"}) {
      auto t = base::ReadFile(cli_.SettingsDir() / name);
      if (t) return *t;
    }
    return "";
  }
  harness::CommandLine cli_;
  std::unique_ptr<FakeServer> fake_;
};

// The control plane's version in the JSON report, or the report's text
// when it is not one.
std::string ControlPlaneVersion(const Outcome& r) {
  auto j = base::ParseJSON(r.out);
  if (!j || !j->contains("control_plane")) return "not a report: " + r.out;
  return (*j)["control_plane"].get<std::string>();
}

TEST_F(VersionCLI, PrintsClientAndServer) {
  Outcome r = Exec({"--insecure", "version"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string cli = frame::update::NormalizeVersion(frame::Version());
  EXPECT_NE(r.out.find("  CLI Version:     " + cli + "\n  Server Version:  unknown\n"),
            std::string::npos)
      << r.out;
  // The text form never asks the control plane.
  EXPECT_TRUE(fake_->Calls(fakecp::kInfoz).empty());

  r = Exec({"--insecure", "version", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n   \"cli\": \"" + cli +
                       "\",\n   \"control_plane\": \"v9.9.9\",\n   \"platform\": \"unknown\"\n}\n");

  for (auto [reported, shown] : {std::pair{"", ""}, {"dev", "dev"}, {"1.2.3", "v1.2.3"}}) {
    fake_->SetInfoz(reported);
    r = Exec({"--insecure", "version", "-o", "json"});
    EXPECT_EQ(ControlPlaneVersion(r), shown) << reported;
  }
}

TEST_F(VersionCLI, UnknownServerStillSucceeds) {
  auto down = FakeServer::Start();
  ASSERT_TRUE(down.has_value());
  std::string down_addr = (*down)->Address();
  (*down)->Shutdown();
  fake_->SetFault(fakecp::kInfoz, {.code = grpc::StatusCode::INTERNAL, .message = "boom"});
  struct Case {
    std::string name, addr;
    std::vector<std::string> flags;
  } cases[] = {
      {"server down", down_addr, {"--insecure"}},
      {"server refuses", "", {"--insecure"}},
      // Plaintext server, TLS client: the handshake fails.
      {"no TLS on the server", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back("version");
    Outcome r = Exec(args, {}, c.addr);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find("  Server Version:  unknown\n"), std::string::npos) << c.name;
    args.insert(args.end(), {"-o", "json"});
    r = Exec(args, {}, c.addr);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ControlPlaneVersion(r), "unknown") << c.name;
  }
}

TEST_F(VersionCLI, OverTLSWithFileOrInlineAuthority) {
  auto pki_dir = base::TempDir::Create("qb-pki");
  ASSERT_TRUE(pki_dir.has_value());
  auto pki = fakecp::MakeTestPKI(pki_dir->path());
  ASSERT_TRUE(pki.has_value()) << pki.error().Message();
  auto tls = FakeServer::Start({.tls = *pki});
  ASSERT_TRUE(tls.has_value());
  (*tls)->SetInfoz("7.0.0");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want_server;
  } cases[] = {
      {{"--control-plane-ca", pki->ca_file.string(), "version", "-o", "json"}, {}, "v7.0.0"},
      {{"version", "-o", "json"}, {"QUILLBEAM_CONTROL_PLANE_API_CA=" + pki->ca_pem}, "v7.0.0"},
      // System roots do not know the test authority.
      {{"version", "-o", "json"}, {}, "unknown"},
  };
  for (const auto& c : cases) {
    // The first run records its flags in the settings file: start afresh.
    cli_.NewHome();
    Outcome r = Exec(c.args, c.env, (*tls)->Address());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ControlPlaneVersion(r), c.want_server) << r.out;
  }
  // An authority that is no certificate fails before any call.
  cli_.NewHome();
  Outcome r = Exec({"--control-plane-ca", "not a certificate", "version"}, {}, (*tls)->Address());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("failed to load CA from content: failed to append CA cert to pool"),
            std::string::npos)
      << r.err;
}

TEST_F(VersionCLI, ConnectionFailuresSayWhatFixesThem) {
  auto pki_dir = base::TempDir::Create("qb-pki");
  ASSERT_TRUE(pki_dir.has_value());
  auto pki = fakecp::MakeTestPKI(pki_dir->path());
  ASSERT_TRUE(pki.has_value()) << pki.error().Message();
  auto tls = FakeServer::Start({.tls = *pki});
  ASSERT_TRUE(tls.has_value());
  std::string token = fakecp::MintAPIToken("t-1", "org-1", "acme", "ci");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string addr;
    std::string want;
  } cases[] = {
      {"TLS to a plain-text server",
       {"workflow", "list"},
       fake_->Address(),
       "(the server speaks plain text and this client TLS: pass --insecure)"},
      {"plain text to a TLS server",
       {"--insecure", "workflow", "list"},
       (*tls)->Address(),
       "if it speaks TLS, drop --insecure)"},
      {"an authority the client does not know",
       {"workflow", "list"},
       (*tls)->Address(),
       "pass that authority's certificate with --control-plane-ca)"},
      {"a URL for the address",
       {"--insecure", "workflow", "list"},
       "http://" + fake_->Address(),
       "(--control-plane takes HOST:PORT, not a URL: use --control-plane " + fake_->Address() +
           " with --insecure for a plain-text server)"},
      {"an unknown flag",
       {"--insecure", "workflow", "list", "--bogus"},
       fake_->Address(),
       "ERR unknown flag: --bogus (see \"quillbeam workflow list --help\" for its flags)"},
  };
  for (const auto& c : cases) {
    cli_.NewHome();
    std::vector<std::string> args = {"--token", token, "--org", "acme"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(args, {}, c.addr);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    // The library's own log lines stay off the terminal.
    EXPECT_EQ(r.err.find("ssl_transport_security"), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST_F(VersionCLI, AdoptsTheCurrentOrganisationOnce) {
  fake_->SetCurrentContext("dev@example.com", "acme");
  std::string token = fakecp::MintUserToken();
  Outcome r = Exec({"--insecure", "--token", token, "version", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(ConfigText().find("organization = 'acme'"), std::string::npos) << ConfigText();

  auto current = fake_->Calls(fakecp::kContextCurrent);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].Header("authorization"), "Bearer " + token);
  EXPECT_EQ(current[0].Header("quillbeam-organization"), "");
  auto infoz = fake_->Calls(fakecp::kInfoz);
  ASSERT_EQ(infoz.size(), 1u);
  EXPECT_EQ(infoz[0].Header("authorization"), "Bearer " + token);
  EXPECT_EQ(infoz[0].Header("quillbeam-organization"), "acme");
  EXPECT_EQ(infoz[0].Header("quillbeam-cli-version"), frame::CLIVersion());

  // The second run sends the stored organisation without asking.
  fake_->ClearCalls();
  r = Exec({"--insecure", "--token", token, "version", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fake_->Calls(fakecp::kContextCurrent).empty());
  EXPECT_EQ(fake_->Calls(fakecp::kInfoz).at(0).Header("quillbeam-organization"), "acme");
}

TEST_F(VersionCLI, OneRunsFlagsAndVariablesStayThatRunsOwn) {
  fake_->SetCurrentContext("dev@example.com", "acme");
  std::string token = fakecp::MintUserToken();
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
  } cases[] = {
      {"flags", {"--insecure", "--max-recv-msg-size", "4096"}, {}},
      {"variables",
       {},
       {"QUILLBEAM_API_INSECURE=true", "QUILLBEAM_API_MAX_RECV_MSG_SIZE=4096",
        "QUILLBEAM_ARTIFACT_CAS_API=127.0.0.1:9"}},
  };
  for (const auto& c : cases) {
    cli_.NewHome();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--token", token, "version", "-o", "json"});
    Outcome r = Exec(args, c.env);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    ASSERT_EQ(ControlPlaneVersion(r), "v9.9.9") << c.name;
    // The adopted organisation is stored, and nothing of the run beside it.
    std::string text = ConfigText();
    EXPECT_EQ(text, "organization = 'acme'\n") << c.name;
    // So a later run without them speaks TLS, which the plaintext fake
    // does not: the token never travels in the clear unasked.
    r = Exec({"--token", token, "version", "-o", "json"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ControlPlaneVersion(r), "unknown") << c.name;
  }
  // config save still saves what the run was given.
  cli_.NewHome();
  ASSERT_EQ(Exec({"--insecure", "config", "save"}).code, 0);
  EXPECT_NE(ConfigText().find("api-insecure = true"), std::string::npos) << ConfigText();
}

TEST_F(VersionCLI, NoOrganisationToAdopt) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::vector<std::string> args;
    size_t want_current_calls;
    std::string want_org_header;
    bool with_token = true;
  } cases[] = {
      {"no membership", [&] { fake_->SetCurrentContext("dev@example.com", ""); }, {}, 1, ""},
      {"query refused",
       [&] {
         fake_->SetFault(fakecp::kContextCurrent,
                         {.code = grpc::StatusCode::UNAUTHENTICATED, .message = "bad token"});
       },
       {},
       1,
       ""},
      {"--org given",
       [&] { fake_->SetCurrentContext("dev@example.com", "acme"); },
       {"--org", "other"},
       0,
       "other"},
      {"variable given",
       [&] { fake_->SetCurrentContext("dev@example.com", "acme"); },
       {},
       0,
       "from-env"},
      // No token names no caller, so there is nobody's organisation to ask for.
      {"no token", [&] { fake_->SetCurrentContext("dev@example.com", "acme"); }, {}, 0, "", false},
  };
  for (const auto& c : cases) {
    fake_->ClearCalls();
    fake_->ClearFault(fakecp::kContextCurrent);
    c.script();
    cli_.NewHome();
    std::vector<std::string> args = {"--insecure"};
    if (c.with_token) args.insert(args.end(), {"--token", "tok"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"version", "-o", "json"});
    std::vector<std::string> env;
    if (c.name == "variable given") env.push_back("QUILLBEAM_ORGANIZATION=from-env");
    Outcome r = Exec(args, env);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(ControlPlaneVersion(r), "v9.9.9") << c.name;
    EXPECT_EQ(fake_->Calls(fakecp::kContextCurrent).size(), c.want_current_calls) << c.name;
    EXPECT_EQ(fake_->Calls(fakecp::kInfoz).at(0).Header("quillbeam-organization"),
              c.want_org_header)
        << c.name;
    EXPECT_EQ(ConfigText().find("organization = 'acme'"), std::string::npos) << c.name;
  }
}

TEST_F(VersionCLI, NoTokenNoAuthorization) {
  fake_->SetCurrentContext("dev@example.com", "");
  Outcome r = Exec({"--insecure", "version", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto infoz = fake_->Calls(fakecp::kInfoz);
  ASSERT_EQ(infoz.size(), 1u);
  EXPECT_FALSE(infoz[0].HasHeader("authorization"));
  EXPECT_FALSE(infoz[0].HasHeader("quillbeam-organization"));
  EXPECT_TRUE(infoz[0].HasHeader("quillbeam-cli-version"));
}

// ---- In process, with a command of the test's own.

class PreRunInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-prerun-ip");
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    setenv("HOME", dir_->path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_->path() / "cfg").c_str(), 1);
    unsetenv("QUILLBEAM_TOKEN");
    unsetenv("QUILLBEAM_ORGANIZATION");
    frame::Settings::Global().Reset();
    frame::SetGlobalActionOpts(nullptr);
    InstallPreRunHooks();
    auto f = FakeServer::Start();
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
    fake_->SetCurrentContext("dev@example.com", "acme");
  }
  void TearDown() override {
    frame::SetGlobalActionOpts(nullptr);
    frame::Settings::Global().Reset();
    std::cin.rdbuf(saved_cin_);
  }
  // Runs `probe` with the given annotations; its body asks the control
  // plane for the current context.
  cli::ExecuteResult Run(std::vector<std::string> args, cli::Annotations annotations = {}) {
    base::Logger logger(
        [this](base::Level, std::string_view line) { log_ += std::string(line) + "\n"; }, false,
        base::Level::kTrace);
    root_ = frame::NewRootCmd(logger, {});
    root_->AddCommand(cli::Command::New({
        .use = "probe",
        .run = [](cli::Command&, const cli::Args&) -> base::Status {
          TRY(admin::ConfigCurrentContext(*frame::GlobalActionOpts(), {}));
          return base::Ok();
        },
        .annotations = annotations,
    }));
    std::vector<std::string> all = {"--control-plane", fake_->Address(), "--insecure"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("probe");
    return Execute(*root_, all);
  }
  std::string StoredOrganization() {
    auto path = frame::Settings::Global().ConfigFileUsed();
    auto text = base::ReadFile(path);
    if (!text) return "<no file>";
    auto parsed = frame::ParseSettingsText(*text, "toml");
    if (!parsed || !parsed->count("organization")) return "<unset>";
    return (*parsed)["organization"].get<std::string>();
  }
  void Answer(const std::string& text) {
    answer_.str(text);
    saved_cin_ = std::cin.rdbuf(answer_.rdbuf());
  }

  std::unique_ptr<base::TempDir> dir_;
  std::unique_ptr<FakeServer> fake_;
  std::unique_ptr<cli::Command> root_;
  std::string log_;
  std::stringstream answer_;
  std::streambuf* saved_cin_ = std::cin.rdbuf();
};

TEST_F(PreRunInProcess, RefusalForTheStoredOrganisationClearsIt) {
  // First run adopts the current organisation.
  auto r = Run({"--token", "tok"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_EQ(StoredOrganization(), "acme");
  ASSERT_NE(frame::GlobalActionOpts(), nullptr);
  EXPECT_NE(frame::GlobalActionOpts()->cp_connection, nullptr);
  EXPECT_EQ(frame::GlobalActionOpts()->auth_token_raw, "tok");

  // Then the control plane says the caller is no member of it.
  fake_->SetFault(fakecp::kContextCurrent, {.code = grpc::StatusCode::PERMISSION_DENIED,
                                            .message = "user is not a member of organization",
                                            .reason = "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"});
  frame::Settings::Global().Reset();
  frame::SetGlobalActionOpts(nullptr);
  r = Run({"--token", "tok"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(api::IsUserNotMemberOfOrgErrorNotInOrg(r.status.error()));
  EXPECT_EQ(StoredOrganization(), "");
  auto outcome = ErrorInfo(r.status.error(), base::Logger());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.message.find("does not exist or you are not part of it"), std::string::npos);
}

TEST_F(PreRunInProcess, ExplicitOrganisationIsKeptOnRefusal) {
  fake_->SetFault(fakecp::kContextCurrent, {.code = grpc::StatusCode::PERMISSION_DENIED,
                                            .message = "no",
                                            .reason = "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"});
  auto cfg = dir_->path() / "cfg" / "quillbeam";
  fs::create_directories(cfg);
  for (const char* name : {"config.toml", "config.devel.toml"})
    ASSERT_TRUE(base::WriteFileAtomic(cfg / name, "organization = 'stored'\n").has_value());
  auto r = Run({"--token", "tok", "--org", "mine"});
  ASSERT_FALSE(r.status.has_value());
  // The refusal concerns the flag's organisation: the stored one stays,
  // and the flag's is not written either.
  EXPECT_EQ(StoredOrganization(), "stored");
}

TEST_F(PreRunInProcess, ConfirmationForAPersonsToken) {
  cli::Annotations ann = {{frame::kWithAPITokenAuth, "true"},
                          {frame::kConfirmWhenUserToken, "true"}};
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> args;
    bool stored_login;
    bool want_ok;
    bool want_warning;
  } cases[] = {
      {"declined", "n\n", {}, true, false, true},
      {"accepted", "y\n", {}, true, true, true},
      {"--yes", "", {"--yes"}, true, true, false},
      {"API token", "", {"--token", "api"}, true, true, false},
  };
  for (const auto& c : cases) {
    frame::Settings::Global().Reset();
    frame::SetGlobalActionOpts(nullptr);
    fake_->ClearCalls();
    log_.clear();
    auto cfg = dir_->path() / "cfg" / "quillbeam";
    fs::create_directories(cfg);
    for (const char* name : {"config.toml", "config.devel.toml"})
      ASSERT_TRUE(base::WriteFileAtomic(cfg / name, "[auth]\ntoken = 'login'\n").has_value());
    Answer(c.answer);
    std::ostringstream prompt;
    auto* saved_out = std::cout.rdbuf(prompt.rdbuf());
    auto r = Run(c.args, ann);
    std::cout.rdbuf(saved_out);
    EXPECT_EQ(r.status.has_value(), c.want_ok) << c.name;
    if (!c.want_ok) {
      EXPECT_EQ(r.status.error().Message(), "command canceled by user") << c.name;
    }
    EXPECT_EQ(log_.find("User-attended mode detected.") != std::string::npos, c.want_warning)
        << c.name << ": " << log_;
    EXPECT_EQ(prompt.str().find("This command will run against the organization \"acme\"") !=
                  std::string::npos,
              c.want_warning)
        << c.name << ": " << prompt.str();
    // A declined run never opens the connection of the command.
    EXPECT_EQ(frame::GlobalActionOpts() != nullptr, c.want_ok) << c.name;
  }
}

TEST_F(PreRunInProcess, DiscoverRegistrarRunsWithTheConnection) {
  std::shared_ptr<frame::Connection> seen;
  frame::DiscoverBuiltinRegistrar() = [&](std::shared_ptr<frame::Connection> c) -> base::Status {
    seen = c;
    return base::Ok();
  };
  auto r = Run({"--token", "tok"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_EQ(seen, frame::GlobalActionOpts()->cp_connection);

  frame::Settings::Global().Reset();
  frame::SetGlobalActionOpts(nullptr);
  frame::DiscoverBuiltinRegistrar() = [](std::shared_ptr<frame::Connection>) -> base::Status {
    return base::Fail("engine busy");
  };
  r = Run({"--token", "tok"});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Message(), "failed to register discover builtin: engine busy");
  frame::DiscoverBuiltinRegistrar() = nullptr;
}

TEST_F(PreRunInProcess, FetchCurrentContextUsesItsOwnConnection) {
  frame::Settings::Global().Set(frame::kKeyControlPlaneAPI, fake_->Address());
  frame::Settings::Global().Set(frame::kKeyInsecure, true);
  frame::Settings::Global().Set(frame::kKeyOrganization, "ignored");
  auto item = FetchCurrentContext({}, "tok");
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  ASSERT_TRUE(item->current_user.has_value());
  EXPECT_EQ(item->current_user->email, "dev@example.com");
  ASSERT_TRUE(item->current_membership.has_value());
  EXPECT_EQ(item->current_membership->org.name, "acme");
  EXPECT_EQ(fake_->Calls(fakecp::kContextCurrent).at(0).Header("quillbeam-organization"), "");

  fake_->SetResponse(fakecp::kContextCurrent, controlplane::v1::ContextServiceCurrentResponse{});
  item = FetchCurrentContext({}, "tok");
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->current_user || item->current_membership || item->current_cas_backend);
  EXPECT_EQ(base::EncodeJSON(admin::ToJson(*item)),
            "{\n   \"currentUser\": null,\n   \"currentMembership\": null,\n   "
            "\"currentCASBackend\": null\n}\n");
}

}  // namespace
}  // namespace qb::app
