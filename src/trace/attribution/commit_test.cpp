/*
 * Checks the line matching between edits and the AI/human split at push time, from small inputs
 * written as plain text. Helpers turn that text into fingerprints, open lines, ledgers and file
 * changes, so expected values pass through the same hashing as the code under test. The first
 * tests take the ledger functions one at a time; those on Enrich feed ledgers, commits and blames
 * in together and read the figures and ranges written back into the changes. Where work may be
 * spread over threads, the expected answer comes from a plain computation or a one-thread run of
 * the same input.
 */
#include "trace/attribution/commit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qb::trace::attribution {
namespace {

using state::AILineAttribution;
using state::OpenLines;

// Expected lines go through the real Fingerprint, so the tests pin which lines match and not what
// a fingerprint looks like.
std::string F(std::string_view line) { return Fingerprint(line); }

// Each text is added separately, so a repeated text is held as often as it is listed: Open({"a",
// "a"}) needs two matching lines before nothing is missing.
OpenLines Open(std::vector<std::string> added, std::vector<std::string> removed = {}) {
  OpenLines o;
  for (auto& a : added) o.added.Add(F(a));
  for (auto& r : removed) o.removed.Add(F(r));
  return o;
}

// Keeps the order and the repeats of the given lines, which matters where a test compares an
// edit's lists directly.
std::vector<std::string> Fs(std::vector<std::string> lines) {
  for (auto& l : lines) l = F(l);
  return lines;
}

// Used on fingerprints, after Fs: the order of the hashes is not the order of the lines, so
// sorting the texts first would give another sequence.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ReplacedLines, Cases) {
  OpenLines open = Open({"a", "b"});
  // The content still holds "a" and has lost "b", so just "b" is reported. Erased lines are never
  // part of this answer, and a null pointer counts as no open lines.
  state::LineSet replaced = ReplacedLines(&open, "a\n");
  EXPECT_EQ(replaced.AddedTexts(), Fs({"b"}));
  EXPECT_TRUE(replaced.RemovedTexts().empty());
  EXPECT_TRUE(ReplacedLines(nullptr, "a\n").IsEmpty());
  struct Case {
    std::vector<std::string> open;
    std::string content;
    std::vector<std::string> missing;  // lines, before fingerprinting
  };
  // Counts decide, not mere presence: two open "a" against one "  a" leave one missing, as leading
  // blanks don't count, while three "a" in the content for one open are no loss. Blank lines don't
  // stand for "a", and a last line without a line feed still matches.
  const Case kCases[] = {
      {{"a", "a"}, "  a\n", {"a"}},        {{"a", "a"}, "a\nx\na\n", {}}, {{"a"}, "a\na\na\n", {}},
      {{"a", "b", "b"}, "b\nq\na", {"b"}}, {{"a", "b"}, "", {"a", "b"}},  {{"a"}, "\n\n", {"a"}},
      {{"last"}, "x\ny\nlast", {}},
  };
  for (const auto& c : kCases) {
    OpenLines o = Open(c.open);
    // The expected side is sorted and the result is not, so this also relies on AddedTexts giving
    // its fingerprints in ascending order.
    EXPECT_EQ(ReplacedLines(&o, c.content).AddedTexts(), Sorted(Fs(c.missing))) << c.content;
  }
  // Texts that are no fingerprint never match a line and stay missing.
  OpenLines odd = Open({"a"});
  odd.added.Add("not-a-fingerprint");
  EXPECT_EQ(ReplacedLines(&odd, "a\n").AddedTexts(), std::vector<std::string>{"not-a-fingerprint"});
}

