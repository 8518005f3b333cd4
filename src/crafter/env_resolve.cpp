#include "crafter/env_resolve.h"

#include <map>
#include <string>
#include <vector>

#include "api/crafting_state.h"
#include "base/gotext.h"
#include "base/utf8.h"

namespace qb::crafter {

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
  for (const std::string& name : allow_list) {
    std::string value = ctx.env(name);
    if (value.empty())
      return base::Failf("required env variables not present {}", base::Quote(name));
    vars[name] = std::move(value);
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
