#include "symdiff/symdiff.h"

#include <utf8proc.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>

#include "symdiff/bisect.h"

namespace symdiff {

namespace {

using detail::Bisect;
using detail::Diffs;
using detail::Main;
using detail::Search;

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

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
  // most of a big file), or kNone.
  constexpr size_t kNone = SIZE_MAX;
  size_t last_equality = kNone;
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
      size_t last = last_equality != kNone ? diffs[last_equality].text.size() : 0;
      if (last != 0 && last <= std::max(ins1, del1) && last <= std::max(ins2, del2)) {
        size_t at = equalities.back();
        Symbols text = diffs[last_equality].text;
        diffs.insert(diffs.begin() + ptrdiff_t(at), {DiffOp::kDelete, std::move(text)});
        diffs[at + 1].op = DiffOp::kInsert;
        equalities.pop_back();
        if (!equalities.empty()) equalities.pop_back();
        pointer = equalities.empty() ? -1 : ptrdiff_t(equalities.back());
        ins1 = del1 = ins2 = del2 = 0;
        last_equality = kNone;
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

}  // namespace symdiff
