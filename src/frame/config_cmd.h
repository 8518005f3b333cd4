// The `config` command group: save, view and reset the settings file.
//
//   root->AddCommand(NewConfigCmd());
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/command.h"

namespace qb::frame {

inline constexpr const char* kConfigShortHelp = "Configure this client";
std::unique_ptr<cli::Command> NewConfigCmd();

// Replaces a certificate setting that names a file by the file's content.
base::Status ProcessCAFlag(const char* key);

}  // namespace qb::frame