// Where the latest edits wrote only decides which lines are looked at
// first: whatever the places say, the missing lines are those a search of
// every line finds missing.
TEST(ReplacedLines, PlacesOfTheLatestEditsChangeNothing) {
  using Places = std::vector<std::pair<int64_t, int64_t>>;
  std::string big;
  for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i % 200) + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> open;
    std::string content;
    Places places;
    std::vector<std::string> missing;
  };
  // The places are 1-based and inclusive, and may be wrong, reversed, overlapping or far out of
  // range. A line covered by two places counts once: three open "x" against two in the content
  // leave one missing although {1, 2} is given twice. Places(40, {1, 290}) is forty copies of one
  // range, 11600 lines to look at in a content of 300.
  const Case kCases[] = {
      {"in place", {"b"}, "a\nb\nc\n", {{2, 2}}, {}},
      {"in the wrong place", {"c"}, "a\nb\nc\n", {{1, 1}}, {}},
      {"missing", {"z", "a"}, "a\nb\n", {{1, 2}}, {"z"}},
      {"past the end", {"b"}, "a\nb", {{2, 9}, {7, 8}}, {}},
      {"from line 0 and below", {"a"}, "a\nb\n", {{-3, 0}, {0, 1}}, {}},
      {"first after last", {"a"}, "a\n", {{2, 1}}, {}},
      {"overlapping, counted once", {"x", "x", "x"}, "x\nx\ny\n", {{1, 2}, {1, 2}, {2, 3}}, {"x"}},
      {"a repeated line in and out of the places", {"x", "x"}, "x\na\nx\n", {{1, 1}}, {}},
      {"empty content", {"a"}, "", {{1, 5}}, {"a"}},
      {"blank lines", {"", "q"}, "\n\nq", {{3, 3}}, {}},
      {"white space ignored", {"ab"}, "x\n a b \n", {{2, 2}}, {}},
      {"a range beyond 64 lines", {"line 7", "line 199", "none"}, big, {{1, 300}}, {"none"}},
      {"many ranges past the budget", {"line 95", "line 95"}, big, Places(40, {1, 290}), {}},
      {"many ranges past the budget, missing",
       {"line 95", "line 95", "line 95"},
       big,
       Places(40, {1, 290}),
       {"line 95"}},
      {"the index's steps",
       {"line 63", "line 64", "line 128", "line 0"},
       big,
       {{64, 65}, {129, 129}, {1, 1}},
       {}},
      {"no line feed at the end", {"t"}, "a\nt", {{2, 2}}, {}},
      {"huge numbers", {"a"}, "a\n", {{INT64_MAX - 1, INT64_MAX}, {INT64_MIN, INT64_MAX}}, {}},
  };
  for (const auto& c : kCases) {
    OpenLines plain = Open(c.open);
    OpenLines placed = Open(c.open);
    // The two sets hold the same lines and differ in the places alone, so a different answer can
    // come from nothing else.
    placed.written_at = c.places;
    auto want = ReplacedLines(&plain, c.content).AddedTexts();
    // The search without places is first held to the table; otherwise both searches could be wrong
    // in the same way and still agree.
    EXPECT_EQ(want, Sorted(Fs(c.missing))) << c.name;
    EXPECT_EQ(ReplacedLines(&placed, c.content).AddedTexts(), want) << c.name;
  }
}

TEST(DropOpen, FiltersBothLists) {
  OpenLines open = Open({"a"}, {"r"});
  // One "a" is open and the edit adds two, so one of them stays: the added lines go from a, a, c
  // to a, c and their count from 3 to 2. The erased "r" goes the same way, 2 to 1. The range is
  // kept as it was, unlike in DropOthers.
  Edit e{.changed = true,
         .ranges = {{1, 3, ""}},
         .added_count = 3,
         .removed_count = 2,
         .added = Fs({"a", "a", "c"}),
         .removed = Fs({"r", "s"})};
  // DropOpen takes the edit by value, so `e` keeps its three added lines for the null case below.
  Edit out = DropOpen(&open, e);
  EXPECT_EQ(out.added, Fs({"a", "c"}));
  EXPECT_EQ(out.removed, Fs({"s"}));
  EXPECT_EQ(out.added_count, 2);
  EXPECT_EQ(out.removed_count, 1);
  EXPECT_EQ(out.ranges.size(), 1u);
  EXPECT_EQ(DropOpen(nullptr, e).added.size(), 3u);
  EXPECT_EQ(open.added.Len(), 1u);  // the open lines are not used up
}

// Another session's lines recorded while an edit's before-content was held
// leave the edit: its fingerprints, its counts, the ranges' lines.
TEST(DropOthers, TakesEachLineOnce) {
  struct Case {
    const char* name;
    std::string before, after;
    std::vector<std::string> others_added, others_removed;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    int64_t added;
    bool changed;
  } const kCases[] = {
      {"the other's line in the middle",
       "x\n",
       "x\nclaude\ncodex\n",
       {"claude"},
       {},
       {{3, 3}},
       1,
       true},
      {"a line both wrote stays once", "x\n", "}\n}\nx\n", {"}"}, {}, {{2, 2}}, 1, true},
      {"nothing but the other's", "x\n", "x\nclaude\n", {"claude"}, {}, {}, 0, false},
      {"the other's erasure", "x\ny\n", "x\nmine\n", {}, {"y"}, {{2, 2}}, 1, true},
      {"lines of elsewhere", "x\n", "x\nmine\n", {"other"}, {}, {{2, 2}}, 1, true},
  };
  for (const Case& c : kCases) {
    state::LineSet others{.added = Fs(c.others_added), .removed = Fs(c.others_removed)};
    // The edit is computed from the whole before and after, as if both sessions' lines were this
    // one's; the others' lines are then taken out of it.
    Edit out = DropOthers(others, c.after, ComputeEdit(c.before, c.after));
    EXPECT_EQ(out.changed, c.changed) << c.name;
    EXPECT_EQ(out.added_count, c.added) << c.name;
    EXPECT_EQ(int64_t(out.added.size()), c.added) << c.name;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const auto& r : out.ranges) ranges.emplace_back(r.start, r.end);
    EXPECT_EQ(ranges, c.ranges) << c.name;
    // The one case with erased lines of others erases nothing else ("y" is replaced by "mine"), so
    // no erased line may be left there.
    if (!c.others_removed.empty()) {
      EXPECT_EQ(out.removed_count, 0) << c.name;
    }
  }
}

