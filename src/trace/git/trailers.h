// Where a commit message's trailer block lies, by the rules git's own
// trailer code uses (what `git interpret-trailers --parse` and the
// `%(trailers)` placeholder read): a tool that adds a trailer must add it to
// that block, or git stops seeing the lines already there.
//
//   git::MessageTrailers t = git::FindTrailers(message);
//   std::string out(message.substr(0, t.end)); /* + "Key: value\n" */
//   out += message.substr(t.end);
#pragma once

#include <cstddef>
#include <string_view>

namespace qb::trace::git {

struct MessageTrailers {
  // Offsets into the message: the block is [start, end). `end` is where
  // the message proper ends: after it come only comment lines ("#"), empty
  // lines and an old "Conflicts:" list, which git's clean-up removes. With
  // no trailer block, start == end.
  size_t start = 0;
  size_t end = 0;
  bool Empty() const { return start == end; }
};

// The message as git hands it to the commit-msg hook, without the part
// from a scissors line on. Comment lines start with "#" (git's default
// comment character).
MessageTrailers FindTrailers(std::string_view message);

}  // namespace qb::trace::git
