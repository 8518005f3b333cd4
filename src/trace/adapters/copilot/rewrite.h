// Rewriting a Copilot session's event log once the push has stored the spec
// files and pasted images it repeats: files printed by a shell "cat" or
// viewed whole, files created or added by a patch, inline image data and
// the binary assets behind image attachments become pointer records naming
// the stored material.
//
//   std::vector<agent::PastedImage> images = copilot::PastedImages(streams);
//   pointer::Report r = copilot::ReplaceSpecCopies(streams, sources);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trace/agent/provider.h"
#include "trace/pointer/report.h"

namespace qb::trace::adapters::copilot {

// The file operands of every `cat` in a shell command, in the order met:
// quoted or bare, options passed over, several per `cat`.
std::vector<std::string> CatPaths(std::string_view command);

pointer::Report ReplaceSpecCopies(agent::RawStreams& streams, const pointer::Sources& sources);
std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams);

}  // namespace qb::trace::adapters::copilot
