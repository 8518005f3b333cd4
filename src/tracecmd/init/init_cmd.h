// `trace init`: sets a git repository up for tracing, in control-plane mode
// (identity resolved, workflow made first) or local mode, and puts back the
// files it changed when a later step fails.
//
//   trace->AddCommand(init::NewTraceInitCmd());
//   // quillbeam trace init --project app --cursor
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "cli/command.h"
#include "frame/root.h"
#include "tracecmd/init/config.h"

namespace qb::tracecmd::init {

std::unique_ptr<cli::Command> NewTraceInitCmd();

// Refuses, before anything is written, a --trace-path that does not lie
// strictly inside the work tree or the git directory once links are
// resolved: the saved value travels with every clone, and the store of a
// clone ignores any other, so init takes only what every clone honours.
base::Status CheckTracePathFlag(const std::filesystem::path& git_dir,
                                const std::filesystem::path& root, const std::string& value);

// Settings, trace directory, the four git hooks and the "initialized"
// marker, in that order.
base::Status WriteTraceInitState(const TraceInitConfig& cfg, const std::filesystem::path& root,
                                 const std::filesystem::path& git_dir, const base::Logger& log);

// An authentication failure gains the tip about local mode.
base::Status WithLocalModeTip(base::Status st);
// The user leaving a question ends the command successfully: true, after
// logging "aborted, nothing was changed".
bool StopIfAborted(const base::Error& err, const base::Logger& log);

}  // namespace qb::tracecmd::init
