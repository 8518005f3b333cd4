#include "runnerctx/gatherer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "harness/command_line.h"
#include "runnerctx/test_support_test.h"

namespace qb::runnerctx {
namespace {

namespace fs = std::filesystem;
using testing::Json;

Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Gatherer, Detection) {
  struct Case {
    std::map<std::string, std::string> env;
    GathererOpts opts;
    RuntimeConfig want;
  };
  const Case cases[] = {
      {{{"GITHUB_TOKEN", "gh"}, {"GITLAB_TOKEN", "gl"}},
       {},
       {"github", "gh", "", "", "", "runner-context.json", ""}},
      {{{"CI_PROJECT_ID", "12"}}, {}, {"gitlab", "", "", "12", "", "runner-context.json", ""}},
      {{{"GITHUB_REPOSITORY", "org/repo"}, {"GITHUB_ENTERPRISE", "acme"}},
       {},
       {"github", "", "org", "repo", "", "runner-context.json", "acme"}},
      {{{"GITHUB_REPOSITORY", "a/b/c"}}, {}, {"github", "", "", "", "", "runner-context.json", ""}},
      {{{"GITHUB_REPOSITORY", "org/repo"}, {"GITHUB_TOKEN", "env"}},
       {.token = "flag", .owner = "o2", .repository = "r2", .output_file = "x.json"},
       {"github", "flag", "o2", "r2", "", "x.json", ""}},
      {{{"GITHUB_TOKEN", "env"}},
       {.provider = "GitHub"},
       {"GitHub", "", "", "", "", "runner-context.json", ""}},
      {{{"CI_PROJECT_NAMESPACE", "grp"}, {"GITLAB_TOKEN", "gl"}},
       {},
       {"gitlab", "gl", "grp", "", "", "runner-context.json", ""}},
      {{}, {}, {"", "", "", "", "", "runner-context.json", ""}},
  };
  for (const auto& c : cases) {
    RuntimeConfig got = DetectRuntimeConfiguration(c.opts, EnvOf(c.env));
    EXPECT_EQ(got.provider, c.want.provider);
    EXPECT_EQ(got.token, c.want.token);
    EXPECT_EQ(got.owner, c.want.owner);
    EXPECT_EQ(got.repository, c.want.repository);
    EXPECT_EQ(got.output_file, c.want.output_file);
    EXPECT_EQ(got.enterprise, c.want.enterprise);
  }
}

class GathererRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-rc");
    ASSERT_TRUE(d);
    dir = std::make_unique<base::TempDir>(std::move(*d));
    base_opts.logger =
        base::Logger([this](base::Level, std::string_view l) { log += std::string(l) + "\n"; },
                     false, base::Level::kInfo);
  }
  Gatherer Make(fetcher::FetchResult result) {
    Gatherer g(ActionOpts{&base_opts});
    g.env = EnvOf({});
    g.clock = testing::FixedClock();
    g.fetch_override = [result](auto&&...) { return result; };
    return g;
  }
  std::string Out() { return (dir->path() / "out.json").string(); }
  nlohmann::json Read() {
    auto t = base::ReadFile(Out());
    EXPECT_TRUE(t);
    testing::ExpectValidDocument(*t);
    return nlohmann::json::parse(*t);
  }
  std::unique_ptr<base::TempDir> dir;
  qb::frame::ActionsOpts base_opts;
  std::string log;
};

TEST_F(GathererRun, FatalPermissionFailureStillWritesTheDocument) {
  auto g = Make({std::nullopt, base::Wrap("error while retrieving tags",
                                          fetcher::MakeError(fetcher::NewAPIError(
                                              403, R"({"message":"Forbidden"})")))});
  ASSERT_TRUE(g.Run(base::Context::Background(), {.provider = "GITHUB", .output_file = Out()}));
  auto doc = Read();
  EXPECT_EQ(doc["data"]["provider"], "github");
  EXPECT_EQ(doc["data"]["repos"], nlohmann::json::array());
  EXPECT_EQ(doc["meta"]["generated_at"], "2026-01-01T00:00:00Z");
  ASSERT_EQ(doc["meta"]["errors"].size(), 1u);
  EXPECT_EQ(doc["meta"]["errors"][0]["code"], "PERMISSION_DENIED");
  EXPECT_EQ(doc["meta"]["errors"][0]["message"].get<std::string>().rfind(
                "Permission denied: error while retrieving tags: API error (status 403): "
                "Forbidden. Please make "
                "sure the fine-grained token has the 'Administration'",
                0),
            0u);
  EXPECT_NE(log.find("PERMISSION_DENIED"), std::string::npos);
}

