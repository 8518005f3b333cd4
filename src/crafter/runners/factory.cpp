/*
 * Maps runner kinds to functions that build them, and uses that one table both for direct
 * construction and for discovery. NewRunner looks a kind up, DiscoverRunner builds candidates in a
 * fixed order until one recognises its environment, and DiscoverAndEnforceRunner compares the
 * discovered kind with the expected one. Lookup and discovery both fall back to Generic when the
 * table or the environment offers nothing. Building a runner can involve token requests, so the
 * options carry a set-up deadline counted from process start.
 */
#include "crafter/runners/factory.h"

#include <algorithm>

#include "crafter/runners/commit_verification.h"
#include "crafter/runners/github_action.h"
#include "crafter/runners/gitlab_pipeline.h"
#include "crafter/runners/simple_runners.h"
#include "crafter/runners/tekton_pipeline.h"
#include "frame/root.h"

namespace qb::crafter::runners {
namespace {

using Runner = workflowcontract::v1::CraftingSchema::Runner;

// For kinds whose constructor needs only the environment lookup. The returned lambda captures
// nothing, so a table entry is tied to no particular options object.
template <class R>
RunnerFactory EnvOnly() {
  return [](const RunnerOptions& o) -> std::unique_ptr<SupportedRunner> {
    return std::make_unique<R>(o.env);
  };
}

// A Dagger pipeline inside GitHub Actions or GitLab CI asks their platform.
DaggerCommitChecks DaggerChecks(const RunnerOptions& o) {
  // The GitHub API address is copied into the closure because the runner may call it after the
  // options object is gone; capturing `o` by reference could dangle. The GitLab procedure takes no
  // address, so its lambda captures nothing.
  return {
      .github =
          [api = o.addresses.github_api](const EnvLookup& env, const base::Logger& log, Deadline d,
                                         std::string_view commit) {
            return GitHubCommitProcedure(env, log, api, d, commit);
          },
      .gitlab = [](const EnvLookup& env, const base::Logger& log, Deadline d,
                   std::string_view commit) { return GitLabCommitProcedure(env, log, d, commit); }};
}

}  // namespace

Deadline RunnerSetupDeadline() {
  // Initialised on the first call and returned unchanged afterwards, so later callers share one
  // time budget instead of getting a fresh 15 seconds each.
  static const Deadline deadline = [] {
    // Process start is known on the steady clock only, so its age is subtracted from the wall
    // time. A first call 4 s after start gives now - 4 s + 15 s, 11 s ahead; a first call after 20
    // s gives an instant already 5 s past.
    auto since_start = std::chrono::steady_clock::now() - frame::ProcessStart();
    return std::chrono::time_point_cast<Deadline::duration>(std::chrono::system_clock::now() -
                                                            since_start + std::chrono::seconds(15));
  }();
  return deadline;
}

const std::map<RunnerType, RunnerFactory>& RunnerFactories() {
  // Allocated once and not freed, so the returned reference stays valid even for code that runs
  // during static destruction.
  static const auto* table = new std::map<RunnerType, RunnerFactory>{
      {Runner::GITHUB_ACTION,
       [](const RunnerOptions& o) -> std::unique_ptr<SupportedRunner> {
         return GitHubAction::New(o);
       }},
      {Runner::GITLAB_PIPELINE,
       [](const RunnerOptions& o) -> std::unique_ptr<SupportedRunner> {
         return GitlabPipeline::New(o);
       }},
      {Runner::AZURE_PIPELINE, EnvOnly<AzurePipeline>()},
      {Runner::JENKINS_JOB, EnvOnly<JenkinsJob>()},
      {Runner::CIRCLECI_BUILD, EnvOnly<CircleCIBuild>()},
      {Runner::DAGGER_PIPELINE,
       [](const RunnerOptions& o) -> std::unique_ptr<SupportedRunner> {
         return std::make_unique<DaggerPipeline>(o.logger, o.env, DaggerChecks(o));
       }},
      {Runner::TEAMCITY_PIPELINE, EnvOnly<TeamCityPipeline>()},
      {Runner::TEKTON_PIPELINE,
       [](const RunnerOptions& o) -> std::unique_ptr<SupportedRunner> {
         return TektonPipeline::New(o.setup_deadline, o.logger, o.env, o.tekton);
       }},
      {Runner::QUILLBEAM_SANDBOX, EnvOnly<QuillbeamSandbox>()},
  };
  return *table;
}

std::unique_ptr<SupportedRunner> NewRunner(RunnerType kind, const RunnerOptions& opts) {
  const auto& table = RunnerFactories();
  auto it = table.find(kind);
  // `find` rather than `at`, because the unspecified kind and numbers outside the table must yield
  // Generic, not an exception.
  if (it == table.end()) return std::make_unique<Generic>();
  return it->second(opts);
}

std::unique_ptr<SupportedRunner> NewRunner(RunnerType kind, const std::string& auth_token,
                                           const base::Logger& logger) {
  return NewRunner(kind, RunnerOptions{.auth_token = auth_token, .logger = logger});
}

std::vector<RunnerType> SortDiscoveryOrder(std::vector<RunnerType> kinds) {
  std::sort(kinds.begin(), kinds.end(), [](RunnerType a, RunnerType b) {
    // Equality is tested first because std::sort needs a strict weak ordering: without this line
    // Dagger would compare less than itself, which is undefined behaviour. With it, {JENKINS_JOB,
    // DAGGER_PIPELINE} becomes {DAGGER_PIPELINE, JENKINS_JOB}.
    if (a == b) return false;
    if (a == Runner::DAGGER_PIPELINE) return true;
    if (b == Runner::DAGGER_PIPELINE) return false;
    return a < b;
  });
  return kinds;
}

std::vector<RunnerType> RunnerDiscoveryOrder() {
  std::vector<RunnerType> kinds;
  for (const auto& [kind, factory] : RunnerFactories()) kinds.push_back(kind);
  return SortDiscoveryOrder(std::move(kinds));
}

std::unique_ptr<SupportedRunner> DiscoverRunner(const RunnerOptions& opts) {
  const auto& table = RunnerFactories();
  for (RunnerType kind : RunnerDiscoveryOrder()) {
    // Runners are built one at a time because construction itself may do work: the GitHub and
    // GitLab factories try for a token before CheckEnv is asked. Stopping at the first match
    // spares the later kinds, and a rejected runner is destroyed at the end of its iteration.
    std::unique_ptr<SupportedRunner> runner = table.at(kind)(opts);
    if (runner->CheckEnv()) return runner;
  }
  return std::make_unique<Generic>();
}

std::unique_ptr<SupportedRunner> DiscoverRunner(const std::string& auth_token,
                                                base::Logger logger) {
  return DiscoverRunner(RunnerOptions{.auth_token = auth_token, .logger = std::move(logger)});
}

base::Result<std::unique_ptr<SupportedRunner>> DiscoverAndEnforceRunner(RunnerType expected,
                                                                        bool dry_run,
                                                                        const RunnerOptions& opts) {
  std::unique_ptr<SupportedRunner> runner = DiscoverRunner(opts);
  // Logged before the decision, so a refusal also leaves both kinds in the debug log.
  opts.logger.Debug("checking runner context", {{"discovered", RunnerTypeName(runner->ID())},
                                                {"enforced", RunnerTypeName(expected)}});
  // Generic carries the unspecified kind, so outside a known CI system a concrete `expected` is
  // refused unless this is a dry run.
  if (expected == Runner::RUNNER_TYPE_UNSPECIFIED || dry_run || runner->ID() == expected) {
    return runner;
  }
  return base::Failf("runner not found {}", RunnerTypeName(expected));
}

base::Result<std::unique_ptr<SupportedRunner>> DiscoverAndEnforceRunner(
    RunnerType expected, bool dry_run, const std::string& auth_token, base::Logger logger) {
  return DiscoverAndEnforceRunner(
      expected, dry_run, RunnerOptions{.auth_token = auth_token, .logger = std::move(logger)});
}

std::vector<std::unique_ptr<SupportedRunner>> PlainRunners() {
  // The order of the identity-variable listing.
  std::vector<std::unique_ptr<SupportedRunner>> out;
  // The empty lookup is passed explicitly because the default argument, as in GitHubAction and
  // GitlabPipeline, is the process environment.
  out.push_back(std::make_unique<AzurePipeline>(EnvLookup{}));
  out.push_back(std::make_unique<QuillbeamSandbox>(EnvLookup{}));
  out.push_back(std::make_unique<CircleCIBuild>(EnvLookup{}));
  out.push_back(std::make_unique<DaggerPipeline>(std::nullopt, EnvLookup{}));
  out.push_back(std::make_unique<Generic>());
  out.push_back(std::make_unique<GitHubAction>(EnvLookup{}));
  out.push_back(std::make_unique<GitlabPipeline>(EnvLookup{}));
  out.push_back(std::make_unique<JenkinsJob>(EnvLookup{}));
  out.push_back(std::make_unique<TeamCityPipeline>(EnvLookup{}));
  out.push_back(std::make_unique<TektonPipeline>(EnvLookup{}));
  return out;
}

}  // namespace qb::crafter::runners
