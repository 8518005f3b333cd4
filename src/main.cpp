// The quillbeam executable: builds the command tree, runs one command and
// turns its outcome into one logged message and an exit code.
#include <cstdlib>
#include <iostream>

#include "app/exit_codes.h"
#include "app/groups.h"
#include "base/utf8.h"
#include "frame/color.h"
#include "frame/errors.h"
#include "frame/root.h"

int main(int argc, char** argv) {
  cli::Args args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "__update-check") {
    // The update refresh runs on its own; its outcome never reaches the
    // exit code.
    qb::app::RunUpdateCheck(cli::Args(args.begin() + 1, args.end()));
    return 0;
  }

  base::Logger logger = base::Logger::Stderr(!qb::frame::LogColorDisabled(), base::Level::kTrace);
  auto root = qb::frame::NewRootCmd(logger, qb::app::CoreGroups());
  if (auto st = qb::app::Graft(*root); !st) {
    logger.Error(st.error().Message());
    return 1;
  }

  cli::ExecuteResult r = qb::app::Execute(*root, args);
  int code = 0;
  if (!r.status) {
    const base::Error& err = r.status.error();
    if (base::As<qb::frame::SettingsFileError>(err)) {
      std::cerr << "Error: " << base::EscapeControl(err.Message()) << "\n";
      return 1;
    }
    auto outcome = qb::app::ErrorInfo(err, qb::frame::ProcessLogger());
    // A failure often quotes a peer (a server's message, a file's line):
    // its control characters are shown, never obeyed by the terminal.
    qb::frame::ProcessLogger().Error(base::EscapeControl(outcome.message));
    code = outcome.exit_code;
  }
  qb::app::NotifyUpdate(*root, args);
  return code;
}
