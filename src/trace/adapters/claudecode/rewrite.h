// Rewriting a Claude Code session's raw transcript lines once the push has
// stored the spec files and pasted images they repeat: tool calls that
// wrote a spec, results that returned one, the copies Claude Code keeps
// beside them and the request records that repeat earlier turns take
// pointer records in their place.
//
//   pointer::Report r = claudecode::ReplaceSpecCopies(streams, sources);
#pragma once

#include <vector>

#include "trace/agent/provider.h"
#include "trace/pointer/report.h"

namespace qb::trace::adapters::claudecode {

std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams);
// The pasted images whose digests are among the sources become pointer
// records; counted under "pasted_image".
void ReplacePastedImages(agent::RawStreams& streams, const pointer::Sources& sources,
                         pointer::Report& report);
pointer::Report ReplaceSpecCopies(agent::RawStreams& streams, const pointer::Sources& sources);

}  // namespace qb::trace::adapters::claudecode
