#include <string>

#include "base/gotext.h"
#include "trace/agent/provider.h"
#include "trace/githooks/search_path.h"

namespace qb::trace::agent {

namespace {

// PATH keeps its absolute entries only: an empty entry or "." is the
// folder the assistant runs in, and a quillbeam committed to a repository
// must never run as the hook. The shell is named by its path for the same
// reason.
const std::string& GuardHead() {
  static const std::string kHead = "/bin/sh -c '" + std::string(hooks::kAbsolutePathOnly) +
                                   " if ! command -v quillbeam >/dev/null 2>&1; then ";
  return kHead;
}
// The guard of earlier builds, still recognised in configuration files.
constexpr std::string_view kFormerGuardHead =
    "sh -c 'if ! command -v quillbeam >/dev/null 2>&1; then ";
constexpr std::string_view kGuardBeforeCommand = "exit 0; fi; exec ";

// Inside the single-quoted script a single quote ends the quoting: it is
// written as '\'' (close, an escaped quote, reopen), so no text of the
// command or output can end the script early.
std::string SingleQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string_view UnwrapGuardedCommand(std::string_view text) {
  for (std::string_view head : {std::string_view(GuardHead()), kFormerGuardHead}) {
    if (!text.starts_with(head)) continue;
    std::string_view rest = text.substr(head.size());
    if (!rest.starts_with(kGuardBeforeCommand) || !rest.ends_with('\'')) continue;
    rest.remove_prefix(kGuardBeforeCommand.size());
    rest.remove_suffix(1);
    if (!rest.empty()) return rest;
  }
  return text;
}

std::string GuardHookCommand(std::string_view command) {
  return GuardHead() + std::string(kGuardBeforeCommand) + SingleQuoted(command) + "'";
}

std::string GuardHookCommandWithOutput(std::string_view command, std::string_view output) {
  // The output goes into double quotes for sh: "$" and "`" would expand
  // there, so an output could run commands; they are escaped too.
  std::string quoted;
  for (char c : base::Quote(output)) {
    if (c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return GuardHead() + "echo " + SingleQuoted(quoted) + "; exit 0; fi; exec " +
         SingleQuoted(command) + "'";
}

}  // namespace qb::trace::agent
