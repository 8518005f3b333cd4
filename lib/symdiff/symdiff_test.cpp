#include "symdiff/symdiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace symdiff {
namespace {

// The lossless clean-up as it was first written, copying both equalities
// and the edit at every step of the slide, with the boundary score of
// ASCII symbols: what the in-place slide must still give.
bool FormerSpace(uint32_t c) { return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20); }
bool FormerAlnum(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool FormerEndsWith(const Symbols& s, const Symbols& suffix) {
  return suffix.size() <= s.size() &&
         std::equal(suffix.begin(), suffix.end(), s.end() - ptrdiff_t(suffix.size()));
}
bool FormerStartsWith(const Symbols& s, const Symbols& prefix) {
  return prefix.size() <= s.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

int FormerScore(const Symbols& one, const Symbols& two) {
  if (one.empty() || two.empty()) return 6;
  constexpr uint32_t kLF = '\n', kCR = '\r';
  uint32_t c1 = one.back(), c2 = two.front();
  bool non_alnum1 = !FormerAlnum(c1), non_alnum2 = !FormerAlnum(c2);
  bool space1 = non_alnum1 && FormerSpace(c1), space2 = non_alnum2 && FormerSpace(c2);
  bool break1 = space1 && (c1 == kCR || c1 == kLF), break2 = space2 && (c2 == kCR || c2 == kLF);
  bool blank1 =
      break1 && (FormerEndsWith(one, {kLF, kLF}) || FormerEndsWith(one, {kLF, kCR, kLF}) ||
                 FormerEndsWith(one, {kLF, kLF, kLF}) || FormerEndsWith(one, {kLF, kCR, kLF, kLF}));
  bool blank2 =
      break2 &&
      (FormerStartsWith(two, {kLF, kLF}) || FormerStartsWith(two, {kLF, kCR, kLF}) ||
       FormerStartsWith(two, {kCR, kLF, kLF}) || FormerStartsWith(two, {kCR, kLF, kCR, kLF}));
  if (blank1 || blank2) return 5;
  if (break1 || break2) return 4;
  if (non_alnum1 && !space1 && space2) return 3;
  if (space1 || space2) return 2;
  if (non_alnum1 || non_alnum2) return 1;
  return 0;
}

void FormerLossless(std::vector<Diff>& diffs) {
  auto from = [](const Symbols& s, size_t i) { return Symbols(s.begin() + ptrdiff_t(i), s.end()); };
  auto upto = [](const Symbols& s, size_t i) {
    return Symbols(s.begin(), s.begin() + ptrdiff_t(i));
  };
  auto cat = [](Symbols a, const Symbols& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  size_t pointer = 1;
  while (diffs.size() >= 2 && pointer < diffs.size() - 1) {
    if (diffs[pointer - 1].op == DiffOp::kEqual && diffs[pointer + 1].op == DiffOp::kEqual) {
      Symbols equality1 = diffs[pointer - 1].text;
      Symbols edit = diffs[pointer].text;
      Symbols equality2 = diffs[pointer + 1].text;
      size_t off = 0;
      while (off < std::min(equality1.size(), edit.size()) &&
             equality1[equality1.size() - 1 - off] == edit[edit.size() - 1 - off])
        ++off;
      if (off != 0) {
        Symbols common = from(edit, edit.size() - off);
        equality1.resize(equality1.size() - off);
        edit = cat(common, upto(edit, edit.size() - off));
        equality2 = cat(common, equality2);
      }
      Symbols best1 = equality1, best_edit = edit, best2 = equality2;
      int best_score = FormerScore(equality1, edit) + FormerScore(edit, equality2);
      while (!edit.empty() && !equality2.empty() && edit.front() == equality2.front()) {
        equality1.push_back(edit.front());
        edit.erase(edit.begin());
        edit.push_back(equality2.front());
        equality2.erase(equality2.begin());
        int score = FormerScore(equality1, edit) + FormerScore(edit, equality2);
        if (score >= best_score) {
          best_score = score;
          best1 = equality1;
          best_edit = edit;
          best2 = equality2;
        }
      }
      if (diffs[pointer - 1].text != best1) {
        if (!best1.empty()) {
          diffs[pointer - 1].text = best1;
        } else {
          diffs.erase(diffs.begin() + ptrdiff_t(pointer - 1));
          --pointer;
        }
        diffs[pointer].text = best_edit;
        if (!best2.empty()) {
          diffs[pointer + 1].text = best2;
        } else {
          diffs.erase(diffs.begin() + ptrdiff_t(pointer + 1));
          --pointer;
        }
      }
    }
    ++pointer;
  }
}

std::string Show(const std::vector<Diff>& diffs) {
  std::string out;
  for (const Diff& d : diffs) {
    out += "+- "[d.op == DiffOp::kInsert ? 0 : d.op == DiffOp::kDelete ? 1 : 2];
    out += '"';
    for (uint32_t c : d.text) out += c == '\n' ? std::string("\\n") : std::string(1, char(c));
    out += "\" ";
  }
  return out;
}

// Edits between equalities over an alphabet of line ends, blanks, words
// and punctuation, so the slide runs into every score and often through
// long runs of one symbol; empty texts included.
TEST(CleanupSemanticLossless, SlidesAsTheFormerCopyingForm) {
  std::mt19937 rng(20261219);
  const Symbols alphabet = {'\n', '\n', '\r', ' ', '\t', 'a', 'b', '.', '(', 'x', 'x'};
  auto text = [&](size_t max) {
    Symbols t(rng() % (max + 1));
    for (auto& c : t) c = alphabet[rng() % alphabet.size()];
    return t;
  };
  size_t changed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<Diff> diffs;
    size_t n = 2 + rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      DiffOp op = i % 2 == 0 ? DiffOp::kEqual : (rng() % 2 ? DiffOp::kInsert : DiffOp::kDelete);
      diffs.push_back({op, text(op == DiffOp::kEqual ? 12 : 5)});
    }
    std::vector<Diff> want = diffs, got = diffs;
    FormerLossless(want);
    CleanupSemanticLossless(got);
    ASSERT_EQ(got, want) << Show(diffs);
    changed += want != diffs;
  }
  EXPECT_GT(changed, 1000u);  // the slide moved often enough to be tested
}

// The vector bisections must take the portable one's steps exactly: texts
// of few and of many distinct symbols (long common runs and none), around
// the vector width, odd and even length differences, one side empty; each
// vector form also where the fastest would take the other.
TEST(DiffSymbols, VectorAndPortableFormsAgree) {
  struct Shape {
    const char* name;
    int cases, max_len, alphabet;
  } shapes[] = {
      {"two symbols", 400, 120, 2},
      {"few symbols", 400, 200, 6},
      {"many symbols", 300, 300, 5000},
      {"long, moved blocks", 6, 4000, 3000},
      {"long, mostly distinct", 8, 6000, 12000},
  };
  std::mt19937 rng(42);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  for (const Shape& s : shapes) {
    for (int c = 0; c < s.cases; ++c) {
      Symbols a(size_t(pick(s.max_len + 1)));
      for (auto& x : a) x = uint32_t(1 + pick(s.alphabet));
      Symbols b = a;
      int edits = 1 + pick(1 + int(a.size()) / 4);
      for (int e = 0; e < edits; ++e) {
        size_t at = b.empty() ? 0 : size_t(pick(int(b.size())));
        switch (pick(4)) {
          case 0:
            b.insert(b.begin() + ptrdiff_t(at), uint32_t(1 + pick(s.alphabet)));
            break;
          case 1:
            if (!b.empty()) b.erase(b.begin() + ptrdiff_t(at));
            break;
          case 2:
            if (!b.empty()) b[at] = uint32_t(1 + pick(s.alphabet));
            break;
          default: {  // a block moved to the end
            size_t n = std::min(b.size() - at, size_t(1 + pick(40)));
            Symbols block(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
            b.erase(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
            b.insert(b.end(), block.begin(), block.end());
          }
        }
      }
      if (c % 9 == 0) b.resize(size_t(pick(s.max_len + 1)), 1);
      if (c % 17 == 0) std::swap(a, b);
      if (c % 31 == 0) a.clear();
      Deadline none = Deadline::After(std::chrono::hours(1));
      auto want = DiffSymbols(a, b, none, BisectForm::kPortable);
      for (BisectForm form : {BisectForm::kFastest, BisectForm::kPlaces, BisectForm::kGathers})
        ASSERT_EQ(DiffSymbols(a, b, none, form), want)
            << s.name << " case " << c << ", form " << int(form) << ": " << a.size() << " and "
            << b.size() << " symbols";
    }
  }
}

}  // namespace
}  // namespace symdiff
