/*
 * Feeds hand-written samples of git output to the parsers and checks the values, the error texts
 * or the empty results that come back. No git process runs and the tests share no state, so they
 * can run alone or in another order. Most tests walk a local table of cases and print the case's
 * input or name on a mismatch. A result that may hold a failure or nothing is first checked with
 * an ASSERT or has_value, because reading a value that is absent is undefined. Samples with NUL
 * bytes carry an explicit length, since a plain C string would end at the first NUL.
 */
#include "trace/git/parse.h"

#include <gtest/gtest.h>

#include "trace/git/run.h"

namespace qb::trace::git {
namespace {

// With an old count of 0 git names the line before the insertion, so the result is one higher:
// "-5,0" gives 6 and "-0,0" gives 1. Only a count written exactly "0" does this; "00" leaves 10 as
// it is. Adding one to the largest int64_t would overflow, so that header gives 0, the same answer
// as a malformed one, while one less still reaches the maximum.
TEST(GitParse, HunkOldStart) {
  struct Case {
    const char* header;
    int64_t want;
  } kCases[] = {
      {"@@ -12,3 +12,4 @@", 12},
      {"@@ -7 +7 @@ int f()", 7},
      {"@@ -5,0 +6,2 @@", 6},
      {"@@ -0,0 +1,3 @@", 1},
      {"@@", 0},
      {"@@ -x,1 +1 @@", 0},
      {"@@ -10,00 +1 @@", 10},
      {"", 0},
      {"@@ ", 0},
      {" \t@@\t-3,2  +4 @@", 3},
      {"@@ -9223372036854775807,0 +1 @@", 0},
      {"@@ -9223372036854775806,0 +1 @@", 9223372036854775807},
  };
  for (const auto& c : kCases) EXPECT_EQ(HunkOldStart(c.header), c.want) << c.header;
}

// A brace pair rewrites only the middle of the path, and its old side may be empty, as in "src/{
// => sub}/x.c". In "}odd{ => x" the braces come in the wrong order, so the field is split at the
// arrow instead. An arrow inside a quoted name is part of that name, and an unclosed quote means
// no rename.
TEST(GitParse, NumstatRenameAndStatus) {
  struct Case {
    const char* field;
    std::optional<std::string> want;
  } kCases[] = {
      {"src/{old => new}/app.c", "src/new/app.c"},
      {"{a => b}/x.c", "b/x.c"},
      {"src/{ => sub}/x.c", "src/sub/x.c"},
      {"old.c => new.c", "new.c"},
      {"plain.c", std::nullopt},
      {"}odd{ => x", "x"},
      // As git writes renames of names it quotes: each side whole.
      {"\"a\\tb.txt\" => \"c\\td.txt\"", "c\td.txt"},
      {"\"p\\tq/same.txt\" => r/same.txt", "r/same.txt"},
      {"r/same.txt => \"p\\tq/same.txt\"", "p\tq/same.txt"},
      {"\"x => y\\tz\"", std::nullopt},
      {"\"unclosed => x", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ResolveNumstatRename(c.field), c.want) << c.field;
  // Only the letter counts; the similarity score after R or C is ignored. An empty field falls
  // through to "modified" like an unknown letter.
  EXPECT_EQ(MapGitStatus("R087"), "renamed");
  EXPECT_EQ(MapGitStatus("C100"), "copied");
  EXPECT_EQ(MapGitStatus("A"), "created");
  EXPECT_EQ(MapGitStatus("D"), "deleted");
  EXPECT_EQ(MapGitStatus("T"), "modified");
  EXPECT_EQ(MapGitStatus(""), "modified");
}

TEST(GitParse, DiffStatsJoinNumstatWithNameStatus) {
  // The two outputs are joined on the new path: the brace form resolves to "src/new/app.c", which
  // is the last column of the R090 line. The lines "bad" and "X" lack their columns and are
  // skipped without failing the rest.
  auto c = ParseDiffStats("3\t1\tsrc/{old => new}/app.c\n-\t-\tlogo.png\n2\t0\tnew.txt\nbad\n",
                          "R090\tsrc/old/app.c\tsrc/new/app.c\nA\tlogo.png\nA\tnew.txt\nX");
  ASSERT_EQ(c.files.size(), 3u);
  EXPECT_EQ(c.files[0].path, "src/new/app.c");
  EXPECT_EQ(c.files[0].status, "renamed");
  EXPECT_EQ(c.files[0].lines_added, 3);
  EXPECT_EQ(c.files[0].lines_removed, 1);
  EXPECT_EQ(c.files[1].status, "created");
  EXPECT_EQ(c.files[1].lines_added, 0);  // binary
  // 3 + 0 + 2: the "-" counts of the binary file add nothing to the sums.
  EXPECT_EQ(c.lines_added, 5);
  EXPECT_EQ(c.lines_removed, 1);
  // The binary logo.png and new.txt are the created ones; the rename is counted as modified.
  EXPECT_EQ(c.files_created, 2);
  EXPECT_EQ(c.files_modified, 1);
}

// Both outputs quote the same names, so both must be unquoted before the join, or the paths would
// stay in git's escaped form. The octal escapes \303\251 stand for single bytes, here the two
// UTF-8 bytes of one letter.
TEST(GitParse, DiffStatsNameQuotedFilesAsTheyAre) {
  auto c = ParseDiffStats("4\t0\t\"caf\\303\\251.md\"\n1\t1\t\"tab\\there\"\n",
                          "A\t\"caf\\303\\251.md\"\nM\t\"tab\\there\"\n");
  ASSERT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[0].path, "caf\xc3\xa9.md");
  EXPECT_EQ(c.files[0].lines_added, 4);
  EXPECT_EQ(c.files[1].path, "tab\there");
  EXPECT_EQ(c.files[1].lines_removed, 1);

  auto renamed = ParseDiffStats("1\t0\t\"a\\tb.txt\" => \"c\\td.txt\"\n",
                                "R079\t\"a\\tb.txt\"\t\"c\\td.txt\"\n");
  ASSERT_EQ(renamed.files.size(), 1u);
  EXPECT_EQ(renamed.files[0].path, "c\td.txt");
  EXPECT_EQ(renamed.files[0].lines_added, 1);
}

// Commits are folded in list order. The later status wins, with two exceptions shown here: a
// created file that is then modified stays "created", and an empty status does not replace a known
// one. A deleted file that is created again ends as "created".
TEST(GitParse, SummingCommitsFoldsStatuses) {
  struct Case {
    std::vector<std::string> statuses;
    std::string want;
  } kCases[] = {
      {{"created", "modified"}, "created"},  {{"created", "deleted"}, "deleted"},
      {{"modified", "deleted"}, "deleted"},  {{"deleted", "created"}, "created"},
      {{"renamed", "modified"}, "modified"}, {{"modified", ""}, "modified"},
  };
  for (const auto& c : kCases) {
    session::CodeChanges total;
    std::map<std::string, FileAgg> agg;
    for (const auto& s : c.statuses) {
      session::CodeChanges one;
      one.lines_added = 2;
      one.files.push_back({.path = "f", .status = s, .lines_added = 2, .lines_removed = 1});
      AddCommitStats(total, agg, one);
    }
    FinalizeAggregatedFiles(total, agg);
    ASSERT_EQ(total.files.size(), 1u);
    EXPECT_EQ(total.files[0].status, c.want) << c.statuses[0] << "," << c.statuses[1];
    // Two commits of 2 added and 1 removed lines each give 4 and 2.
    EXPECT_EQ(total.files[0].lines_added, 4);
    EXPECT_EQ(total.files[0].lines_removed, 2);
    // The file is counted once, under its final status, and not once per commit; a tally made
    // while folding would give 2 here.
    EXPECT_EQ(total.files_deleted + total.files_created + total.files_modified, 1);
  }
}

TEST(GitParse, BranchLog) {
  // Fields end at 0x1f and records at 0x1e. The line feed after a 0x1e belongs to no record and
  // must not end up in the next id. The literals are split because a hex escape takes every hex
  // digit after it: "\x1f1700000000" in one piece would be a single, oversized escape.
  std::string out =
      "aaa\x1f"
      "1700000000\x1f"
      "p1 p2\x1f"
      "subject\n\nbody\n\x1e\n"
      "bbb\x1f"
      "1700000060\x1f\x1f"
      "root\x1e";
  auto list = ParseBranchLog(out, 3600);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].message, "subject\n\nbody");
  // Parents are counted from the blank-separated list, so "p1 p2" gives 2 and the empty field of a
  // root commit gives 0.
  EXPECT_EQ((*list)[0].parents, 2);
  EXPECT_EQ((*list)[1].parents, 0);
  EXPECT_EQ((*list)[1].committed_at, 1700000060);

