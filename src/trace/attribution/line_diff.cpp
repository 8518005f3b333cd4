#include "trace/attribution/line_diff.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <initializer_list>
#include <optional>
#include <span>

namespace qb::trace::attribution {

namespace {

using Diffs = std::vector<Diff>;

Symbols Sub(const Symbols& s, size_t from, size_t to) {
  return Symbols(s.begin() + ptrdiff_t(from), s.begin() + ptrdiff_t(to));
}
Symbols From(const Symbols& s, size_t from) { return Sub(s, from, s.size()); }
Symbols Upto(const Symbols& s, size_t to) { return Sub(s, 0, to); }
Symbols Cat(const Symbols& a, const Symbols& b) {
  Symbols out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
void Append(Symbols& a, const Symbols& b) { a.insert(a.end(), b.begin(), b.end()); }

size_t CommonPrefix(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

size_t CommonSuffix(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The index of `needle` in `hay` at or after `from`, or -1.
ptrdiff_t Find(const Symbols& hay, const Symbols& needle, size_t from = 0) {
  if (from > hay.size()) return -1;
  auto it = std::search(hay.begin() + ptrdiff_t(from), hay.end(), needle.begin(), needle.end());
  if (it == hay.end() && !needle.empty()) return -1;
  return it - hay.begin();
}

bool EndsWith(const Symbols& s, const Symbols& suffix) {
  return suffix.size() <= s.size() &&
         std::equal(suffix.begin(), suffix.end(), s.end() - ptrdiff_t(suffix.size()));
}
bool StartsWith(const Symbols& s, const Symbols& prefix) {
  return prefix.size() <= s.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

// What every level of one diff shares. `ids` is a table by symbol, all
// zero between uses, in which a bisection numbers the other text's
// symbols: one such table per level, as large as the symbols' range, cost
// more than the many small bisections themselves. It is made only when
// the symbols are small numbers, as line numbers are.
struct Search {
  Deadline deadline;
  BisectForm form;
  std::vector<int32_t> ids;
};

Diffs Main(const Symbols& a, const Symbols& b, Search& search);

Diffs BisectSplit(const Symbols& a, const Symbols& b, size_t x, size_t y, Search& search) {
  Diffs diffs = Main(Upto(a, x), Upto(b, y), search);
  Diffs rest = Main(From(a, x), From(b, y), search);
  diffs.insert(diffs.end(), rest.begin(), rest.end());
  return diffs;
}

Diffs BisectPortable(const Symbols& a, const Symbols& b, Search& search) {
  const int64_t n1 = int64_t(a.size()), n2 = int64_t(b.size());
  const int64_t max_d = (n1 + n2 + 1) / 2;
  const int64_t v_offset = max_d, v_length = 2 * max_d;
  // One slot more than the diagonals reach: both neighbours of a diagonal
  // are read and the one the rule does not take is dropped, which costs no
  // branch the processor must guess (the choice is data, and was most of
  // the time of a large diff).
  std::vector<int64_t> v1(size_t(v_length + 1), -1), v2;
  v1[size_t(v_offset + 1)] = 0;
  v2 = v1;
  int64_t* const f = v1.data() + v_offset;  // f[k], r[k]: the furthest x on diagonal k
  int64_t* const r = v2.data() + v_offset;
  const uint32_t* const pa = a.data();
  const uint32_t* const pb = b.data();
  const int64_t delta = n1 - n2;
  // With an odd total the front path collides with the reverse one.
  const bool front = delta % 2 != 0;
  int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  for (int64_t d = 0; d < max_d; ++d) {
    if (search.deadline.Passed()) break;
    for (int64_t k1 = -d + k1start; k1 < d + 1 - k1end; k1 += 2) {
      int64_t left = f[k1 - 1], right = f[k1 + 1];
      bool down = (k1 == -d) | ((k1 != d) & (left < right));
      int64_t x1 = down ? right : left + 1;
      int64_t y1 = x1 - k1;
      while (x1 < n1 && y1 < n2 && pa[x1] == pb[y1]) ++x1, ++y1;
      f[k1] = x1;
      if (x1 > n1) {
        k1end += 2;
      } else if (y1 > n2) {
        k1start += 2;
      } else if (front) {
        int64_t k2_offset = v_offset + delta - k1;
        if (k2_offset >= 0 && k2_offset < v_length && v2[size_t(k2_offset)] != -1) {
          int64_t x2 = n1 - v2[size_t(k2_offset)];
          if (x1 >= x2) return BisectSplit(a, b, size_t(x1), size_t(y1), search);
        }
      }
    }
    for (int64_t k2 = -d + k2start; k2 < d + 1 - k2end; k2 += 2) {
      int64_t left = r[k2 - 1], right = r[k2 + 1];
      bool down = (k2 == -d) | ((k2 != d) & (left < right));
      int64_t x2 = down ? right : left + 1;
      int64_t y2 = x2 - k2;
      while (x2 < n1 && y2 < n2 && pa[n1 - x2 - 1] == pb[n2 - y2 - 1]) ++x2, ++y2;
      r[k2] = x2;
      if (x2 > n1) {
        k2end += 2;
      } else if (y2 > n2) {
        k2start += 2;
      } else if (!front) {
        int64_t k1_offset = v_offset + delta - k2;
        if (k1_offset >= 0 && k1_offset < v_length && v1[size_t(k1_offset)] != -1) {
          int64_t x1 = v1[size_t(k1_offset)];
          int64_t y1 = v_offset + x1 - k1_offset;
          x2 = n1 - x2;
          if (x1 >= x2) return BisectSplit(a, b, size_t(x1), size_t(y1), search);
        }
      }
    }
  }
  return {{DiffOp::kDelete, a}, {DiffOp::kInsert, b}};
}

#if defined(__x86_64__)
// The bisection on processors with AVX2: the same rounds as above, taking
// the same steps in the same order and stopping at the same diagonal, with
// eight diagonals in one vector step (the rounds of a large diff were most
// of its time). f[k] and r[k] are kept by the parity of k: a round reads
// the other parity's slots side by side and writes its own side by side.
class VectorPaths {
 public:
  VectorPaths(const Symbols& a, const Symbols& b, Search& search)
      : n1_(int32_t(a.size())), n2_(int32_t(b.size())), max_d_((n1_ + n2_ + 1) / 2) {
    base_ = 2 * kPad + max_d_ + (max_d_ & 1) + 2;
    for (auto* side : {&f_, &r_})
      for (auto& half : *side) half.assign(size_t(max_d_ + 2 * kPad + 4), -1);
    F(1) = 0;
    R(1) = 0;
    text_[0][0] = a.data();
    text_[0][1] = b.data();
    reversed_[0].assign(a.rbegin(), a.rend());
    reversed_[1].assign(b.rbegin(), b.rend());
    text_[1][0] = reversed_[0].data();
    text_[1][1] = reversed_[1].data();
    // Without the table (symbols far above the texts' length) the steps
    // read both texts.
    auto& ids = search.ids;
    if (ids.empty()) return;
    // b's places by symbol: those of the symbol numbered i (from 1) are
    // ys[first[i]] to ys[first[i + 1]]; number 0 has none.
    Symbols distinct;
    for (uint32_t c : b)
      if (ids[c] == 0) {
        distinct.push_back(c);
        ids[c] = int32_t(distinct.size());
      }
    std::vector<int32_t> first(distinct.size() + 2, 0);
    std::vector<int32_t> a_ids(a.size());
    for (uint32_t c : b) ++first[size_t(ids[c]) + 1];
    for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
    std::vector<int32_t> ys(static_cast<size_t>(n2_));
    {
      std::vector<int32_t> fill(first.begin(), first.end() - 1);
      for (int32_t y = 0; y < n2_; ++y) ys[size_t(fill[size_t(ids[b[size_t(y)]])]++)] = y;
    }
    for (int32_t x = 0; x < n1_; ++x) a_ids[size_t(x)] = ids[a[size_t(x)]];
    for (uint32_t c : distinct) ids[c] = 0;
    if (search.form != BisectForm::kGathers &&
        FindPlaces(a_ids, first, ys, search.form == BisectForm::kPlaces))
      return;
    // For each symbol of a, its one place in b (kNone: none, kMany: more
    // than one): a diagonal's step then reads one table instead of both
    // texts.
    for (auto& m : match_) m.resize(size_t(n1_));
    for (int32_t x = 0; x < n1_; ++x) {
      size_t i = size_t(a_ids[size_t(x)]);
      int32_t n = first[i + 1] - first[i];
      int32_t w = n == 0 ? kNone : n == 1 ? ys[size_t(first[i])] : kMany;
      match_[0][size_t(x)] = w;
      match_[1][size_t(n1_ - 1 - x)] = w < 0 ? w : n2_ - 1 - w;
    }
    matched_ = true;
  }

  // Where the paths meet, or none when the deadline passed first.
  std::optional<std::pair<size_t, size_t>> Run(Deadline deadline) {
    const bool front = (n1_ - n2_) % 2 != 0;
    int32_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    for (int32_t d = 0; d < max_d_; ++d) {
      if (deadline.Passed()) break;
      if (!Round<true>(d, k1start, k1end, front)) return met_;
      if (!Round<false>(d, k2start, k2end, !front)) return met_;
    }
    return std::nullopt;
  }

 private:
  static constexpr int32_t kPad = 16;  // slots past the diagonals for whole-vector reads
  static constexpr int32_t kNone = -2, kMany = -3;
  static constexpr int32_t kNoPlace = INT32_MAX;
  // Matching pairs per line of both texts up to which the places are kept:
  // texts whose lines are mostly distinct have about one pair a line, while
  // a line repeated n times on both sides makes n * n of them. Below
  // kPlacesMinLines lines the rounds are too few to repay the listing: in
  // an edit of a 20,000-line source file its small bisections listed
  // 286,000 pairs for 73,000 vector steps.
  static constexpr int64_t kPlacesPerLine = 4;
  static constexpr int32_t kPlacesMinLines = 2048;

  int32_t& F(int32_t k) { return f_[size_t(k & 1)][size_t((k + base_) >> 1)]; }
  int32_t& R(int32_t k) { return r_[size_t(k & 1)][size_t((k + base_) >> 1)]; }
  // The x of the next place on diagonal k where both texts hold one line.
  int32_t& Next(int side, int32_t k) {
    return next_[side][size_t(k & 1)][size_t((k + base_) >> 1)];
  }

  // Every (x, y) where a[x] == b[y], listed per diagonal by x, for both
  // directions (the reverse one in the reversed texts' coordinates). A
  // diagonal's furthest x never goes back from round to round, so a cursor
  // per diagonal passes each place at most once, and a vector step needs
  // only to compare its eight x with the eight next places: a common run
  // can start only at such a place. False when there are too many pairs
  // (unless `always`), which leaves the table of single places to be made.
  bool FindPlaces(const std::vector<int32_t>& a_ids, const std::vector<int32_t>& first,
                  const std::vector<int32_t>& ys, bool always) {
    int64_t pairs = 0;
    for (int32_t i : a_ids) pairs += first[size_t(i) + 1] - first[size_t(i)];
    if (!always && (n1_ + n2_ < kPlacesMinLines || pairs > kPlacesPerLine * (int64_t(n1_) + n2_)))
      return false;
    if (pairs >= INT32_MAX) return false;
    const size_t diagonals = size_t(2 * max_d_ + 1);
    for (int side = 0; side < 2; ++side) {
      // Front: x ascending; reverse: x' = n1 - 1 - x ascending, y' likewise.
      auto each = [&](auto&& visit) {
        for (int32_t i = 0; i < n1_; ++i) {
          int32_t x = side == 0 ? i : n1_ - 1 - i;
          size_t c = size_t(a_ids[size_t(x)]);
          for (int32_t j = first[c]; j < first[c + 1]; ++j) {
            int32_t k = side == 0 ? x - ys[size_t(j)] : (n1_ - 1 - x) - (n2_ - 1 - ys[size_t(j)]);
            if (k >= -max_d_ && k <= max_d_) visit(i, size_t(k + max_d_));
          }
        }
      };
      auto& starts = starts_[side];
      starts.assign(diagonals + 1, 0);
      each([&](int32_t, size_t di) { ++starts[di + 1]; });
      for (size_t di = 1; di <= diagonals; ++di) starts[di] += starts[di - 1];
      cursor_[side].assign(starts.begin(), starts.end() - 1);
      places_[side].resize(size_t(starts[diagonals]));
      each([&](int32_t x, size_t di) { places_[side][size_t(cursor_[side][di]++)] = x; });
      cursor_[side].assign(starts.begin(), starts.end() - 1);
      for (auto& half : next_[side]) half.assign(f_[0].size(), kNoPlace);
      for (int32_t k = -max_d_; k <= max_d_; ++k) {
        size_t di = size_t(k + max_d_);
        if (starts[di] < starts[di + 1]) Next(side, k) = places_[side][size_t(starts[di])];
      }
    }
    places_found_ = true;
    return true;
  }

  // Diagonal k's furthest x from `x` on: past its common run when a place
  // starts one there. Moves the diagonal's cursor to its next place at or
  // after the result.
  template <bool kFront>
  int32_t FollowPlaces(int32_t k, int32_t x) {
    constexpr int side = kFront ? 0 : 1;
    const size_t di = size_t(k + max_d_);
    const int32_t* places = places_[side].data();
    int32_t c = cursor_[side][di];
    const int32_t end = starts_[side][di + 1];
    while (c < end && places[c] < x) ++c;
    if (c < end && places[c] == x) {
      const uint32_t* pa = text_[side][0];
      const uint32_t* pb = text_[side][1];
      int32_t y = x - k;
      while (x < n1_ && y < n2_ && pa[x] == pb[y]) ++x, ++y;
      while (c < end && places[c] < x) ++c;
    }
    cursor_[side][di] = c;
    Next(side, k) = c < end ? places[c] : kNoPlace;
    return x;
  }

  // Whether the other side's diagonal `other` reached past x (front) or x
  // past it; an unreached slot holds -1, which meets nothing.
  template <bool kFront>
  bool Meets(int32_t other, int32_t x, int32_t y) {
    if (other < -max_d_ || other >= max_d_) return false;
    if (kFront) {
      if (x < n1_ - R(other)) return false;
      met_ = {size_t(x), size_t(y)};
    } else {
      int32_t x1 = F(other);
      if (x1 < n1_ - x) return false;
      met_ = {size_t(x1), size_t(x1 - other)};
    }
    return true;
  }

  // One diagonal as the portable loop takes it; false when the paths met.
  template <bool kFront>
  bool Step(int32_t d, int32_t k, int32_t& start, int32_t& end, bool collide) {
    int32_t left = kFront ? F(k - 1) : R(k - 1);
    int32_t right = kFront ? F(k + 1) : R(k + 1);
    bool down = (k == -d) | ((k != d) & (left < right));
    int32_t x = down ? right : left + 1;
    int32_t y = x - k;
    const uint32_t* pa = text_[kFront ? 0 : 1][0];
    const uint32_t* pb = text_[kFront ? 0 : 1][1];
    while (x < n1_ && y < n2_ && pa[x] == pb[y]) ++x, ++y;
    (kFront ? F(k) : R(k)) = x;
    if (x > n1_) {
      end += 2;
    } else if (y > n2_) {
      start += 2;
    } else if (collide && Meets<kFront>(n1_ - n2_ - k, x, y)) {
      return false;
    }
    return true;
  }

  template <bool kFront>
  bool Round(int32_t d, int32_t& start, int32_t& end, bool collide) {
    int32_t k = -d + start;
    // The vector steps with places take the rule of the diagonals inside
    // the round; its first and last diagonal (-d, d) have one neighbour.
    if (places_found_ && k == -d && k < d + 1 - end) {
      if (!Step<kFront>(d, k, start, end, collide)) return false;
      k += 2;
    }
    while (k < d + 1 - end) {
      int32_t scalar = 1;
      if (places_found_) {
        int32_t limit = std::min(d + 1 - end, d);
        if (k + 14 < limit) {
          int32_t done = VectorPlaces<kFront>(k, limit, collide, scalar);
          if (done < 0) return false;
          k += 2 * done;
        }
      } else if (k + 14 < d + 1 - end) {
        int32_t done = Vector<kFront>(d, k, d + 1 - end, collide, scalar);
        if (done < 0) return false;
        k += 2 * done;
      }
      for (; scalar > 0 && k < d + 1 - end; --scalar, k += 2)
        if (!Step<kFront>(d, k, start, end, collide)) return false;
    }
    return true;
  }

  // Diagonals k, k + 2, ... eight at a time while all eight lie below
  // `limit`; gives how many were done (-1: the paths met). A group with a
  // diagonal at an edge of the texts is left to Step, up to that diagonal
  // (`scalar`): an edge changes the round's bounds.
  template <bool kFront>
  __attribute__((target("avx2"))) int32_t Vector(int32_t d, int32_t k, int32_t limit, bool collide,
                                                 int32_t& scalar);
  // The same with the places of each diagonal instead of a table read per
  // step, for diagonals strictly inside the round (-d < k, k + 14 < d).
  template <bool kFront>
  __attribute__((target("avx2"))) int32_t VectorPlaces(int32_t k, int32_t limit, bool collide,
                                                       int32_t& scalar);

  int32_t n1_, n2_, max_d_, base_;
  std::array<std::vector<int32_t>, 2> f_, r_;
  Symbols reversed_[2];
  const uint32_t* text_[2][2];     // [front or reverse][a or b]
  std::vector<int32_t> match_[2];  // [front or reverse]: b's place of a's symbol
  bool matched_ = false;
  // [front or reverse]: the places of each diagonal (from starts_[k + max_d_]
  // on), the next one to pass, and that place's x kept as f_ and r_ are.
  std::vector<int32_t> starts_[2], places_[2], cursor_[2];
  std::array<std::vector<int32_t>, 2> next_[2];
  bool places_found_ = false;
  std::pair<size_t, size_t> met_;
};

template <bool kFront>
int32_t VectorPaths::Vector(int32_t d, int32_t k, int32_t limit, bool collide, int32_t& scalar) {
  auto& mine = kFront ? f_ : r_;
  const int32_t* near = mine[size_t((k + 1) & 1)].data();
  int32_t* own = mine[size_t(k & 1)].data();
  const int* pa = reinterpret_cast<const int*>(text_[kFront ? 0 : 1][0]);
  const int* pb = reinterpret_cast<const int*>(text_[kFront ? 0 : 1][1]);
  const int* pm = matched_ ? match_[kFront ? 0 : 1].data() : nullptr;
  const int32_t delta = n1_ - n2_;
  const __m256i lanes = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i one = _mm256_set1_epi32(1), none = _mm256_set1_epi32(-1);
  const __m256i vn1 = _mm256_set1_epi32(n1_), vn2 = _mm256_set1_epi32(n2_);
  const __m256i vd = _mm256_set1_epi32(d), vmd = _mm256_set1_epi32(-d);
  alignas(32) int32_t xs[8], ys[8];
  int32_t done = 0;
  for (; k + 14 < limit; k += 16, done += 8) {
    const __m256i kv = _mm256_add_epi32(_mm256_set1_epi32(k), lanes);
    const int32_t* from = near + ((k - 1 + base_) >> 1);
    __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 1));
    __m256i down = _mm256_or_si256(
        _mm256_cmpeq_epi32(kv, vmd),
        _mm256_andnot_si256(_mm256_cmpeq_epi32(kv, vd), _mm256_cmpgt_epi32(right, left)));
    __m256i x = _mm256_blendv_epi8(_mm256_add_epi32(left, one), right, down);
    __m256i y = _mm256_sub_epi32(x, kv);
    __m256i edge =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(x, vn1), _mm256_cmpgt_epi32(y, vn2)),
                        _mm256_or_si256(_mm256_cmpgt_epi32(none, x), _mm256_cmpgt_epi32(none, y)));
    if (int e = _mm256_movemask_ps(_mm256_castsi256_ps(edge))) {
      scalar = __builtin_ctz(unsigned(e)) + 1;
      return done;
    }
    __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(vn1, x), _mm256_cmpgt_epi32(vn2, y));
    int eq;
    if (pm) {
      __m256i m = _mm256_mask_i32gather_epi32(none, pm, x, inside, 4);
      __m256i many = _mm256_cmpeq_epi32(m, _mm256_set1_epi32(kMany));
      eq = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(m, y)));
      if (_mm256_movemask_ps(_mm256_castsi256_ps(many))) {
        __m256i both = _mm256_and_si256(inside, many);
        __m256i sa = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), pa, x, both, 4);
        __m256i sb = _mm256_mask_i32gather_epi32(one, pb, y, both, 4);
        eq |= _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(sa, sb)));
      }
    } else {
      __m256i sa = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), pa, x, inside, 4);
      __m256i sb = _mm256_mask_i32gather_epi32(one, pb, y, inside, 4);
      eq = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(sa, sb)));
    }
    if (eq) {
      // The few diagonals on a common run follow it one at a time.
      _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ys), y);
      for (unsigned m = unsigned(eq); m; m &= m - 1) {
        int j = __builtin_ctz(m);
        int32_t xj = xs[j], yj = ys[j];
        while (xj < n1_ && yj < n2_ && pa[xj] == pb[yj]) ++xj, ++yj;
        xs[j] = xj;
        ys[j] = yj;
      }
      x = _mm256_load_si256(reinterpret_cast<const __m256i*>(xs));
      y = _mm256_load_si256(reinterpret_cast<const __m256i*>(ys));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(own + ((k + base_) >> 1)), x);
    if (!collide) continue;
    // The other side's diagonals delta - k, delta - k - 2, ...: read from
    // their slots backwards when all eight lie on its side, else one by one.
    int32_t top = delta - k;
    if (top - 14 < -max_d_ || top >= max_d_) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ys), y);
      for (int j = 0; j < 8; ++j)
        if (Meets<kFront>(top - 2 * j, xs[j], ys[j])) return -1;
      continue;
    }
    const auto& theirs = kFront ? r_ : f_;
    const int32_t* slots = theirs[size_t(top & 1)].data() + ((top + base_) >> 1) - 7;
    __m256i other =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots)),
                                    _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    // Front: x >= n1 - r; reverse: f >= n1 - x.
    __m256i meets =
        kFront ? _mm256_cmpgt_epi32(_mm256_add_epi32(x, one), _mm256_sub_epi32(vn1, other))
               : _mm256_cmpgt_epi32(_mm256_add_epi32(other, one), _mm256_sub_epi32(vn1, x));
    if (int m = _mm256_movemask_ps(_mm256_castsi256_ps(meets))) {
      int j = __builtin_ctz(unsigned(m));
      _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ys), y);
      if (Meets<kFront>(top - 2 * j, xs[j], ys[j])) return -1;
    }
  }
  return done;
}

