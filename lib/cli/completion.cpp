// Shell completion: scripts for bash, zsh, fish and PowerShell that ask the program itself
// for candidates through the hidden `__complete` command, so the scripts stay
// small and always match the commands and flags of the running version.
#include <fmt/core.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/internal.h"

namespace cli::internal {
namespace {

// A shell function name made of the program name.
std::string Ident(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

std::string BashScript(const std::string& prog) {
  std::string fn = "__" + Ident(prog) + "_complete";
  return fmt::format(R"(# bash completion for {0}
{1}() {{
    local IFS=$'\n'
    local out line
    out=$("${{COMP_WORDS[0]}}" {2} "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null) || return
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n "$line" ]] && COMPREPLY+=("${{line%%$'\t'*}}")
    done <<< "$out"
}}
complete -o default -F {1} {0}
)",
                     prog, fn, kCompleteCommandName);
}

std::string ZshScript(const std::string& prog) {
  std::string fn = "_" + Ident(prog);
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
{1}() {{
    local -a lines completions
    local line name desc
    lines=("${{(@f)$(${{words[1]}} {2} "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
    for line in "${{lines[@]}}"; do
        [[ -z "$line" ]] && continue
        name=${{line%%$'\t'*}}
        if [[ "$line" == *$'\t'* ]]; then desc=${{line#*$'\t'}}; else desc=""; fi
        completions+=("${{name//:/\\:}}:$desc")
    done
    if (( ${{#completions}} )); then
        _describe 'command' completions
    else
        _files
    fi
}}
if [ "$funcstack[1]" = "{1}" ]; then
    {1} "$@"
else
    compdef {1} {0}
fi
)",
                     prog, fn, kCompleteCommandName);
}

std::string FishScript(const std::string& prog) {
  std::string fn = "__" + Ident(prog) + "_complete";
  return fmt::format(R"(# fish completion for {0}
function {1}
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l current (commandline -ct)
    {0} {2} $tokens "$current" 2>/dev/null
end
complete -c {0} -f -a '({1})'
)",
                     prog, fn, kCompleteCommandName);
}

std::string PowerShellScript(const std::string& prog) {
  return fmt::format(R"(# powershell completion for {0}
Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 |
        Where-Object {{ $_.Extent.EndOffset -le $cursorPosition }} |
        ForEach-Object {{ $_.Extent.Text }})
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {{
        $words = @($words | Select-Object -First ($words.Count - 1))
    }}
    $program = $commandAst.CommandElements[0].Extent.Text
    & $program {1} @words $wordToComplete 2>$null | ForEach-Object {{
        if ($_ -eq '') {{ return }}
        $name, $desc = $_ -split "`t", 2
        if (-not $desc) {{ $desc = $name }}
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }}
}}
)",
                     prog, kCompleteCommandName);
}

std::unique_ptr<Command> ScriptCommand(std::string shell, std::string (*script)(const std::string&),
                                       std::string how) {
  return Command::New({
      .use = shell,
      .short_help = "Generate the autocompletion script for " + shell,
      .long_help = "Generate the autocompletion script for the " + shell + " shell.\n\n" + how,
      .args = NoArgs(),
      .run = [script](Command& cmd, const Args&) -> base::Status {
        cmd.Out() << script(cmd.Root().Name());
        return base::Ok();
      },
  });
}

bool Offered(const Command& c) {
  return !c.IsHidden() && c.Deprecated().empty() && c.Name() != kCompleteCommandName;
}

// The flag a word names: "--name" or a single "-x".
const Flag* FlagOfWord(const Command& cmd, std::string_view word) {
  if (word.starts_with("--")) return cmd.LookupFlag(word.substr(2));
  if (word.size() == 2) return cmd.LookupShorthand(word.substr(1));
  return nullptr;
}

// A flag's fixed values that start with `prefix`, each after `lead`.
std::vector<std::string> ValuesOf(const Flag* f, const std::string& lead,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  if (f == nullptr) return out;
  for (const std::string& v : f->ValuesForCompletion())
    if (v.starts_with(prefix)) out.push_back(lead + v);
  return out;
}

// Candidates for the last word, one "candidate\tdescription" line each.
std::vector<std::string> Candidates(Command& root, const Args& words) {
  std::vector<std::string> out;
  std::string prefix = words.empty() ? "" : words.back();
  size_t n = words.empty() ? 0 : words.size() - 1;
  Command* cmd = &root;
  bool positional_seen = false;
  bool flags_ended = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string& w = words[i];
    if (!flags_ended && w == "--") {
      flags_ended = true;
      continue;
    }
    if (!flags_ended && w.size() > 1 && w[0] == '-') {
      if (TakesNextWord(*cmd, w)) {
        // The word being completed is this flag's value.
        if (i + 1 == n) return ValuesOf(FlagOfWord(*cmd, w), "", prefix);
        ++i;
      }
      continue;
    }
    if (positional_seen) continue;
    Command* next = nullptr;
    for (Command* c : cmd->Entries()) {
      if (c->HasName(w)) next = c;
    }
    if (next != nullptr) next = cmd->Built(next);
    if (next == nullptr)
      positional_seen = true;
    else
      cmd = next;
  }
  if (!flags_ended && prefix.starts_with("--") && prefix.find('=') != std::string::npos) {
    size_t eq = prefix.find('=');
    return ValuesOf(cmd->LookupFlag(prefix.substr(2, eq - 2)), prefix.substr(0, eq + 1),
                    prefix.substr(eq + 1));
  }
  if (!flags_ended && !prefix.empty() && prefix[0] == '-') {
    EnsureHelpFlag(*cmd);
    std::vector<Flag*> flags = cmd->LocalFlags();
    std::vector<Flag*> inherited = cmd->InheritedFlags();
    flags.insert(flags.end(), inherited.begin(), inherited.end());
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
    for (const Flag* f : flags) {
      std::string word = "--" + f->Name();
      if (f->IsHidden() || word.compare(0, prefix.size(), prefix) != 0) continue;
      std::string usage = f->Usage();
      std::replace(usage.begin(), usage.end(), '\n', ' ');
      out.push_back(word + "\t" + usage);
    }
    return out;
  }
  if (positional_seen) return out;
  std::vector<Command*> children = cmd->Entries();
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  for (const Command* c : children) {
    std::string name = c->Name();
    if (!Offered(*c) || name.compare(0, prefix.size(), prefix) != 0) continue;
    out.push_back(name + "\t" + c->Short());
  }
  return out;
}

}  // namespace

