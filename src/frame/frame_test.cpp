#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "base/files.h"
#include "base/rpc_status.h"
#include "frame/color.h"
#include "frame/errors.h"
#include "frame/output.h"
#include "frame/settings.h"
#include "frame/table.h"
#include "frame/table_columns.h"

namespace qb::frame {
namespace {

TEST(Color, Rule) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    bool console;
    bool disabled;
  } cases[] = {
      {"console", {}, true, false},
      {"pipe", {}, false, true},
      {"NO_COLOR empty beats console", {{"NO_COLOR", ""}}, true, true},
      {"NO_COLOR beats force", {{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}}, false, true},
      {"CLICOLOR_FORCE on a pipe", {{"CLICOLOR_FORCE", "1"}}, false, false},
      {"FORCE_COLOR=0 forces nothing", {{"FORCE_COLOR", "0"}}, false, true},
      {"FORCE_COLOR after CLICOLOR_FORCE=0",
       {{"CLICOLOR_FORCE", "0"}, {"FORCE_COLOR", "2"}},
       false,
       false},
      {"TERM=dumb beats console", {{"TERM", "dumb"}}, true, true},
      {"force beats TERM=dumb", {{"TERM", "dumb"}, {"FORCE_COLOR", "1"}}, false, false},
      {"CI marker", {{"GITLAB_CI", ""}}, false, false},
      {"CI marker under dumb", {{"GITHUB_ACTIONS", "true"}, {"TERM", "dumb"}}, false, true},
      {"BUILDKITE", {{"BUILDKITE", "true"}}, false, false},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(LogColorDisabledFor(env, c.console), c.disabled) << c.name;
  }
}

struct Rec {
  std::string name;
};
base::Json ToJson(const Rec& r) { return {{"name", r.name}}; }

TEST(Output, EncodeOutputFormats) {
  std::ostringstream out;
  SetStdout(&out);
  std::vector<Rec> items = {{"a<b&c"}};
  bool table_called = false;
  std::function<base::Status(const std::vector<Rec>&)> table = [&](const auto&) {
    table_called = true;
    return base::Ok();
  };
  ASSERT_TRUE(EncodeOutput("json", items, table).has_value());
  EXPECT_EQ(out.str(), "[\n   {\n      \"name\": \"a\\u003cb\\u0026c\"\n   }\n]\n");
  out.str("");
  ASSERT_TRUE(EncodeOutput("json", std::vector<Rec>{}, table).has_value());
  EXPECT_EQ(out.str(), "[]\n");
  out.str("");
  std::optional<std::vector<Rec>> absent;
  std::function<base::Status(const std::optional<std::vector<Rec>>&)> t2 = [](const auto&) {
    return base::Ok();
  };
  ASSERT_TRUE(EncodeOutput("json", absent, t2).has_value());
  EXPECT_EQ(out.str(), "null\n");
  out.str("");
  ASSERT_TRUE(EncodeOutput("table", items, table).has_value());
  EXPECT_TRUE(table_called);
  for (const char* f : {"JSON", "Json", "yaml", ""}) {
    auto st = EncodeOutput(f, items, table);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(ErrFormatNotImplemented())) << f;
  }
  EXPECT_EQ(out.str(), "");
  SetStdout(nullptr);
}

TEST(Output, PagingValidation) {
  OffsetPaginationOpts o{.limit = 0, .page = 0};
  EXPECT_EQ(o.Validate().error().Message(), "--page must be greater or equal than 1");
  o.page = 1;
  EXPECT_EQ(o.Validate().error().Message(), "--limit must be greater or equal than 1");
  o.limit = 5;
  EXPECT_TRUE(o.Validate().has_value());
}

TEST(Table, StyleAndWidths) {
  TableWriter t;
  t.AppendHeader({"Name", "Kind"});
  t.AppendRow({"é", "ARTIFACT"});
  t.AppendRow({"日本", "x"});
  EXPECT_EQ(t.Render(),
            "┌──────┬──────────┐\n"
            "│ NAME │ KIND     │\n"
            "├──────┼──────────┤\n"
            "│ é    │ ARTIFACT │\n"
            "│ 日本 │ x        │\n"
            "└──────┴──────────┘\n");
}