// A last line without a newline that gains one changed for git: the edit
// writes (and erases) it; any other edit is left as it is.
TEST(WithRenewedLastLine, Cases) {
  // The renewed line comes after the edit's own lines: "a\nb" to "a\nb\nc\n" gives added c, b and
  // erased b. Replacing the last line adds nothing more, since the edit already shows it erased.
  // Losing the newline, or starting from an empty file, leaves the edit alone too.
  struct Case {
    const char* name;
    std::string before, after;
    std::vector<std::string> added, removed;
  } const kCases[] = {
      {"a line appended", "a\nb", "a\nb\nc\n", {"c", "b"}, {"b"}},
      {"only the newline", "a\nb", "a\nb\n", {"b"}, {"b"}},
      {"one line file", "b", "b\nc", {"c", "b"}, {"b"}},
      {"the last line replaced", "a\nb", "a\nx\n", {"x"}, {"b"}},
      {"a line put in front", "a\nb", "z\na\nb", {"z"}, {}},
      {"a newline already there", "a\nb\n", "a\nb\nc\n", {"c"}, {}},
      {"the newline lost", "a\nb\n", "a\nb", {}, {}},
      {"an empty file filled", "", "a\n", {"a"}, {}},
  };
  for (const Case& c : kCases) {
    Edit out = WithRenewedLastLine(c.before, c.after, ComputeEdit(c.before, c.after));
    EXPECT_EQ(out.added, Fs(c.added)) << c.name;
    EXPECT_EQ(out.removed, Fs(c.removed)) << c.name;
  }
}

TEST(OwnCommits, Cases) {
  using E = git::ReflogEntry;
  std::string zeros(40, '0');
  // Each entry holds the old hash, the new hash and the message. These two form the chain X to Y
  // to Z, of which the first step alone is a commit.
  E commit{"X", "Y", "commit: add"}, reset{"Y", "Z", "reset: moving to Z"};
  struct Case {
    std::string before, after;
    std::vector<E> entries;
    size_t want;
  };
  // The entries must lead from `before` to `after` without a gap, or nothing is returned: a chain
  // that ends at Z proves nothing for W, and a step starting at Z after one ending at Y spoils the
  // good commit before it. An empty `before` means no commit yet, and the first entry's old hash
  // may then be zeros or empty. Amends count as commits; a fast-forward merge and a cherry-pick
  // link up but are not returned.
  const Case kCases[] = {
      {"X", "Z", {commit, reset}, 1},
      {"X", "W", {commit, reset}, 0},
      {"", "Y", {{zeros, "Y", "commit (initial): first"}}, 1},
      {"", "Y", {{"", "Y", "commit (initial): first"}}, 1},
      {"", "Y", {{"Q", "Y", "commit: x"}}, 0},
      {"X", "Q", {commit, {"Z", "Q", "commit: gap"}}, 0},
      {"X", "Z", {commit, {"Y", "Z", "commit (amend): fix"}}, 2},
      {"X", "Z", {{"X", "Y", "merge topic: Fast-forward"}, {"Y", "Z", "cherry-pick: x"}}, 0},
      {"X", "X", {}, 0},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    auto got = OwnCommits(c.before, c.after, c.entries);
    EXPECT_EQ(got.size(), c.want) << "case " << i;
  }
  // The table checks just the number returned; this checks that the commit is the entry kept and
  // the reset the one dropped.
  auto first = OwnCommits("X", "Z", {commit, reset});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].message, "commit: add");
}

TEST(ChangedPaths, Sorted) {
  // The second table is written with "c" before "b", but the braces build a map, which orders
  // them; the result is in path order. "b" changed its hash, "c" is new and "a" is gone.
  auto [changed, deleted] = ChangedPaths({{"a", "1"}, {"b", "2"}}, {{"c", "4"}, {"b", "3"}});
  EXPECT_EQ(changed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"a"}));
}