TEST_F(GathererRun, PartialDataAndMaxTags) {
  fetcher::Repo repo;
  repo.repository = "r";
  for (int i = 0; i < 40; ++i) repo.tags.push_back({"v" + std::to_string(i), {}});
  fetcher::PartialDataError p{{{"PERMISSION_RULESETS", "a", "x"},
                               {"PERMISSION_TAGS", "b", "y"},
                               {"AUTHENTICATION_FAILED", "c", "z"}}};
  auto g = Make({repo, fetcher::MakeError(p)});
  ASSERT_TRUE(g.Run(base::Context::Background(),
                    {.provider = "gitlab", .output_file = Out(), .max_tags = 15}));
  auto doc = Read();
  auto tags = doc["data"]["repos"][0]["tags"];
  ASSERT_EQ(tags.size(), 15u);
  EXPECT_EQ(tags[0]["name"], "v0");
  EXPECT_EQ(tags[14]["name"], "v14");
  ASSERT_EQ(doc["meta"]["errors"].size(), 3u);
  EXPECT_EQ(doc["meta"]["errors"][2]["code"], "AUTHENTICATION_FAILED");
  EXPECT_EQ(doc["meta"]["errors"][1]["message"], "b");
  EXPECT_FALSE(doc["meta"]["errors"][0].contains("originalMessage"));

  for (int64_t max : {0, 100}) {
    auto all = Make({repo, std::nullopt});
    ASSERT_TRUE(all.Run(base::Context::Background(),
                        {.provider = "github", .output_file = Out(), .max_tags = max}));
    EXPECT_EQ(Read()["data"]["repos"][0]["tags"].size(), 40u);
  }
  auto other = Make({std::nullopt, base::Error::New("boom")});
  ASSERT_TRUE(other.Run(base::Context::Background(), {.provider = "github", .output_file = Out()}));
  EXPECT_EQ(Read()["meta"]["errors"][0]["message"], "Failed to fetch repository data: boom");
}

TEST_F(GathererRun, RefusalsAndTheOutputFile) {
  auto g = Make({std::nullopt, std::nullopt});
  auto none = g.Run(base::Context::Background(), {.output_file = Out()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "provider not specified and could not be auto-detected from environment variables");
  EXPECT_FALSE(fs::exists(Out()));
  auto bad = g.Run(base::Context::Background(), {.provider = "Bitbucket", .output_file = Out()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unsupported provider: bitbucket. Allowed values are: github, gitlab");
  auto unwritable =
      g.Run(base::Context::Background(),
            {.provider = "github", .output_file = (dir->path() / "no/such/dir.json").string()});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().Message().rfind("creating output file: ", 0), 0u);

  Gatherer real(ActionOpts{&base_opts});
  real.env = EnvOf({});
  auto gitlab =
      real.Run(base::Context::Background(),
               {.provider = "gitlab", .api_url = "ftp://gitlab.example", .output_file = Out()});
  ASSERT_FALSE(gitlab);
  EXPECT_EQ(gitlab.error().Message().rfind("initializing GitLab fetcher: creating client: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(Out()));

  ASSERT_TRUE(base::WriteFileAtomic(Out(), std::string(5000, 'x'), 0600));
  ASSERT_TRUE(g.Run(base::Context::Background(), {.provider = "github", .output_file = Out()}));
  Read();
  auto cwd = fs::current_path();
  fs::current_path(dir->path());
  ASSERT_TRUE(g.Run(base::Context::Background(), {.provider = "github"}));
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir->path() / "runner-context.json"));
  EXPECT_FALSE(NewActionOpts(nullptr));
  EXPECT_EQ(NewActionOpts(nullptr).error().Message(), "base action options are required");
}

TEST(HandleError, GitLabHint) {
  auto e = HandleError(fetcher::MakeError(fetcher::NewAPIError(401, "")), "gitlab");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].message,
            "Permission denied: API error (status 401). Please make sure the access token has the "
            "'read_api' "
            "scope and access to the project. The Maintainer role reads every setting: approval "
            "settings, push "
            "rules and protected tags need it");
  EXPECT_TRUE(HandleError(std::nullopt, "github").empty());
}