  // Two fields instead of four fail the call, and the message shows the separator byte escaped so
  // that it can be read.
  auto short_rec = ParseBranchLog(
      "aaa\x1f"
      "1\x1e",
      0);
  ASSERT_FALSE(short_rec);
  EXPECT_EQ(short_rec.error().Message(), "git log: unexpected record \"aaa\\x1f1\"");
  auto bad_date = ParseBranchLog("aaa\x1fsoon\x1f\x1fm\x1e", 0);
  ASSERT_FALSE(bad_date);
  // Only the prefix is compared; the reason that follows comes from reading the number and is not
  // fixed here.
  EXPECT_TRUE(bad_date.error().Message().starts_with("git log aaa committer date \"soon\": "));
}

// Four file sections give three results, as the binary one has no hunks. The deleted file takes
// its path from the "---" line because its "+++" side is /dev/null. The tab after "my file.txt" is
// git's end mark for a name with blanks and is not part of the path.
TEST(GitParse, UnifiedDiffZero) {
  std::string out =
      "diff --git a/a.txt b/a.txt\n"
      "index 1..2 100644\n"
      "--- a/a.txt\n"
      "+++ b/a.txt\n"
      "@@ -3,2 +3,3 @@\n"
      "-old3\n"
      "--- a/looks like a header\n"
      "+new3\r\n"
      "+new4\n"
      "+new5\n"
      "@@ -10,0 +12 @@\n"
      "+tail\n"
      "\\ No newline at end of file\n"
      "diff --git a/img.png b/img.png\n"
      "Binary files a/img.png and b/img.png differ\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n"
      "diff --git a/my file.txt b/\"q\\tx.txt\"\n"
      "similarity index 90%\n"
      "rename from my file.txt\n"
      "rename to \"q\\tx.txt\"\n"
      "--- a/my file.txt\t\n"
      "@@ -1 +1 @@\n"
      "-a\n"
      "+b\n";
  auto files = ParseUnifiedDiffZero(out);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "a.txt");
  ASSERT_EQ(files[0].hunks.size(), 2u);
  EXPECT_EQ(files[0].hunks[0].old_start, 3);
  // The header "-3,2" promises two removed lines, so the second is content although it looks like
  // a file header. Only its first "-" is the diff marker, which leaves "-- a/looks like a header".
  // The carriage return of an added line is kept in the same way.
  EXPECT_EQ(files[0].hunks[0].removed,
            (std::vector<std::string>{"old3", "-- a/looks like a header"}));
  EXPECT_EQ(files[0].hunks[0].added, (std::vector<std::string>{"new3\r", "new4", "new5"}));
  EXPECT_EQ(files[0].hunks[1].old_start, 11);
  EXPECT_EQ(files[0].added.size(), 4u);
  EXPECT_EQ(files[1].path, "gone.txt");
  EXPECT_EQ(files[1].removed, std::vector<std::string>{"bye"});
  EXPECT_EQ(files[2].old_path, "my file.txt");
  EXPECT_EQ(files[2].path, "my file.txt");  // "--- a/" came after the rename lines
}

