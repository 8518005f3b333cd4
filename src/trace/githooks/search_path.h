// The search path the trace's hook scripts look for quillbeam in. An empty
// or relative PATH entry ("/usr/bin:" or ".") names the folder a hook
// happens to run in, the root of a cloned repository for git's hooks, where
// an executable named quillbeam could lie: only absolute entries count.
//
//   std::string script = FindQuillbeam() + "\n[ -z \"$qb\" ] || \"$qb\" trace hook git
//   post-commit";
#pragma once

#include <string>
#include <string_view>

namespace qb::trace::hooks {

// A POSIX shell statement, without a single quote (it also goes inside
// `sh -c '...'`), that leaves PATH with its absolute entries only, in
// their order. With none left PATH is "/dev/null", a folder of nothing: an
// empty PATH is the current folder again to the shell.
inline constexpr std::string_view kAbsolutePathOnly =
    "r=$PATH:; p=; while [ -n \"$r\" ]; do d=${r%%:*}; r=${r#*:}; case $d in /*) "
    "p=$p${p:+:}$d;; esac; done; PATH=${p:-/dev/null};";

// The statement that sets qb to the quillbeam of PATH's absolute entries
// (empty when there is none), PATH itself left as it was: what every hook
// line that calls quillbeam starts from, installed or printed for a folder
// quillbeam does not write.
inline std::string FindQuillbeam() {
  return "qb=$(" + std::string(kAbsolutePathOnly) + " command -v quillbeam)";
}

}  // namespace qb::trace::hooks
