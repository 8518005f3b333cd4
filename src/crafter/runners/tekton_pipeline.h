// The Tekton runner: detected from the task's results folder; learns its
// task run from the pod's labels, read from the Kubernetes API with the
// pod's own service-account token; writes its report as the task result
// "attestation-report".
//
//   auto tk = TektonPipeline::New(deadline, logger, env, TektonPaths{});
//   tk->ResolveEnvVars();   // TEKTON_TASKRUN_NAME from the labels, or the RBAC hint
#pragma once

#include <map>
#include <memory>
#include <string>

#include "crafter/runners/runner_options.h"
#include "crafter/runners/simple_runners.h"

namespace qb::crafter::runners {

inline constexpr const char* kTektonReportFile = "attestation-report";
inline constexpr size_t kTektonMaxResultBytes = 3500;

class TektonPipeline : public EnvRunner {
 public:
  // A plain runner: no files read, no call made.
  explicit TektonPipeline(EnvLookup env = ProcessEnv(), TektonPaths paths = {})
      : EnvRunner(std::move(env)), paths_(std::move(paths)) {}

  // Reads the pod name, the namespace file and the pod's labels; never fails.
  static std::unique_ptr<TektonPipeline> New(Deadline deadline, const base::Logger& logger,
                                             const EnvLookup& env, TektonPaths paths = {});

  bool CheckEnv() const override;
  RunnerEnvironment Environment() const override;
  RunnerType ID() const override;
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  base::Status Report(std::string_view content, std::string_view url) const override;
  ResolvedEnvVars ResolveEnvVars() const override;
  std::string RunURI() const override;

  const std::map<std::string, std::string>& labels() const { return labels_; }

 private:
  void DiscoverLabels(Deadline deadline);
  std::string Label(const char* name) const;

  TektonPaths paths_;
  base::Logger logger_;
  std::string pod_name_;
  std::string namespace_;
  std::map<std::string, std::string> labels_;
};

// The task run a pod belongs to, from its name: the part before
// "-pod-retry", or the name without a final "-pod"; else empty.
std::string TaskRunNameFromHostname(std::string_view pod_name);

// The report text cut to what a task result holds: whole up to 3500
// bytes, else cut back to a character boundary at or before byte 3484 and
// followed by "\n... (truncated)".
std::string TruncateTektonResult(std::string text);

}  // namespace qb::crafter::runners
