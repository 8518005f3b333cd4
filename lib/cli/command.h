// A tree of commands with flags, positional-argument checks and a run chain.
//
//   auto root = cli::Command::New({.use = "tool", .short_help = "A tool"});
//   std::string org;
//   root->PersistentFlags().StringVar(&org, "org", "n", "", "organization name");
//   root->AddCommand(cli::Command::New({
//       .use = "verify file-or-url",
//       .short_help = "Verify a file",
//       .args = cli::ExactArgs(1),
//       .run = [&](cli::Command& cmd, const cli::Args& args) -> base::Status { ... },
//   }));
//   cli::ExecuteResult r = root->Execute({argv + 1, argv + argc});
//   if (!r.status) log(r.status.error().Message());   // nothing printed by the parser
//
// Running a command (Execute):
//   1. resolve the command the words name (`Find`), parse its flags (its own,
//      then the persistent flags of itself and its ancestors; a local flag
//      shadows an inherited one of the same name);
//   2. `--help`/`-h`, or a command without `run`: print help to Out(), stop
//      with success (no initializer, no hooks);
//   3. the root's initializers (AddInitializer), in order;
//   4. positional-argument validator, required flags;
//   5. the nearest persistent_pre_run up the tree (only that one), pre_run,
//      run, then after success post_run and the nearest persistent_post_run.
// Any failure stops the chain and is returned with the command it belongs to;
// errors and usage are never printed by the parser.
//
// A tree is built to run once: flag values and their "changed" marks are not
// reset between two Execute calls.
//
// Every root gets a `completion` command (bash, zsh, fish, powershell) and a hidden
// `__complete` command that the scripts call back; there is no `help`
// subcommand (`--help` works everywhere).
//
// A large tree can leave its branches unbuilt until a run reaches them:
//   root->AddCommand(cli::Command::Lazy({.use = "report", .short_help = "Reports",
//                                        .build = NewReportCmd}));
// The placeholder answers for its name, aliases, short help and hidden mark
// (what the parent's help and completion list); walking into it (Execute,
// Find, FindCommand, Commands) builds the command in its place. Changes to a
// branch that may not be built yet go through Amend.
#pragma once

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/args.h"
#include "cli/flag.h"

namespace cli {

class Command;

// A hook of the run chain: the running command and its positional arguments.
using RunFunc = std::function<base::Status(Command& cmd, const Args& args)>;
// Runs after parsing, before any pre-run; gets the command about to run.
using InitFunc = std::function<base::Status(Command& cmd)>;
using Annotations = std::map<std::string, std::string>;

// What a command is made of. Designated initializers must follow this order.
struct CommandSpec {
  // The usage line; its first word is the name ("verify file-or-url").
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  // Non-empty marks the command deprecated: running it prints
  // "Command %q is deprecated, %s" to Err(); help lists it no more.
  std::string deprecated;
  bool hidden = false;
  // Null: arbitrary arguments, except that a command with subcommands
  // refuses an unknown first word as an unknown command.
  ArgsValidator args;
  RunFunc persistent_pre_run;
  RunFunc pre_run;
  RunFunc run;
  RunFunc post_run;
  RunFunc persistent_post_run;
  // Not inherited by subcommands.
  Annotations annotations;
  // Every word after the command's name is a positional argument.
  bool disable_flag_parsing = false;
};

using CommandBuilder = std::function<std::unique_ptr<Command>()>;

// A command known by its listing until something walks into it. The built
// command must carry the same name, aliases, short help and hidden mark.
struct LazySpec {
  std::string use;
  std::vector<std::string> aliases;
  std::string short_help;
  bool hidden = false;
  CommandBuilder build;
};

// Runs on a built command (see Amend).
using CommandEdit = std::function<void(Command& cmd)>;

// The command the words resolved to (also on failure) and how it went.
struct ExecuteResult {
  Command* cmd = nullptr;
  base::Status status;
};

struct FindResult {
  Command* cmd = nullptr;
  // The words left once the command names are taken out (flags included).
  Args args;
};

class Command {
 public:
  explicit Command(CommandSpec spec);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  static std::unique_ptr<Command> New(CommandSpec spec);
  // A placeholder the parent replaces by spec.build's command when it is
  // first walked into. Reach it through its parent only.
  static std::unique_ptr<Command> Lazy(LazySpec spec);
  // Still a placeholder (only its listing is known).
  bool IsLazy() const { return static_cast<bool>(build_); }

  // ---- What it is.
  std::string Name() const;
  const std::string& Use() const { return spec_.use; }
  const std::vector<std::string>& Aliases() const { return spec_.aliases; }
  const std::string& Short() const { return spec_.short_help; }
  const std::string& Long() const { return spec_.long_help; }
  const std::string& Example() const { return spec_.example; }
  const std::string& Deprecated() const { return spec_.deprecated; }
  bool IsHidden() const { return spec_.hidden; }
  bool HasName(std::string_view word) const;  // name or alias
  // Has a run function (a command without one only prints its help).
  bool Runnable() const { return static_cast<bool>(spec_.run); }
  void SetUse(std::string use) { spec_.use = std::move(use); }
  void SetAliases(std::vector<std::string> aliases) { spec_.aliases = std::move(aliases); }
  void SetShort(std::string text) { spec_.short_help = std::move(text); }
  void SetLong(std::string text) { spec_.long_help = std::move(text); }
  void SetExample(std::string text) { spec_.example = std::move(text); }
  void SetDeprecated(std::string text) { spec_.deprecated = std::move(text); }
  void SetHidden(bool on) { spec_.hidden = on; }
  void SetArgs(ArgsValidator v) { spec_.args = std::move(v); }
  bool HasArgsValidator() const { return static_cast<bool>(spec_.args); }
  bool FlagParsingDisabled() const { return spec_.disable_flag_parsing; }
  void SetDisableFlagParsing(bool on) { spec_.disable_flag_parsing = on; }