// The file names of a -U0 diff as git writes them, quoted or not.
TEST(GitParse, UnifiedDiffZeroNames) {
  struct Case {
    const char* header;  // the lines between "diff --git" and the hunk
    const char* want;
  } const kCases[] = {
      {"--- /dev/null\n+++ \"b/tab\\there.txt\"\n", "tab\there.txt"},
      {"--- /dev/null\n+++ \"b/new\\nline.txt\"\n", "new\nline.txt"},
      {"--- \"a/quo\\\"te.txt\"\n+++ \"b/quo\\\"te.txt\"\n", "quo\"te.txt"},
      {"--- \"a/gone\\tfile\"\n+++ /dev/null\n", "gone\tfile"},
      {"--- a/sp ace.txt\t\n+++ b/sp ace.txt\t\n", "sp ace.txt"},
      {"--- /dev/null\n+++ b/caf\xc3\xa9.txt\n", "caf\xc3\xa9.txt"},
      {"--- /dev/null\n+++ \"b/caf\\303\\251.txt\"\n", "caf\xc3\xa9.txt"},
  };
  for (const Case& c : kCases) {
    // "x y" has no a/ or b/ prefix and matches no expected path, so the result has to come from
    // the "---" and "+++" lines.
    std::string out = std::string("diff --git x y\n") + c.header + "@@ -0,0 +1 @@\n+line\n";
    auto files = ParseUnifiedDiffZero(out);
    ASSERT_EQ(files.size(), 1u) << c.header;
    EXPECT_EQ(files[0].path, c.want) << c.header;
  }
}

