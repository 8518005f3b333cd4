/*
 * Tests the factory table, discovery order and contract enforcement against environments supplied
 * as maps instead of a real CI system. Most tests are tables of cases run through one loop, with
 * the case name or number in the failure text. The discovery cases also fix which system wins when
 * the variables of several are present, and the enforcement cases read the captured log besides
 * the result. The set-up deadline is the one value here that is shared by the whole process.
 */
#include "crafter/runners/factory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qb::crafter::runners {
namespace {

using R = workflowcontract::v1::CraftingSchema::Runner;

TEST(DiscoveryOrder, DaggerFirstThenByNumber) {
  struct Case {
    const char* name;
    std::vector<RunnerType> kinds;
    std::vector<RunnerType> want;
  };
  // The first case lists the kinds other than Dagger in descending order, with Dagger in the
  // middle, so a sort that left its input alone or treated Dagger by number would fail. The last
  // case shows that the Dagger rule has no effect when Dagger is absent.
  const Case kCases[] = {
      {"all nine kinds",
       {R::QUILLBEAM_SANDBOX, R::TEKTON_PIPELINE, R::TEAMCITY_PIPELINE, R::DAGGER_PIPELINE,
        R::CIRCLECI_BUILD, R::JENKINS_JOB, R::AZURE_PIPELINE, R::GITLAB_PIPELINE, R::GITHUB_ACTION},
       {R::DAGGER_PIPELINE, R::GITHUB_ACTION, R::GITLAB_PIPELINE, R::AZURE_PIPELINE, R::JENKINS_JOB,
        R::CIRCLECI_BUILD, R::TEAMCITY_PIPELINE, R::TEKTON_PIPELINE, R::QUILLBEAM_SANDBOX}},
      {"dagger last in input",
       {R::JENKINS_JOB, R::DAGGER_PIPELINE},
       {R::DAGGER_PIPELINE, R::JENKINS_JOB}},
      {"no dagger",
       {R::TEAMCITY_PIPELINE, R::AZURE_PIPELINE},
       {R::AZURE_PIPELINE, R::TEAMCITY_PIPELINE}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SortDiscoveryOrder(c.kinds), c.want) << c.name;
  }
}

TEST(DiscoveryOrder, NineTableEntries) {
  // Spelt out instead of derived from the table, so adding or removing a factory entry fails here
  // until the expected order is revised too.
  std::vector<RunnerType> want = {R::DAGGER_PIPELINE,   R::GITHUB_ACTION,   R::GITLAB_PIPELINE,
                                  R::AZURE_PIPELINE,    R::JENKINS_JOB,     R::CIRCLECI_BUILD,
                                  R::TEAMCITY_PIPELINE, R::TEKTON_PIPELINE, R::QUILLBEAM_SANDBOX};
  EXPECT_EQ(RunnerDiscoveryOrder(), want);
  EXPECT_EQ(RunnerFactories().count(R::RUNNER_TYPE_UNSPECIFIED), 0u);
}

TEST(DiscoverRunner, FirstMatchInOrderElseGeneric) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    RunnerType want;
  };
  // A wanted RUNNER_TYPE_UNSPECIFIED means that Generic was returned. The rows named "before" hold
  // complete variables for two systems, so the order alone decides: in "gitlab before azure" both
  // CheckEnv calls would be true, and GitLab is returned because it is built and asked first. The
  // rows with a missing, empty or differently written variable show how little it takes for a
  // system not to be recognised.
  const Case kCases[] = {
      {"no CI variables", {}, R::RUNNER_TYPE_UNSPECIFIED},
      {"dagger inside github actions",
       {{"QUILLBEAM_DAGGER_CLIENT", "v0.1"},
        {"GITHUB_ACTIONS", "true"},
        {"CI", "true"},
        {"GITHUB_RUN_ID", "1"}},
       R::DAGGER_PIPELINE},
      {"dagger inside jenkins",
       {{"QUILLBEAM_DAGGER_CLIENT", "v0.1"}, {"JENKINS_HOME", "/j"}, {"BUILD_URL", "https://j/1"}},
       R::DAGGER_PIPELINE},
      // GitHub Actions is told by its repository and run, not GITHUB_ACTIONS.
      {"github actions without repository",
       {{"GITHUB_ACTIONS", "true"}, {"CI", "true"}},
       R::RUNNER_TYPE_UNSPECIFIED},
      {"github actions",
       {{"CI", "true"}, {"GITHUB_REPOSITORY", "o/r"}, {"GITHUB_RUN_ID", "7"}},
       R::GITHUB_ACTION},
      {"github actions with empty CI",
       {{"CI", ""}, {"GITHUB_REPOSITORY", "o/r"}, {"GITHUB_RUN_ID", "7"}},
       R::RUNNER_TYPE_UNSPECIFIED},
      {"dagger inside a full github actions job",
       {{"QUILLBEAM_DAGGER_CLIENT", "v0.1"},
        {"CI", "true"},
        {"GITHUB_REPOSITORY", "o/r"},
        {"GITHUB_RUN_ID", "7"}},
       R::DAGGER_PIPELINE},
      {"gitlab", {{"GITLAB_CI", "true"}, {"CI_JOB_URL", "https://gl/j/1"}}, R::GITLAB_PIPELINE},
      {"gitlab before azure",
       {{"GITLAB_CI", "true"},
        {"CI_JOB_URL", "https://gl/j/1"},
        {"TF_BUILD", "True"},
        {"BUILD_BUILDURI", "vstfs:///Build/Build/1"}},
       R::GITLAB_PIPELINE},
      {"azure",
       {{"TF_BUILD", "True"}, {"BUILD_BUILDURI", "vstfs:///Build/Build/1"}},
       R::AZURE_PIPELINE},
      {"azure needs the build uri", {{"TF_BUILD", "True"}}, R::RUNNER_TYPE_UNSPECIFIED},
      {"jenkins before teamcity",
       {{"JENKINS_HOME", "/j"}, {"BUILD_URL", "https://j/1"}, {"TEAMCITY_PROJECT_NAME", "p"}},
       R::JENKINS_JOB},
      {"teamcity with BUILD_URL is not jenkins",
       {{"BUILD_URL", "https://tc/1"}, {"TEAMCITY_PROJECT_NAME", "p"}},
       R::TEAMCITY_PIPELINE},
      {"circleci", {{"CI", "true"}, {"CIRCLECI", "true"}}, R::CIRCLECI_BUILD},
      {"circleci with CI=1", {{"CI", "1"}, {"CIRCLECI", "true"}}, R::RUNNER_TYPE_UNSPECIFIED},
      {"circleci with TRUE", {{"CI", "TRUE"}, {"CIRCLECI", "true"}}, R::RUNNER_TYPE_UNSPECIFIED},
      {"sandbox", {{"QUILLBEAM_SANDBOX", "1"}}, R::QUILLBEAM_SANDBOX},
      {"circleci before sandbox",
       {{"CI", "true"}, {"CIRCLECI", "true"}, {"QUILLBEAM_SANDBOX", "1"}},
       R::CIRCLECI_BUILD},
  };
  for (const auto& c : kCases) {
    // No row sets ACTIONS_ID_TOKEN_REQUEST_URL or CI_SERVER_URL, so the GitHub and GitLab clients
    // give up before any HTTP request and those runners come back without a token. A new row that
    // sets either variable would need to allow for this.
    auto runner = DiscoverRunner(RunnerOptions{.env = MapEnv(c.env)});
    // Must stop the test here, since the next lines dereference the pointer.
    ASSERT_NE(runner, nullptr) << c.name;
    EXPECT_EQ(runner->ID(), c.want) << c.name;
    // True for Generic as well, so this holds for the fallback rows too; the ID comparison above
    // is what tells a match from a fallback.
    EXPECT_TRUE(runner->CheckEnv()) << c.name;
  }
}