template <bool kFront>
int32_t VectorPaths::VectorPlaces(int32_t k, int32_t limit, bool collide, int32_t& scalar) {
  constexpr int side = kFront ? 0 : 1;
  auto& mine = kFront ? f_ : r_;
  const int32_t* from = mine[size_t((k + 1) & 1)].data() + ((k - 1 + base_) >> 1);
  int32_t* to = mine[size_t(k & 1)].data() + ((k + base_) >> 1);
  const int32_t* next = next_[side][size_t(k & 1)].data() + ((k + base_) >> 1);
  // The other side's diagonals delta - k, delta - k - 2, ..., read from
  // their slots backwards when all eight lie on its side, else one by one.
  int32_t top = n1_ - n2_ - k;
  const auto& theirs = kFront ? r_ : f_;
  const int32_t* slots = theirs[size_t(top & 1)].data();
  const __m256i lanes = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i backwards = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i one = _mm256_set1_epi32(1), none = _mm256_set1_epi32(-1);
  const __m256i vn1 = _mm256_set1_epi32(n1_), vn2 = _mm256_set1_epi32(n2_);
  alignas(32) int32_t xs[8], ys[8];
  int32_t done = 0;
  for (; k + 14 < limit; k += 16, top -= 16, done += 8, from += 8, to += 8, next += 8) {
    const __m256i kv = _mm256_add_epi32(_mm256_set1_epi32(k), lanes);
    __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 1));
    // Inside the round the rule takes the right neighbour only when it is
    // further: the larger of right and left + 1.
    __m256i x = _mm256_max_epi32(_mm256_add_epi32(left, one), right);
    __m256i y = _mm256_sub_epi32(x, kv);
    __m256i edge =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(x, vn1), _mm256_cmpgt_epi32(y, vn2)),
                        _mm256_or_si256(_mm256_cmpgt_epi32(none, x), _mm256_cmpgt_epi32(none, y)));
    if (int e = _mm256_movemask_ps(_mm256_castsi256_ps(edge))) {
      scalar = __builtin_ctz(unsigned(e)) + 1;
      return done;
    }
    // Only a lane that reached its diagonal's next place can start a run.
    __m256i reached = _mm256_cmpgt_epi32(
        _mm256_add_epi32(x, one), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(next)));
    if (int m = _mm256_movemask_ps(_mm256_castsi256_ps(reached))) [[unlikely]] {
      _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
      for (unsigned todo = unsigned(m); todo; todo &= todo - 1) {
        int j = __builtin_ctz(todo);
        xs[j] = FollowPlaces<kFront>(k + 2 * j, xs[j]);
      }
      x = _mm256_load_si256(reinterpret_cast<const __m256i*>(xs));
      y = _mm256_sub_epi32(x, kv);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), x);
    if (!collide) continue;
    if (top - 14 < -max_d_ || top >= max_d_) [[unlikely]] {
      _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ys), y);
      for (int j = 0; j < 8; ++j)
        if (Meets<kFront>(top - 2 * j, xs[j], ys[j])) return -1;
      continue;
    }
    __m256i other = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + ((top + base_) >> 1) - 7)),
        backwards);
    // Front: x >= n1 - r; reverse: f >= n1 - x.
    __m256i meets =
        kFront ? _mm256_cmpgt_epi32(_mm256_add_epi32(x, one), _mm256_sub_epi32(vn1, other))
               : _mm256_cmpgt_epi32(_mm256_add_epi32(other, one), _mm256_sub_epi32(vn1, x));
    if (int m = _mm256_movemask_ps(_mm256_castsi256_ps(meets))) [[unlikely]] {
      int j = __builtin_ctz(unsigned(m));
      _mm256_store_si256(reinterpret_cast<__m256i*>(xs), x);
      _mm256_store_si256(reinterpret_cast<__m256i*>(ys), y);
      if (Meets<kFront>(top - 2 * j, xs[j], ys[j])) return -1;
    }
  }
  return done;
}

bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

Diffs Bisect(const Symbols& a, const Symbols& b, Search& search) {
#if defined(__x86_64__)
  if (search.form != BisectForm::kPortable && HasAvx2() &&
      a.size() + b.size() < size_t(INT32_MAX) / 4) {
    if (auto at = VectorPaths(a, b, search).Run(search.deadline))
      return BisectSplit(a, b, at->first, at->second, search);
    return {{DiffOp::kDelete, a}, {DiffOp::kInsert, b}};
  }
#endif
  return BisectPortable(a, b, search);
}

struct HalfMatch {
  Symbols long_a, long_b, short_a, short_b, common;
};

std::optional<HalfMatch> HalfMatchI(const Symbols& longtext, const Symbols& shorttext, size_t i) {
  Symbols seed = Sub(longtext, i, std::min(longtext.size(), i + longtext.size() / 4));
  HalfMatch best;
  ptrdiff_t j = Find(shorttext, seed);
  while (j != -1) {
    std::span<const uint32_t> longer(longtext), shorter(shorttext);
    size_t prefix = CommonPrefix(longer.subspan(i), shorter.subspan(size_t(j)));
    size_t suffix = CommonSuffix(longer.first(i), shorter.first(size_t(j)));
    if (best.common.size() < suffix + prefix) {
      best.common = Sub(shorttext, size_t(j) - suffix, size_t(j) + prefix);
      best.long_a = Upto(longtext, i - suffix);
      best.long_b = From(longtext, i + prefix);
      best.short_a = Upto(shorttext, size_t(j) - suffix);
      best.short_b = From(shorttext, size_t(j) + prefix);
    }
    j = Find(shorttext, seed, size_t(j) + 1);
  }
  if (best.common.size() * 2 >= longtext.size()) return best;
  return std::nullopt;
}

