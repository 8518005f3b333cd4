/*
 * Builds a byte-level automaton from the keyword list and runs texts through it. The constructor
 * lower-cases the keywords and fills next_ and out_; Find only reads them, taking one table step
 * per byte. State 0 is the root, and state s owns the 256 entries from s * 256.
 */
#include "secrets/keywords.h"

#include <cctype>
#include <queue>

namespace secrets {

KeywordSet::KeywordSet(const std::vector<std::string>& keywords) : count_(keywords.size()) {
  // The trie first (-1: no edge yet), then failure links breadth first,
  // which turn it into a complete transition table.
  next_.assign(256, -1);
  out_.emplace_back();
  for (size_t k = 0; k < keywords.size(); ++k) {
    int32_t s = 0;
    for (unsigned char c : keywords[k]) {
      c = static_cast<unsigned char>(std::tolower(c));
      if (next_[s * 256 + c] < 0) {
        next_[s * 256 + c] = static_cast<int32_t>(out_.size());
        next_.resize(next_.size() + 256, -1);
        out_.emplace_back();
      }
      s = next_[s * 256 + c];
    }
    // An empty keyword ends at the root, so Find reports it after the first byte of a text.
    out_[s].push_back(static_cast<int>(k));
  }
  std::vector<int32_t> fail(out_.size(), 0);
  std::queue<int32_t> q;
  for (int c = 0; c < 256; ++c) {
    int32_t t = next_[c];
    if (t < 0) {
      next_[c] = 0;
    } else {
      fail[t] = 0;
      q.push(t);
    }
  }
  while (!q.empty()) {
    int32_t s = q.front();
    q.pop();
    // Breadth-first order means the shorter state fail[s] already has its full row and outputs.
    // With "token" and "ken", the state for "token" inherits "ken" here.
    const auto& inherited = out_[fail[s]];
    out_[s].insert(out_[s].end(), inherited.begin(), inherited.end());
    for (int c = 0; c < 256; ++c) {
      int32_t t = next_[s * 256 + c];
      if (t < 0) {
        next_[s * 256 + c] = next_[fail[s] * 256 + c];
      } else {
        fail[t] = next_[fail[s] * 256 + c];
        q.push(t);
      }
    }
  }
  // Upper-case bytes follow the lower-case edges.
  for (size_t s = 0; s < out_.size(); ++s) {
    for (int c = 'A'; c <= 'Z'; ++c) next_[s * 256 + c] = next_[s * 256 + (c - 'A' + 'a')];
  }
}

std::vector<bool> KeywordSet::Find(std::string_view text) const {
  std::vector<bool> seen(count_, false);
  if (count_ == 0) return seen;
  size_t left = count_;
  int32_t s = 0;
  const int32_t* next = next_.data();
  for (unsigned char c : text) {
    s = next[s * 256 + c];
    if (!out_[s].empty()) {
      for (int k : out_[s]) {
        if (!seen[k]) {
          seen[k] = true;
          // `left` counts keywords not yet seen, so the scan stops once none remain.
          if (--left == 0) return seen;
        }
      }
    }
  }
  return seen;
}

}  // namespace secrets
