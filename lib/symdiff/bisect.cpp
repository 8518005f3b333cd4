// Myers' bisection of two symbol strings as diff-match-patch takes it: the
// rounds of furthest paths from both ends until they meet, portable, and
// with eight diagonals a vector step on processors with AVX2.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_features.h"
#include "symdiff/bisect.h"

namespace symdiff::detail {

namespace {

Diffs BisectSplit(const Symbols& a, const Symbols& b, size_t x, size_t y, Search& search) {
  Diffs diffs = Main(Symbols(a.begin(), a.begin() + ptrdiff_t(x)),
                     Symbols(b.begin(), b.begin() + ptrdiff_t(y)), search);
  Diffs rest = Main(Symbols(a.begin() + ptrdiff_t(x), a.end()),
                    Symbols(b.begin() + ptrdiff_t(y), b.end()), search);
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

bool HasAvx2() { return base::CpuFeatures().avx2; }
#endif

}  // namespace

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

}  // namespace symdiff::detail
