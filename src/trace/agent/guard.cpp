#include <string>

#include "base/gotext.h"
#include "trace/agent/provider.h"

namespace qb::trace::agent {

namespace {

constexpr std::string_view kGuardHead = "sh -c 'if ! command -v quillbeam >/dev/null 2>&1; then ";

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

std::string GuardHookCommand(std::string_view command) {
  return std::string(kGuardHead) + "exit 0; fi; exec " + SingleQuoted(command) + "'";
}

std::string GuardHookCommandWithOutput(std::string_view command, std::string_view output) {
  // The output goes into double quotes for sh: "$" and "`" would expand
  // there, so an output could run commands; they are escaped too.
  std::string quoted;
  for (char c : base::Quote(output)) {
    if (c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return std::string(kGuardHead) + "echo " + SingleQuoted(quoted) + "; exit 0; fi; exec " +
         SingleQuoted(command) + "'";
}

}  // namespace qb::trace::agent