// The built executable against a fake GitHub.
class GatherCLI : public ::testing::Test {
 protected:
  GatherCLI() {
    cli.args = {"gather-runner-context"};
    cli.env = {"QUILLBEAM_CONTROL_PLANE_API=127.0.0.1:1"};
    cli.cwd = cli.Home().string();
  }
  harness::Outcome Exec(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return cli.Run(args, {.env = env});
  }
  harness::CommandLine cli;
};

TEST_F(GatherCLI, WritesTheDocument) {
  for (bool unauthorized : {false, true}) {
    SCOPED_TRACE(unauthorized);
    auto s = testing::Server();
    int code = unauthorized ? 401 : 200;
    s->Handle("/repos/o/r/branches", Json(code, unauthorized ? R"({"message":"Bad credentials"})"
                                                             : R"([{"name":"main"}])"));
    for (const char* p :
         {"/repos/o/r/tags", "/repos/o/r/rulesets", "/repos/o/r/collaborators", "/repos/o/r/teams"})
      s->Handle(p, Json(code, unauthorized ? "{}" : "[]"));
    s->Handle("/repos/o/r/branches/main/protection",
              Json(404, R"({"message":"Branch not protected"})"));
    std::string out = (cli.Home() / "out.json").string();
    auto r = Exec({"--org", "o", "--runner-provider", "github", "--runner-token", "T0PSECRET",
                   "--runner-org", "o", "--runner-repo", "r", "--runner-api-url", s->url() + "/",
                   "--output-file", out});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Successfully retrieved runner context data. Data was written to " + out),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("T0PSECRET"), std::string::npos);
    EXPECT_EQ(r.out, "");
    auto text = base::ReadFile(out);
    ASSERT_TRUE(text);
    testing::ExpectValidDocument(*text);
    auto doc = nlohmann::json::parse(*text);
    EXPECT_EQ(doc["meta"]["errors"].size(), unauthorized ? 1u : 0u) << *text;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~0022u);
    for (const auto& req : s->requests())
      EXPECT_EQ(req.Header("authorization"), "Bearer T0PSECRET");
  }
}

TEST_F(GatherCLI, EnvironmentAndGitLab) {
  auto gh = testing::Server();
  for (const char* p :
       {"/repos/acme/app/branches", "/repos/acme/app/tags", "/repos/acme/app/rulesets"})
    gh->Handle(p, Json(200, "[]"));
  auto r = Exec({"--org", "o", "--runner-api-url", gh->url()},
                {"GITHUB_TOKEN=ghs_env", "GITHUB_REPOSITORY=acme/app"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto text = base::ReadFile(cli.Home() / "runner-context.json");
  ASSERT_TRUE(text);
  testing::ExpectValidDocument(*text);
  EXPECT_EQ(nlohmann::json::parse(*text)["data"]["repos"][0]["owner"], "acme");
  EXPECT_EQ(gh->requests().at(0).Header("authorization"), "Bearer ghs_env");

  auto gl = testing::Server();
  gl->Handle("/api/v4/projects/group/proj", Json(404, R"({"message":"404 Project Not Found"})"));
  std::string out = (cli.Home() / "gl.json").string();
  auto g = Exec({"--org", "o", "--runner-provider", "GitLab", "--runner-repo", "group/proj",
                 "--runner-api-url", gl->url(), "--output-file", out},
                {"GITLAB_TOKEN=glpat-env"});
  EXPECT_EQ(g.code, 0) << g.err;
  auto doc = base::ReadFile(out);
  ASSERT_TRUE(doc);
  testing::ExpectValidDocument(*doc);
  auto j = nlohmann::json::parse(*doc);
  EXPECT_EQ(j["data"]["provider"], "gitlab");
  EXPECT_EQ(j["meta"]["errors"][0]["message"],
            "Failed to fetch repository data: failed to retrieve project information");
  EXPECT_EQ(gl->requests().at(0).Header("private-token"), "glpat-env");
  EXPECT_NE(g.err.find("FETCH_FAILED"), std::string::npos);
}

TEST_F(GatherCLI, FlagChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--runner-provider", "Bitbucket"},
       "invalid value for --runner-provider: bitbucket. Allowed values are: github, gitlab"},
      {{"--max-tags", "-1"},
       "invalid value for --max-tags: -1. Must be 0 (no limit) or a positive number"},
      {{}, "provider not specified and could not be auto-detected from environment variables"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--org", "o"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Exec(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(cli.Home() / "runner-context.json"));
  }
  auto help = Exec({"--help"});
  EXPECT_NE(help.out.find("# Using environment variables (GitLab CI)"), std::string::npos);
}

}  // namespace
}  // namespace qb::runnerctx
