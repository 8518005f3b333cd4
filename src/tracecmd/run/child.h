// The command that `trace run` wraps: started from its argument vector with
// posix_spawnp (never through a shell, so ";" and "$(...)" reach it as
// typed), on the terminal's own streams, and waited for.
//
// While it runs the parent ignores SIGINT and SIGQUIT (the terminal sends
// them to the child too, and the parent must live on to clean up) and
// passes SIGTERM and SIGHUP on to the child; the dispositions are put back
// when the child has ended.
//
//   auto status = TRY(run::RunChild({"claude", "--resume"}));
//   if (status.signal) ...   // 128 + signal is the exit status to give
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qb::tracecmd::run {

struct ChildStatus {
  int exit_code = 0;  // when it exited
  int signal = 0;     // when a signal ended it
  bool Failed() const { return exit_code != 0 || signal != 0; }
  // The exit status a shell would report: the code, or 128 + signal.
  int ShellStatus() const { return signal ? 128 + signal : exit_code; }
};

// Fails only when the program cannot be started or waited for.
base::Result<ChildStatus> RunChild(const std::vector<std::string>& argv);

}  // namespace qb::tracecmd::run