// Texts sharing a run at least half the longer one's length split there.
// Non-minimal, but the reference takes it whenever a time limit is set.
std::optional<HalfMatch> HalfMatchOf(const Symbols& a, const Symbols& b) {
  const Symbols& longtext = a.size() > b.size() ? a : b;
  const Symbols& shorttext = a.size() > b.size() ? b : a;
  if (longtext.size() < 4 || shorttext.size() * 2 < longtext.size()) return std::nullopt;
  auto hm1 = HalfMatchI(longtext, shorttext, (longtext.size() + 3) / 4);
  auto hm2 = HalfMatchI(longtext, shorttext, (longtext.size() + 1) / 2);
  if (!hm1 && !hm2) return std::nullopt;
  HalfMatch hm;
  if (!hm2)
    hm = std::move(*hm1);
  else if (!hm1)
    hm = std::move(*hm2);
  else
    hm = hm1->common.size() > hm2->common.size() ? std::move(*hm1) : std::move(*hm2);
  // In the order of a and b: a's halves, then b's.
  if (a.size() > b.size()) return hm;
  return HalfMatch{hm.short_a, hm.short_b, hm.long_a, hm.long_b, hm.common};
}

Diffs Compute(const Symbols& a, const Symbols& b, Search& search) {
  if (a.empty()) return {{DiffOp::kInsert, b}};
  if (b.empty()) return {{DiffOp::kDelete, a}};
  const bool a_longer = a.size() > b.size();
  const Symbols& longtext = a_longer ? a : b;
  const Symbols& shorttext = a_longer ? b : a;
  if (ptrdiff_t i = Find(longtext, shorttext); i != -1) {
    DiffOp outer = a_longer ? DiffOp::kDelete : DiffOp::kInsert;
    return {{outer, Upto(longtext, size_t(i))},
            {DiffOp::kEqual, shorttext},
            {outer, From(longtext, size_t(i) + shorttext.size())}};
  }
  if (shorttext.size() == 1) return {{DiffOp::kDelete, a}, {DiffOp::kInsert, b}};
  if (auto hm = HalfMatchOf(a, b)) {
    Diffs diffs = Main(hm->long_a, hm->short_a, search);
    Diffs rest = Main(hm->long_b, hm->short_b, search);
    diffs.push_back({DiffOp::kEqual, hm->common});
    diffs.insert(diffs.end(), rest.begin(), rest.end());
    return diffs;
  }
  return Bisect(a, b, search);
}

