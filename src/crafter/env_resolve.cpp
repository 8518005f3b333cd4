#include "crafter/env_resolve.h"

#include <map>
#include <string>
#include <vector>

#include "api/crafting_state.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "materials/redaction/scanner.h"

namespace qb::crafter {

namespace {

// The credentials of this tool and of the CI systems it runs in.
bool IsCredentialVariable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "QUILLBEAM_TOKEN",
      "QUILLBEAM_SIGNING_PASSWORD",
      "QUILLBEAM_REGISTRY_PASSWORD",
      "QUILLBEAM_TRANSFORM_SONARQUBE_TOKEN",
      "QUILLBEAM_TRANSFORM_SALT_TOKEN",
      "ACTIONS_ID_TOKEN_REQUEST_TOKEN",
      "ACTIONS_RUNTIME_TOKEN",
      "GITHUB_TOKEN",
      "GH_TOKEN",
      "CI_JOB_TOKEN",
      "CI_REGISTRY_PASSWORD",
      "CI_DEPLOY_PASSWORD",
      "SYSTEM_ACCESSTOKEN",
  };
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  if (name.starts_with("CI_JOB_JWT")) return true;
  if (!name.starts_with("QUILLBEAM_")) return false;
  for (std::string_view suffix : {"_TOKEN", "_PASSWORD", "_SECRET"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// Whether the secret rules flag the value, read as the assignment it is
// (so that the name's key word counts, as in a settings file).
bool FlaggedBySecretRules(std::string_view name, std::string_view value) {
  auto scanner = materials::redaction::DefaultScanner();
  if (!scanner) return true;  // unsure: the value stays out
  auto found = (*scanner)->Scan(base::Context::Background(), fmt::format("{}={}", name, value));
  return !found || !found->empty();
}

}  // namespace

const base::Error& ErrRunnerContextMismatch() {
  static const base::Error err =
      base::Error::New("the runner environment doesn't match the required runner type");
  return err;
}

base::Status ResolveEnvVars(const EnvResolveContext& ctx, std::string_view attestation_id) {
  if (ctx.state == nullptr || !ctx.state->crafting_state) return base::Fail(ErrStateNotLoaded());
  // Without a runner the state was never loaded through the crafter.
  if (ctx.runner == nullptr || ctx.store == nullptr) return base::Fail(ErrStateNotLoaded());
  const runners::SupportedRunner& runner = *ctx.runner;
  ::attestation::v1::CraftingState& state = *ctx.state->crafting_state;
  std::string runner_type = runners::RunnerTypeName(runner.ID());

  ctx.logger.Debug("loading runner specific env variables", {{"runnerType", runner_type}});
  if (!runner.CheckEnv()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("couldn't detect the environment {}. Is the crafting process happening in "
                    "the target env? - {}",
                    base::Quote(runner_type), ErrRunnerContextMismatch().Message()),
        ErrRunnerContextMismatch()));
  }

  std::map<std::string, std::string> vars;
  if (state.attestation().skip_runner_env_vars()) {
    ctx.logger.Debug("skipping automatically discovered runner env variables",
                     {{"runnerType", runner_type}});
  } else {
    std::vector<std::string> names;
    for (const auto& def : runner.ListEnvVars()) names.push_back(def.name);
    ctx.logger.Debug("list of env variables to automatically extract",
                     {{"runnerType", runner_type}, {"variables", base::FormatList(names)}});
    runners::ResolvedEnvVars resolved = runner.ResolveEnvVars();
    if (!resolved.errors.empty()) {
      std::string joined;
      for (const base::Error& e : resolved.errors) {
        joined += e.Message();
        joined += '\n';
      }
      return base::Failf("error while resolving runner environment variables: {}", joined);
    }
    if (resolved.vars) vars = std::move(*resolved.vars);
  }

  const auto& allow_list = api::GetEnvAllowList(&state);
  if (!allow_list.empty()) {
    std::vector<std::string> names(allow_list.begin(), allow_list.end());
    ctx.logger.Debug("loading env variables", {{"allowList", base::FormatList(names)}});
  }
  // A contract is edited by others than the pipelines that run it: what
  // it asks for is recorded in an attestation every reader of the
  // organisation sees, so a credential it names is checked for and
  // recorded as redacted, never collected.
  std::vector<std::string> credentials;
  for (const std::string& name : allow_list) {
    std::string value = ctx.env(name);
    if (value.empty())
      return base::Failf("required env variables not present {}", base::Quote(name));
    if (IsCredentialVariable(name) || FlaggedBySecretRules(name, value)) {
      credentials.push_back(name);
      value = std::string(kRedactedValue);
    }
    vars[name] = std::move(value);
  }
  if (!credentials.empty()) {
    ctx.logger.Warn(
        "the contract's envAllowList names secrets: they are recorded as [REDACTED], not their "
        "values",
        {{"variables", base::FormatList(credentials)}});
  }

  for (const std::string& name : state.attestation().redacted_env_vars()) {
    if (auto it = vars.find(name); it != vars.end()) it->second = std::string(kRedactedValue);
  }

  auto* att = state.mutable_attestation();
  auto* env = att->mutable_runner_environment();
  env->Clear();
  // Variables may hold any bytes; the state and the statement are UTF-8, so
  // each invalid byte becomes U+FFFD and every valid character stays.
  env->set_workflow_file_path(base::ToValidUtf8(runner.WorkflowFilePath()));
  env->set_environment(std::string(runners::String(runner.Environment())));
  env->set_authenticated(runner.IsAuthenticated());
  env->set_type(runner.ID());
  env->set_url(base::ToValidUtf8(runner.RunURI()));

  att->mutable_env_vars()->clear();
  for (auto& [k, v] : vars) (*att->mutable_env_vars())[base::ToValidUtf8(k)] = base::ToValidUtf8(v);

  if (auto st = ctx.store->Write(ctx.deadline, attestation_id, ctx.state); !st) {
    return base::Fail(base::Wrap("failed to persist crafting state", st.error()));
  }
  return base::Ok();
}

}  // namespace qb::crafter
