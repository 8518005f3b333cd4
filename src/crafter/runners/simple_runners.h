// The CI runners that need no identity token: Azure Pipelines, CircleCI,
// Dagger, Jenkins, TeamCity and the sandbox. Each is detected from
// environment variables, records a fixed list of them and may form a run
// URL; only Dagger checks commit signatures, through the GitHub or GitLab
// procedure of the CI system it runs inside.
//
//   JenkinsJob jenkins(MapEnv({{"JENKINS_HOME", "/var/jenkins"}, {"BUILD_URL", url}}));
//   jenkins.CheckEnv();   // true
//   jenkins.RunURI();     // url
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"

namespace qb::crafter::runners {

// The part that reads the environment, shared by the runners below.
class EnvRunner : public Generic {
 public:
  explicit EnvRunner(EnvLookup env) : env_(std::move(env)) {}
  ResolvedEnvVars ResolveEnvVars() const override;

 protected:
  std::string Get(const std::string& name) const { return env_ ? env_(name) : std::string(); }
  const EnvLookup& env() const { return env_; }

 private:
  EnvLookup env_;
};

class AzurePipeline : public EnvRunner {
 public:
  explicit AzurePipeline(EnvLookup env = ProcessEnv()) : EnvRunner(std::move(env)) {}
  bool CheckEnv() const override;
  RunnerType ID() const override;
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  // The build results page: collection address, project, "_build/results",
  // with the build and, when known, the job; empty when it cannot be formed.
  std::string RunURI() const override;
};

class CircleCIBuild : public EnvRunner {
 public:
  explicit CircleCIBuild(EnvLookup env = ProcessEnv()) : EnvRunner(std::move(env)) {}
  bool CheckEnv() const override;
  RunnerType ID() const override;
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  std::string RunURI() const override;
};

// The commit checks of the CI systems a Dagger pipeline may run inside:
// given the environment, the logger, the deadline and the commit hash.
// Unset checks verify nothing.
using PlatformCommitCheck = std::function<std::optional<CommitVerification>(
    const EnvLookup& env, const base::Logger& logger, Deadline deadline,
    std::string_view commit_hash)>;
struct DaggerCommitChecks {
  PlatformCommitCheck github;
  PlatformCommitCheck gitlab;
};

class DaggerPipeline : public EnvRunner {
 public:
  explicit DaggerPipeline(std::optional<base::Logger> logger = std::nullopt,
                          EnvLookup env = ProcessEnv(), DaggerCommitChecks checks = {})
      : EnvRunner(std::move(env)), logger_(std::move(logger)), checks_(std::move(checks)) {}
  bool CheckEnv() const override;
  RunnerType ID() const override;
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  std::optional<CommitVerification> VerifyCommitSignature(
      Deadline deadline, std::string_view commit_hash) const override;

 private:
  std::optional<base::Logger> logger_;  // absent: nothing is logged
  DaggerCommitChecks checks_;
};

class JenkinsJob : public EnvRunner {
 public:
  explicit JenkinsJob(EnvLookup env = ProcessEnv()) : EnvRunner(std::move(env)) {}
  bool CheckEnv() const override;
  RunnerType ID() const override;
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  std::string RunURI() const override;
};

class TeamCityPipeline : public EnvRunner {
 public:
  explicit TeamCityPipeline(EnvLookup env = ProcessEnv()) : EnvRunner(std::move(env)) {}
  bool CheckEnv() const override;
  RunnerType ID() const override;
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  std::string RunURI() const override;
};

class QuillbeamSandbox : public EnvRunner {
 public:
  explicit QuillbeamSandbox(EnvLookup env = ProcessEnv()) : EnvRunner(std::move(env)) {}
  bool CheckEnv() const override;
  RunnerType ID() const override;
};

}  // namespace qb::crafter::runners