TEST(Table, TwoLineTitleAndColumnWrapping) {
  TableWriter t;
  t.SetTitle("Title\nsecond");
  t.AppendHeader({"A", "B"});
  t.AppendRow({"abcdefgh", "one two three"});
  SetColumnConfigs(
      t, {{.number = 1, .max_width = 3}, {.number = 2, .max_width = 7, .wrap = Wrap::kSoft}});
  EXPECT_EQ(t.Render(),
            "┌───────────────┐\n"
            "│ Title         │\n"
            "│ second        │\n"
            "├─────┬─────────┤\n"
            "│ A   │ B       │\n"
            "├─────┼─────────┤\n"
            "│ abc │ one two │\n"
            "│ def │ three   │\n"
            "│ gh  │         │\n"
            "└─────┴─────────┘\n");
  // A soft-wrapped word longer than the column still breaks inside it.
  TableWriter soft;
  soft.AppendRow({"ab abcdefg"});
  SetColumnConfigs(soft, {{.number = 1, .max_width = 4, .wrap = Wrap::kSoft}});
  EXPECT_EQ(soft.Render(),
            "┌──────┐\n"
            "│ ab   │\n"
            "│ abcd │\n"
            "│ efg  │\n"
            "└──────┘\n");
}

TEST(Errors, AuthTexts) {
  struct Case {
    int code;
    std::string message;
    std::string want;
    bool is_auth;
  } cases[] = {
      {16, "JWT token has expired",
       "your authentication token has expired, please run \"quillbeam auth login\" again", true},
      {16, "Token is invalid",
       "your authentication token is invalid, please run \"quillbeam auth login\" again", true},
      {16, "Fail to parse JWT token ",
       "failed to parse authentication token, please run \"quillbeam auth login\" again", true},
      {16, "Fail to parse JWT token", "authentication error: Fail to parse JWT token", true},
      {16, "JWT token is missing", "authentication required, please run \"quillbeam auth login\"",
       true},
      {7, "JWT token has expired", "", false},
  };
  for (const auto& c : cases) {
    base::Error e =
        base::Wrap("listing", base::RpcStatusError({.code = c.code, .message = c.message}));
    auto [text, ok] = AuthErrorMessage(e);
    EXPECT_EQ(text, c.want) << c.message;
    EXPECT_EQ(ok, c.is_auth) << c.message;
  }
  EXPECT_FALSE(AuthErrorMessage(base::Error::New("x")).second);
}

TEST(Errors, BaseMessage) {
  auto status = [](int code) { return base::RpcStatusError({.code = code, .message = "boom"}); };
  EXPECT_EQ(BaseErrorMessage(base::Wrap("finding workflow", status(5))), "boom");
  EXPECT_EQ(BaseErrorMessage(status(14)), "boom");
  EXPECT_EQ(BaseErrorMessage(WithStack(status(14))), "rpc error: code = Unavailable desc = boom");
  EXPECT_EQ(BaseErrorMessage(base::Wrap("listing", WithStack(status(14)))),
            "listing: rpc error: code = Unavailable desc = boom");
  base::Error connect = base::RpcStatusError(
      {.protocol = base::RpcProtocol::kConnect, .code = 14, .message = "down"});
  EXPECT_EQ(BaseErrorMessage(base::Wrap("x", connect)), "down");
  EXPECT_EQ(BaseErrorMessage(base::Error::New("plain")), "plain");
}

TEST(Errors, TypedErrorsSurviveWrapping) {
  base::Error gate = base::Wrap("push", GateErr("no-crit"));
  ASSERT_NE(base::As<GateError>(gate), nullptr);
  EXPECT_EQ(base::As<GateError>(gate)->policy_name, "no-crit");
  EXPECT_EQ(gate.Message(),
            "push: the policy \"no-crit\" is configured as a gate and has violations");
  base::Error graceful = GracefulErr(base::Error::New("x"));
  EXPECT_EQ(graceful.Message(), "x");
  EXPECT_NE(base::As<GracefulError>(base::Wrap("a", graceful)), nullptr);
  base::Error sub = SubprocessExitErr("claude", 3);
  EXPECT_EQ(sub.Message(), "claude exited with status 3");
  base::Error inner = base::Error::New("refused");
  base::Error repo = RepositoryOrganizationErr("acme", "/r/.quillbeam.yml", inner);
  EXPECT_EQ(repo.Message(),
            "organization \"acme\" from /r/.quillbeam.yml does not exist or you are not part of "
            "it; update the file or run \"quillbeam auth login\"");
  EXPECT_TRUE(base::Is(repo, inner));
  base::Error once = WithStack(base::Error::New("y"));
  base::Error twice = WithStack(base::Wrap("ctx", once));
  EXPECT_TRUE(twice.SameAs(twice));
  EXPECT_EQ(twice.Message(), "ctx: y");
  EXPECT_EQ(WithStack(once).Message(), "y");
  EXPECT_TRUE(WithStack(once).SameAs(once));
}

