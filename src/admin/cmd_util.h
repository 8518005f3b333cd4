// What the administration commands share: the global action options, the
// logger, the output format and the "--flag was given" test.
#pragma once

#include <functional>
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

}  // namespace qb::admin::cmd