// Only the texts between the common prefix and suffix are copied: at the
// top they are a big file's edit, nearly all of it common.
Diffs Main(const Symbols& a, const Symbols& b, Search& search) {
  if (a == b) {
    if (a.empty()) return {};
    return {{DiffOp::kEqual, a}};
  }
  size_t prefix_len = CommonPrefix(a, b);
  std::span<const uint32_t> rest_a = std::span(a).subspan(prefix_len),
                            rest_b = std::span(b).subspan(prefix_len);
  size_t suffix_len = CommonSuffix(rest_a, rest_b);
  Diffs diffs = Compute(Symbols(rest_a.begin(), rest_a.end() - ptrdiff_t(suffix_len)),
                        Symbols(rest_b.begin(), rest_b.end() - ptrdiff_t(suffix_len)), search);
  if (prefix_len != 0) diffs.insert(diffs.begin(), {DiffOp::kEqual, Upto(a, prefix_len)});
  if (suffix_len != 0) diffs.push_back({DiffOp::kEqual, From(a, a.size() - suffix_len)});
  CleanupMerge(diffs);
  return diffs;
}

size_t CommonOverlap(Symbols a, Symbols b) {
  size_t la = a.size(), lb = b.size();
  if (la == 0 || lb == 0) return 0;
  if (la > lb)
    a = From(a, la - lb);
  else if (la < lb)
    b = Upto(b, la);
  size_t n = std::min(la, lb);
  if (a == b) return n;
  size_t best = 0, length = 1;
  for (;;) {
    if (length > a.size()) return best;
    Symbols pattern = From(a, a.size() - length);
    ptrdiff_t found = Find(b, pattern);
    if (found == -1) return best;
    length += size_t(found);
    if (found == 0 || (length <= a.size() && length <= b.size() &&
                       std::equal(a.end() - ptrdiff_t(length), a.end(), b.begin()))) {
      best = length;
      ++length;
    }
  }
}

