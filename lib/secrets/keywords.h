// Finds which of a fixed list of keywords occur in a text, ignoring ASCII
// case, in one pass (an Aho-Corasick automaton with a full transition table).
//
//   KeywordSet k({"ghp_", "token"});
//   std::vector<bool> seen = k.Find(text);   // seen[1]: "token" occurs
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace secrets {

class KeywordSet {
 public:
  explicit KeywordSet(const std::vector<std::string>& keywords);
  std::vector<bool> Find(std::string_view text) const;
  size_t size() const { return count_; }

 private:
  size_t count_;
  std::vector<int32_t> next_;          // state * 256 + byte
  std::vector<std::vector<int>> out_;  // keywords ending at each state
};

}  // namespace secrets
