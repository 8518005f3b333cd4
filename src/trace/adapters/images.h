// What the pasted-image finders of the adapters share: the order in which
// the raw session streams are read, the digest of an image, and the UTC
// whole-second form of a record's time.
//
//   for (const std::string* name : adapters::OrderedStreams(streams)) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trace/agent/provider.h"

namespace qb::trace::adapters {

// "main" first when present, then the other names in byte order.
std::vector<const std::string*> OrderedStreams(const agent::RawStreams& streams);

// "sha256:" and the lower-case hex SHA-256 of the bytes (the pointer
// digest that the sources table keys by).
std::string ContentDigest(std::string_view bytes);

// An RFC 3339 time (fraction allowed) as UTC to the second with "Z",
// the fraction dropped; "" when it does not parse.
std::string NormalizeTimestamp(std::string_view text);

}  // namespace qb::trace::adapters
