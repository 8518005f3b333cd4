// The names the trace directory is made of, so that removal takes only
// what the store itself wrote. The directory may be a folder of the work
// tree named by a cloned settings file ("src", say): a foreign file in it,
// or in one of its sub-folders, must survive every clean-up.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trace/state/fsio.h"

namespace qb::trace::state::layout {

struct Rule;
using Rules = std::vector<Rule>;

// How an entry that matches a rule is removed: a file (or any link) by
// unlinking, a folder by applying its children's rules and removing it once
// empty, a tree with everything in it (its whole content is the store's).
enum class Kind { kFile, kDir, kTree };

struct Rule {
  bool (*match)(std::string_view name);
  Kind kind;
  const Rules* children = nullptr;
};

// The rules of the trace directory itself, of raw/, of one session folder
// of snapshots/, skills/, spec-redactions/ and kept-specs/.
const Rules& TraceDirRules();
const Rules& RawRules();
const Rules& SnapshotSessionRules();
const Rules& SkillSessionRules();
const Rules& RedactionSessionRules();
const Rules& KeptSpecSessionRules();
const Rules& KeptSpecsRules();  // of kept-specs/ itself

// Applies `rules` to the entries of `dir` (links are never followed; a link
// whose name matches is removed itself), then removes `dir` when empty and
// `remove_self`. Entries for which `keep` is true stay. Stops at the first
// failure.
base::Status RemoveMatching(const std::filesystem::path& dir, const Rules& rules, bool remove_self,
                            const std::function<bool(std::string_view)>& keep = {});

// Removes one entry of a folder by the rule its name matches, or nothing
// when none matches.
base::Status RemoveEntry(const std::filesystem::path& path, const Rules& parent_rules);

// An entry of a folder, sorted by name; links are reported as links.
struct Entry {
  std::string name;
  EntryType type;
};
// A missing folder, or one that is a link, lists as empty.
base::Result<std::vector<Entry>> List(const std::filesystem::path& dir);

bool IsHex(std::string_view s, size_t n);

}  // namespace qb::trace::state::layout
