// A diff of two symbol strings in the manner of diff-match-patch: common
// prefix and suffix, the shorter inside the longer, half-match splitting,
// Myers bisection under a deadline, merge, and the semantic clean-up. A
// caller diffing files line by line makes each distinct line one symbol;
// the clean-up scores boundaries by the code point that equals the
// symbol's number, as the reference implementation does on its line-mode
// strings, so that both give the same operations.
//
//   auto ops = DiffSymbols(a, b, Deadline::After(std::chrono::seconds(1)));
//   CleanupSemantic(ops);
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace symdiff {

using Symbols = std::vector<uint32_t>;

enum class DiffOp { kDelete = -1, kEqual = 0, kInsert = 1 };

struct Diff {
  DiffOp op;
  Symbols text;
  bool operator==(const Diff&) const = default;
};

struct Deadline {
  std::chrono::steady_clock::time_point at;
  static Deadline After(std::chrono::steady_clock::duration d) {
    return {std::chrono::steady_clock::now() + d};
  }
  bool Passed() const { return std::chrono::steady_clock::now() > at; }
};

// How the bisection finds where a diagonal's common run starts. On
// processors with AVX2 it takes eight diagonals per vector step and either
// keeps, for each diagonal, the next place where the texts hold one line
// (kPlaces, when the texts' matching pairs are few) or reads each line's
// single place in the other text (kGathers); kPortable is the plain loop.
// All give the same operations (the tests compare them); kFastest chooses.
enum class BisectForm { kFastest, kPlaces, kGathers, kPortable };

// The operations turning `a` into `b`; when the deadline passes, what was
// not yet compared comes out as one deletion and one insertion.
std::vector<Diff> DiffSymbols(const Symbols& a, const Symbols& b, Deadline deadline,
                              BisectForm form = BisectForm::kFastest);

void CleanupMerge(std::vector<Diff>& diffs);
void CleanupSemantic(std::vector<Diff>& diffs);
void CleanupSemanticLossless(std::vector<Diff>& diffs);

}  // namespace symdiff