TEST(Settings, EnvVarNames) {
  EXPECT_EQ(CalculateEnvVarName("control-plane.API"), "QUILLBEAM_CONTROL_PLANE_API");
  EXPECT_EQ(CalculateEnvVarName("api-max-recv-msg-size"), "QUILLBEAM_API_MAX_RECV_MSG_SIZE");
}

TEST(Settings, PrecedenceAndWriteBack) {
  auto dir = base::TempDir::Create("qb-settings");
  ASSERT_TRUE(dir.has_value());
  auto file = dir->path() / "config.toml";
  ASSERT_TRUE(base::WriteFileAtomic(file,
                                    "organization = \"from-file\"\nextra = 3\n"
                                    "[control-plane]\napi = \"file:1\"\n")
                  .has_value());
  Settings s;
  bool changed = false;
  std::string flag_value = "flag:1";
  s.BindFlag("control-plane.API", {.changed = [&] { return changed; },
                                   .value = [&] { return SettingValue(flag_value); },
                                   .default_value = [] { return SettingValue("default:443"); }});
  s.BindEnv("control-plane.API");
  s.BindFlag("organization", {.changed = [] { return false; },
                              .value = [] { return SettingValue(""); },
                              .default_value = [] { return SettingValue(""); }});
  s.BindEnv("organization");
  s.BindFlag("api-insecure", {.changed = [] { return false; },
                              .value = [] { return SettingValue(false); },
                              .default_value = [] { return SettingValue(false); }});
  ASSERT_TRUE(s.ReadFile(file).has_value());
  EXPECT_EQ(s.GetString("control-plane.api"), "file:1");
  setenv("QUILLBEAM_CONTROL_PLANE_API", "env:1", 1);
  EXPECT_EQ(s.GetString("control-plane.API"), "env:1");
  changed = true;
  EXPECT_EQ(s.GetString("control-plane.API"), "flag:1");
  unsetenv("QUILLBEAM_CONTROL_PLANE_API");
  setenv("QUILLBEAM_ORGANIZATION", "", 1);
  EXPECT_EQ(s.GetString("organization"), "from-file");
  unsetenv("QUILLBEAM_ORGANIZATION");
  s.Set("organization", "");
  EXPECT_EQ(s.GetString("organization"), "");
  EXPECT_FALSE(s.GetBool("api-insecure"));

  ASSERT_TRUE(s.WriteConfigAs(file).has_value());
  auto text = base::ReadFile(file);
  EXPECT_NE(text->find("api-insecure = false"), std::string::npos) << *text;
  EXPECT_NE(text->find("extra = 3"), std::string::npos) << *text;
  EXPECT_NE(text->find("organization = ''"), std::string::npos) << *text;
  EXPECT_NE(text->find("[control-plane]\napi = 'flag:1'"), std::string::npos) << *text;
  Settings again;
  ASSERT_TRUE(again.ReadFile(file).has_value());
  EXPECT_EQ(again.GetString("control-plane.API"), "flag:1");
  EXPECT_EQ(again.GetInt("extra"), 3);
}

