// The core `version` command (client and control-plane versions) and the
// identity of the running executable: its version and the SHA-256 digest
// of its file, which attestations record as the client that made them.
//
//   root->AddCommand(NewVersionCmd());
//   ExecutableInfoRecord me = TRY(ExecutableInfo());   // me.digest: "sha256:<64 hex>"
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"

namespace qb::frame {

// Shown when the control plane cannot tell its version.
inline constexpr const char* kUnknownVersion = "unknown";

std::unique_ptr<cli::Command> NewVersionCmd();

struct ExecutableInfoRecord {
  std::string version;
  std::string digest;
};
base::Result<ExecutableInfoRecord> ExecutableInfo();
// The raw 32-byte SHA-256 digest of the running executable's file.
base::Result<std::string> ExecutableDigest();

}  // namespace qb::frame
