#include "tracecmd/init/providers.h"

#include "trace/adapters/registry.h"

namespace qb::tracecmd::init {

void AddTraceProviderFlags(cli::FlagSet& fs, TraceProviderFlags* flags, std::string_view word) {
  fs.BoolVar(&flags->claude, "claude", "", false,
             "install Claude Code hooks (default when no " + std::string(word) + " flag is set)");
  fs.BoolVar(&flags->cursor, "cursor", "", false, "install Cursor hooks");
  fs.BoolVar(&flags->pi, "pi", "", false, "install Pi extension");
  fs.BoolVar(&flags->codex, "codex", "", false, "install Codex hooks");
  fs.BoolVar(&flags->copilot, "copilot", "", false,
             "install GitHub Copilot hooks (Copilot CLI and VS Code)");
  fs.BoolVar(&flags->opencode, "opencode", "", false, "install opencode hooks");
}

std::vector<std::string> TraceProviderFlags::NamesOrDefault() const {
  if (!Any()) return {kClaudeCode};
  std::vector<std::string> names;
  const std::pair<bool, const char*> rows[] = {{claude, kClaudeCode},  {cursor, "cursor"},
                                               {opencode, "opencode"}, {pi, "pi"},
                                               {codex, "codex"},       {copilot, "copilot"}};
  for (const auto& [set, name] : rows) {
    if (set) names.push_back(name);
  }
  return names;
}

std::vector<std::string> TraceProviderNames() {
  std::vector<std::string> names;
  for (trace::agent::Provider* p : trace::adapters::RegisteredProviders())
    names.push_back(p->Name());
  return names;
}

std::vector<std::string> ConfiguredTraceProviders(const std::filesystem::path& root,
                                                  const base::Logger& log) {
  std::vector<std::string> names;
  for (trace::agent::Provider* p : trace::adapters::RegisteredProviders()) {
    auto installed = p->HooksInstalled(root);
    if (!installed) {
      log.Debug("could not read the harness configuration",
                {{"error", installed.error()}, {"harness", p->Name()}});
      continue;
    }
    if (*installed) names.push_back(p->Name());
  }
  return names;
}

base::Result<std::vector<std::string>> ResolveTraceProviders(
    const Prompter& prompter, const TraceProviderFlags& flags, bool can_prompt,
    const std::function<std::vector<std::string>()>& configured) {
  if (flags.Any() || !can_prompt) return flags.NamesOrDefault();
  std::vector<std::string> ticked = configured ? configured() : std::vector<std::string>{};
  if (ticked.empty()) ticked = {kClaudeCode};
  std::vector<std::string> chosen = TRY(
      prompter.MultiSelect("Harnesses to trace in this repository", TraceProviderNames(), ticked));
  if (chosen.empty()) return base::Fail("select at least one harness to trace");
  return chosen;
}

}  // namespace qb::tracecmd::init
