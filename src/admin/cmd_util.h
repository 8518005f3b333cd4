// What the administration commands share: the global action options, the
// logger, the output format, the "--flag was given" test and the shape of
// a leaf that acts on one named thing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "frame/output.h"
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

// A leaf without flags that prints what `fetch` returns, drawn by `table` or
// in the --output format chosen.
template <class T>
std::unique_ptr<cli::Command> ShowLeaf(
    cli::CommandSpec spec, std::function<base::Result<T>(const frame::ActionsOpts&)> fetch,
    std::function<base::Status(const T&)> table) {
  spec.run = [fetch = std::move(fetch), table = std::move(table)](
                 cli::Command&, const cli::Args&) -> base::Status {
    auto* o = TRY(Opts());
    auto value = TRY(fetch(*o));
    return frame::EncodeOutput<T>(Output(), value, table);
  };
  return cli::Command::New(std::move(spec));
}

// A leaf whose flag values are the members of one `F`, kept as long as the
// command: `bind` defines the flags on them, `run` gets the command (to see
// which flags were given) and the values.
template <class F>
std::unique_ptr<cli::Command> FlagLeaf(cli::CommandSpec spec, std::shared_ptr<F> flags,
                                       std::function<void(cli::FlagSet&, F&)> bind,
                                       std::function<base::Status(cli::Command&, const F&)> run) {
  spec.run = [flags, run = std::move(run)](cli::Command& self, const cli::Args&) {
    return run(self, *flags);
  };
  auto c = cli::Command::New(std::move(spec));
  bind(c->Flags(), *flags);
  return c;
}
template <class F>
std::unique_ptr<cli::Command> FlagLeaf(cli::CommandSpec spec,
                                       std::function<void(cli::FlagSet&, F&)> bind,
                                       std::function<base::Status(cli::Command&, const F&)> run) {
  return FlagLeaf<F>(std::move(spec), std::make_shared<F>(), std::move(bind), std::move(run));
}

// A listing leaf paged by --page and --limit (the member `page` of `F`):
// they are checked before the root's pre-run and follow the leaf's own flags.
template <class F>
std::unique_ptr<cli::Command> PagedLeaf(cli::CommandSpec spec,
                                        std::function<void(cli::FlagSet&, F&)> bind,
                                        std::function<base::Status(cli::Command&, const F&)> run) {
  auto flags = std::make_shared<F>();
  spec.persistent_pre_run = CheckFirst([flags](cli::Command&) { return flags->page.Validate(); });
  auto c = FlagLeaf<F>(std::move(spec), flags, std::move(bind), std::move(run));
  flags->page.AddFlags(*c);
  return c;
}

// After a page of such a listing, where it stands, when the answer said.
template <class Page, class Pagination>
void LogPage(const Page& page, size_t received, const std::optional<Pagination>& p) {
  if (p) LogOffsetPagination(Log(), page.page, page.limit, received, *p);
}

}  // namespace qb::admin::cmd
