#include "trace/adapters/images.h"

#include "base/gotext.h"
#include "trace/pointer/digest.h"

namespace qb::trace::adapters {

std::vector<const std::string*> OrderedStreams(const agent::RawStreams& streams) {
  std::vector<const std::string*> out;
  if (auto it = streams.find("main"); it != streams.end()) out.push_back(&it->first);
  for (const auto& [name, lines] : streams) {
    if (name != "main") out.push_back(&name);
  }
  return out;
}

std::string ContentDigest(std::string_view bytes) { return pointer::Digest(bytes); }

std::string NormalizeTimestamp(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return {};
  return base::FormatRFC3339(*t);
}

}  // namespace qb::trace::adapters