TEST(Settings, FileFormatsAndBadInput) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* key;
    const char* want;
  } cases[] = {
      {"c.yaml", "control-plane:\n  API: y:1\n", true, "control-plane.api", "y:1"},
      {"c.yml", "organization: acme\n", true, "organization", "acme"},
      {"c.json", "{\"organization\": \"j\"}", true, "organization", "j"},
      {"c.env", "ORGANIZATION=\"e\"\n", true, "organization", "e"},
      {"c.toml", "not = [valid", false, "", ""},
      {"c.ini", "a=1", false, "", ""},
      {"c.json", "[1", false, "", ""},
  };
  auto dir = base::TempDir::Create("qb-settings");
  for (const auto& c : cases) {
    auto path = dir->path() / c.name;
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text).has_value());
    Settings s;
    auto st = s.ReadFile(path);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(s.GetString(c.key), c.want) << c.name;
    }
  }
  Settings s;
  EXPECT_FALSE(s.ReadFile(dir->path() / "missing.toml").has_value());
  std::filesystem::create_directory(dir->path() / "d.toml");
  EXPECT_FALSE(s.ReadFile(dir->path() / "d.toml").has_value());

  // Only a regular file of a settings file's size is read.
  auto fifo = dir->path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir->path() / "zero.toml");
  auto big = dir->path() / "big.toml";
  std::string keys;
  for (int i = 0; keys.size() <= size_t(kMaxSettingsFileBytes); ++i)
    keys += "k" + std::to_string(i) + " = \"v\"\n";
  ASSERT_TRUE(base::WriteFileAtomic(big, keys).has_value());
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {fifo, "read " + fifo.string() + ": not a regular file"},
      {dir->path() / "zero.toml",
       "read " + (dir->path() / "zero.toml").string() + ": not a regular file"},
      {big, "read " + big.string() +
                ": larger than 4194304 bytes, the most a settings file may "
                "hold"},
  };
  for (const auto& [path, want] : refused) {
    auto st = s.ReadFile(path);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().Message(), want);
  }
}

// One table of many keys (once quadratic: each key was looked up among all
// before it) and an alias bomb (once expanded without bound).
TEST(Settings, HostileFiles) {
  std::string toml = "[t]\n", json = "{\"t\": {", yaml = "t:\n";
  for (int i = 0; i < 100000; ++i) {
    toml += "k" + std::to_string(i) + " = 1\n";
    json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": 1";
    yaml += "  k" + std::to_string(i) + ": 1\n";  // past 1 MiB: read from events
  }
  json += "}}";
  for (auto [text, format] :
       {std::pair{toml, "toml"}, std::pair{json, "json"}, std::pair{yaml, "yaml"}}) {
    auto got = ParseSettingsText(text, format);
    ASSERT_TRUE(got) << format << ": " << got.error().Message();
    EXPECT_EQ(got->size(), 100000u) << format;
  }
  std::string bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, char(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  auto refused = ParseSettingsText(bomb, "yaml");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("node budget"), std::string::npos)
      << refused.error().Message();
}

// The settings file holds the API token: a parse failure near it says
// where, never what.
TEST(Settings, ParseFailuresDoNotQuoteTheToken) {
  const std::string token = "qbtok-planted-5f1e2d3c4b";
  struct Case {
    const char* format;
    std::string text;
  } cases[] = {
      {"json", "{\"auth\": {\"token\": \"" + token + "\x01\"}}"},
      {"json", "{\"auth\": {\"token\": \"" + token + "}}"},
      {"json", "{\"auth\": {\"token\": " + token + "}}"},
      {"toml", "[auth]\ntoken = \"" + token + "\x01\"\n"},
      {"toml", "[auth]\ntoken = \"" + token + "\n"},
      {"toml", "[auth]\ntoken = " + token + "\n"},
      {"yaml", "auth:\n  token: [" + token + "\n"},
  };
  for (const auto& c : cases) {
    auto got = ParseSettingsText(c.text, c.format);
    ASSERT_FALSE(got) << c.format << ": " << c.text;
    EXPECT_TRUE(got.error().Message().starts_with("While parsing config: "))
        << got.error().Message();
    EXPECT_EQ(got.error().Message().find("5f1e2d"), std::string::npos) << got.error().Message();
  }
}