  // ---- Run chain (get the current one to wrap it, set the new one).
  const RunFunc& PersistentPreRun() const { return spec_.persistent_pre_run; }
  const RunFunc& PreRun() const { return spec_.pre_run; }
  const RunFunc& Run() const { return spec_.run; }
  const RunFunc& PostRun() const { return spec_.post_run; }
  const RunFunc& PersistentPostRun() const { return spec_.persistent_post_run; }
  void SetPersistentPreRun(RunFunc f) { spec_.persistent_pre_run = std::move(f); }
  void SetPreRun(RunFunc f) { spec_.pre_run = std::move(f); }
  void SetRun(RunFunc f) { spec_.run = std::move(f); }
  void SetPostRun(RunFunc f) { spec_.post_run = std::move(f); }
  void SetPersistentPostRun(RunFunc f) { spec_.persistent_post_run = std::move(f); }

  // Initializers belong to the root of the command that runs.
  void AddInitializer(InitFunc f);

  // ---- Annotations (this command's own; hooks may write them while running).
  Annotations& GetAnnotations() { return spec_.annotations; }
  const Annotations& GetAnnotations() const { return spec_.annotations; }
  // Empty when absent.
  std::string Annotation(std::string_view key) const;
  void SetAnnotation(std::string key, std::string value);

  // ---- Flags.
  // Flags of this command alone.
  FlagSet& Flags() { return *flags_; }
  // Flags of this command and of every command below it.
  FlagSet& PersistentFlags() { return *persistent_flags_; }
  // By long name: own flags, own persistent flags, then the persistent flags
  // of the parent, grandparent... Null when none.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;
  // Own and own persistent flags (what help lists under "Flags:").
  std::vector<Flag*> LocalFlags() const;
  // Persistent flags of the ancestors not shadowed here ("Global Flags:").
  std::vector<Flag*> InheritedFlags() const;
  // Typed values by name (through LookupFlag); fail when the flag is unknown
  // or of another type.
  base::Result<std::string> GetString(std::string_view name) const;
  base::Result<bool> GetBool(std::string_view name) const;
  base::Result<int> GetInt(std::string_view name) const;
  base::Result<int64_t> GetInt64(std::string_view name) const;
  base::Result<Duration> GetDuration(std::string_view name) const;
  base::Result<cli::StringList> GetStringList(std::string_view name) const;
  base::Result<cli::StringMap> GetStringMap(std::string_view name) const;

  // ---- Tree.
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  // Names from the root down, blank-separated: "tool attestation add".
  std::string CommandPath() const;
  // CommandPath of the parent and this command's usage line, with " [flags]"
  // when it has flags.
  std::string UseLine() const;
  // In the order added, every lazy one built.
  std::vector<Command*> Commands() const;
  // In the order added, lazy ones as their placeholders: for listing names
  // and short helps without building anything.
  std::vector<Command*> Entries() const { return Children(); }
  // The built command in the place of `entry`, a direct child (itself when
  // it is no placeholder); null when it is no child.
  Command* Built(Command* entry);
  bool HasSubCommands() const { return !children_.empty(); }
  // Runs `edit` on the direct child named `name`: now when it is built,
  // right after its build otherwise; an edit changes the command, not its
  // place among its siblings. False when there is no such child.
  bool Amend(std::string_view name, CommandEdit edit);
  // On the root: runs before any lazy command of the tree is built, so a
  // builder sees the state of the tree it joins.
  void SetBeforeBuild(std::function<void()> f) { before_build_ = std::move(f); }
  // Takes ownership; returns the added command.
  Command* AddCommand(std::unique_ptr<Command> child);
  // Detaches a direct child; null when it is not one.
  std::unique_ptr<Command> RemoveCommand(Command* child);
  // Puts `with` in the place of the direct child named `name` and returns the
  // old one; appends `with` (returning null) when there is none.
  std::unique_ptr<Command> ReplaceCommand(std::string_view name, std::unique_ptr<Command> with);
  // The descendant named by `path` (names or aliases, no flags); null when
  // absent. An empty path is this command.
  Command* FindCommand(const std::vector<std::string>& path);
  Command* FindCommand(std::initializer_list<std::string_view> path);

  // Resolves the command the words name, as Execute would, running nothing.
  // Fails with `unknown command "x" for "tool"` when a command with
  // subcommands meets a word that is none of them.
  base::Result<FindResult> Find(const Args& args);

  // ---- Running (call on the root; `args` without the program name).
  ExecuteResult Execute(const Args& args);

  // ---- Output. Unset streams come from the parent, at the root std::cout
  // and std::cerr. Help goes to Out(), messages to Err().
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  // The full help text, as `--help` prints it.
  std::string HelpText();

 private:
  std::vector<Command*> Children() const;
  Command* BuildAt(size_t index) const;

  CommandSpec spec_;
  Command* parent_ = nullptr;
  // Building a lazy child swaps it in place, which even a const look does.
  mutable std::vector<std::unique_ptr<Command>> children_;
  CommandBuilder build_;
  std::vector<CommandEdit> edits_;
  std::function<void()> before_build_;
  std::unique_ptr<FlagSet> flags_;
  std::unique_ptr<FlagSet> persistent_flags_;
  std::vector<InitFunc> initializers_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool defaults_added_ = false;
};

}  // namespace cli