TEST(NewRunner, KindsWithoutEntryGiveGeneric) {
  struct Case {
    // An int so that rows can hold numbers without an enumerator, such as 42 and -1.
    int kind;
    RunnerType want;
  };
  const Case kCases[] = {
      {0, R::RUNNER_TYPE_UNSPECIFIED},
      {42, R::RUNNER_TYPE_UNSPECIFIED},
      {-1, R::RUNNER_TYPE_UNSPECIFIED},
      {R::GITHUB_ACTION, R::GITHUB_ACTION},
      {R::GITLAB_PIPELINE, R::GITLAB_PIPELINE},
      {R::TEKTON_PIPELINE, R::TEKTON_PIPELINE},
      {R::AZURE_PIPELINE, R::AZURE_PIPELINE},
      {R::JENKINS_JOB, R::JENKINS_JOB},
      {R::CIRCLECI_BUILD, R::CIRCLECI_BUILD},
      {R::DAGGER_PIPELINE, R::DAGGER_PIPELINE},
      {R::TEAMCITY_PIPELINE, R::TEAMCITY_PIPELINE},
      {R::QUILLBEAM_SANDBOX, R::QUILLBEAM_SANDBOX},
  };
  for (const auto& c : kCases) {
    // The CheckEnv assertion below needs each concrete kind to see no CI system, so the lookup is
    // empty and Tekton's detect path names a place that should not exist on the test machine.
    auto runner =
        NewRunner(static_cast<RunnerType>(c.kind),
                  RunnerOptions{.env = MapEnv({}), .tekton = {.detect_path = "/nonexistent"}});
    EXPECT_EQ(runner->ID(), c.want) << c.kind;
    // The factory never checks the environment: a Jenkins runner outside
    // Jenkins is still a Jenkins runner.
    if (c.want != R::RUNNER_TYPE_UNSPECIFIED) {
      EXPECT_FALSE(runner->CheckEnv()) << c.kind;
    }
  }
}

