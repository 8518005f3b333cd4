/*
 * Identifies the Tekton run of the current pod and writes the attestation report where Tekton
 * collects results. New reads the pod name and namespace, then asks the Kubernetes API once for
 * the pod's labels; later calls use what was stored. A failed discovery does not fail
 * construction, it only leaves the labels empty. ResolveEnvVars then reports the task run as
 * missing, while RunURI can still derive it from the pod name.
 */
#include "crafter/runners/tekton_pipeline.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "crafter/runners/url.h"
#include "oidc/http.h"
#include "oidc/json_limits.h"

namespace qb::crafter::runners {
namespace {

using Runner = workflowcontract::v1::CraftingSchema::Runner;
namespace fs = std::filesystem;

// Discovery keeps only labels with this prefix, and Label puts it back in front when looking one
// up.
constexpr std::string_view kLabelPrefix = "tekton.dev/";
constexpr auto kClientTimeout = std::chrono::seconds(5);
constexpr auto kTektonRequestTimeout = std::chrono::seconds(10);
// 4 << 20 is 4,194,304 bytes, the most that is accepted for the pod document.
constexpr size_t kMaxPodDocument = 4 << 20;
constexpr const char* kTruncationMarker = "\n... (truncated)";

// Text made only of blanks gives an empty string. For "  ns\n" the first kept index is 2 and the
// last is 3, so two characters are copied.
std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Only the opening marker is searched for; the certificate itself is not decoded here.
bool HasPEMCertificate(const std::string& pem) {
  return pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

}  // namespace

// Both "build-pod" and "build-pod-retry1" give "build". A name with neither form gives an empty
// string, so an ordinary host name is not taken for a task run.
std::string TaskRunNameFromHostname(std::string_view pod) {
  if (pod.empty()) return {};
  if (size_t at = pod.find("-pod-retry"); at != std::string_view::npos) {
    return std::string(pod.substr(0, at));
  }
  if (pod.ends_with("-pod")) return std::string(pod.substr(0, pod.size() - 4));
  return {};
}

std::string TruncateTektonResult(std::string text) {
  if (text.size() <= kTektonMaxResultBytes) return text;
  // The marker takes 16 bytes, reserved here so that the final text stays within the limit. If a
  // three-byte character starts one byte before the cut, the byte at the cut is a continuation
  // byte; the loop steps back once and the whole character is dropped.
  size_t cut = kTektonMaxResultBytes - std::string_view(kTruncationMarker).size();
  // Back to the first byte of a character (never a continuation byte).
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + kTruncationMarker;
}

std::unique_ptr<TektonPipeline> TektonPipeline::New(Deadline deadline, const base::Logger& logger,
                                                    const EnvLookup& env, TektonPaths paths) {
  auto runner = std::make_unique<TektonPipeline>(env, std::move(paths));
  runner->logger_ = logger;
  runner->pod_name_ = env("HOSTNAME");
  auto ns = base::ReadFile(fs::path(runner->paths_.service_account_dir) / "namespace");
  if (ns) {
    // The trimmed value goes into the request path and the run links, where a trailing newline
    // would do harm.
    runner->namespace_ = Trim(*ns);
  } else {
    logger.Debug("cannot read namespace file, namespace will be empty", {{"error", ns.error()}});
  }
  // This comes last because discovery uses the logger, pod name and namespace set above.
  runner->DiscoverLabels(deadline);
  return runner;
}

// Each early return logs at debug level and leaves the labels as they were; they are assigned only
// after the whole document has been accepted.
void TektonPipeline::DiscoverLabels(Deadline deadline) {
  fs::path dir = paths_.service_account_dir;
  auto token = base::ReadFile(dir / "token");
  if (!token) {
    logger_.Debug("cannot read SA token, skipping K8s API discovery", {{"error", token.error()}});
    return;
  }
  auto ca = base::ReadFile(dir / "ca.crt");
  if (!ca) {
    logger_.Debug("cannot read CA cert, skipping K8s API discovery", {{"error", ca.error()}});
    return;
  }
  if (!HasPEMCertificate(*ca)) {
    logger_.Debug("failed to parse CA cert, skipping K8s API discovery");
    return;
  }
  std::string host = Get("KUBERNETES_SERVICE_HOST");
  std::string port = Get("KUBERNETES_SERVICE_PORT");
  if (port.empty()) port = "443";
  if (host.empty() || namespace_.empty() || pod_name_.empty()) {
    logger_.Debug("missing required fields for K8s API discovery",
                  {{"apiHost", host}, {"namespace", namespace_}, {"podName", pod_name_}});
    return;
  }
  // Kubernetes names never need escaping; a hostile one cannot change the path.
  std::string url = fmt::format("https://{}:{}/api/v1/namespaces/{}/pods/{}", host, port,
                                PathEscape(namespace_), PathEscape(pod_name_));
  // The address is checked before the token is put into any request.
  if (auto u = Url::Parse(url); !u || u->host.empty()) {
    logger_.Debug("failed to create K8s API request",
                  {{"error", u ? std::string("no host") : u.error().Message()}});
    return;
  }
  // The cast gives both time points the same type, which std::min requires.
  auto request_deadline = std::chrono::time_point_cast<Deadline::duration>(
      std::chrono::system_clock::now() + kTektonRequestTimeout);
  // The earlier of the caller's deadline and ten seconds from now applies, so a late start cannot
  // extend the set-up.
  oidc::HttpOptions http{.deadline = std::min(deadline, request_deadline),
                         .timeout = kClientTimeout,
                         .max_body = kMaxPodDocument,
                         .https_only = true,
                         .ca_pem = *ca,
                         .direct = true};
  // A newline at the end of the token file would otherwise end up inside the header value.
  http.headers.push_back({"Authorization", "Bearer " + Trim(*token)});
  http.headers.push_back({"Accept", "application/json"});
  auto res = oidc::HttpGet(url, http);
  if (!res) {
    logger_.Debug("K8s API request failed", {{"error", res.error()}});
    return;
  }
  if (res->status != 200) {
    logger_.Debug("K8s API returned non-200", {{"status", res->status}});
    return;
  }
  auto doc = oidc::ParseJSONBounded(res->body);
  // Labels are gathered apart from the member so that a document rejected halfway leaves no
  // partial result.
  std::map<std::string, std::string> found;
  bool ok = doc.has_value() && doc->is_object();
  if (ok) {
    auto meta = doc->find("metadata");
    // Missing or null metadata or labels are accepted and mean no labels; a value of another type
    // rejects the document.
    if (meta != doc->end() && !meta->is_null()) {
      ok = meta->is_object();
      if (ok) {
        auto labels = meta->find("labels");
        if (labels != meta->end() && !labels->is_null()) {
          ok = labels->is_object();
          // When the labels are not an object the loop starts at its end and runs no step. One
          // label that is not a string rejects them all, even one without the Tekton prefix.
          for (auto it = ok ? labels->begin() : labels->end(); ok && it != labels->end(); ++it) {
            if (!it->is_string()) {
              ok = false;
              break;
            }
            if (it.key().size() >= kLabelPrefix.size() &&
                std::string_view(it.key()).substr(0, kLabelPrefix.size()) == kLabelPrefix) {
              found[it.key()] = it->get<std::string>();
            }
          }
        }
      }
    }
  }
  if (!ok) {
    logger_.Debug(
        "failed to parse pod metadata",
        {{"error", doc ? std::string("unexpected document shape") : doc.error().Message()}});
    return;
  }
  labels_ = std::move(found);
  logger_.Debug("discovered Tekton labels from K8s API",
                {{"labelCount", static_cast<long long>(labels_.size())}});
}

// Label("taskRun") looks up "tekton.dev/taskRun". An absent label and an empty one look the same
// to callers.
std::string TektonPipeline::Label(const char* name) const {
  auto it = labels_.find(std::string(kLabelPrefix) + name);
  return it == labels_.end() ? std::string() : it->second;
}

bool TektonPipeline::CheckEnv() const {
  // The error code overload does not throw for file system errors; such an error counts as not
  // detected.
  std::error_code ec;
  return fs::exists(paths_.detect_path, ec) && !ec;
}

RunnerEnvironment TektonPipeline::Environment() const {
  // The cloud variables are tested first because a pod in a managed cluster can also have the
  // Kubernetes host set, which alone means self-hosted.
  for (const char* v :
       {"GOOGLE_CLOUD_PROJECT", "AWS_WEB_IDENTITY_TOKEN_FILE", "AZURE_FEDERATED_TOKEN_FILE"}) {
    if (!Get(v).empty()) return RunnerEnvironment::kManaged;
  }
  if (!Get("KUBERNETES_SERVICE_HOST").empty()) return RunnerEnvironment::kSelfHosted;
  return RunnerEnvironment::kUnknown;
}

RunnerType TektonPipeline::ID() const { return Runner::TEKTON_PIPELINE; }

// These are the names under which values are recorded. Apart from HOSTNAME, ResolveEnvVars takes
// the values from the labels and the namespace file, not from variables with these names.
std::vector<EnvVarDefinition> TektonPipeline::ListEnvVars() const {
  return {{"HOSTNAME", true, false},
          {"TEKTON_TASKRUN_NAME", false, false},
          {"TEKTON_TASK_NAME", true, false},
          {"TEKTON_NAMESPACE", false, false},
          {"TEKTON_PIPELINE_NAME", true, false},
          {"TEKTON_PIPELINERUN_NAME", true, false},
          {"TEKTON_PIPELINE_TASK_NAME", true, false}};
}

ResolvedEnvVars TektonPipeline::ResolveEnvVars() const {
  std::map<std::string, std::string> vars;
  std::vector<base::Error> errors;
  auto hint = [](const char* name) {
    return base::Errorf(
        "required var {} not resolved -- ensure the ServiceAccount has pod get RBAC permissions",
        name);
  };
  if (std::string host = Get("HOSTNAME"); !host.empty()) vars["HOSTNAME"] = host;
  if (std::string run = Label("taskRun"); !run.empty()) {
    vars["TEKTON_TASKRUN_NAME"] = run;
  } else {
    // Errors are collected instead of returning at the first, so one run shows both missing
    // values.
    errors.push_back(hint("TEKTON_TASKRUN_NAME"));
  }
  if (!namespace_.empty()) {
    vars["TEKTON_NAMESPACE"] = namespace_;
  } else {
    errors.push_back(hint("TEKTON_NAMESPACE"));
  }
  static constexpr std::pair<const char*, const char*> kOptional[] = {
      {"task", "TEKTON_TASK_NAME"},
      {"pipeline", "TEKTON_PIPELINE_NAME"},
      {"pipelineRun", "TEKTON_PIPELINERUN_NAME"},
      {"pipelineTask", "TEKTON_PIPELINE_TASK_NAME"}};
  for (const auto& [label, name] : kOptional) {
    if (std::string v = Label(label); !v.empty()) vars[name] = v;
  }
  // One missing required value withholds the whole map, so callers get either variables or errors,
  // not both.
  if (!errors.empty()) return {std::nullopt, std::move(errors)};
  return {std::move(vars), {}};
}

std::string TektonPipeline::RunURI() const {
  std::string task_run = Label("taskRun");
  if (task_run.empty()) task_run = TaskRunNameFromHostname(pod_name_);
  std::string pipeline_run = Label("pipelineRun");
  if (std::string dashboard = Get("TEKTON_DASHBOARD_URL"); !dashboard.empty()) {
    while (dashboard.ends_with('/')) dashboard.pop_back();
    if (!pipeline_run.empty() && !namespace_.empty()) {
      return fmt::format("{}/#/namespaces/{}/pipelineruns/{}", dashboard, namespace_, pipeline_run);
    }
    if (!task_run.empty() && !namespace_.empty()) {
      return fmt::format("{}/#/namespaces/{}/taskruns/{}", dashboard, namespace_, task_run);
    }
  }
  if (!pipeline_run.empty() && !namespace_.empty()) {
    return fmt::format("tekton://{}/pipelineruns/{}", namespace_, pipeline_run);
  }
  if (!task_run.empty() && !namespace_.empty()) {
    return fmt::format("tekton://{}/taskruns/{}", namespace_, task_run);
  }
  return {};
}

base::Status TektonPipeline::Report(std::string_view content, std::string_view url) const {
  std::string text = "Quillbeam Attestation Report\n\n";
  text.append(content);
  if (!url.empty()) {
    text += "\nView details: ";
    text.append(url);
    text += "\n";
  }
  // The limit covers heading, content and link together, so the link at the end is cut first when
  // the content is too long.
  text = TruncateTektonResult(std::move(text));
  // Mode 0600 lets only the file's owner read and write the report.
  if (auto st = base::WriteFileAtomic(fs::path(paths_.results_dir) / kTektonReportFile, text, 0600);
      !st) {
    return base::Fail(
        base::Wrap("failed to write attestation report to Tekton Results", st.error()));
  }
  return base::Ok();
}

}  // namespace qb::crafter::runners