TEST(ChangedPaths, BothFormsOfATable) {
  using Table = std::vector<std::pair<std::string, std::string>>;
  using Paths = std::vector<std::string>;
  // The tables are written in ascending path order because ChangedListedPaths takes its lists as
  // they stand; the maps would order themselves.
  struct Case {
    const char* name;
    Table before, after;
    Paths changed, deleted;
  } kCases[] = {
      {"both empty", {}, {}, {}, {}},
      {"all added", {}, {{"a", "1"}, {"b", "2"}}, {"a", "b"}, {}},
      {"all removed", {{"a", "1"}, {"b", "2"}}, {}, {}, {"a", "b"}},
      {"unchanged", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, {}, {}},
      {"one hash changed", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, {"b"}, {}},
      {"interleaved",
       {{"a", "1"}, {"c", "3"}, {"e", "5"}},
       {{"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "6"}, {"f", "7"}},
       {"b", "d", "e", "f"},
       {"a"}},
      {"removed after the last kept", {{"a", "1"}, {"z", "2"}}, {{"a", "1"}}, {}, {"z"}},
      // Bytes past ASCII sort after "z", in either form.
      {"bytes past ASCII", {{"\xc3\xa9", "1"}}, {{"z", "1"}}, {"z"}, {"\xc3\xa9"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto mapped = ChangedPaths(std::map<std::string, std::string>(c.before.begin(), c.before.end()),
                               std::map<std::string, std::string>(c.after.begin(), c.after.end()));
    EXPECT_EQ(mapped.first, c.changed);
    EXPECT_EQ(mapped.second, c.deleted);
    // These pairs view the strings of the case, which outlive the call. Nothing sorts the list
    // here, so the order of the table is the order the function gets.
    std::vector<std::pair<std::string_view, std::string_view>> before(c.before.begin(),
                                                                      c.before.end());
    std::vector<git::CachedHashView> after;
    for (const auto& [path, hash] : c.after) after.push_back({.path = path, .hash = hash});
    auto listed = ChangedListedPaths(before, after);
    EXPECT_EQ(listed.first, c.changed);
    EXPECT_EQ(listed.second, c.deleted);
  }
}

TEST(SettleCommit, Cases) {
  // The open lines are passed unchanged to each call below: SettleCommit reports what is settled
  // and leaves it to its caller to take those lines out.
  OpenLines open = Open({"a", "b"}, {"r"});
  git::FileLines commit{.path = "f", .added = {"a"}};
  // "a" is both in the commit and gone from the work tree, yet it comes back once. "b" is in the
  // work tree and not in the commit, so it stays open. With an empty work tree, in the next check,
  // "b" is lost as well and both are settled.
  EXPECT_EQ(SettleCommit(&open, "b\n", false, commit).AddedTexts(), Fs({"a"}));
  EXPECT_EQ(Sorted(SettleCommit(&open, "", false, commit).AddedTexts()), Sorted(Fs({"a", "b"})));
  // A clean file has nothing uncommitted, so everything open is settled, even "b", which the
  // commit didn't list and the work tree still holds, and the erased "r".
  auto clean = SettleCommit(&open, "b\n", true, commit);
  EXPECT_EQ(Sorted(clean.AddedTexts()), Sorted(Fs({"a", "b"})));
  EXPECT_EQ(clean.RemovedTexts(), Fs({"r"}));
  // A commit that erases "r" settles the open erasure; "a" and "b" play no part, being neither
  // committed nor lost.
  git::FileLines removes{.path = "f", .removed = {"r"}};
  EXPECT_EQ(SettleCommit(&open, "a\nb\n", false, removes).RemovedTexts(), Fs({"r"}));
  EXPECT_TRUE(SettleCommit(nullptr, "", true, commit).AddedTexts().empty());
}

// A commit's files settled together, on several threads once they hold
// enough lines, give each file the answer SettleCommit gives it alone, in
// the files' order: small and big commits, clean and dirty files, files
// without open lines or without committed lines.
TEST(SettleFiles, EachFileAsAlone) {
  // Owns the data that a SettleFile merely points to or views, so the vector of these must stay in
  // place until the answers are compared.
  struct File {
    OpenLines open;
    std::string worktree;
    git::FileLines lines;
  };
  auto make = [](int files, int lines_each) {
    std::vector<File> out(static_cast<size_t>(files));
    for (int f = 0; f < files; ++f) {
      std::vector<std::string> written, removed;
      File& file = out[size_t(f)];
      for (int i = 0; i < lines_each; ++i) {
        std::string line = "f" + std::to_string(f) + " line " + std::to_string(i % 97);
        if (i % 3 != 0) written.push_back(line);
        if (i % 5 == 0) removed.push_back("old " + line);
        if (i % 4 != 1) file.lines.added.push_back(line);
        if (i % 10 == 0) file.lines.removed.push_back("old " + line);
        if (i % 2 == 0) file.worktree += line + "\n";
      }
      file.open = Open(written, removed);
      file.lines.path = "f" + std::to_string(f);
    }
    return out;
  };
  struct Case {
    int files, lines_each;
  };
  // From 10 lines in one file to 13500 in nine, with few long files and many shorter ones, so the
  // work is divided in different ways. The one-file case has neither the null open lines nor the
  // null committed lines.
  const Case kCases[] = {{1, 10}, {3, 200}, {2, 5000}, {9, 1500}, {16, 700}};
  for (const Case& c : kCases) {
    std::vector<File> files = make(c.files, c.lines_each);
    std::vector<SettleFile> inputs;
    for (size_t i = 0; i < files.size(); ++i) {
      // Every third file dirty, one without open lines, one without
      // committed lines.
      inputs.push_back({.open = i == 1 ? nullptr : &files[i].open,
                        .worktree = files[i].worktree,
                        .clean = i % 3 != 0,
                        .file_lines = i == 2 ? nullptr : &files[i].lines});
    }
    std::vector<state::LineSet> got = SettleFiles(inputs);
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      const SettleFile& in = inputs[i];
      // A null `file_lines` must act like a commit that lists no lines for the file; SettleCommit
      // takes a reference, so an empty FileLines is passed for it.
      EXPECT_EQ(got[i], SettleCommit(in.open, in.worktree, in.clean,
                                     in.file_lines ? *in.file_lines : git::FileLines{}))
          << c.files << " files of " << c.lines_each << ", file " << i;
    }
  }
}

TEST(FilterGenerated, DropsFilesAndCounts) {
  // The totals are lowered by the dropped files' figures, not summed anew: 10 - 3 - 2 = 5 added
  // and 4 - 1 = 3 removed, though the file that stays has no removed line. The renamed file is
  // taken off files_modified, the created one off files_created.
  CodeChanges c{
      .files_modified = 2,
      .files_created = 1,
      .lines_added = 10,
      .lines_removed = 4,
      .files = {{.path = "gen.pb.cc", .status = "renamed", .lines_added = 3, .lines_removed = 1},
                {.path = "a.cc", .status = "modified", .lines_added = 5},
                {.path = "b.pb.cc", .status = "created", .lines_added = 2}}};
  CodeChanges same = c;
  // An empty std::function throws when called, so it has to be recognised first; it means that no
  // file is generated.
  FilterGenerated(same, {});
  EXPECT_EQ(same.files.size(), 3u);
  FilterGenerated(c, [](const std::string& p) { return p.ends_with(".pb.cc"); });
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].path, "a.cc");
  EXPECT_EQ(c.files_modified, 1);
  EXPECT_EQ(c.files_created, 0);
  EXPECT_EQ(c.lines_added, 5);
  EXPECT_EQ(c.lines_removed, 3);
}

// A path with written lines and no ranges given gets one range from 1 to the number of its lines.
// `files` can also name a path without written lines, as the legacy ledger below needs.
AILineAttribution Ledger(const std::string& id,
                         std::map<std::string, std::vector<std::string>> written,
                         std::map<std::string, std::vector<LineRange>> files = {}) {
  AILineAttribution a;
  a.session_id = id;
  for (auto& [path, lines] : written) {
    for (auto& l : lines) a.written[path].Add(F(l));
    if (!files.contains(path)) files[path] = {{1, int64_t(lines.size()), ""}};
  }
  a.files = std::move(files);
  return a;
}

CodeChanges OneFile(const std::string& path, int64_t added, int64_t removed = 0) {
  return {
      .files = {
          {.path = path, .status = "modified", .lines_added = added, .lines_removed = removed}}};
}

TEST(Enrich, SplitsAndBlamedRanges) {
  // The session wrote "one" and "three" of the three committed lines, so "two" falls to people: 2
  // and 1. No blame is given at first, and the split comes from the commit's added lines.
  std::map<std::string, AILineAttribution> ledgers = {
      {"s", Ledger("s", {{"f", {"one", "three"}}})}};
  std::vector<CommitLines> commits = {{.sha = "c1",
                                       .session_ids = {"s"},
                                       .files = {{.path = "f", .added = {"one", "two", "three"}}}}};
  CodeChanges c = OneFile("f", 3);
  Enrich("s", ledgers, commits, {}, c);
  const FileChange& f = c.files[0];
  EXPECT_EQ(f.attribution, "ai");
  EXPECT_EQ(f.session_ids, std::vector<std::string>{"s"});
  EXPECT_EQ(f.ai_lines_added, 2);
  EXPECT_EQ(f.human_lines_added, 1);
  EXPECT_EQ(c.ai_lines_added, 2);
  EXPECT_EQ(c.lines_added, 3);

  // With a blame, each line of the file gets its own verdict. "  three" still matches in spite of
  // its blanks, and the line of commit "old", which is not among the session's commits, gets no
  // range. Three neighbours with the verdicts ai, human, ai make three ranges.
  std::map<std::string, std::vector<git::BlameLine>> blames = {
      {"f", {{"c1", "one"}, {"c1", "two"}, {"c1", "  three"}, {"old", "x"}}}};
  CodeChanges b = OneFile("f", 3);
  Enrich("s", ledgers, commits, blames, b);
  const auto& r = b.files[0].line_ranges;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ((std::tuple(r[0].start, r[0].end, r[0].attribution)), std::tuple(1, 1, "ai"));
  EXPECT_EQ((std::tuple(r[1].start, r[1].end, r[1].attribution)), std::tuple(2, 2, "human"));
  EXPECT_EQ((std::tuple(r[2].start, r[2].end, r[2].attribution)), std::tuple(3, 3, "ai"));
  EXPECT_EQ(b.files[0].ai_lines_added, 2);
}

TEST(Enrich, OtherSessionsLinesAreNobodys) {
  std::map<std::string, AILineAttribution> ledgers = {{"s", Ledger("s", {{"f", {"mine"}}})},
                                                      {"t", Ledger("t", {{"f", {"theirs"}}})}};
  std::vector<CommitLines> commits = {{.sha = "c1",
                                       .session_ids = {"s", "t"},
                                       .files = {{.path = "f", .added = {"mine", "theirs", "h"}}}}};
  std::map<std::string, std::vector<git::BlameLine>> blames = {
      {"f", {{"c1", "mine"}, {"c1", "theirs"}, {"c1", "h"}}}};
  CodeChanges c = OneFile("f", 3);
  Enrich("s", ledgers, commits, blames, c);
  EXPECT_EQ(c.files[0].ai_lines_added, 1);
  EXPECT_EQ(c.files[0].human_lines_added, 1);
  // The line of session "t" is neither this session's nor a person's, so it leaves the file's
  // total as well: 3 becomes 2, and the AI and human figures still add up to it.
  EXPECT_EQ(c.files[0].lines_added, 2);
  const auto& r = c.files[0].line_ranges;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].end, 1);
  EXPECT_EQ(r[1].start, 3);  // the other session's line breaks the ranges
}

