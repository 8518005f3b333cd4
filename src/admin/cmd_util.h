// What the administration commands share: the global action options, the
// logger, the output format, the "--flag was given" test and the shape of
// a leaf that acts on one named thing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "frame/root.h"

namespace qb::admin::cmd {

inline base::Result<const frame::ActionsOpts*> Opts() {
  const frame::ActionsOpts* o = frame::GlobalActionOpts();
  if (!o) return base::Fail("missing global action options");
  return o;
}

inline const base::Logger& Log() { return frame::ProcessLogger(); }
inline const std::string& Output() { return frame::Flags().output; }

inline bool Given(const cli::Command& cmd, std::string_view flag) {
  const cli::Flag* f = cmd.LookupFlag(flag);
  return f && f->Changed();
}

// A persistent pre-run that checks the flags before the root's pre-run, so
// refused input never reaches the control plane.
inline cli::RunFunc CheckFirst(std::function<base::Status(cli::Command&)> check) {
  return [check = std::move(check)](cli::Command& cmd, const cli::Args& args) -> base::Status {
    TRY(check(cmd));
    const cli::RunFunc& root_pre = cmd.Root().PersistentPreRun();
    return root_pre ? root_pre(cmd, args) : base::Ok();
  };
}

// A leaf whose one flag is the required --name of what it acts on; `run`
// gets the name given.
inline std::unique_ptr<cli::Command> NamedLeaf(
    cli::CommandSpec spec, std::string name_help,
    std::function<base::Status(const std::string& name)> run) {
  auto name = std::make_shared<std::string>();
  spec.run = [name, run = std::move(run)](cli::Command&, const cli::Args&) { return run(*name); };
  auto c = cli::Command::New(std::move(spec));
  c->Flags().StringVar(name.get(), "name", "", "", std::move(name_help)).Required();
  return c;
}

}  // namespace qb::admin::cmd