// A large YAML settings file is read from libyaml's events, small ones
// through yaml-cpp's nodes: both readings give the same settings, and the
// same refusals where the refusal is ours rather than the parser's.
TEST(Settings, YAMLFromEventsReadsAsFromNodes) {
  std::string deep, bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
  for (int i = 0; i < 70; ++i) deep += std::string(size_t(i) * 2, ' ') + "k:\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += (i ? ",*" : "*") + std::string(1, char(c - 1));
    bomb += "]\n";
  }
  std::string deep_alias = "a: &d ";
  for (int i = 0; i < 40; ++i) deep_alias += "[";
  deep_alias +=
      std::string(40, ']') + "\nb: [[[[[[[[[[[[[[[[[[[[[[[[[[*d]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
  const struct Case {
    const char* name;
    std::string yaml;
    bool ok;
  } cases[] = {
      {"nested", "control-plane:\n  API: y:1\n  Insecure: true\nlist: [1, two, '3', False, ~]\n",
       true},
      {"scalars", "a: '12'\nb: !!str 12\nc: -7\nd: 99999999999999999999\ne: 1.5\nf: TRUE\ng:\n",
       true},
      {"anchors and aliases", "a: &x {k: 1, l: [2]}\nb: *x\nc: &s 12\nd: *s\n*s : key\n", true},
      {"an anchored key", "&k 5: x\ny: *k\n", true},
      {"null key", "~: v\n", true},
      {"repeated key", "a: 1\nb: 2\na: 3\n", true},
      {"empty", "", true},
      {"comment only", "# nothing\n", true},
      {"null document", "~\n", true},
      {"first document only", "a: 1\n---\nb: 2\n", true},
      {"sequence", "- 1\n- 2\n", false},
      {"scalar", "abc\n", false},
      {"nested too deeply", deep, false},
      {"an alias nested too deeply", deep_alias, false},
      {"alias bomb", bomb, false},
      {"a collection as key", "? [a, b]\n: v\n", false},
      {"an alias of a collection as key", "a: &x [1]\n*x : v\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nodes = detail::ParseYAMLSettings(c.yaml, SIZE_MAX);
    auto events = detail::ParseYAMLSettings(c.yaml, 0);
    ASSERT_EQ(nodes.has_value(), c.ok) << (nodes ? "" : nodes.error().Message());
    ASSERT_EQ(events.has_value(), c.ok) << (events ? "" : events.error().Message());
    if (!c.ok) {
      EXPECT_EQ(events.error().Message(), nodes.error().Message());
      continue;
    }
    EXPECT_EQ(base::Json(*events).dump(), base::Json(*nodes).dump());
  }
  // A parse failure is worded by the parser that read the file.
  auto bad = detail::ParseYAMLSettings("a: [\n", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "While parsing config: yaml: line 1: did not find expected node content");
}

}  // namespace
}  // namespace qb::frame

#include "frame/confirm.h"

namespace qb::frame {
namespace {

TEST(Confirm, OnlyYesLetters) {
  struct Case {
    const char* input;
    bool want;
  } cases[] = {{"y\n", true},    {"Y\r\n", true}, {"  y  \n", true}, {"yes\n", false},
               {"Yes\n", false}, {"n\n", false},  {"\n", false},     {"", false}};
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(ConfirmationPrompt("Sure?", in, out), c.want) << c.input;
    EXPECT_EQ(out.str(), "Sure?\nPlease confirm to continue y/N\n");
  }
}

}  // namespace
}  // namespace qb::frame

#include "frame/connection_tips.h"

namespace qb::frame {
namespace {

TEST(ConnectionTip, NamesWhatFixesTheFailure) {
  const TransportSide platform_tls{.tls = true,
                                   .ca_flag = "--platform-ca",
                                   .to_plain = "use an http:// address in --platform",
                                   .to_tls = "use an https:// address in --platform"};
  TransportSide platform_plain = platform_tls;
  platform_plain.tls = false;
  struct Case {
    const char* failure;  // as libcurl and OpenSSL word it
    const TransportSide& side;
    std::string want;
  } cases[] = {
      {"SSL certificate problem: unable to get local issuer certificate", platform_tls,
       "the server's certificate is not signed by an authority this client trusts: pass that "
       "authority's certificate with --platform-ca"},
      {"OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number", platform_tls,
       "the server speaks plain text and this client TLS: use an http:// address in --platform"},
      {"Empty reply from server", platform_plain,
       "the server closed the connection at once, as a TLS server does when spoken to in plain "
       "text: if it speaks TLS, use an https:// address in --platform"},
      // A closed connection over TLS says nothing about which side speaks what.
      {"Empty reply from server", platform_tls, ""},
      {"Connection refused", platform_tls, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionTip(c.failure, c.side), c.want) << c.failure;

  EXPECT_EQ(HostPortTip("--control-plane", "https://cp.example.test/"),
            "--control-plane takes HOST:PORT, not a URL: use --control-plane cp.example.test:443");
  EXPECT_EQ(HostPortTip("--control-plane", "cp.example.test:443"), "");
  EXPECT_EQ(HostPortTip("--control-plane", "dns:///cp.example.test:443"), "");
}

}  // namespace
}  // namespace qb::frame