TEST(GitParse, UnquotePath) {
  EXPECT_EQ(UnquotePath("\"a\\tb\""), "a\tb");
  EXPECT_EQ(UnquotePath("\"caf\\303\\251\""), "caf\xc3\xa9");
  EXPECT_EQ(UnquotePath("\"q\\\"x\""), "q\"x");
  EXPECT_EQ(UnquotePath("plain name"), "plain name");
  // Without a closing quote the text is returned unchanged, with its opening quote.
  EXPECT_EQ(UnquotePath("\"broken"), "\"broken");
}

// A header line sets the current id and a line starting with a tab is content under it; the lines
// "author X" and "summary s" are passed over. The header with upper-case digits is not accepted as
// one, so "four" is still reported, but under the id before it.
TEST(GitParse, BlamePorcelainAcceptsBothFormats) {
  std::string sha1(40, 'a'), sha256(64, 'b');
  std::string out = sha1 + " 1 1 2\nauthor X\nsummary s\n\tone\n" + sha1 + " 2 2\n\ttwo\r\n" +
                    sha256 + " 3 3 1\n\tthree\n" + std::string(40, 'A') + " 4 4 1\n\tfour\n";
  auto lines = ParseBlamePorcelain(out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].sha, sha1);
  EXPECT_EQ(lines[1].text, "two\r");
  EXPECT_EQ(lines[2].sha, sha256);
  EXPECT_EQ(lines[3].sha, sha256);  // upper case is no object name of git's
}

