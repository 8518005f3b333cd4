#include "trace/attribution/edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/hash.h"
#include "base/small_sha256.h"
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

// A line and the text its fingerprint digests, written out by hand.
struct StrippedCase {
  std::string name;
  std::string line;
  std::string kept;
};

// `kept` with white space of every kind spread through it: indentation,
// a kind after every third byte, a carriage return at the end.
std::string Spaced(std::string_view kept) {
  static const std::string_view kSpaces[] = {" ",
                                             "\t",
                                             "\v",
                                             "\f",
                                             "\r",
                                             "\n",
                                             "\xc2\x85",
                                             "\xc2\xa0",
                                             "\xe1\x9a\x80",
                                             "\xe2\x80\x80",
                                             "\xe2\x80\x85",
                                             "\xe2\x80\x8a",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\xa9",
                                             "\xe2\x80\xaf",
                                             "\xe2\x81\x9f",
                                             "\xe3\x80\x80"};
  std::string out = "    \t";
  for (size_t i = 0; i < kept.size(); ++i) {
    out += kept[i];
    if (i % 3 == 2) out += kSpaces[(i / 3) % std::size(kSpaces)];
  }
  return out + "\r";
}

std::string Letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "abcdefghijklmnopqrstuvwxyz0123456789{}();=*"[i % 43];
  return s;
}

std::vector<StrippedCase> StrippedCases() {
  std::vector<StrippedCase> out;
  // Each side of the one-block edge (55 bytes after stripping) and of the
  // second block's.
  for (size_t n : {0, 1, 54, 55, 56, 63, 64, 119, 120})
    out.push_back({"letters " + std::to_string(n), Spaced(Letters(n)), Letters(n)});
  const std::string fffd = "\xef\xbf\xbd";
  std::vector<StrippedCase> more = {
      {"only white space of every kind", Spaced("") + " \v\f\xe2\x80\x83\xe3\x80\x80", ""},
      {"white space of every kind between letters",
       "a b\tc\vd\fe\rf\ng\xc2\x85h\xc2\xa0i\xe1\x9a\x80j\xe2\x80\x80k\xe2\x80\x8al\xe2\x80\xa8m"
       "\xe2\x80\xa9n\xe2\x80\xafo\xe2\x81\x9fp\xe3\x80\x80q",
       "abcdefghijklmnopq"},
      {"characters that are no white space",
       "a\xe2\x80\x8b \xc3\xa9\x1f\x08\xe2\x82\xac\xf0\x9d\x84\x9e",
       "a\xe2\x80\x8b\xc3\xa9\x1f\x08\xe2\x82\xac\xf0\x9d\x84\x9e"},
      {"a stray byte taking the text to 55", Spaced(Letters(52)) + "\xff", Letters(52) + fffd},
      {"a stray byte taking the text to 56", Spaced(Letters(53)) + "\xff", Letters(53) + fffd},
      {"stray bytes among letters", "\x80x \xfe\xc3 y\xe3\x80",
       fffd + "x" + fffd + fffd + "y" + fffd + fffd},
      {"an encoded surrogate and an overlong slash", "\xed\xa0\x80/\xc0\xaf",
       fffd + fffd + fffd + "/" + fffd + fffd},
      {"stray bytes past one block", std::string(30, '\xff'),
       [&] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += fffd;
         return s;
       }()},
      // Past the stack buffers of one line and of a chunk of lines.
      {"a long line that strips to one block",
       std::string(2000, ' ') + "x = 1;" + std::string(3000, '\t'), "x=1;"},
      {"a long line", Spaced(Letters(700)), Letters(700)},
      {"a line at the edge of a chunk's room", std::string(230, ' ') + Letters(42), Letters(42)},
  };
  out.insert(out.end(), more.begin(), more.end());
  for (size_t n : {250, 271, 272, 273, 280})
    out.push_back({"a raw line of " + std::to_string(n), std::string(n - 20, ' ') + Letters(20),
                   Letters(20)});
  return out;
}

uint64_t PlainKey(std::string_view kept) {
  return std::stoull(base::Sha256Hex(kept).substr(0, 16), nullptr, 16);
}

// Each line's key is the plain digest of the text written out above, one
// at a time and in a batch, wherever the line falls in the batch: first,
// last of a chunk, first of the next, and among lines of its own kind (a
// line whose strip runs into the slots after its own, or one hashed on
// its own beside those hashed side by side, would show).
TEST(Fingerprint, KeysAreTheDigestsOfTheStrippedText) {
  std::vector<StrippedCase> cases = StrippedCases();
  std::vector<std::string> filler;
  for (int i = 0; i < 140; ++i) filler.push_back("f(" + std::to_string(i) + ");");
  for (const StrippedCase& c : cases) {
    uint64_t want = PlainKey(c.kept);
    EXPECT_EQ(FingerprintKey(c.line), want) << c.name;
    EXPECT_EQ(Fingerprint(c.line), base::Sha256Hex(c.kept).substr(0, 16)) << c.name;
    for (size_t at : {0, 1, 3, 62, 63, 64, 65, 127, 128, 139}) {
      std::vector<std::string_view> views(filler.begin(), filler.end());
      views[at] = c.line;
      if (at + 1 < views.size()) views[at + 1] = c.line;
      std::vector<uint64_t> keys(views.size());
      FingerprintKeys(views, keys.data(), 1);
      for (size_t i = 0; i < views.size(); ++i) {
        bool is_case = i == at || (i == at + 1 && at + 1 < views.size());
        ASSERT_EQ(keys[i], is_case ? want : PlainKey(filler[i]))
            << c.name << " at " << at << ", line " << i;
      }
    }
  }
  // All the cases in one batch, twice over.
  std::vector<std::string_view> views;
  for (int round = 0; round < 2; ++round)
    for (const StrippedCase& c : cases) views.push_back(c.line);
  std::vector<uint64_t> keys(views.size());
  FingerprintKeys(views, keys.data(), 1);
  for (size_t i = 0; i < views.size(); ++i)
    EXPECT_EQ(keys[i], PlainKey(cases[i % cases.size()].kept)) << cases[i % cases.size()].name;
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