std::unique_ptr<Command> NewCompletionCommand(const std::string& prog) {
  auto cmd = Command::New({
      .use = "completion",
      .short_help = "Generate the autocompletion script for the specified shell",
      .long_help = "Generate the autocompletion script for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.",
  });
  cmd->AddCommand(ScriptCommand("bash", BashScript,
                                "To load completions in your current shell session:\n\n" +
                                    fmt::format("\tsource <({} completion bash)\n", prog)));
  cmd->AddCommand(ScriptCommand(
      "zsh", ZshScript,
      "To load completions in your current shell session:\n\n" +
          fmt::format(
              "\tsource <({0} completion zsh)\n\n"
              "To load completions for every new session, save the output as \"_{0}\" in a\n"
              "folder of your $fpath.\n",
              prog)));
  cmd->AddCommand(ScriptCommand("fish", FishScript,
                                "To load completions in your current shell session:\n\n" +
                                    fmt::format("\t{} completion fish | source\n", prog)));
  cmd->AddCommand(ScriptCommand(
      "powershell", PowerShellScript,
      "To load completions in your current shell session:\n\n" +
          fmt::format("\t{} completion powershell | Out-String | Invoke-Expression\n", prog)));
  return cmd;
}

std::unique_ptr<Command> NewCompleteCommand() {
  return Command::New({
      .use = std::string(kCompleteCommandName) + " [words...]",
      .short_help = "List completion candidates for the words typed so far",
      .hidden = true,
      .run = [](Command& cmd, const Args& words) -> base::Status {
        for (const std::string& line : Candidates(cmd.Root(), words)) cmd.Out() << line << "\n";
        return base::Ok();
      },
      .disable_flag_parsing = true,
  });
}

}  // namespace cli::internal
