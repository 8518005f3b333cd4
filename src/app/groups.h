// The top of the command tree: which command groups the executable carries
// and the hooks of the layers above the frame.
//
//   auto root = qb::frame::NewRootCmd(logger, qb::app::CoreGroups());
//   TRY(qb::app::Graft(*root));
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "frame/root.h"

namespace qb::app {

// The command groups of the executable, each with its place in the root's
// order. A new group is one row of this list.
qb::frame::CommandGroups CoreGroups();

// Changes to the core tree made by the layers above it.
base::Status Graft(cli::Command& root);

// Asks the platform's status service for its version (address, CA, time
// limit); filled by the platform status client, empty until it exists.
using UpdateRefresher = std::function<base::Result<std::string>(
    const std::string& platform_url, const std::string& platform_ca, std::chrono::seconds limit)>;
UpdateRefresher& PlatformVersionRefresher();

// The hidden `__update-check` child: refreshes the update state; silent,
// never fails.
void RunUpdateCheck(const cli::Args& args);

// The update notice after a command.
void NotifyUpdate(cli::Command& root, const cli::Args& args);

}  // namespace qb::app