// Python's str.isalnum and str.isspace of the code point.
bool IsSpaceCP(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool IsAlnumCP(uint32_t c) {
  if (c > 0x10ffff) return false;
  switch (utf8proc_category(utf8proc_int32_t(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kLF = '\n', kCR = '\r';

bool EndsWithRun(std::span<const uint32_t> s, std::initializer_list<uint32_t> run) {
  return run.size() <= s.size() &&
         std::equal(run.begin(), run.end(), s.end() - ptrdiff_t(run.size()));
}
bool StartsWithRun(std::span<const uint32_t> s, std::initializer_list<uint32_t> run) {
  return run.size() <= s.size() && std::equal(run.begin(), run.end(), s.begin());
}

// "\n\r?\n$", where "$" also matches before a final line feed.
bool BlankLineEnd(std::span<const uint32_t> s) {
  return EndsWithRun(s, {kLF, kLF}) || EndsWithRun(s, {kLF, kCR, kLF}) ||
         EndsWithRun(s, {kLF, kLF, kLF}) || EndsWithRun(s, {kLF, kCR, kLF, kLF});
}
// "^\r?\n\r?\n".
bool BlankLineStart(std::span<const uint32_t> s) {
  return StartsWithRun(s, {kLF, kLF}) || StartsWithRun(s, {kLF, kCR, kLF}) ||
         StartsWithRun(s, {kCR, kLF, kLF}) || StartsWithRun(s, {kCR, kLF, kCR, kLF});
}

int SemanticScore(std::span<const uint32_t> one, std::span<const uint32_t> two) {
  if (one.empty() || two.empty()) return 6;
  uint32_t c1 = one.back(), c2 = two.front();
  bool non_alnum1 = !IsAlnumCP(c1), non_alnum2 = !IsAlnumCP(c2);
  bool space1 = non_alnum1 && IsSpaceCP(c1), space2 = non_alnum2 && IsSpaceCP(c2);
  bool break1 = space1 && (c1 == kCR || c1 == kLF), break2 = space2 && (c2 == kCR || c2 == kLF);
  bool blank1 = break1 && BlankLineEnd(one), blank2 = break2 && BlankLineStart(two);
  if (blank1 || blank2) return 5;
  if (break1 || break2) return 4;
  if (non_alnum1 && !space1 && space2) return 3;
  if (space1 || space2) return 2;
  if (non_alnum1 || non_alnum2) return 1;
  return 0;
}

}  // namespace

std::vector<Diff> DiffSymbols(const Symbols& a, const Symbols& b, Deadline deadline,
                              BisectForm form) {
  Search search{deadline, form, {}};
  uint32_t top = 0;
  for (uint32_t c : a) top = std::max(top, c);
  for (uint32_t c : b) top = std::max(top, c);
  if (top <= 4 * (a.size() + b.size()) + 1024) search.ids.assign(size_t(top) + 1, 0);
  return Main(a, b, search);
}

void CleanupMerge(std::vector<Diff>& diffs) {
  diffs.push_back({DiffOp::kEqual, {}});
  size_t pointer = 0;
  size_t count_delete = 0, count_insert = 0;
  Symbols text_delete, text_insert;
  while (pointer < diffs.size()) {
    if (diffs[pointer].op == DiffOp::kInsert) {
      ++count_insert;
      Append(text_insert, diffs[pointer].text);
      ++pointer;
    } else if (diffs[pointer].op == DiffOp::kDelete) {
      ++count_delete;
      Append(text_delete, diffs[pointer].text);
      ++pointer;
    } else {
      if (count_delete + count_insert > 1) {
        if (count_delete != 0 && count_insert != 0) {
          size_t common = CommonPrefix(text_insert, text_delete);
          if (common != 0) {
            ptrdiff_t x = ptrdiff_t(pointer) - ptrdiff_t(count_delete + count_insert) - 1;
            if (x >= 0 && diffs[size_t(x)].op == DiffOp::kEqual) {
              Append(diffs[size_t(x)].text, Upto(text_insert, common));
            } else {
              diffs.insert(diffs.begin(), {DiffOp::kEqual, Upto(text_insert, common)});
              ++pointer;
            }
            text_insert = From(text_insert, common);
            text_delete = From(text_delete, common);
          }
          common = CommonSuffix(text_insert, text_delete);
          if (common != 0) {
            diffs[pointer].text =
                Cat(From(text_insert, text_insert.size() - common), diffs[pointer].text);
            text_insert.resize(text_insert.size() - common);
            text_delete.resize(text_delete.size() - common);
          }
        }
        std::vector<Diff> new_ops;
        if (!text_delete.empty()) new_ops.push_back({DiffOp::kDelete, text_delete});
        if (!text_insert.empty()) new_ops.push_back({DiffOp::kInsert, text_insert});
        pointer -= count_delete + count_insert;
        diffs.erase(diffs.begin() + ptrdiff_t(pointer),
                    diffs.begin() + ptrdiff_t(pointer + count_delete + count_insert));
        diffs.insert(diffs.begin() + ptrdiff_t(pointer), new_ops.begin(), new_ops.end());
        pointer += new_ops.size() + 1;
      } else if (pointer != 0 && diffs[pointer - 1].op == DiffOp::kEqual) {
        Append(diffs[pointer - 1].text, diffs[pointer].text);
        diffs.erase(diffs.begin() + ptrdiff_t(pointer));
      } else {
        ++pointer;
      }
      count_insert = count_delete = 0;
      text_delete.clear();
      text_insert.clear();
    }
  }
  if (diffs.back().text.empty()) diffs.pop_back();

  // Single edits between equalities slide sideways to remove one of them.
  bool changes = false;
  pointer = 1;
  while (pointer + 1 < diffs.size()) {
    Diff& prev = diffs[pointer - 1];
    Diff& cur = diffs[pointer];
    Diff& next = diffs[pointer + 1];
    if (prev.op == DiffOp::kEqual && next.op == DiffOp::kEqual) {
      if (EndsWith(cur.text, prev.text)) {
        if (!prev.text.empty()) {
          cur.text = Cat(prev.text, Upto(cur.text, cur.text.size() - prev.text.size()));
          next.text = Cat(prev.text, next.text);
        }
        diffs.erase(diffs.begin() + ptrdiff_t(pointer - 1));
        changes = true;
      } else if (StartsWith(cur.text, next.text)) {
        Append(prev.text, next.text);
        cur.text = Cat(From(cur.text, next.text.size()), next.text);
        diffs.erase(diffs.begin() + ptrdiff_t(pointer + 1));
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) CleanupMerge(diffs);
}

void CleanupSemanticLossless(std::vector<Diff>& diffs) {
  size_t pointer = 1;
  while (diffs.size() >= 2 && pointer < diffs.size() - 1) {
    if (diffs[pointer - 1].op == DiffOp::kEqual && diffs[pointer + 1].op == DiffOp::kEqual) {
      // The edit is a window sliding over equality1 + edit + equality2,
      // read in place: copying both equalities at every step cost a big
      // file's edit more than its diff, and the score reads only the few
      // symbols around the window's ends.
      const Symbols& equality1 = diffs[pointer - 1].text;
      const Symbols& edit = diffs[pointer].text;
      const Symbols& equality2 = diffs[pointer + 1].text;
      const size_t l1 = equality1.size(), n = edit.size(), total = l1 + n + equality2.size();
      auto at = [&](size_t i) {
        if (i < l1) return equality1[i];
        if (i < l1 + n) return edit[i - l1];
        return equality2[i - l1 - n];
      };
      auto piece = [&](size_t from, size_t to) {
        Symbols out;
        out.reserve(to - from);
        for (size_t i = from; i < to; ++i) out.push_back(at(i));
        return out;
      };
      // SemanticScore looks at most four symbols into either side, so
      // those are all it is given, from the stack.
      struct Near {
        std::array<uint32_t, 4> run;
        size_t size;
        std::span<const uint32_t> View() const { return {run.data(), size}; }
      };
      auto near = [&](size_t from, size_t to) {
        Near out{{}, to - from};
        for (size_t i = from; i < to; ++i) out.run[i - from] = at(i);
        return out;
      };
      auto score = [&](size_t s) {
        size_t e = s + n;
        Near before = near(s >= 4 ? s - 4 : 0, s), first = near(s, std::min(e, s + 4)),
             last = near(e >= s + 4 ? e - 4 : s, e), after = near(e, std::min(total, e + 4));
        return SemanticScore(before.View(), first.View()) +
               SemanticScore(last.View(), after.View());
      };
      size_t s = l1 - CommonSuffix(equality1, edit);
      size_t best = s;
      int best_score = score(s);
      while (n > 0 && s + n < total && at(s) == at(s + n)) {
        ++s;
        int sc = score(s);
        if (sc >= best_score) {
          best_score = sc;
          best = s;
        }
      }
      if (best != l1) {
        Symbols best1 = piece(0, best), best_edit = piece(best, best + n),
                best2 = piece(best + n, total);
        if (!best1.empty()) {
          diffs[pointer - 1].text = std::move(best1);
        } else {
          diffs.erase(diffs.begin() + ptrdiff_t(pointer - 1));
          --pointer;
        }
        diffs[pointer].text = std::move(best_edit);
        if (!best2.empty()) {
          diffs[pointer + 1].text = std::move(best2);
        } else {
          diffs.erase(diffs.begin() + ptrdiff_t(pointer + 1));
          --pointer;
        }
      }
    }
    ++pointer;
  }
}

void CleanupSemantic(std::vector<Diff>& diffs) {
  bool changes = false;
  std::vector<size_t> equalities;
  // Where the last equality is (its text is not copied: at the top it is
  // most of a big file).
  std::optional<size_t> last_equality;
  ptrdiff_t pointer = 0;
  size_t ins1 = 0, del1 = 0, ins2 = 0, del2 = 0;
  while (pointer < ptrdiff_t(diffs.size())) {
    Diff& d = diffs[size_t(pointer)];
    if (d.op == DiffOp::kEqual) {
      equalities.push_back(size_t(pointer));
      ins1 = ins2;
      del1 = del2;
      ins2 = del2 = 0;
      last_equality = size_t(pointer);
    } else {
      if (d.op == DiffOp::kInsert)
        ins2 += d.text.size();
      else
        del2 += d.text.size();
      // An empty equality does not count, as an empty text is false to
      // the reference.
      size_t last = last_equality ? diffs[*last_equality].text.size() : 0;
      if (last != 0 && last <= std::max(ins1, del1) && last <= std::max(ins2, del2)) {
        size_t at = equalities.back();
        Symbols text = diffs[*last_equality].text;
        diffs.insert(diffs.begin() + ptrdiff_t(at), {DiffOp::kDelete, std::move(text)});
        diffs[at + 1].op = DiffOp::kInsert;
        equalities.pop_back();
        if (!equalities.empty()) equalities.pop_back();
        pointer = equalities.empty() ? -1 : ptrdiff_t(equalities.back());
        ins1 = del1 = ins2 = del2 = 0;
        last_equality.reset();
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) CleanupMerge(diffs);
  CleanupSemanticLossless(diffs);

  // Overlaps of a deletion and an insertion become equalities when they
  // are at least half of either.
  size_t p = 1;
  while (p < diffs.size()) {
    if (diffs[p - 1].op == DiffOp::kDelete && diffs[p].op == DiffOp::kInsert) {
      Symbols deletion = diffs[p - 1].text;
      Symbols insertion = diffs[p].text;
      size_t overlap1 = CommonOverlap(deletion, insertion);
      size_t overlap2 = CommonOverlap(insertion, deletion);
      if (overlap1 >= overlap2) {
        if (overlap1 * 2 >= deletion.size() || overlap1 * 2 >= insertion.size()) {
          diffs.insert(diffs.begin() + ptrdiff_t(p), {DiffOp::kEqual, Upto(insertion, overlap1)});
          diffs[p - 1] = {DiffOp::kDelete, Upto(deletion, deletion.size() - overlap1)};
          diffs[p + 1] = {DiffOp::kInsert, From(insertion, overlap1)};
          ++p;
        }
      } else {
        if (overlap2 * 2 >= deletion.size() || overlap2 * 2 >= insertion.size()) {
          diffs.insert(diffs.begin() + ptrdiff_t(p), {DiffOp::kEqual, Upto(deletion, overlap2)});
          diffs[p - 1] = {DiffOp::kInsert, Upto(insertion, insertion.size() - overlap2)};
          diffs[p + 1] = {DiffOp::kDelete, From(deletion, overlap2)};
          ++p;
        }
      }
      ++p;
    }
    ++p;
  }
}

}  // namespace qb::trace::attribution