TEST(NewRunner, GenericFacts) {
  // Goes through the overload that takes a token. Generic makes no use of it: the runner stays
  // unauthenticated and its federated token is empty.
  auto g = NewRunner(R::RUNNER_TYPE_UNSPECIFIED, "token", base::Logger());
  EXPECT_TRUE(g->CheckEnv());
  EXPECT_EQ(String(g->Environment()), "unknown");
  EXPECT_FALSE(g->IsAuthenticated());
  EXPECT_TRUE(g->ListEnvVars().empty());
  auto vars = g->ResolveEnvVars();
  // Engaged but empty: having no variables to resolve still yields a value, with no errors beside
  // it.
  ASSERT_TRUE(vars.vars.has_value());
  EXPECT_TRUE(vars.vars->empty());
  EXPECT_TRUE(vars.errors.empty());
  EXPECT_EQ(g->RunURI(), "");
  EXPECT_EQ(g->FederatedToken(), "");
  EXPECT_EQ(g->WorkflowFilePath(), "");
  EXPECT_TRUE(g->Report("table", "").has_value());
  // An absent optional, as opposed to a verification result that reports a failure.
  EXPECT_FALSE(g->VerifyCommitSignature(kNoDeadline, "abc").has_value());
}

TEST(DiscoverAndEnforceRunner, ContractRequirement) {
  const std::map<std::string, std::string> jenkins = {{"JENKINS_HOME", "/j"},
                                                      {"BUILD_URL", "https://j/1"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    RunnerType expected;
    bool dry_run;
    std::string want_error;  // empty: accepted
    // Compared only for accepted rows; a refused row has no runner to ask.
    RunnerType want_kind;
  };
  // The first two rows differ only in dry_run. Without it the Jenkins runner is refused; with it
  // the result is the discovered JENKINS_JOB, not the expected GITHUB_ACTION.
  const Case kCases[] = {
      {"required github on jenkins", jenkins, R::GITHUB_ACTION, false,
       "runner not found GITHUB_ACTION", R::RUNNER_TYPE_UNSPECIFIED},
      {"dry run accepts jenkins", jenkins, R::GITHUB_ACTION, true, "", R::JENKINS_JOB},
      {"no requirement accepts generic",
       {},
       R::RUNNER_TYPE_UNSPECIFIED,
       false,
       "",
       R::RUNNER_TYPE_UNSPECIFIED},
      {"matching requirement", jenkins, R::JENKINS_JOB, false, "", R::JENKINS_JOB},
  };
  for (const auto& c : kCases) {
    // Declared before the logger, whose sink captures it by reference, so it outlives the logger
    // and the runner. A fresh vector for each case keeps lines.back() from showing an earlier
    // case's output.
    std::vector<std::string> lines;
    // The level has to be kDebug, because the context line checked below is logged at debug level.
    base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                     base::Level::kDebug);
    auto r = DiscoverAndEnforceRunner(c.expected, c.dry_run,
                                      RunnerOptions{.logger = log, .env = MapEnv(c.env)});
    if (c.want_error.empty()) {
      // ASSERT rather than EXPECT, since dereferencing a failed result on the next line would be
      // invalid.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ((*r)->ID(), c.want_kind) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want_error) << c.name;
    }
    // The runners' constructors log their own debug lines before it.
    ASSERT_FALSE(lines.empty()) << c.name;
    // Checked for refused rows as well: the context line is written before the decision, and
    // nothing may be logged after it.
    EXPECT_NE(lines.back().find("checking runner context"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("enforced=" + RunnerTypeName(c.expected)), std::string::npos)
        << lines.back();
  }
}

TEST(RunnerSetupDeadline, CountsFromProcessStart) {
  // The deadline is fixed once; it never moves with later calls.
  Deadline first = RunnerSetupDeadline();
  EXPECT_EQ(RunnerSetupDeadline(), first);
  // Process start cannot lie after the present, so start plus 15 s is at most now plus 15 s.
  EXPECT_LE(first, std::chrono::system_clock::now() + std::chrono::seconds(15));
  // Default-constructed options pick up the same fixed instant, so options made at different times
  // do not extend the set-up time.
  EXPECT_EQ(RunnerOptions{}.setup_deadline, first);
}

TEST(RunnerEnvironment, TextForms) {
  EXPECT_EQ(String(RunnerEnvironment::kManaged), "managed");
  EXPECT_EQ(String(RunnerEnvironment::kSelfHosted), "self-hosted");
  EXPECT_EQ(String(RunnerEnvironment::kUnknown), "unknown");
  // The two text forms treat unlisted values differently: an environment becomes "unknown", while
  // a runner kind keeps its number as text, so 42 stays visible in messages.
  EXPECT_EQ(String(static_cast<RunnerEnvironment>(7)), "unknown");
  EXPECT_EQ(RunnerTypeName(R::TEKTON_PIPELINE), "TEKTON_PIPELINE");
  EXPECT_EQ(RunnerTypeName(static_cast<RunnerType>(42)), "42");
}

}  // namespace
}  // namespace qb::crafter::runners