TEST(Enrich, RenamesAndRepeats) {
  std::map<std::string, AILineAttribution> ledgers = {
      {"s", Ledger("s", {{"old.cc", {"}", "body"}}})}};
  std::vector<CommitLines> commits = {
      {.sha = "c1",
       .session_ids = {"s"},
       .files = {{.path = "new.cc", .old_path = "old.cc", .added = {"body", "}", "}"}}}}};
  CodeChanges c = OneFile("new.cc", 3);
  Enrich("s", ledgers, commits, {}, c);
  EXPECT_EQ(c.files[0].attribution, "ai");  // ranges found under the old name
  EXPECT_EQ(c.files[0].line_ranges.size(), 1u);
  EXPECT_EQ(c.files[0].ai_lines_added, 2);
  EXPECT_EQ(c.files[0].human_lines_added, 1);  // "}" written once, committed twice
}

// A blamed file's committed lines still draw from the pools first when an
// unblamed file shares them: here the old name's only line goes to the
// renamed file, so the file still under the old name gets none of it.
TEST(Enrich, BlamedRenameTakesItsOldNamesLinesFirst) {
  std::map<std::string, AILineAttribution> ledgers = {{"s", Ledger("s", {{"old.c", {"a"}}})}};
  // Both commits add "a" but the ledger holds it once, so whichever file is matched first takes it
  // and the other's line counts as human.
  std::vector<CommitLines> commits = {
      {.sha = "c1",
       .session_ids = {"s"},
       .files = {{.path = "new.c", .old_path = "old.c", .added = {"a"}}}},
      {.sha = "c2", .session_ids = {"s"}, .files = {{.path = "old.c", .added = {"a"}}}}};
  std::map<std::string, std::vector<git::BlameLine>> blames = {{"new.c", {{"c1", "a"}}}};
  CodeChanges c{.files = {{.path = "new.c", .status = "renamed", .lines_added = 1},
                          {.path = "old.c", .status = "created", .lines_added = 1}}};
  Enrich("s", ledgers, commits, blames, c);
  EXPECT_EQ(c.files[0].ai_lines_added, 1);
  EXPECT_EQ(c.files[1].ai_lines_added, 0);
  EXPECT_EQ(c.files[1].human_lines_added, 1);
}

