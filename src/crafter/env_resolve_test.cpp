#include "crafter/env_resolve.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crafter/runners/simple_runners.h"
#include "crafter/state_filesystem.h"

namespace qb::crafter {
namespace {

using Vars = std::map<std::string, std::string>;
using R = workflowcontract::v1::CraftingSchema::Runner;

// Keeps the last written state; fails writes on request.
class MemoryStore : public StateManager {
 public:
  std::string Info(Deadline, std::string_view) const override { return "memory://"; }
  base::Result<bool> Initialized(Deadline, std::string_view) override { return writes > 0; }
  base::Status Read(Deadline, std::string_view, VersionedCraftingState* s) override {
    s->crafting_state = last;
    return base::Ok();
  }
  base::Status Reset(Deadline, std::string_view) override { return base::Ok(); }
  base::Status Write(Deadline, std::string_view key, VersionedCraftingState* s) override {
    if (fail) return base::Fail("disk full");
    ++writes;
    last_key = std::string(key);
    last = *s->crafting_state;
    return base::Ok();
  }
  bool fail = false;
  int writes = 0;
  std::string last_key;
  ::attestation::v1::CraftingState last;
};

// A runner that must not be asked for its variables.
class RefusingRunner : public runners::JenkinsJob {
 public:
  using JenkinsJob::JenkinsJob;
  runners::ResolvedEnvVars ResolveEnvVars() const override {
    ADD_FAILURE() << "runner variables were resolved although switched off";
    return JenkinsJob::ResolveEnvVars();
  }
};

const Vars kJenkins = {{"JENKINS_HOME", "/j"},
                       {"BUILD_URL", "https://j/1"},
                       {"JOB_NAME", "job"},
                       {"WORKSPACE", "/w"},
                       {"NODE_NAME", "n1"}};

Vars With(Vars base, const Vars& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

VersionedCraftingState StateWith(std::vector<std::string> allow, std::vector<std::string> redacted,
                                 bool skip_runner) {
  VersionedCraftingState vs;
  auto* spec = vs.crafting_state->mutable_schema_v2()->mutable_spec();
  for (auto& a : allow) spec->add_env_allow_list(a);
  auto* att = vs.crafting_state->mutable_attestation();
  for (auto& r : redacted) att->add_redacted_env_vars(r);
  att->set_skip_runner_env_vars(skip_runner);
  (*att->mutable_env_vars())["STALE"] = "from an earlier run";
  return vs;
}

TEST(ResolveEnvVars, Table) {
  struct Case {
    const char* name;
    Vars env;
    std::vector<std::string> allow;
    std::vector<std::string> redacted;
    bool skip_runner;
    std::optional<Vars> want;  // absent: fails
    std::string want_error;
    std::string want_url = "https://j/1";
  };
  const Case kCases[] = {
      {"runner variables",
       kJenkins,
       {},
       {},
       false,
       Vars{{"BUILD_URL", "https://j/1"},
            {"JOB_NAME", "job"},
            {"WORKSPACE", "/w"},
            {"NODE_NAME", "n1"}},
       ""},
      {"allow-list overrides a runner variable",
       With(kJenkins, {{"EXTRA", "e"}}),
       {"JOB_NAME", "EXTRA"},
       {},
       true,
       Vars{{"JOB_NAME", "job"}, {"EXTRA", "e"}},
       ""},
      {"redacted values replaced, absent names not added",
       With(kJenkins, {{"TOKEN", "t"}}),
       {"TOKEN"},
       {"TOKEN", "WORKSPACE", "NOT_THERE"},
       false,
       Vars{{"BUILD_URL", "https://j/1"},
            {"JOB_NAME", "job"},
            {"WORKSPACE", "[REDACTED]"},
            {"NODE_NAME", "n1"},
            {"TOKEN", "[REDACTED]"}},
       ""},
      {"redacted allow-listed variable still required",
       kJenkins,
       {"TOKEN"},
       {"TOKEN"},
       false,
       std::nullopt,
       "required env variables not present \"TOKEN\""},
      {"allow-listed variable set to empty",
       With(kJenkins, {{"EMPTY", ""}}),
       {"EMPTY"},
       {},
       false,
       std::nullopt,
       "required env variables not present \"EMPTY\""},
      {"first missing in allow-list order",
       kJenkins,
       {"JOB_NAME", "B", "A"},
       {},
       false,
       std::nullopt,
       "required env variables not present \"B\""},
      {"runner variables missing",
       {{"JENKINS_HOME", "/j"}, {"BUILD_URL", "https://j/1"}},
       {},
       {},
       false,
       std::nullopt,
       "error while resolving runner environment variables: environment variable JOB_NAME cannot "
       "be resolved\nenvironment variable WORKSPACE cannot be resolved\nenvironment variable "
       "NODE_NAME cannot be resolved\n"},
      {"runner variables switched off: missing ones do not matter",
       {{"JENKINS_HOME", "/j"}, {"BUILD_URL", "https://j/1"}, {"X", "x"}},
       {"X"},
       {},
       true,
       Vars{{"X", "x"}},
       ""},
      {"switched off and no allow-list: empty map", kJenkins, {}, {}, true, Vars{}, ""},
      {"invalid UTF-8: each bad byte replaced, every valid character kept",
       With(kJenkins,
            {{"JOB_NAME", "caf\xe9-\xff\xfe-\xc3(-end"}, {"BUILD_URL", "https://j/\xc3"}}),
       {},
       {},
       false,
       Vars{{"BUILD_URL", "https://j/\uFFFD"},
            {"JOB_NAME", "caf\uFFFD-\uFFFD\uFFFD-\uFFFD(-end"},
            {"WORKSPACE", "/w"},
            {"NODE_NAME", "n1"}},
       "",
       "https://j/\uFFFD"},
      {"not in the runner's CI system",
       {},
       {},
       {},
       false,
       std::nullopt,
       "couldn't detect the environment \"JENKINS_JOB\". Is the crafting process happening in the "
       "target env? - the runner environment doesn't match the required runner type"},
  };
  for (const auto& c : kCases) {
    MemoryStore store;
    std::unique_ptr<runners::SupportedRunner> runner;
    if (c.skip_runner) {
      runner = std::make_unique<RefusingRunner>(runners::MapEnv(c.env));
    } else {
      runner = std::make_unique<runners::JenkinsJob>(runners::MapEnv(c.env));
    }
    VersionedCraftingState vs = StateWith(c.allow, c.redacted, c.skip_runner);
    const ::attestation::v1::CraftingState before = *vs.crafting_state;
    auto st = ResolveEnvVars(
        EnvResolveContext{
            .state = &vs, .runner = runner.get(), .store = &store, .env = runners::MapEnv(c.env)},
        "att-1");
    if (!c.want) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
      EXPECT_EQ(store.writes, 0) << c.name;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*vs.crafting_state, before))
          << c.name;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    const auto& got = vs.crafting_state->attestation().env_vars();
    EXPECT_EQ(Vars(got.begin(), got.end()), *c.want) << c.name;
    EXPECT_EQ(store.writes, 1) << c.name;
    EXPECT_EQ(store.last_key, "att-1") << c.name;
    EXPECT_EQ(store.last.attestation().env_vars_size(), static_cast<int>(c.want->size()));
    const auto& re = vs.crafting_state->attestation().runner_environment();
    EXPECT_EQ(re.type(), R::JENKINS_JOB) << c.name;
    EXPECT_EQ(re.environment(), "unknown") << c.name;
    EXPECT_EQ(re.url(), c.want_url) << c.name;
    // What the state file keeps is what was resolved.
    auto text = EncodeStateFile(*vs.crafting_state);
    ASSERT_TRUE(text.has_value()) << c.name;
    ::attestation::v1::CraftingState back;
    ASSERT_TRUE(DecodeStateFile(*text, &back).has_value()) << c.name;
    EXPECT_EQ(Vars(back.attestation().env_vars().begin(), back.attestation().env_vars().end()),
              *c.want)
        << c.name;
    EXPECT_FALSE(re.authenticated()) << c.name;
  }
}

// A contract's allow-list cannot collect the pipeline's credentials: they
// must be present, and are recorded redacted with one warning.
TEST(ResolveEnvVars, CredentialsAskedForAreRedacted) {
  const Vars planted = {
      {"QUILLBEAM_TOKEN", "qb-planted-api-token-5f1e"},
      {"QUILLBEAM_SIGNING_PASSWORD", "hunter2"},
      {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req"},
      {"CI_JOB_JWT_V2", "eyJhbGciOi"},
      {"QUILLBEAM_SALT_SECRET", "s"},
      {"DEPLOY_KEY", "Xk3vR9pLq2Zt7Yw4Nb8M"},  // flagged by the secret rules
      {"NOTES", "token ghp_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6"},
      {"BUILD_FLAVOUR", "release"},
      {"DEPLOY_KEY_ID", "42"},
  };
  std::vector<std::string> allow;
  for (const auto& [k, _] : planted) allow.push_back(k);
  MemoryStore store;
  runners::JenkinsJob runner(runners::MapEnv(kJenkins));
  VersionedCraftingState vs = StateWith(allow, {}, true);
  std::vector<std::string> warnings;
  base::Logger log(
      [&](base::Level l, std::string_view line) {
        if (l == base::Level::kWarn) warnings.emplace_back(line);
      },
      false, base::Level::kDebug);
  auto st = ResolveEnvVars(EnvResolveContext{.state = &vs,
                                             .runner = &runner,
                                             .store = &store,
                                             .logger = log,
                                             .env = runners::MapEnv(With(kJenkins, planted))},
                           "att-1");
  ASSERT_TRUE(st) << st.error().Message();
  const auto& got = vs.crafting_state->attestation().env_vars();
  const Vars want = {
      {"QUILLBEAM_TOKEN", "[REDACTED]"},
      {"QUILLBEAM_SIGNING_PASSWORD", "[REDACTED]"},
      {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "[REDACTED]"},
      {"CI_JOB_JWT_V2", "[REDACTED]"},
      {"QUILLBEAM_SALT_SECRET", "[REDACTED]"},
      {"DEPLOY_KEY", "[REDACTED]"},
      {"NOTES", "[REDACTED]"},
      {"BUILD_FLAVOUR", "release"},
      {"DEPLOY_KEY_ID", "42"},
  };
  EXPECT_EQ(Vars(got.begin(), got.end()), want);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("envAllowList names secrets"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("qb-planted"), std::string::npos) << warnings[0];

  // The presence check stays.
  VersionedCraftingState missing = StateWith({"QUILLBEAM_TOKEN"}, {}, true);
  auto refused = ResolveEnvVars(
      EnvResolveContext{
          .state = &missing, .runner = &runner, .store = &store, .env = runners::MapEnv(kJenkins)},
      "att-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "required env variables not present \"QUILLBEAM_TOKEN\"");
}

TEST(ResolveEnvVars, MismatchAndMissingStateAreRecognisable) {
  MemoryStore store;
  runners::JenkinsJob outside(runners::MapEnv({}));
  VersionedCraftingState vs;
  auto st = ResolveEnvVars({.state = &vs, .runner = &outside, .store = &store}, "a");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRunnerContextMismatch()));

  auto none = ResolveEnvVars({.state = nullptr, .runner = &outside, .store = &store}, "a");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrStateNotLoaded()));
  EXPECT_EQ(none.error().Message(), "crafting state not loaded");
}

TEST(ResolveEnvVars, GenericRunnerAndWriteFailure) {
  MemoryStore store;
  runners::Generic generic;
  VersionedCraftingState vs = StateWith({"ONLY"}, {}, false);
  ASSERT_TRUE(ResolveEnvVars({.state = &vs,
                              .runner = &generic,
                              .store = &store,
                              .env = runners::MapEnv({{"ONLY", "1"}, {"OTHER", "2"}})},
                             "a")
                  .has_value());
  EXPECT_EQ(vs.crafting_state->attestation().env_vars_size(), 1);
  EXPECT_EQ(vs.crafting_state->attestation().runner_environment().type(),
            R::RUNNER_TYPE_UNSPECIFIED);

  store.fail = true;
  auto st = ResolveEnvVars(
      {.state = &vs, .runner = &generic, .store = &store, .env = runners::MapEnv({{"ONLY", "1"}})},
      "a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to persist crafting state: disk full");
}

}  // namespace
}  // namespace qb::crafter
