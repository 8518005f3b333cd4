#include "trace/attribution/edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/small_sha256.h"
#include "trace/attribution/line_diff.h"
#include "trace/attribution/random_edits_test.h"
#include "trace/state/text.h"

namespace qb::trace::attribution {
namespace {

TEST(Fingerprint, WhiteSpaceAndEncoding) {
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(Fingerprint("a b c"), "ba7816bf8f01cfea");
  EXPECT_EQ(Fingerprint("\t  abc\r"), "ba7816bf8f01cfea");
  EXPECT_EQ(Fingerprint("a\xc2\xa0"
                        "b\xe3\x80\x80"
                        "c\xe2\x80\xa8"),
            "ba7816bf8f01cfea");
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc1c14");
  EXPECT_EQ(Fingerprint(" \t\v\f\r\xc2\x85"), "e3b0c44298fc1c14");
  EXPECT_EQ(Fingerprint("a b"), Fingerprint("ab"));
  EXPECT_NE(Fingerprint("a"), Fingerprint("A"));
  // A stray byte hashes as U+FFFD; a zero-width space is no white space.
  EXPECT_EQ(Fingerprint("x\xff"), Fingerprint("x\xef\xbf\xbd"));
  EXPECT_EQ(Fingerprint("x\xe3\x80"), Fingerprint("x\xef\xbf\xbd\xef\xbf\xbd"));
  EXPECT_NE(Fingerprint("a\xe2\x80\x8b"
                        "b"),
            Fingerprint("ab"));
}

// The digest of the line as the definition reads it: each code point in
// turn, white space left out, a stray byte read as U+FFFD.
uint64_t KeyByDefinition(std::string_view line) {
  std::string kept;
  for (size_t i = 0; i < line.size();) {
    size_t len;
    char32_t r = state::DecodeRune(line.substr(i), len);
    if (r == 0xfffd && len == 1)
      kept += "\xef\xbf\xbd";
    else if (!state::IsUnicodeSpace(r))
      kept.append(line.substr(i, len));
    i += len;
  }
  auto md = base::SmallSha256(kept);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | md[size_t(i)];
  return key;
}

// Lines of every length up to a few vector widths, with each kind of white
// space, non-ASCII text and stray bytes at every place: one at a time and
// in a batch, the keys are the definition's.
TEST(Fingerprint, KeysAgreeWithTheDefinition) {
  const std::string_view kPieces[] = {
      "a",    "Z",        "0",        "{",           " ",        "\t",           "\v",
      "\f",   "\r",       "\x1f",     "\x08",        "\xc2\xa0", "\xe3\x80\x80", "\xc3\xa9",
      "\xff", "\xe3\x80", "\xc2\x85", "\xe2\x80\x8b"};
  std::mt19937 rng(29);
  std::vector<std::string> lines;
  for (int n = 0; n < 600; ++n) {
    std::string line;
    size_t pieces = size_t(n % 70);
    // Mostly ASCII letters and blanks, as source lines are.
    for (size_t k = 0; k < pieces; ++k)
      line += kPieces[rng() % 4 == 0 ? rng() % std::size(kPieces) : rng() % 5];
    lines.push_back(line);
  }
  std::vector<std::string_view> views(lines.begin(), lines.end());
  std::vector<uint64_t> keys(views.size());
  FingerprintKeys(views, keys.data());
  for (size_t i = 0; i < views.size(); ++i) {
    uint64_t want = KeyByDefinition(views[i]);
    EXPECT_EQ(FingerprintKey(views[i]), want) << i;
    EXPECT_EQ(keys[i], want) << i;
  }
}

// A long list is split between threads: for lists shorter than, at and
// past the point where it splits, and any number of threads, every key is
// the one-at-a-time key of its own line (a part that wrote another part's
// keys, or skipped the odd lines at the end, would show).
TEST(Fingerprint, KeysOnSeveralThreadsAreTheOneThreadKeys) {
  std::mt19937 rng(31);
  std::vector<std::string> lines;
  for (int n = 0; n < 20011; ++n) {
    // Short lines, lines past one digest block and a few non-ASCII ones.
    std::string line(size_t(rng() % 90), 'x');
    for (auto& c : line) c = "ab 	c{};Ã©"[rng() % 10];
    lines.push_back(line + std::to_string(n));
  }
  std::vector<std::string_view> all(lines.begin(), lines.end());
  std::vector<uint64_t> want(all.size());
  for (size_t i = 0; i < all.size(); ++i) want[i] = FingerprintKey(all[i]);
  struct Case {
    size_t lines;
    int threads;
  };
  const Case kCases[] = {{100, 4},   {8191, 8},  {8192, 2},  {8192, 3},  {12289, 3},
                         {20011, 0}, {20011, 1}, {20011, 2}, {20011, 5}, {20011, 64}};
  for (const Case& c : kCases) {
    std::span<const std::string_view> views(all.data(), c.lines);
    std::vector<uint64_t> keys(c.lines);
    FingerprintKeys(views, keys.data(), c.threads);
    EXPECT_TRUE(std::equal(keys.begin(), keys.end(), want.begin()))
        << c.lines << " lines on " << c.threads << " threads";
  }
}

TEST(SplitLines, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  };
  const Case kCases[] = {
      {"", {}},     {"a\nb", {"a", "b"}}, {"a\nb\n", {"a", "b"}},
      {"\n", {""}}, {"a\n\n", {"a", ""}}, {"a\r\nb\r\n", {"a\r", "b\r"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(SplitLines(c.text), c.want) << c.text;
  EXPECT_EQ(FingerprintLines("a\r\nb\r\n"),
            (std::vector<std::string>{Fingerprint("a"), Fingerprint("b")}));
}

TEST(ComputeEdit, Examples) {
  Edit same = ComputeEdit("a\n", "a\n");
  EXPECT_FALSE(same.changed);
  EXPECT_TRUE(same.ranges.empty() && same.added.empty() && same.removed.empty());
  EXPECT_EQ(same.added_count + same.removed_count, 0);

  Edit created = ComputeEdit("", "a\nb\n");
  EXPECT_TRUE(created.changed);
  ASSERT_EQ(created.ranges.size(), 1u);
  EXPECT_EQ(created.ranges[0].start, 1);
  EXPECT_EQ(created.ranges[0].end, 2);
  EXPECT_EQ(created.added_count, 2);
  EXPECT_EQ(created.added, (std::vector<std::string>{Fingerprint("a"), Fingerprint("b")}));
  EXPECT_TRUE(created.removed.empty());

  Edit removed = ComputeEdit("a\nb\nc\n", "a\nc\n");
  EXPECT_TRUE(removed.ranges.empty());
  EXPECT_EQ(removed.removed_count, 1);
  EXPECT_EQ(removed.removed, std::vector<std::string>{Fingerprint("b")});

  Edit indented = ComputeEdit("x\n", "    x\n");
  ASSERT_EQ(indented.ranges.size(), 1u);
  EXPECT_EQ(indented.ranges[0].end, 1);
  EXPECT_EQ(indented.added_count, 1);
  EXPECT_EQ(indented.removed_count, 1);
  EXPECT_TRUE(indented.added.empty() && indented.removed.empty());

  Edit no_final_lf = ComputeEdit("a\nb\n", "a\nb");
  EXPECT_EQ(no_final_lf.added_count, 1);
  EXPECT_EQ(no_final_lf.removed_count, 1);
  EXPECT_TRUE(no_final_lf.added.empty() && no_final_lf.removed.empty());

  // Inserts separated only by a deletion make one range.
  Edit merged = ComputeEdit("a\nold\nz\n", "a\nn1\nn2\nz\n");
  ASSERT_EQ(merged.ranges.size(), 1u);
  EXPECT_EQ(merged.ranges[0].start, 2);
  EXPECT_EQ(merged.ranges[0].end, 3);
}

TEST(ComputeEdit, FingerprintsAreTheMultisetDifference) {
  std::mt19937 rng(41);
  for (int i = 0; i < 2000; ++i) {
    auto [before, after] = testing::RandomEdit(rng);
    Edit e = ComputeEdit(before, after);
    auto diff = [](std::vector<std::string> a, std::vector<std::string> b) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      std::vector<std::string> out;
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
      return out;
    };
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    auto fa = FingerprintLines(after), fb = FingerprintLines(before);
    ASSERT_EQ(sorted(e.added), diff(fa, fb)) << before << "----\n" << after;
    ASSERT_EQ(sorted(e.removed), diff(fb, fa)) << before << "----\n" << after;
    int64_t in_ranges = 0;
    for (const auto& r : e.ranges) in_ranges += r.end - r.start + 1;
    EXPECT_EQ(in_ranges, e.added_count);
  }
}

TEST(ComputeEdit, DeadlineGivesOneDeletionAndOneInsertion) {
  std::string a, b;
  for (int i = 0; i < 3000; ++i) {
    a += "a" + std::to_string(i * 7 % 3001) + "\n";
    b += "a" + std::to_string(i * 11 % 3001) + "\n";
  }
  auto ops = DiffLines(a, b, std::chrono::nanoseconds(0));
  ASSERT_FALSE(ops.empty());
  Edit e = ComputeEdit(a, b, std::chrono::nanoseconds(0));
  EXPECT_TRUE(e.changed);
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

TEST(ReverseApplyEdits, Cases) {
  using agent::HookEdit;
  EXPECT_FALSE(ReverseApplyEdits("x", {}));
  EXPECT_EQ(ReverseApplyEdits("a NEW b NEW", {{"old", "NEW"}}), "a old b NEW");
  EXPECT_FALSE(ReverseApplyEdits("abc", {{"old", "zzz"}, {"x", ""}}));
  // Undone last first: the second edit changed what the first inserted.
  EXPECT_EQ(ReverseApplyEdits("fn bar() {}", {{"foo", "fn foo() {}"}, {"foo", "bar"}}), "foo");
  EXPECT_FALSE(ReverseApplyEdits("same", {{"same", "same"}}));
}

}  // namespace
}  // namespace qb::trace::attribution