TEST(Enrich, LegacyHumanAndJoined) {
  // The ledger has a range for "l" but no written lines. The legacy flag makes the whole file the
  // session's, 3 added and 2 removed, although the commit lists just one line. A path the ledger
  // doesn't know, "none", goes wholly to people.
  AILineAttribution legacy = Ledger("s", {}, {{"l", {{1, 5, ""}}}});
  legacy.legacy["l"] = true;
  std::map<std::string, AILineAttribution> ledgers = {{"s", legacy}};
  std::vector<CommitLines> commits = {
      {.sha = "c1", .session_ids = {"s"}, .files = {{.path = "l", .added = {"x"}}}},
      {.sha = "j1",
       .session_ids = {},
       .files = {{.path = "h", .added = {"y"}}},
       .joined = std::map<std::string, std::vector<std::string>>{{"h", Fs({"y"})}}}};
  CodeChanges c{
      .files = {{.path = "l", .status = "modified", .lines_added = 3, .lines_removed = 2},
                {.path = "none", .status = "created", .lines_added = 4, .lines_removed = 1},
                {.path = "h", .status = "modified", .lines_added = 1}}};
  std::map<std::string, std::vector<git::BlameLine>> blames = {{"h", {{"j1", "y"}}}};
  Enrich("s", ledgers, commits, blames, c);
  const FileChange& l = c.files[0];
  EXPECT_EQ(l.ai_lines_added, 3);
  EXPECT_EQ(l.human_lines_added, 0);
  EXPECT_EQ(l.ai_lines_removed, 2);
  const FileChange& none = c.files[1];
  EXPECT_EQ(none.attribution, "human");
  EXPECT_EQ(none.human_lines_added, 4);
  EXPECT_EQ(none.human_lines_removed, 1);
  EXPECT_EQ(none.ai_lines_added, 0);
  const FileChange& h = c.files[2];
  EXPECT_EQ(h.human_lines_added, 1);  // the joined commit's line at HEAD
  ASSERT_EQ(h.line_ranges.size(), 1u);
  EXPECT_EQ(h.line_ranges[0].attribution, "human");
  // The changes were given without totals; Enrich makes them from the files' figures, 3 + 4 + 1 =
  // 8, of which 4 + 1 are human.
  EXPECT_EQ(c.lines_added, 3 + 4 + 1);
  EXPECT_EQ(c.human_lines_added, 4 + 1);
}

