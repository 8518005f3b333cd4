/*
 * Detects six CI environments from their variables, names the variables to record for each and
 * forms a link to the run where one is available. The reads go through the lookup held by
 * EnvRunner, so a variable that is unset and one that is empty count the same. ResolveEnvVars is
 * written once and calls back into the ListEnvVars of the concrete runner. Dagger alone adds a
 * commit check, which it hands to a callback chosen by the surrounding CI system.
 */
#include "crafter/runners/simple_runners.h"

#include <map>

#include "crafter/runners/env_vars.h"
#include "crafter/runners/url.h"

namespace qb::crafter::runners {
namespace {

using Runner = workflowcontract::v1::CraftingSchema::Runner;

// The two flags are optional first, then identity; swapping them would turn a required identity
// variable into an optional plain one.
EnvVarDefinition Required(std::string name) { return {std::move(name), false, false}; }
EnvVarDefinition Optional(std::string name) { return {std::move(name), true, false}; }
EnvVarDefinition OptionalIdentity(std::string name) { return {std::move(name), true, true}; }
EnvVarDefinition RequiredIdentity(std::string name) { return {std::move(name), false, true}; }

}  // namespace

// An unset lookup is replaced by one over an empty map, so required variables are reported as
// missing rather than an empty function being called. The namespace qualifier is needed because
// this member hides the free function of the same name.
ResolvedEnvVars EnvRunner::ResolveEnvVars() const {
  return runners::ResolveEnvVars(ListEnvVars(), env_ ? env_ : MapEnv({}));
}

// Azure Pipelines.

bool AzurePipeline::CheckEnv() const {
  return !Get("TF_BUILD").empty() && !Get("BUILD_BUILDURI").empty();
}

RunnerType AzurePipeline::ID() const { return Runner::AZURE_PIPELINE; }

std::vector<EnvVarDefinition> AzurePipeline::ListEnvVars() const {
  return {OptionalIdentity("BUILD_REQUESTEDFOREMAIL"),
          RequiredIdentity("BUILD_REQUESTEDFOR"),
          Optional("BUILD_REPOSITORY_URI"),
          Optional("BUILD_REPOSITORY_NAME"),
          Required("BUILD_BUILDID"),
          Required("BUILD_BUILDNUMBER"),
          Required("BUILD_BUILDURI"),
          Optional("BUILD_REASON"),
          Optional("TF_BUILD")};
}

std::string AzurePipeline::RunURI() const {
  std::string base = Get("SYSTEM_TEAMFOUNDATIONCOLLECTIONURI");
  // The collection address wins; the server address is read only when the first is empty.
  if (base.empty()) base = Get("SYSTEM_TEAMFOUNDATIONSERVERURI");
  std::string project = Get("SYSTEM_TEAMPROJECT");
  std::string build = Get("BUILD_BUILDID");
  if (base.empty() || project.empty() || build.empty()) return {};

  auto parsed = Url::Parse(base);
  // A base such as "dev.azure.com/org" has no scheme, so it gives an empty result instead of a
  // relative link.
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return {};
  Url u = std::move(*parsed);

  // Join the encoded base path with the segments; a base without a path
  // yields a relative join that the writer roots at the host.
  std::string base_path = u.EscapedPath();
  // The project is escaped as one segment: "a/b" becomes "a%2Fb" and cannot add a path level.
  std::string joined_input = base_path + "/" + PathEscape(project) + "/_build/results";
  std::string joined;
  if (!base_path.starts_with("/")) {
    joined = CleanPath("/" + joined_input).substr(1);
  } else {
    // A base path of "/org/" gives "/org//my%20project/_build/results" here; cleaning removes the
    // doubled slash.
    joined = CleanPath(joined_input);
  }
  if (!u.SetPath(joined)) return {};

  // The map keeps its keys sorted, which fixes the order as buildId, j, view whatever the order of
  // insertion.
  std::map<std::string, std::string> query{{"buildId", build}};
  if (std::string job = Get("SYSTEM_JOBID"); !job.empty()) {
    query["view"] = "logs";
    query["j"] = job;
  }
  // This replaces any query the base address carried, while its fragment stays: "?q=1#frag" ends
  // as "?buildId=42#frag".
  u.raw_query = EncodeQuery(query);
  u.force_query = false;
  return u.String();
}

// CircleCI.

bool CircleCIBuild::CheckEnv() const { return Get("CI") == "true" && Get("CIRCLECI") == "true"; }

RunnerType CircleCIBuild::ID() const { return Runner::CIRCLECI_BUILD; }

std::vector<EnvVarDefinition> CircleCIBuild::ListEnvVars() const {
  return {Required("CIRCLE_BUILD_URL"), Required("CIRCLE_JOB"), Required("CIRCLE_BRANCH"),
          Required("CIRCLE_NODE_TOTAL"), Required("CIRCLE_NODE_INDEX")};
}

std::string CircleCIBuild::RunURI() const { return Get("CIRCLE_BUILD_URL"); }

// Dagger.

bool DaggerPipeline::CheckEnv() const { return !Get("QUILLBEAM_DAGGER_CLIENT").empty(); }

RunnerType DaggerPipeline::ID() const { return Runner::DAGGER_PIPELINE; }

std::vector<EnvVarDefinition> DaggerPipeline::ListEnvVars() const {
  // The GitHub and GitLab variables let the pull-request detection find the
  // context of a Dagger pipeline that runs inside those CI systems.
  return {Required("QUILLBEAM_DAGGER_CLIENT"),
          Optional("GITHUB_EVENT_NAME"),
          Optional("GITHUB_HEAD_REF"),
          Optional("GITHUB_BASE_REF"),
          Optional("GITHUB_EVENT_PATH"),
          Optional("CI_PIPELINE_SOURCE"),
          Optional("CI_MERGE_REQUEST_IID"),
          Optional("CI_MERGE_REQUEST_TITLE"),
          Optional("CI_MERGE_REQUEST_DESCRIPTION"),
          Optional("CI_MERGE_REQUEST_SOURCE_BRANCH_NAME"),
          Optional("CI_MERGE_REQUEST_TARGET_BRANCH_NAME"),
          Optional("CI_MERGE_REQUEST_PROJECT_URL"),
          Optional("CI_MERGE_REQUEST_PROJECT_PATH"),
          Optional("CI_SERVER_URL"),
          Optional("CI_PROJECT_PATH"),
          OptionalIdentity("GITLAB_USER_LOGIN")};
}

std::optional<CommitVerification> DaggerPipeline::VerifyCommitSignature(
    Deadline deadline, std::string_view commit_hash) const {
  // The silent logger is a named local because the reference below may bind to it and must stay
  // valid until the method returns.
  const base::Logger quiet;
  const base::Logger& log = logger_ ? *logger_ : quiet;
  // Unlike GitHub detection this does not require CI: the Dagger engine
  // passes through only what the pipeline forwards.
  if (!Get("GITHUB_REPOSITORY").empty() && !Get("GITHUB_RUN_ID").empty()) {
    log.Debug("Dagger running in GitHub Actions, delegating verification");
    // Calling an empty std::function would throw, so a check that was not supplied ends as no
    // verdict.
    if (!checks_.github) return std::nullopt;
    return checks_.github(env(), log, deadline, commit_hash);
  }
  // Reached only when the GitHub pair is incomplete, so GitHub wins if both pairs are set.
  // GITLAB_CI without CI_JOB_URL is not enough.
  if (!Get("GITLAB_CI").empty() && !Get("CI_JOB_URL").empty()) {
    log.Debug("Dagger running in GitLab CI, delegating verification");
    if (!checks_.gitlab) return std::nullopt;
    return checks_.gitlab(env(), log, deadline, commit_hash);
  }
  log.Debug("Dagger not running in GitHub Actions or GitLab CI, skipping verification");
  return std::nullopt;
}

// Jenkins.

bool JenkinsJob::CheckEnv() const {
  // TeamCity also uses BUILD_URL, so that variable alone does not identify Jenkins.
  return !Get("JENKINS_HOME").empty() && !Get("BUILD_URL").empty();
}

RunnerType JenkinsJob::ID() const { return Runner::JENKINS_JOB; }

std::vector<EnvVarDefinition> JenkinsJob::ListEnvVars() const {
  return {Required("JOB_NAME"),   Required("BUILD_URL"),     Optional("GIT_BRANCH"),
          Optional("GIT_COMMIT"), Optional("AGENT_WORKDIR"), Required("WORKSPACE"),
          Required("NODE_NAME")};
}

std::string JenkinsJob::RunURI() const { return Get("BUILD_URL"); }

// TeamCity.

bool TeamCityPipeline::CheckEnv() const { return !Get("TEAMCITY_PROJECT_NAME").empty(); }

RunnerType TeamCityPipeline::ID() const { return Runner::TEAMCITY_PIPELINE; }

std::vector<EnvVarDefinition> TeamCityPipeline::ListEnvVars() const {
  return {Required("BUILD_URL"),        Required("TEAMCITY_PROJECT_NAME"),
          Optional("TEAMCITY_VERSION"), Optional("BUILD_NUMBER"),
          OptionalIdentity("USER"),     Optional("TEAMCITY_GIT_VERSION"),
          Optional("BUILD_VCS_NUMBER"), OptionalIdentity("HOME")};
}

std::string TeamCityPipeline::RunURI() const { return Get("BUILD_URL"); }

// Sandbox.

bool QuillbeamSandbox::CheckEnv() const { return !Get("QUILLBEAM_SANDBOX").empty(); }

RunnerType QuillbeamSandbox::ID() const { return Runner::QUILLBEAM_SANDBOX; }

}  // namespace qb::crafter::runners
