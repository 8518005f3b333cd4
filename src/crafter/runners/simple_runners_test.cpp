/*
 * Checks the six simple runners against in-memory environments, so the results do not depend on
 * the machine that runs the tests. Most tests are tables whose rows name a runner kind, its
 * variables and the expected answer; Make turns a row into a runner. The Dagger test builds its
 * runner directly because it must inject fake commit checks and capture the log.
 */
#include "crafter/runners/simple_runners.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qb::crafter::runners {
namespace {

using R = workflowcontract::v1::CraftingSchema::Runner;
using Env = std::map<std::string, std::string>;

// The runners are returned through the common interface, so the tests exercise the virtual
// methods. The logger reaches only the Dagger runner, and a kind without its own case becomes a
// sandbox.
std::unique_ptr<SupportedRunner> Make(RunnerType kind, const Env& env,
                                      base::Logger log = base::Logger()) {
  switch (kind) {
    case R::AZURE_PIPELINE:
      return std::make_unique<AzurePipeline>(MapEnv(env));
    case R::CIRCLECI_BUILD:
      return std::make_unique<CircleCIBuild>(MapEnv(env));
    case R::DAGGER_PIPELINE:
      return std::make_unique<DaggerPipeline>(log, MapEnv(env));
    case R::JENKINS_JOB:
      return std::make_unique<JenkinsJob>(MapEnv(env));
    case R::TEAMCITY_PIPELINE:
      return std::make_unique<TeamCityPipeline>(MapEnv(env));
    default:
      return std::make_unique<QuillbeamSandbox>(MapEnv(env));
  }
}

// CommonFacts walks this list. A runner added here also needs a case in Make, or the default
// branch builds a sandbox and the ID check fails.
const RunnerType kSix[] = {R::AZURE_PIPELINE, R::CIRCLECI_BUILD,    R::DAGGER_PIPELINE,
                           R::JENKINS_JOB,    R::TEAMCITY_PIPELINE, R::QUILLBEAM_SANDBOX};

// These are the answers shared by the runners when nothing is set: no known environment, no token,
// no workflow path. The empty map also proves that none of them is detected by default.
TEST(SimpleRunners, CommonFacts) {
  for (RunnerType kind : kSix) {
    auto r = Make(kind, {});
    EXPECT_EQ(r->ID(), kind);
    EXPECT_EQ(r->Environment(), RunnerEnvironment::kUnknown);
    EXPECT_FALSE(r->IsAuthenticated());
    EXPECT_EQ(r->FederatedToken(), "");
    EXPECT_EQ(r->WorkflowFilePath(), "");
    // Reporting must succeed even though these runners declare no report method of their own.
    EXPECT_TRUE(r->Report("status", "https://x").has_value());
    EXPECT_FALSE(r->CheckEnv()) << RunnerTypeName(kind);
  }
}

// The negative rows each break one condition of a detection rule.
TEST(SimpleRunners, Detection) {
  struct Case {
    RunnerType kind;
    Env env;
    bool want;
  };
  // CircleCI needs the exact text "true", so "1" and "True" both fail, while Azure accepts "True"
  // because it only asks for a value that is not empty. The empty Dagger variable shows that being
  // set is not sufficient.
  const Case kCases[] = {
      {R::AZURE_PIPELINE, {{"TF_BUILD", "True"}, {"BUILD_BUILDURI", "vstfs:///b/1"}}, true},
      {R::AZURE_PIPELINE, {{"BUILD_BUILDURI", "vstfs:///b/1"}}, false},
      {R::CIRCLECI_BUILD, {{"CI", "true"}, {"CIRCLECI", "true"}}, true},
      {R::CIRCLECI_BUILD, {{"CI", "1"}, {"CIRCLECI", "true"}}, false},
      {R::CIRCLECI_BUILD, {{"CI", "true"}, {"CIRCLECI", "True"}}, false},
      {R::DAGGER_PIPELINE, {{"QUILLBEAM_DAGGER_CLIENT", "x"}}, true},
      {R::DAGGER_PIPELINE, {{"QUILLBEAM_DAGGER_CLIENT", ""}}, false},
      {R::JENKINS_JOB, {{"JENKINS_HOME", "/j"}, {"BUILD_URL", "u"}}, true},
      {R::JENKINS_JOB, {{"BUILD_URL", "u"}, {"TEAMCITY_PROJECT_NAME", "p"}}, false},
      {R::TEAMCITY_PIPELINE, {{"TEAMCITY_PROJECT_NAME", "p"}}, true},
      {R::TEAMCITY_PIPELINE, {{"BUILD_URL", "u"}}, false},
      {R::QUILLBEAM_SANDBOX, {{"QUILLBEAM_SANDBOX", "yes"}}, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Make(c.kind, c.env)->CheckEnv(), c.want) << RunnerTypeName(c.kind);
  }
}

TEST(SimpleRunners, RunURI) {
  const Env azure = {{"SYSTEM_TEAMFOUNDATIONCOLLECTIONURI", "https://dev.azure.com/org/"},
                     {"SYSTEM_TEAMPROJECT", "my project"},
                     {"BUILD_BUILDID", "42"}};
  // The base is taken by value, so each row changes its own copy and the shared Azure map stays
  // intact. Overriding a key with an empty string stands for leaving it out, since the runner
  // treats both alike.
  auto with = [](Env base, Env extra) {
    for (auto& [k, v] : extra) base[k] = v;
    return base;
  };
  struct Case {
    const char* name;
    RunnerType kind;
    Env env;
    std::string want;
  };
  // In the doubled-slash row the base path "//x//" is joined to
  // "//x///my%20project/_build/results" and cleaned to "/x/my%20project/_build/results"; the old
  // query goes and the fragment stays. The job "a b&c" becomes "a+b%26c", so its ampersand cannot
  // start another parameter. The last two rows set BUILD_URL to show that Dagger and the sandbox
  // ignore it.
  const Case kCases[] = {
      {"azure trailing slash and blank in project", R::AZURE_PIPELINE, azure,
       "https://dev.azure.com/org/my%20project/_build/results?buildId=42"},
      {"azure with job", R::AZURE_PIPELINE, with(azure, {{"SYSTEM_JOBID", "a b&c"}}),
       "https://dev.azure.com/org/my%20project/_build/results?buildId=42&j=a+b%26c&view=logs"},
      {"azure server uri fallback",
       R::AZURE_PIPELINE,
       {{"SYSTEM_TEAMFOUNDATIONSERVERURI", "https://tfs.example.com"},
        {"SYSTEM_TEAMPROJECT", "a/b"},
        {"BUILD_BUILDID", "7"}},
       "https://tfs.example.com/a%2Fb/_build/results?buildId=7"},
      {"azure base with query and doubled slashes", R::AZURE_PIPELINE,
       with(azure, {{"SYSTEM_TEAMFOUNDATIONCOLLECTIONURI", "https://h//x//?q=1#frag"}}),
       "https://h/x/my%20project/_build/results?buildId=42#frag"},
      {"azure without project", R::AZURE_PIPELINE, with(azure, {{"SYSTEM_TEAMPROJECT", ""}}), ""},
      {"azure without build id", R::AZURE_PIPELINE, with(azure, {{"BUILD_BUILDID", ""}}), ""},
      {"azure base without scheme", R::AZURE_PIPELINE,
       with(azure, {{"SYSTEM_TEAMFOUNDATIONCOLLECTIONURI", "dev.azure.com/org"}}), ""},
      {"azure base that does not parse", R::AZURE_PIPELINE,
       with(azure, {{"SYSTEM_TEAMFOUNDATIONCOLLECTIONURI", "https://h:port/"}}), ""},
      {"circleci",
       R::CIRCLECI_BUILD,
       {{"CIRCLE_BUILD_URL", "https://circleci.com/gh/o/r/1"}},
       "https://circleci.com/gh/o/r/1"},
      {"jenkins", R::JENKINS_JOB, {{"BUILD_URL", "https://j/job/1/"}}, "https://j/job/1/"},
      {"teamcity", R::TEAMCITY_PIPELINE, {{"BUILD_URL", "https://tc/b/1"}}, "https://tc/b/1"},
      {"dagger", R::DAGGER_PIPELINE, {{"BUILD_URL", "https://x"}}, ""},
      {"sandbox", R::QUILLBEAM_SANDBOX, {{"BUILD_URL", "https://x"}}, ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Make(c.kind, c.env)->RunURI(), c.want) << c.name;
  }
}

// The order is kept, so comparing the result also pins the order in which a runner lists its
// variables.
std::vector<std::string> NamesOf(const std::vector<EnvVarDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

// Each row gives the full list and then the two subsets selected by flags. A name may be in both
// subsets, as BUILD_REQUESTEDFOR is for Azure.
TEST(SimpleRunners, RecordedVariables) {
  struct Case {
    RunnerType kind;
    std::vector<std::string> names;
    std::vector<std::string> required;
    std::vector<std::string> identity;
  };
  const Case kCases[] = {
      {R::AZURE_PIPELINE,
       {"BUILD_REQUESTEDFOREMAIL", "BUILD_REQUESTEDFOR", "BUILD_REPOSITORY_URI",
        "BUILD_REPOSITORY_NAME", "BUILD_BUILDID", "BUILD_BUILDNUMBER", "BUILD_BUILDURI",
        "BUILD_REASON", "TF_BUILD"},
       {"BUILD_REQUESTEDFOR", "BUILD_BUILDID", "BUILD_BUILDNUMBER", "BUILD_BUILDURI"},
       {"BUILD_REQUESTEDFOREMAIL", "BUILD_REQUESTEDFOR"}},
      {R::CIRCLECI_BUILD,
       {"CIRCLE_BUILD_URL", "CIRCLE_JOB", "CIRCLE_BRANCH", "CIRCLE_NODE_TOTAL",
        "CIRCLE_NODE_INDEX"},
       {"CIRCLE_BUILD_URL", "CIRCLE_JOB", "CIRCLE_BRANCH", "CIRCLE_NODE_TOTAL",
        "CIRCLE_NODE_INDEX"},
       {}},
      {R::DAGGER_PIPELINE,
       {"QUILLBEAM_DAGGER_CLIENT", "GITHUB_EVENT_NAME", "GITHUB_HEAD_REF", "GITHUB_BASE_REF",
        "GITHUB_EVENT_PATH", "CI_PIPELINE_SOURCE", "CI_MERGE_REQUEST_IID", "CI_MERGE_REQUEST_TITLE",
        "CI_MERGE_REQUEST_DESCRIPTION", "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME",
        "CI_MERGE_REQUEST_TARGET_BRANCH_NAME", "CI_MERGE_REQUEST_PROJECT_URL",
        "CI_MERGE_REQUEST_PROJECT_PATH", "CI_SERVER_URL", "CI_PROJECT_PATH", "GITLAB_USER_LOGIN"},
       {"QUILLBEAM_DAGGER_CLIENT"},
       {"GITLAB_USER_LOGIN"}},
      {R::JENKINS_JOB,
       {"JOB_NAME", "BUILD_URL", "GIT_BRANCH", "GIT_COMMIT", "AGENT_WORKDIR", "WORKSPACE",
        "NODE_NAME"},
       {"JOB_NAME", "BUILD_URL", "WORKSPACE", "NODE_NAME"},
       {}},
      {R::TEAMCITY_PIPELINE,
       {"BUILD_URL", "TEAMCITY_PROJECT_NAME", "TEAMCITY_VERSION", "BUILD_NUMBER", "USER",
        "TEAMCITY_GIT_VERSION", "BUILD_VCS_NUMBER", "HOME"},
       {"BUILD_URL", "TEAMCITY_PROJECT_NAME"},
       {"USER", "HOME"}},
      {R::QUILLBEAM_SANDBOX, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    // The environment is empty on purpose: the list is fixed and must not depend on which
    // variables are set.
    auto defs = Make(c.kind, {})->ListEnvVars();
    EXPECT_EQ(NamesOf(defs), c.names) << RunnerTypeName(c.kind);
    std::vector<std::string> required, identity;
    for (const auto& d : defs) {
      // Filtering in list order means the expected subsets must follow the order of the full list,
      // not the alphabet.
      if (!d.optional) required.push_back(d.name);
      if (d.identity) identity.push_back(d.name);
    }
    EXPECT_EQ(required, c.required) << RunnerTypeName(c.kind);
    EXPECT_EQ(identity, c.identity) << RunnerTypeName(c.kind);
  }
}

// Resolves through the shared method to show that each runner uses its own list, in success and in
// failure.
TEST(SimpleRunners, ResolvesTheirOwnList) {
  // Dagger outside GitHub and GitLab: only its client variable is required.
  auto dagger = Make(R::DAGGER_PIPELINE, {{"QUILLBEAM_DAGGER_CLIENT", "v1"}, {"HOME", "/h"}});
  auto got = dagger->ResolveEnvVars();
  // This must stop the test on failure, because the next line dereferences the optional map.
  ASSERT_TRUE(got.errors.empty());
  // HOME is set but Dagger does not list it, so it is left out, and unset optional variables leave
  // no entry.
  EXPECT_EQ(*got.vars, (std::map<std::string, std::string>{{"QUILLBEAM_DAGGER_CLIENT", "v1"}}));

  // The sandbox lists nothing, so even the variable that detects it is not recorded. A present but
  // empty map means success, unlike an absent one.
  auto sandbox = Make(R::QUILLBEAM_SANDBOX, {{"QUILLBEAM_SANDBOX", "1"}});
  got = sandbox->ResolveEnvVars();
  ASSERT_TRUE(got.vars.has_value());
  EXPECT_TRUE(got.vars->empty());
  EXPECT_TRUE(got.errors.empty());

  auto teamcity = Make(R::TEAMCITY_PIPELINE, {{"BUILD_URL", "u"},
                                              {"TEAMCITY_PROJECT_NAME", "p"},
                                              {"USER", "alice"},
                                              {"HOME", "/home/alice"}});
  got = teamcity->ResolveEnvVars();
  ASSERT_TRUE(got.vars.has_value());
  // Identity variables are resolved with their values like the others; the flag does not remove
  // them here.
  EXPECT_EQ(got.vars->at("USER"), "alice");
  EXPECT_EQ(got.vars->at("HOME"), "/home/alice");

  // Two of the four required Jenkins variables are missing. The whole map is then withheld,
  // although JOB_NAME and BUILD_URL did resolve, and the errors follow the list order.
  auto jenkins = Make(R::JENKINS_JOB, {{"JOB_NAME", "j"}, {"BUILD_URL", "u"}});
  got = jenkins->ResolveEnvVars();
  EXPECT_FALSE(got.vars.has_value());
  ASSERT_EQ(got.errors.size(), 2u);
  EXPECT_EQ(got.errors[0].Message(), "environment variable WORKSPACE cannot be resolved");
  EXPECT_EQ(got.errors[1].Message(), "environment variable NODE_NAME cannot be resolved");
}

// Each row expects one log line and either the platform of the chosen check or no verdict.
TEST(DaggerPipeline, DelegatesCommitChecks) {
  struct Case {
    const char* name;
    Env env;
    const char* want_log;
    const char* want_platform;  // null: no verdict
  };
  // The last row holds one variable from each pair, which proves that half a pair selects neither
  // platform.
  const Case kCases[] = {
      {"github",
       {{"GITHUB_REPOSITORY", "o/r"}, {"GITHUB_RUN_ID", "1"}},
       "Dagger running in GitHub Actions, delegating verification",
       "github"},
      {"github wins over gitlab",
       {{"GITHUB_REPOSITORY", "o/r"},
        {"GITHUB_RUN_ID", "1"},
        {"GITLAB_CI", "true"},
        {"CI_JOB_URL", "u"}},
       "Dagger running in GitHub Actions, delegating verification",
       "github"},
      {"gitlab",
       {{"GITLAB_CI", "true"}, {"CI_JOB_URL", "u"}},
       "Dagger running in GitLab CI, delegating verification",
       "gitlab"},
      {"neither",
       {{"GITHUB_REPOSITORY", "o/r"}, {"GITLAB_CI", "true"}},
       "Dagger not running in GitHub Actions or GitLab CI, skipping verification",
       nullptr},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> lines;
    // The debug level is needed because the runner reports its choice with Debug; the lines arrive
    // with the "DBG " prefix. The sink refers to the vector, which is declared first and so
    // outlives the logger.
    base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                     base::Level::kDebug);
    std::string seen_hash;
    auto check = [&](const char* platform) {
      // The platform pointer is captured by value because this inner function outlives the call
      // that made it. The hash is captured by reference so that the test can read it afterwards.
      return [&seen_hash, platform](const EnvLookup&, const base::Logger&, Deadline,
                                    std::string_view hash) -> std::optional<CommitVerification> {
        seen_hash = std::string(hash);
        return CommitVerification{
            .attempted = true, .status = VerificationStatus::kVerified, .platform = platform};
      };
    };
    DaggerPipeline dagger(log, MapEnv(c.env),
                          DaggerCommitChecks{.github = check("github"), .gitlab = check("gitlab")});
    auto v = dagger.VerifyCommitSignature(kNoDeadline, "abc123");
    // Exactly one line shows that a single branch ran, and asserting it guards the index below.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], std::string("DBG ") + c.want_log) << c.name;
    if (c.want_platform == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.name;
    } else {
      ASSERT_TRUE(v.has_value()) << c.name;
      EXPECT_EQ(v->platform, c.want_platform) << c.name;
      // The hash must reach the check unchanged; rows without a verdict call no check and leave
      // this string empty.
      EXPECT_EQ(seen_hash, "abc123") << c.name;
    }
  }
  // Without checks wired and without a logger nothing happens.
  DaggerPipeline bare(std::nullopt, MapEnv({{"GITHUB_REPOSITORY", "o/r"}, {"GITHUB_RUN_ID", "1"}}));
  // The GitHub pair is set so that the call gets as far as the missing check, rather than
  // returning because no platform matched.
  EXPECT_FALSE(bare.VerifyCommitSignature(kNoDeadline, "abc").has_value());
}

}  // namespace
}  // namespace qb::crafter::runners
