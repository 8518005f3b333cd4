// Which coding assistants ("harnesses") a repository or a run traces: the
// six flags when any is given, a multiple-choice question on a terminal with
// what is already set up ticked, Claude Code otherwise. Names are the
// registry's ("claude-code", "cursor", ...); the callers look them up.
//
//   init::TraceProviderFlags flags{.cursor = true};
//   std::vector<std::string> names = flags.NamesOrDefault();   // {"cursor"}
//   names = TRY(init::ResolveTraceProviders(prompter, flags, can_prompt,
//                                           [&] { return init::ConfiguredTraceProviders(root, log);
//                                           }));
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cli/flag.h"
#include "tracecmd/init/prompt.h"

namespace qb::tracecmd::init {

inline constexpr const char* kClaudeCode = "claude-code";

struct TraceProviderFlags {
  bool claude = false;
  bool cursor = false;
  bool opencode = false;
  bool pi = false;
  bool codex = false;
  bool copilot = false;

  bool Any() const { return claude || cursor || opencode || pi || codex || copilot; }
  // The set flags in the fixed order claude-code, cursor, opencode, pi,
  // codex, copilot, whatever the command line's order; "claude-code" alone
  // when none is set.
  std::vector<std::string> NamesOrDefault() const;
};

// Declares the six assistant flags on `fs`, bound to `flags`. The commands
// name the assistants in --claude's help by their own word ("harness" for
// init, "provider" for run).
void AddTraceProviderFlags(cli::FlagSet& fs, TraceProviderFlags* flags, std::string_view word);

// Every registered adapter's name, in registry order.
std::vector<std::string> TraceProviderNames();

// The adapters whose hooks are installed under `root`, in registry order; an
// adapter that cannot tell counts as not configured.
std::vector<std::string> ConfiguredTraceProviders(const std::filesystem::path& root,
                                                  const base::Logger& log);

base::Result<std::vector<std::string>> ResolveTraceProviders(
    const Prompter& prompter, const TraceProviderFlags& flags, bool can_prompt,
    const std::function<std::vector<std::string>()>& configured);

}  // namespace qb::tracecmd::init