// Blamed lines are fingerprinted in batches, a long blame's on several
// threads: a blame that mixes commits of the computation, commits outside
// it, a commit without the file and a joined commit must give each line
// its own answer, whatever batch or thread it falls to.
void EnrichMixedBlame(int kLines) {
  SCOPED_TRACE(kLines);
  std::vector<std::string> written, added, joined;
  std::vector<git::BlameLine> blame;
  for (int i = 0; i < kLines; ++i) {
    std::string text = "line " + std::to_string(i);
    // The tests are in order of precedence: line index 26 satisfies both 26 % 7 == 5 and 26 % 11
    // == 4 and goes to "nofile". Index 4 goes to "j1", index 0 to "c1".
    const char* sha = i % 7 == 3 ? "other" : i % 7 == 5 ? "nofile" : i % 11 == 4 ? "j1" : "c1";
    blame.push_back({sha, text});
    if (blame.back().sha == "c1") added.push_back(text);
    // Each text is unique, so no line competes for another's fingerprint. Of the c1 lines those
    // with an index divisible by 3 are left unwritten and must come out human; of the j1 lines the
    // odd ones are left out of `joined` and must count nowhere.
    if (blame.back().sha == "c1" && i % 3 != 0) written.push_back(text);
    if (blame.back().sha == "j1" && i % 2 == 0) joined.push_back(F(text));
  }
  std::map<std::string, AILineAttribution> ledgers = {{"s", Ledger("s", {{"f", written}})}};
  std::vector<CommitLines> commits = {
      {.sha = "c1", .session_ids = {"s"}, .files = {{.path = "f", .added = added}}},
      {.sha = "nofile", .session_ids = {"s"}, .files = {{.path = "g", .added = {"x"}}}},
      {.sha = "j1",
       .session_ids = {},
       .files = {},
       .joined = std::map<std::string, std::vector<std::string>>{{"f", joined}}}};
  std::map<std::string, std::vector<git::BlameLine>> blames = {{"f", blame}};
  CodeChanges c = OneFile("f", kLines);
  Enrich("s", ledgers, commits, blames, c);

  // What each line must be: "ai", "human" or counted nowhere ("").
  std::vector<std::tuple<int64_t, int64_t, std::string>> want;
  int64_t ai = 0, human = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string& sha = blame[size_t(i)].sha.str();
    std::string who;
    if (sha == "c1") who = i % 3 != 0 ? "ai" : "human";
    if (sha == "j1" && i % 2 == 0) who = "human";
    if (who.empty()) continue;
    (who == "ai" ? ai : human) += 1;
    int64_t n = i + 1;
    if (!want.empty() && std::get<1>(want.back()) == n - 1 && std::get<2>(want.back()) == who)
      std::get<1>(want.back()) = n;
    else
      want.emplace_back(n, n, who);
  }
  std::vector<std::tuple<int64_t, int64_t, std::string>> got;
  for (const auto& r : c.files[0].line_ranges) got.emplace_back(r.start, r.end, r.attribution);
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.files[0].ai_lines_added, ai);
  EXPECT_EQ(c.files[0].human_lines_added, human);
}

TEST(Enrich, LongBlameOfMixedCommits) {
  for (int lines : {300, 30000}) EnrichMixedBlame(lines);
}

// The matching spread over threads by key must give every line the verdict
// the one-thread matching gives it. Each case draws blames from a small set
// of texts, so that keys repeat within and across paths and sessions, and
// the pools run dry part way.
struct KeyedCase {
  const char* name;
  int texts;        // distinct line texts
  int paths;        // blamed paths
  int lines;        // blamed lines per path
  int others;       // other sessions in the commits
  bool joined;      // a joined commit, with and without its own path
  bool renamed;     // files committed under an old name as well
  bool misfiled;    // a ledger filed under an ID that is not its own
  bool one_commit;  // every blamed line of the first commit, so runs are long
};