// The path begins after the first tab and may contain more tabs. Stage 2 entries belong to an
// unresolved merge and are left out, as is the submodule entry with mode 160000. That leaves two
// regular files by default, and three entries once symbolic links (mode 120000) are asked for.
TEST(GitParse, StagedIndexAndBlobs) {
  std::string id(40, 'e');
  std::string ls;
  for (std::string rec :
       {"100644 " + id + " 0\ta\tb.txt", "120000 " + id + " 0\tlink",
        "100644 " + id + " 2\tconflict", "160000 " + id + " 0\tsub", "100755 " + id + " 0\tx.sh"})
    ls += rec + '\0';
  auto snap = ParseStagedIndex(std::string_view(ls.data(), ls.size()));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->size(), 2u);
  EXPECT_TRUE(snap->count("a\tb.txt"));
  EXPECT_EQ((*snap)["x.sh"], id);
  auto with_links =
      ParseStagedIndex(std::string_view(ls.data(), ls.size()), StagedKinds::kFilesAndLinks);
  ASSERT_TRUE(with_links) << with_links.error().Message();
  EXPECT_EQ(with_links->size(), 3u);
  EXPECT_EQ((*with_links)["link"], id);
  EXPECT_FALSE(with_links->count("sub") || with_links->count("conflict"));
  // Neither entry has just a mode, an id and a stage before its tab. Such an entry fails the call,
  // unlike the bad lines that ParseDiffStats skips. The message quotes the part before the tab
  // only.
  struct Bad {
    std::string_view out, error;
  } bad_index[] = {
      {std::string_view("1 2\tp\0", 6), "invalid staged index entry \"1 2\""},
      {"1  2 \v3 4\tp", "invalid staged index entry \"1  2 \\v3 4\""},
  };
  for (const auto& c : bad_index) {
    auto r = ParseStagedIndex(c.out);
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error().Message(), c.error);
  }

  // The size decides where the content ends, and a line feed must follow it. In the good case size
  // 3 covers "ab" and its own line feed, and the second line feed is the separator. With size 2
  // and "abc" the byte after the content is "c", so the size is refused, just like one that is
  // negative or runs past the end. A "missing" answer is an error here, since the ids come from
  // the index.
  struct Case {
    std::string out;
    std::string error;  // empty: success
  } kCases[] = {
      {id + " blob 3\nab\n\n", ""},
      {id + " missing\n", "invalid staged blob header for p: \"" + id + " missing\""},
      {id + " blob -1\nab\n", "invalid staged blob size for p: \"-1\""},
      {id + " blob 99\nab\n", "invalid staged blob size for p: \"99\""},
      {id + " blob 2\nabc", "invalid staged blob size for p: \"2\""},
      {"no line feed", "invalid staged blob header for p"},
  };
  for (const auto& c : kCases) {
    auto r = ParseStagedBlobs(c.out, {{"p", id}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)["p"], "ab\n");
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(GitParse, BaseBlobsAndBatchHeaders) {
  std::string id(40, 'e');
  // The tree's 3 bytes have to be stepped over even though it gives no entry; otherwise its
  // content would be read as the next header.
  std::string out = id + " blob 2\nhi\nHEAD:gone missing\n" + id + " tree 3\nxyz\n";
  auto r = ParseBaseBlobs(out, "HEAD", {"a", "gone", "dir"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["a"], "hi");
  // count comes first because operator[] would insert an absent key and hide the difference
  // between an entry without content and no entry.
  EXPECT_TRUE(r->count("gone") && !(*r)["gone"]);
  EXPECT_FALSE(r->count("dir"));
  auto bad = ParseBaseBlobs(id + " blob 5\nhi\n", "HEAD", {"a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid base blob size for a at HEAD: \"5\"");

  struct Case {
    const char* header;
    bool ok;
  } kCases[] = {{"x blob 3", true},        {"x blob -1", false}, {"x blob 2147483648", false},
                {"x blob 3 extra", false}, {"x blob", false},    {"x blob 1e3", false}};
  for (const auto& c : kCases) {
    // The limit is 2^30, so 2147483648 (2^31) is too large. The other refused headers have a
    // negative size, a field too many or too few, or a size that is not plain decimal digits.
    auto h = ParseBatchHeader(c.header, int64_t{1} << 30);
    EXPECT_EQ(h.has_value(), c.ok) << c.header;
    if (!h) {
      EXPECT_TRUE(h.error().Message().starts_with("unexpected git cat-file header \""));
    }
  }
}

// Only the first tab of a HEAD reflog line ends its fixed part, and the first two tabs of a `git
// reflog show` line do, so later tabs stay in the text. A line without a tab is still valid and
// has an empty message, but one id alone is not enough.
TEST(GitParse, ReflogLinesRenamesAndRevisions) {
  auto e = ParseReflogLine(std::string(40, '0') + " " + std::string(40, 'a') +
                           " A <a@b> 1 +0000\tcommit (initial): x\ty");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "commit (initial): x\ty");
  auto no_tab = ParseReflogLine("a b c");
  ASSERT_TRUE(no_tab);
  EXPECT_EQ(no_tab->message, "");
  EXPECT_FALSE(ParseReflogLine("onlyone\tmsg"));
  EXPECT_FALSE(ParseGitReflogLine("a\tb"));
  auto g = ParseGitReflogLine("abc\tHEAD@{1700000000}\tcommit: a\tb");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->subject, "commit: a\tb");

  const char kZ[] = "R100\0a\0b\0R090\0c d\0e\0R1\0f\0";
  // The - 1 drops the terminator the compiler adds and keeps the written NUL that ends the last
  // path. "R1" has an old path but no new one, so it gives no rename.
  std::string z(kZ, sizeof kZ - 1);
  auto renames = ParseRenamesZ(z);
  EXPECT_EQ(renames, (std::map<std::string, std::string>{{"a", "b"}, {"c d", "e"}}));

  for (const char* ok : {"HEAD", "HEAD^", "0123abcd", "0123abcd^"})
    EXPECT_TRUE(ValidRevision(ok)) << ok;
  // Ranges, branch names, reflog selectors, more than one "^" and too short an id are refused, and
  // so is text with a leading dash, which git would read as an option.
  for (const char* bad : {"", "--output=x", "HEAD~1", "main", "HEAD^^", "a..b", "@{1}", "abc"})
    EXPECT_FALSE(ValidRevision(bad)) << bad;
}

TEST(GitParse, BatchedRecords) {
  using namespace std::string_literals;
  const std::string a(40, 'a'), b(40, 'b'), c(64, 'c');
  struct SplitCase {
    const char* name;
    std::string out;
    std::optional<std::vector<std::pair<std::string, std::string>>> want;
  };
  // A NUL opens a record only when a full id and a line feed follow, so the NUL within "+\0 in a
  // line" stays in the text. The last three cases give none for the whole output, not the records
  // that could be read.
  const SplitCase kSplits[] = {
      {"nothing", "", std::vector<std::pair<std::string, std::string>>{}},
      {"records with and without a diff",
       "\0"s + a + "\n\nA\tx\n\0"s + b + "\n\0"s + c + "\n\n+\0 in a line\n"s,
       std::vector<std::pair<std::string, std::string>>{
           {a, "\nA\tx\n"}, {b, ""}, {c, "\n+\0 in a line\n"s}}},
      {"text before the first record", "A\tx\n\0"s + a + "\n", std::nullopt},
      {"a short id", "\0abc\n"s, std::nullopt},
      {"an id without its line end", "\0"s + a, std::nullopt},
  };
  for (const auto& t : kSplits) {
    auto got = SplitCommitRecords(t.out);
    ASSERT_EQ(got.has_value(), t.want.has_value()) << t.name;
    if (!got) continue;
    // The pairs are views into t.out; they are copied into strings only to compare them with the
    // expected ones.
    std::vector<std::pair<std::string, std::string>> owned(got->begin(), got->end());
    EXPECT_EQ(owned, *t.want) << t.name;
  }

  using Renames = std::vector<std::map<std::string, std::string>>;
  struct RenameCase {
    const char* name;
    std::string out;
    size_t count;
    std::optional<Renames> want;
  };
  // Each repeat of the header opens the next request's record, so two headers in a row mean a
  // request without renames, which still gets an empty map. This keeps results and requests
  // aligned by position. Empty output is right for count 0 and gives none for count 1.
  const RenameCase kRenames[] = {
      {"nothing asked", "", 0, Renames{}},
      {"a rename, then two records without",
       a + "\0R100\0old\0new\0R090\0x y\0z\0"s + a + "\0"s + a + "\0"s, 3,
       Renames{{{"old", "new"}, {"x y", "z"}}, {}, {}}},
      {"fewer records than asked", a + "\0"s + a + "\0"s, 3, std::nullopt},
      {"a cut rename", a + "\0R100\0old\0"s, 1, std::nullopt},
      {"no header first", "R100\0old\0new\0"s, 1, std::nullopt},
      {"nothing for a request", "", 1, std::nullopt},
  };
  for (const auto& t : kRenames) {
    auto got = ParseRenameRecordsZ(t.out, a, t.count);
    ASSERT_EQ(got.has_value(), t.want.has_value()) << t.name;
    if (!got) continue;
    EXPECT_EQ(*got, *t.want) << t.name;
  }

  // The second name contains a blank, so "HEAD:a b missing" cannot be split at its first blank.
  // The answer has to match the name asked at that position, which is why "HEAD:a missing" is
  // refused.
  const std::vector<std::string> names = {"HEAD^{commit}", "HEAD:a b", a};
  struct TypeCase {
    const char* name;
    std::string out;
    std::optional<std::vector<ObjectType>> want;
  };
  const TypeCase kTypes[] = {
      {"found, missing and ambiguous", b + " commit\nHEAD:a b missing\n" + a + " ambiguous\n",
       std::vector<ObjectType>{{b, "commit"}, {"HEAD:a b", "missing"}, {a, "ambiguous"}}},
      {"a blob under a name with blanks", b + " commit\n" + c + " blob\n" + a + " tree\n",
       std::vector<ObjectType>{{b, "commit"}, {c, "blob"}, {a, "tree"}}},
      {"another name's missing answer", b + " commit\nHEAD:a missing\n" + a + " tree\n",
       std::nullopt},
      {"an answer short", b + " commit\n" + c + " blob\n", std::nullopt},
      {"an answer too many", b + " commit\n" + c + " blob\n" + a + " tree\nx\n", std::nullopt},
      {"a cut last line", b + " commit\n" + c + " blob\n" + a + " tree", std::nullopt},
      {"no object id", "HEAD commit\n" + c + " blob\n" + a + " tree\n", std::nullopt},
  };
  for (const auto& t : kTypes) {
    auto got = ParseObjectTypes(t.out, names);
    ASSERT_EQ(got.has_value(), t.want.has_value()) << t.name;
    if (!got) continue;
    EXPECT_EQ(*got, *t.want) << t.name;
  }

  struct AttrCase {
    const char* name;
    std::string out;
    size_t count;
    std::optional<std::vector<std::string>> want;
  };
  // An answer is a path, the attribute and its value, each ended by a NUL. The parser is given the
  // attribute and a count but not the paths, so those two are what it can check the output
  // against.
  const AttrCase kAttrs[] = {
      {"two paths", "a\0linguist-generated\0set\0b c\0linguist-generated\0unspecified\0"s, 2,
       std::vector<std::string>{"set", "unspecified"}},
      {"another attribute", "a\0diff\0set\0"s, 1, std::nullopt},
      {"fewer answers than paths", "a\0linguist-generated\0set\0"s, 2, std::nullopt},
      {"a cut answer", "a\0linguist-generated\0"s, 1, std::nullopt},
  };
  for (const auto& t : kAttrs) {
    auto got = ParseCheckAttrZ(t.out, "linguist-generated", t.count);
    ASSERT_EQ(got.has_value(), t.want.has_value()) << t.name;
    if (!got) continue;
    EXPECT_EQ(*got, *t.want) << t.name;
  }
}

}  // namespace
}  // namespace qb::trace::git