CodeChanges EnrichKeyed(const KeyedCase& kc, int matchers) {
  // The seed depends on the case and not on `matchers`, so each run of a case draws the same input
  // and results can be compared between calls. Adding, dropping or moving a draw below changes
  // what follows it, though alike for each number of matchers.
  std::mt19937 rng(uint32_t(kc.texts * 131 + kc.paths * 17 + kc.lines));
  auto text = [&] { return "t" + std::to_string(rng() % uint32_t(kc.texts)); };
  auto path = [](int p) { return "p" + std::to_string(p); };
  std::vector<std::string> ids = {"s"};
  for (int o = 0; o < kc.others; ++o) ids.push_back("o" + std::to_string(o));
  std::map<std::string, AILineAttribution> ledgers;
  for (const auto& id : ids) {
    std::map<std::string, std::vector<std::string>> written;
    for (int p = 0; p < kc.paths; ++p) {
      // A session writes a third as many lines as are blamed on the path, so with few texts the
      // pools run out before the blame does. With one line per path the division gives 0, and just
      // the old name's line is written.
      for (int i = 0; i < kc.lines / 3; ++i) written[path(p)].push_back(text());
      if (kc.renamed) written["old" + path(p)].push_back(text());
    }
    ledgers.emplace(id, Ledger(id, written));
  }
  // The key "x" and the ledger's own ID "o0" differ, and "x" is also put into the commits'
  // sessions below, so "o0" is reached under two names. The case must have at least one other
  // session for "o0" to exist.
  if (kc.misfiled) ledgers.emplace("x", Ledger("o0", {{path(0), {text(), text()}}}));
  std::vector<CommitLines> commits;
  for (int c = 0; c < 3; ++c) {
    CommitLines commit{.sha = "c" + std::to_string(c)};
    // One commit lists the sessions backwards, so an answer that depends on their order has to
    // keep to it on threads too.
    commit.session_ids = c == 1 ? std::vector<std::string>(ids.rbegin(), ids.rend()) : ids;
    if (kc.misfiled) commit.session_ids.push_back("x");
    for (int p = 0; p < kc.paths; ++p) {
      if (c == 2 && p % 2 == 1) continue;  // a commit without the path
      git::FileLines f{.path = path(p)};
      if (kc.renamed && c == 0) f.old_path = "old" + path(p);
      commit.files.push_back(std::move(f));
    }
    commits.push_back(std::move(commit));
  }
  if (kc.joined) {
    // With fewer than four lines a path both loops are skipped and the commit joins with an empty
    // map, which is still present and so still marks it as joined. The lines under "unblamed"
    // belong to a path that no blame asks for.
    std::map<std::string, std::vector<std::string>> joined;
    for (int i = 0; i < kc.lines / 4; ++i) joined[path(0)].push_back(F(text()));
    for (int i = 0; i < kc.lines / 4; ++i) joined["unblamed"].push_back(F(text()));
    commits.push_back({.sha = "j", .joined = joined});
  }
  std::map<std::string, std::vector<git::BlameLine>> blames;
  CodeChanges changes;
  for (int p = 0; p < kc.paths; ++p) {
    auto& blame = blames[path(p)];
    for (int i = 0; i < kc.lines; ++i) {
      // Out of ten picks three go to c0, two to c1, two to c2, one to the joined commit (or to c0
      // without one) and two to a commit Enrich isn't told of, which breaks the ranges.
      uint32_t pick = kc.one_commit ? 0 : rng() % 10;
      std::string sha = pick < 3   ? "c0"
                        : pick < 5 ? "c1"
                        : pick < 7 ? "c2"
                        : pick < 8 ? (kc.joined ? "j" : "c0")
                                   : "elsewhere";
      blame.push_back({sha, text()});
    }
    changes.files.push_back({.path = path(p), .status = "modified", .lines_added = kc.lines});
  }
  Enrich("s", ledgers, commits, blames, changes, matchers);
  return changes;
}

TEST(Enrich, MatchingByKeyOnThreadsGivesTheOneThreadVerdicts) {
  // Few texts make many lines contend for the same key; 100000 texts leave most lines without a
  // match. With a single text, each session's 6666 written copies face 20000 blamed lines per
  // path, all under one key, so the work can't be divided evenly by key.
  const KeyedCase cases[] = {
      {"repeated lines", 5, 1, 3000, 0, false, false, false, false},
      {"distinct lines", 100000, 1, 3000, 0, false, false, false, false},
      {"several sessions", 50, 2, 2000, 2, false, false, false, false},
      {"joined commits", 40, 3, 1500, 1, true, false, false, false},
      {"renames", 30, 2, 1500, 1, false, true, false, false},
      {"everything", 200, 4, 2500, 3, true, true, false, false},
      {"a misfiled ledger", 20, 2, 1000, 1, true, false, true, false},
      {"a line a path", 3, 5, 1, 1, true, true, false, false},
      // Longer than a slice of the ranges made apart: ranges and runs cross
      // the slices' edges.
      {"long ranges of one commit", 1, 2, 20000, 0, false, false, false, true},
      {"slices of mixed commits", 3, 2, 13000, 1, true, false, false, false},
  };
  // Puts the figures and ranges into one list that compares and prints as a whole. A file's row
  // ends in -1 and a range's in 0, so one can't pass for the other.
  auto flat = [](const CodeChanges& c) {
    std::vector<std::tuple<std::string, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>> out;
    for (const auto& f : c.files) {
      out.emplace_back(f.path, f.lines_added, f.ai_lines_added, f.human_lines_added, -1, -1, -1);
      for (const auto& r : f.line_ranges)
        out.emplace_back(r.attribution, r.start, r.end, 0, 0, 0, 0);
    }
    out.emplace_back("totals", c.lines_added, c.ai_lines_added, c.human_lines_added, 0, 0, 0);
    return out;
  };
  for (const KeyedCase& kc : cases) {
    SCOPED_TRACE(kc.name);
    CodeChanges one = EnrichKeyed(kc, 1);
    // Two results without any counted line would be equal too, so the reference run must have
    // counted something for the comparison to mean anything.
    EXPECT_GT(one.ai_lines_added + one.human_lines_added, 0);
    for (int matchers : {2, 3, 8}) {
      SCOPED_TRACE(matchers);
      EXPECT_EQ(flat(EnrichKeyed(kc, matchers)), flat(one));
    }
  }
}

}  // namespace
}  // namespace qb::trace::attribution
