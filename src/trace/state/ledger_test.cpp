#include "trace/state/ledger.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "trace/git/json_fields.h"
#include "trace/state/fixture_test.h"
#include "trace/state/fsio.h"
#include "trace/state/store.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadText;

const base::TimePoint kT{std::chrono::seconds(1772356500) + std::chrono::milliseconds(500)};

TEST(LineCounts, Operations) {
  LineCounts mixed;
  mixed.AddAll(
      std::vector<std::string>{"ba7816bf8f01cfea", "BA7816BF8F01CFEA", "ba7816bf8f01cfea"});
  EXPECT_EQ(mixed.Count("ba7816bf8f01cfea"), 2u);
  EXPECT_EQ(mixed.Missing(nullptr),
            (std::vector<std::string>{"BA7816BF8F01CFEA", "ba7816bf8f01cfea", "ba7816bf8f01cfea"}));
  EXPECT_TRUE(mixed.Take("BA7816BF8F01CFEA"));
  EXPECT_FALSE(mixed.Take("BA7816BF8F01CFEA"));
  LineCounts c;
  c.AddAll(std::vector<std::string>{"a", "a", "b"});
  EXPECT_EQ(c.Len(), 3u);
  LineCounts other;
  other.Add("a");
  EXPECT_EQ(c.Missing(&other), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Missing(nullptr), (std::vector<std::string>{"a", "a", "b"}));
  LineCounts copy = c.Clone();
  EXPECT_TRUE(copy.Take("b"));
  EXPECT_FALSE(copy.Take("b"));
  EXPECT_EQ(copy.Count("b"), 0u);
  EXPECT_EQ(c.Count("b"), 1u);
  EXPECT_EQ(copy.Len(), 2u);
}

// Only sixteen lower-case hex digits are a fingerprint's key, read with
// the first digit as the highest; any other text is kept as it is.
TEST(LineCounts, WhichTextsAreKeys) {
  struct Case {
    std::string text;
    bool key;
  };
  const Case kCases[] = {
      {"0123456789abcdef", true},
      {"fedcba9876543210", true},
      {"0000000000000000", true},
      {"ffffffffffffffff", true},
      {"8000000000000001", true},
      {"0123456789abcdeF", false},
      {"A123456789abcdef", false},
      {"/123456789abcdef", false},
      {"0123456789abcde:", false},
      {"0123456789abcde`", false},
      {"0123456789abcdeg", false},
      {"0123456789abcde ", false},
      {"\x80"
       "123456789abcdef",
       false},
      {"0123456789abcde\xff", false},
      {std::string("0123456\0"
                   "89abcdef",
                   16),
       false},
      {"0123456789abcde", false},
      {"0123456789abcdef0", false},
  };
  for (const auto& c : kCases) {
    LineCounts counts;
    counts.Add(c.text);
    EXPECT_EQ(counts.Missing(nullptr), std::vector<std::string>{c.text}) << c.text;
    EXPECT_EQ(counts.Count(c.text), 1u) << c.text;
    if (c.key) {
      EXPECT_TRUE(counts.TakeKey(std::stoull(c.text, nullptr, 16))) << c.text;
      EXPECT_TRUE(counts.Empty()) << c.text;
    }
  }
}

TEST(LineCounts, AgreesWithAMapUnderRandomOperations) {
  std::mt19937 rng(7);
  LineCounts c;
  std::map<std::string, size_t> want;
  for (int i = 0; i < 200000; ++i) {
    std::string key = fmt::format("{:016x}", uint64_t(rng() % 300) << (rng() % 2 ? 0 : 40));
    if (rng() % 3) {
      c.Add(key);
      ++want[key];
    } else {
      bool had = want[key] > 0;
      ASSERT_EQ(c.Take(key), had) << i;
      if (had) --want[key];
    }
    if (i % 1000 == 0) {
      for (const auto& [k, n] : want) ASSERT_EQ(c.Count(k), n) << k;
    }
  }
  size_t total = 0;
  for (const auto& [k, n] : want) total += n;
  EXPECT_EQ(c.Len(), total);
  EXPECT_EQ(c.Missing(nullptr).size(), total);
}

TEST(LedgerEntry, Encoding) {
  LedgerEntry e{.session_id = "s", .file = "a<b>.cc", .recorded_at = LedgerTimestamp(kT)};
  EXPECT_EQ(EncodeLedgerEntry(e), R"({"session_id":"s","file":"a\u003cb\u003e.cc","ranges":null,)"
                                  R"("recorded_at":"2026-03-01T09:15:00.5Z"})"
                                  "\n");
  e.ranges = {{1, 2, ""}, {4, 4, "ai"}};
  e.has_lines = true;
  e.lines_added = 3;
  EXPECT_EQ(EncodeLedgerEntry(e),
            R"({"session_id":"s","file":"a\u003cb\u003e.cc","ranges":[{"start":1,"end":2},)"
            R"({"start":4,"end":4,"attribution":"ai"}],"recorded_at":"2026-03-01T09:15:00.5Z",)"
            R"("lines":{},"lines_added":3})"
            "\n");
  auto back = DecodeLedgerEntry(EncodeLedgerEntry(e));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_lines);
  EXPECT_EQ(back->ranges.size(), 2u);
  EXPECT_EQ(LedgerTimestamp(base::TimePoint(std::chrono::seconds(1772356500))),
            "2026-03-01T09:15:00Z");
}

// The entry as the JSON writer makes it from a tree: the encoder writes
// member by member and must give the same bytes.
std::string TreeEncoding(const LedgerEntry& e) {
  auto set = [](const LineSet& s) {
    base::Json j = base::Json::object();
    if (!s.AddedTexts().empty()) j["added"] = s.AddedTexts();
    if (!s.RemovedTexts().empty()) j["removed"] = s.RemovedTexts();
    return j;
  };
  base::Json j = base::Json::object();
  if (!e.session_id.empty()) j["session_id"] = e.session_id;
  j["file"] = e.file;
  if (e.ranges.empty()) {
    j["ranges"] = nullptr;
  } else {
    base::Json ranges = base::Json::array();
    for (const auto& r : e.ranges) {
      base::Json o = base::Json::object();
      o["start"] = r.start;
      o["end"] = r.end;
      if (!r.attribution.empty()) o["attribution"] = r.attribution;
      ranges.push_back(std::move(o));
    }
    j["ranges"] = std::move(ranges);
  }
  if (!e.recorded_at.empty()) j["recorded_at"] = e.recorded_at;
  if (!e.consumed_by.empty()) j["consumed_by"] = e.consumed_by;
  if (e.consumed_seq != 0) j["consumed_seq"] = e.consumed_seq;
  if (e.has_lines) j["lines"] = set(e.lines);
  if (e.lines_added != 0) j["lines_added"] = e.lines_added;
  if (e.lines_removed != 0) j["lines_removed"] = e.lines_removed;
  if (e.has_settled) j["settled"] = set(e.settled);
  return git::DumpJSON(j, -1) + "\n";
}

TEST(LedgerEntry, EncodingMatchesTheJSONWriter) {
  const std::string odd = "q\"b\\s/\t\n\x01\x7f<>&\xc3\xa9\xff\xe2\x80\xa8";
  const std::vector<LedgerEntry> cases = {
      {.file = ""},
      {.file = "a.cc", .has_lines = true},
      {.file = "a.cc", .has_settled = true},
      {.session_id = odd, .file = odd, .recorded_at = odd, .consumed_by = odd},
      {.file = "r", .ranges = {{INT64_MIN, INT64_MAX, odd}, {0, -1, ""}, {-7, 0, "ai"}}},
      {.file = "n", .consumed_seq = INT64_MIN, .lines_added = -1, .lines_removed = INT64_MAX},
      {.file = "l",
       .has_lines = true,
       .lines = {{"ba7816bf8f01cfea", "", odd}, {}},
       .lines_removed = 3},
      {.file = "l",
       .has_lines = true,
       .lines = {{}, {"e3b0c44298fc1c14", "e3b0c44298fc1c14"}},
       .has_settled = true,
       .settled = {{"x"}, {"y", odd}}},
      {.file = "l",
       .has_lines = true,
       .lines = {{odd, "ba7816bf8f01cfea", "BA7816BF8F01CFEA", "0123456789abc<>&", "",
                  "e3b0c44298fc1c14", "e3b0c44298fc1c1"},
                 {"e3b0c44298fc1c14", odd}},
       .has_settled = true,
       .settled = {{"x"}, {"y", odd}}},
      {.session_id = "s",
       .file = "src/a.cc",
       .ranges = {{1, 2, ""}},
       .recorded_at = "2026-03-01T09:15:00.5Z",
       .consumed_by = "c1",
       .consumed_seq = 4,
       .has_settled = true,
       .settled = {{"ba7816bf8f01cfea"}, {}}},
      // Fingerprints kept as keys are written after the texts of their list,
      // as their sixteen hex digits (leading zeros kept).
      {.file = "k",
       .has_lines = true,
       .lines = {.added_keys = {0xba7816bf8f01cfeaull}},
       .has_settled = true,
       .settled = {.added = {"not a key", "e3b0c44298fc1c14"},
                   .added_keys = {0, 0xffffffffffffffffull, 0x0123456789abcdefull},
                   .removed_keys = {0xe3b0c44298fc1c14ull}}},
      {.file = "k", .has_settled = true, .settled = {.removed = {"x"}, .removed_keys = {7}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(EncodeLedgerEntry(cases[i]), TreeEncoding(cases[i])) << i;
    if (cases[i].file != "k") continue;
    // What is read back is the lists as written, all texts.
    auto back = DecodeLedgerEntry(EncodeLedgerEntry(cases[i]));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(back->lines.added, cases[i].lines.AddedTexts()) << i;
    EXPECT_EQ(back->settled.added, cases[i].settled.AddedTexts()) << i;
    EXPECT_EQ(back->settled.removed, cases[i].settled.RemovedTexts()) << i;
  }
  EXPECT_EQ((LineSet{.added_keys = {0x0123456789abcdefull}}.AddedTexts()),
            std::vector<std::string>{"0123456789abcdef"});
}

// Sixteen-byte strings, the fingerprints' length, decode as any string does.
TEST(LedgerEntry, DecodesSixteenByteStrings) {
  struct Case {
    std::string text;  // as written inside the quotes
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ba7816bf8f01cfea", "ba7816bf8f01cfea"},
      {"BA7816BF8F01CFEA", "BA7816BF8F01CFEA"},
      {"0123456789abcde\\", std::nullopt},  // escapes the closing quote
      {"01234567\\\"abcdef", "01234567\"abcdef"},
      {"0123456789abcd\\n", "0123456789abcd\n"},
      {"0123456789abcd\xc3\xa9", "0123456789abcd\xc3\xa9"},
      {"0123456789abcde\xff", "0123456789abcde\xef\xbf\xbd"},
      {"0123456789abcde\t", std::nullopt},
      {"0123456789abcde\x7f", "0123456789abcde\x7f"},
  };
  for (const auto& c : cases) {
    std::string line = R"({"file":"f","lines":{"added":[ ")" + c.text + R"(" ,"x"]}})";
    auto e = DecodeLedgerEntry(line);
    if (!c.want) {
      EXPECT_FALSE(e) << c.text;
      continue;
    }
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->lines.added, (std::vector<std::string>{*c.want, "x"})) << c.text;
  }
}

class LedgerTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_->SetClock([] { return kT; });
  }
  base::Status Edit(const std::string& file, std::vector<std::string> added,
                    std::vector<std::string> removed = {}) {
    return store_->RecordEdit("s", file,
                              {.ranges = {{1, int64_t(added.size()), ""}},
                               .lines = {added, removed},
                               .added_count = int64_t(added.size()),
                               .removed_count = int64_t(removed.size())});
  }
  AILineAttribution Load() { return store_->LoadAILineAttribution("s"); }
};

// The one-file replay an edit hook uses must give what the whole replay
// gives for that file, whatever else the ledger holds and however the name
// is written.
TEST(ReplayOpenLines, AgreesWithTheWholeReplay) {
  auto edit = [](std::string file, std::vector<std::string> added,
                 std::vector<std::string> removed = {}) {
    return EncodeLedgerEntry({.file = std::move(file),
                              .has_lines = true,
                              .lines = {std::move(added), std::move(removed)}});
  };
  auto settle = [](std::string file, std::vector<std::string> added, std::string by = "") {
    return EncodeLedgerEntry({.file = std::move(file),
                              .consumed_by = std::move(by),
                              .has_settled = true,
                              .settled = {std::move(added), {}}});
  };
  const std::string fp = "ba7816bf8f01cfea", fp2 = "e3b0c44298fc1c14";
  struct Case {
    std::string name, file, ledger;
  } cases[] = {
      {"edits and a settle", "a.cc",
       edit("a.cc", {fp, fp2}) + edit("a.cc", {"x"}, {fp}) + settle("a.cc", {fp2})},
      {"names holding the name", "a.cc",
       edit("src/a.cc", {fp}) + edit("a.cc.orig", {fp2}) + edit("a.cc", {"y"})},
      {"only other files", "a.cc", edit("b.cc", {fp}) + settle("b.cc", {fp})},
      {"settled before any edit", "a.cc", settle("a.cc", {fp}) + edit("a.cc", {fp})},
      {"ranges only", "a.cc", EncodeLedgerEntry({.file = "a.cc", .ranges = {{1, 2, ""}}})},
      {"consumed by a commit", "a.cc",
       edit("a.cc", {fp, fp2}) + settle("a.cc", {fp}, "0123456789abcdef0123456789abcdef01234567")},
      {"escaped name", "a.cc",
       edit("a.cc", {fp}) + R"({"file":"a\u002ecc","lines":{"added":["z"]}})"
                            "\n"},
      {"invalid UTF-8 read as U+FFFD", "\xef\xbf\xbd.cc",
       "{\"file\":\"\xff.cc\",\"lines\":{\"added\":[\"w\"]}}\n" + edit("\xef\xbf\xbd.cc", {fp})},
      {"the name only in an unended last line", "a.cc",
       [&] {
         std::string last = edit("a.cc", {fp});
         last.pop_back();
         return edit("b.cc", {fp}) + edit("c.cc", {fp2}) + last;
       }()},
      {"the name after many other files' lines", "a.cc",
       [&] {
         std::string l;
         for (int i = 0; i < 50; ++i) l += edit("b" + std::to_string(i) + ".cc", {fp});
         return l + edit("a.cc", {fp2}) + edit("b.cc", {fp}) + edit("a.cc", {fp}, {fp2});
       }()},
      {"a name holding a line feed", "a\nb",
       edit("a\nb", {fp}) + "[\"a\nb\"]\n" + edit("a\nb", {fp2})},
      {"an empty name", "", edit("", {fp}) + edit("b.cc", {fp2}) + settle("", {fp})},
      {"torn and foreign lines", "a.cc",
       edit("a.cc", {fp}) + "{\"file\":\"a.cc\",\"lines\":{\"added\":[\"b\"]\n\n[1]\n" +
           edit("a.cc", {fp2})},
  };
  for (const auto& c : cases) {
    AILineAttribution whole = ReplayLedger("s", c.ledger);
    std::optional<OpenLines> one = ReplayOpenLines(c.ledger, c.file);
    auto it = whole.open.find(c.file);
    ASSERT_EQ(one.has_value(), it != whole.open.end()) << c.name;
    if (!one) continue;
    EXPECT_EQ(one->added.Missing(nullptr), it->second.added.Missing(nullptr)) << c.name;
    EXPECT_EQ(one->removed.Missing(nullptr), it->second.removed.Missing(nullptr)) << c.name;
  }
}

// The one-file replay says where the file's edits wrote, oldest first,
// from the entries that carry lines, and keeps only the latest places.
TEST(ReplayOpenLines, PlacesOfTheFilesEdits) {
  using Places = std::vector<std::pair<int64_t, int64_t>>;
  auto edit = [](std::string file, std::vector<LineRange> ranges, bool lines = true) {
    return EncodeLedgerEntry({.file = std::move(file),
                              .ranges = std::move(ranges),
                              .has_lines = lines,
                              .lines = {{"ba7816bf8f01cfea"}, {}}});
  };
  std::string many;
  for (int64_t i = 1; i <= 600; ++i) many += edit("a.cc", {{i, i, ""}});
  Places latest;
  for (int64_t i = 345; i <= 600; ++i) latest.emplace_back(i, i);
  const std::string settle = EncodeLedgerEntry(
      {.file = "a.cc", .has_settled = true, .settled = {{"ba7816bf8f01cfea"}, {}}});
  struct Case {
    std::string name, ledger;
    Places want;
  } cases[] = {
      {"in order",
       edit("a.cc", {{1, 3, ""}, {9, 9, ""}}) + edit("a.cc", {{4, 5, ""}}),
       {{1, 3}, {9, 9}, {4, 5}}},
      {"other files left out", edit("b.cc", {{7, 7, ""}}) + edit("a.cc", {{2, 2, ""}}), {{2, 2}}},
      {"entries without lines left out",
       edit("a.cc", {{8, 8, ""}}, false) + edit("a.cc", {{2, 2, ""}}) + settle,
       {{2, 2}}},
      {"no ranges", edit("a.cc", {}), {}},
      {"only the latest kept", many, latest},
  };
  for (const auto& c : cases) {
    std::optional<OpenLines> one = ReplayOpenLines(c.ledger, "a.cc");
    ASSERT_TRUE(one) << c.name;
    EXPECT_EQ(one->written_at, c.want) << c.name;
  }
}

// The tables of `files` in a replayed record, as text: two replays agree
// on those files when these agree.
std::string TablesOf(const AILineAttribution& a, const std::vector<std::string>& files) {
  std::string out = "session " + a.session_id + "\n";
  auto counts = [](const auto& table, const std::string& file) {
    auto it = table.find(file);
    return it == table.end() ? std::string("-") : fmt::format("{}", it->second.Missing(nullptr));
  };
  for (const std::string& f : std::set<std::string>(files.begin(), files.end())) {
    out += "file " + f + ":";
    if (auto it = a.files.find(f); it != a.files.end())
      for (const auto& r : it->second)
        out += fmt::format(" {}-{}{}", r.start, r.end, r.attribution);
    if (auto it = a.pending.find(f); it != a.pending.end())
      out +=
          fmt::format(" pending {} #{}", it->second.at.time_since_epoch().count(), it->second.seq);
    out += " written " + counts(a.written, f) + " erased " + counts(a.erased, f);
    if (auto it = a.open.find(f); it != a.open.end())
      out += fmt::format(" open {} {}", it->second.added.Missing(nullptr),
                         it->second.removed.Missing(nullptr));
    if (auto it = a.legacy.find(f); it != a.legacy.end()) out += " legacy";
    if (auto it = a.generated.find(f); it != a.generated.end())
      out += fmt::format(" generated {}/{}", it->second.added, it->second.removed);
    out += "\n";
  }
  return out;
}

// Ledgers of edits, settles, commits and damaged lines, each with some
// files to ask for (among them one the ledger lacks).
struct SampleLedger {
  std::string name, ledger;
  std::vector<std::string> files;
};

std::vector<SampleLedger> SampleLedgers() {
  const std::string t = "2026-03-01T09:15:00.5Z", t2 = "2026-03-01T09:16:00Z";
  auto edit = [&](std::string file, std::vector<std::string> added,
                  std::vector<std::string> removed = {}, std::string at = "") {
    return EncodeLedgerEntry({.file = std::move(file),
                              .ranges = {{1, 2, "ai"}},
                              .recorded_at = at.empty() ? t : at,
                              .has_lines = true,
                              .lines = {std::move(added), std::move(removed)},
                              .lines_added = 2});
  };
  auto ranges = [&](std::string file) {
    return EncodeLedgerEntry({.file = std::move(file), .ranges = {{3, 4, ""}}, .recorded_at = t});
  };
  auto consumed = [&](std::string file, int64_t seq, std::vector<std::string> added = {}) {
    return EncodeLedgerEntry({.file = std::move(file),
                              .recorded_at = t,
                              .consumed_by = "c1",
                              .consumed_seq = seq,
                              .has_settled = true,
                              .settled = {std::move(added), {}}});
  };
  const std::string fp = "ba7816bf8f01cfea", fp2 = "e3b0c44298fc1c14";
  const std::string torn = "{\"file\":\"a\",\"lines\":{\"added\":[\"b\"]\n\n[1]\n";
  return {
      {"edits, settles and a commit",
       edit("a", {fp, fp2}) + edit("b", {fp}) + edit("a", {"x"}, {fp}) + consumed("a", 3, {fp2}),
       {"a"}},
      {"other files number the lines",
       edit("b", {fp}) + torn + ranges("a") + edit("b", {"y"}),
       {"a"}},
      {"a commit of a ranges-only edit, numbered before it",
       edit("b", {fp}) + ranges("a") + consumed("a", 1),
       {"a"}},
      {"a commit of a ranges-only edit, numbered at it",
       edit("b", {fp}) + torn + ranges("a") + consumed("a", 2),
       {"a"}},
      {"the session ID of another file's later line",
       edit("a", {fp}) + R"({"session_id":"other","file":"b","settled":{}})" + "\n",
       {"a"}},
      {"several files, one of them twice",
       edit("a", {fp}) + edit("b", {fp2}, {}, t2) + edit("c", {"z"}) + edit("b", {}, {fp2}),
       {"b", "a", "b", "missing"}},
      {"no files", edit("a", {fp}), {}},
      {"escaped and invalid names",
       R"({"file":"a\u002ecc","lines":{"added":["z"]},"recorded_at":")" + t + "\"}\n" +
           "{\"file\":\"\xff.cc\",\"lines\":{\"added\":[\"w\"]}}\n",
       {"a.cc", "\xef\xbf\xbd.cc"}},
      {"settled before any edit", consumed("a", 0, {fp}) + edit("a", {fp}), {"a"}},
      {"a file named twice, another file first",
       R"({"file":"b","lines":{"added":[")" + fp + R"("]},"recorded_at":")" + t +
           R"(","file":"a"})" + "\n" + R"({"file":"a","lines":{"removed":["x"]},"file":"b"})" +
           "\n" + R"({"lines":{"added":["y"]},"file":"a"})" + "\n",
       {"a"}},
  };
}

// The replay of some files that the commit hooks use must give for those
// files what the whole replay gives, with the numbers and session ID that
// the other files' lines decide, and nothing of any other file.
TEST(ReplayLedgerFiles, AgreesWithTheWholeReplay) {
  for (const auto& c : SampleLedgers()) {
    AILineAttribution whole = ReplayLedger("s", c.ledger);
    AILineAttribution some = ReplayLedgerFiles("s", c.ledger, c.files);
    EXPECT_EQ(TablesOf(some, c.files), TablesOf(whole, c.files)) << c.name;
    std::set<std::string> asked(c.files.begin(), c.files.end());
    for (const auto& [file, r] : some.files) EXPECT_TRUE(asked.contains(file)) << c.name << file;
    for (const auto& [file, o] : some.open) EXPECT_TRUE(asked.contains(file)) << c.name << file;
  }
}

// The post-commit hook's replay makes the open lines and pending edits
// alone, as the replay of those files makes them.
TEST(ReplayLedgerOpenWork, IsTheFilesReplayWithoutHistory) {
  for (const auto& c : SampleLedgers()) {
    AILineAttribution some = ReplayLedgerFiles("s", c.ledger, c.files);
    AILineAttribution open = ReplayLedgerOpenWork("s", c.ledger, c.files);
    EXPECT_EQ(open.session_id, some.session_id) << c.name;
    EXPECT_TRUE(open.files.empty() && open.written.empty() && open.erased.empty() &&
                open.legacy.empty() && open.generated.empty())
        << c.name;
    some.files.clear();
    some.written.clear();
    some.erased.clear();
    some.legacy.clear();
    some.generated.clear();
    EXPECT_EQ(TablesOf(open, c.files), TablesOf(some, c.files)) << c.name;
    EXPECT_EQ(open.open.size(), some.open.size()) << c.name;
    EXPECT_EQ(open.pending.size(), some.pending.size()) << c.name;
  }
}

// The push's replay leaves out the open work alone: every other table of
// every file is the whole replay's.
TEST(ReplayLedgerHistory, IsTheWholeReplayWithoutOpenWork) {
  for (const auto& c : SampleLedgers()) {
    AILineAttribution whole = ReplayLedger("s", c.ledger);
    AILineAttribution history = ReplayLedgerHistory("s", c.ledger);
    EXPECT_TRUE(history.open.empty()) << c.name;
    EXPECT_TRUE(history.pending.empty()) << c.name;
    std::vector<std::string> files = c.files;
    for (const auto& [file, ranges] : whole.files) files.push_back(file);
    for (const auto& [file, ranges] : history.files) files.push_back(file);
    whole.open.clear();
    whole.pending.clear();
    EXPECT_EQ(TablesOf(history, files), TablesOf(whole, files)) << c.name;
    EXPECT_EQ(history.files.size(), whole.files.size()) << c.name;
  }
}

// Replay reads a list's fingerprints straight as keys; it must count what
// counting the entry's decoded texts one by one counts, however a list is
// spelt and whatever the tables held before.
TEST(Replay, CountsTheDecodedTexts) {
  const std::string fp = "ba7816bf8f01cfea", fp2 = "e3b0c44298fc1c14";
  auto quoted = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "\"" : ",\"") + t + "\"";
    return out;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(fmt::format("{:016x}", uint64_t(i % 97) * 0x9e37));
  auto edit = [](std::string lists) {
    return R"({"file":"f","recorded_at":"2026-03-01T09:15:00.5Z","lines":{)" + lists + "}}\n";
  };
  const std::string before =
      edit(R"("added":[")" + fp + R"(",")" + fp + R"(","x"],"removed":[")" + fp2 + R"("])");
  struct Case {
    std::string name, line;
  } cases[] = {
      {"the writer's form", edit(R"("added":[)" + quoted(many) + "]")},
      {"removed and added",
       edit(R"("removed":[)" + quoted(many) + R"(],"added":[)" + quoted({fp, fp2, fp}) + "]")},
      {"blanks around members", edit(R"("added":[ ")" + fp + R"(" , ")" + fp2 + "\"\t,\"" + fp +
                                     R"("],"removed":[")" + fp + R"(" ])")},
      {"escapes spelling fingerprints",
       edit(R"("added":["\u0062a7816bf8f01cfea",")" + fp + R"(","e3b0c44298fc1c1\u0034"])")},
      {"texts beside fingerprints",
       edit(R"("added":[")" + fp + R"(","BA7816BF8F01CFEA","ba7816bf8f01cfe",")" + fp +
            R"(0",null,"",")" + fp + "\",\"ba7816bf8f01cfe\xc3\xa9\",\"x\",\"" + fp2 + R"("])")},
      {"a fingerprint with a quote inside",
       edit(R"("added":["ba7816bf\"8f01cfe",")" + fp + R"("])")},
      {"the last member a fingerprint",
       edit(R"("removed":[")" + fp2 + R"("],"added":[")" + fp + R"(",")" + fp2 + R"("])")},
      {"a torn list", edit(R"("added":[")" + fp + R"(",")" + fp2 + R"(",)")},
      {"a list member of another type", edit(R"("added":[")" + fp + R"(",")" + fp2 + R"(",7])")},
      {"a list ended early", R"({"file":"f","lines":{"added":[")" + fp + R"(",")" + fp2 + "\",\""},
      {"settled lists", before + R"({"file":"f","settled":{"added":[")" + fp + R"(","x",")" + fp +
                            R"("],"removed":[")" + fp2 + R"(",")" + fp2 + R"("]}})" + "\n"},
  };
  for (const auto& c : cases) {
    for (const std::string& ledger : {c.line, before + c.line}) {
      // The same replay over each entry's decoded texts.
      LineCounts written, erased, added, removed;
      for (size_t pos = 0; pos < ledger.size();) {
        size_t nl = std::min(ledger.find('\n', pos), ledger.size());
        auto e = DecodeLedgerEntry(std::string_view(ledger).substr(pos, nl - pos));
        pos = nl + 1;
        if (!e) continue;
        if (e->has_settled) {
          for (const auto& t : e->settled.added) added.Take(t);
          for (const auto& t : e->settled.removed) removed.Take(t);
          continue;
        }
        for (const auto& t : e->lines.removed) {
          erased.Add(t);
          if (!added.Take(t)) removed.Add(t);
        }
        for (const auto& t : e->lines.added) {
          written.Add(t);
          if (!removed.Take(t)) added.Add(t);
        }
      }
      auto texts = [](const std::map<std::string, LineCounts>& m) {
        auto it = m.find("f");
        return it == m.end() ? std::vector<std::string>{} : it->second.Missing(nullptr);
      };
      AILineAttribution whole = ReplayLedger("s", ledger);
      AILineAttribution some = ReplayLedgerFiles("s", ledger, {"f"});
      AILineAttribution history = ReplayLedgerHistory("s", ledger);
      AILineAttribution open_work = ReplayLedgerOpenWork("s", ledger, {"f"});
      for (const AILineAttribution* a : {&whole, &some, &history}) {
        EXPECT_EQ(texts(a->written), written.Missing(nullptr)) << c.name;
        EXPECT_EQ(texts(a->erased), erased.Missing(nullptr)) << c.name;
      }
      for (const AILineAttribution* a : {&whole, &some, &open_work}) {
        auto open = a->open.find("f");
        if (open == a->open.end()) {
          EXPECT_TRUE(added.Empty() && removed.Empty()) << c.name;
          continue;
        }
        EXPECT_EQ(open->second.added.Missing(nullptr), added.Missing(nullptr)) << c.name;
        EXPECT_EQ(open->second.removed.Missing(nullptr), removed.Missing(nullptr)) << c.name;
      }
      std::optional<OpenLines> one = ReplayOpenLines(ledger, "f");
      EXPECT_EQ(one ? one->added.Missing(nullptr) : std::vector<std::string>{},
                added.Missing(nullptr))
          << c.name;
    }
  }
}

TEST_F(LedgerTest, LoadsOfSomeFilesKeepTheWholeLoadsLedgers) {
  const std::vector<std::string> files = {"f", "g"};
  auto check = [&](const std::string& when) {
    auto whole = store_->LoadAllAILineAttributions();
    auto some = store_->LoadAllAILineAttributions(files);
    auto histories = store_->LoadAllAILineHistories();
    auto edits = store_->HasAILineEdits();
    ASSERT_TRUE(whole && some && histories && edits) << when;
    EXPECT_EQ(*edits, !whole->empty()) << when;
    ASSERT_EQ(some->size(), whole->size()) << when;
    ASSERT_EQ(histories->size(), whole->size()) << when;
    for (size_t i = 0; i < whole->size(); ++i) {
      EXPECT_EQ(TablesOf((*some)[i], files), TablesOf((*whole)[i], files)) << when;
      EXPECT_EQ((*histories)[i].session_id, (*whole)[i].session_id) << when;
      EXPECT_EQ((*histories)[i].written.size(), (*whole)[i].written.size()) << when;
    }
  };
  check("no ledger folder");
  ASSERT_TRUE(store_->SettleLines("settles-only", "f", {{"x"}, {}}));
  fs::create_directories(store_->TraceDir() / "ai-lines" / "dir.jsonl");
  check("a ledger without edits and a folder");
  ASSERT_TRUE(store_->SettleLines("later", "f", {{"x"}, {}}));
  ASSERT_TRUE(store_->RecordLineRanges("later", "other", {{1, 1, ""}}));
  check("a ledger that edits only another file");
  ASSERT_TRUE(Edit("f", {"x", "y"}));
  ASSERT_TRUE(store_->MarkCommitted("s", "c1", {{"f", {{"x"}, {}}}}));
  check("a ledger with a commit");
  EXPECT_EQ(TablesOf(store_->LoadAILineAttribution("s", files), files), TablesOf(Load(), files));
}

// What other sessions recorded of a file from a time on: their edits of
// it, not the session's own, not older ones, not settled or consumed lines.
TEST_F(LedgerTest, OtherEditsSince) {
  const base::TimePoint now =
      std::chrono::time_point_cast<base::Nanos>(std::chrono::system_clock::now());
  const base::TimePoint since = now - std::chrono::seconds(5);
  auto edit = [&](const char* sid, const char* file, std::vector<std::string> added,
                  std::vector<std::string> removed, std::chrono::seconds ago) {
    ASSERT_TRUE(store_->RecordEditAt(sid, file, {.lines = {added, removed}}, now - ago));
  };
  edit("other", "f", {"old"}, {}, std::chrono::seconds(20));
  edit("other", "f", {"theirs"}, {"gone"}, std::chrono::seconds(4));
  edit("other", "g", {"elsewhere"}, {}, std::chrono::seconds(3));
  edit("third", "f", {"third"}, {}, std::chrono::seconds(3));
  edit("me", "f", {"mine"}, {}, std::chrono::seconds(2));
  ASSERT_TRUE(store_->SettleLines("third", "f", {.added = {"settled"}}));
  ASSERT_TRUE(store_->MarkCommitted("other", "c1", {{"f", {.added = {"theirs"}}}}));
  LineSet got = store_->OtherEditsSince("me", "f", since);
  std::sort(got.added.begin(), got.added.end());
  EXPECT_EQ(got.added, (std::vector<std::string>{"theirs", "third"}));
  EXPECT_EQ(got.removed, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(store_->OtherEditsSince("me", "f", now + std::chrono::seconds(60)).IsEmpty());
  // Names decoded in every line, and names whose last part other entries share.
  for (const char* name : {"dir/t\tab \"q\".py", "a/b/f", "x/f"}) {
    edit("other", name, {name}, {}, std::chrono::seconds(1));
    EXPECT_EQ(store_->OtherEditsSince("me", name, since).added, std::vector<std::string>{name})
        << name;
  }
}

TEST_F(LedgerTest, MissingLedger) {
  AILineAttribution a = store_->LoadAILineAttribution("none");
  EXPECT_FALSE(store_->LoadOpenLines("none", "f"));
  EXPECT_EQ(a.session_id, "none");
  EXPECT_TRUE(a.files.empty() && a.pending.empty() && a.open.empty());
  auto all = store_->LoadAllAILineAttributions();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(LedgerTest, OpenLinesThroughEdits) {
  ASSERT_TRUE(Edit("f", {"x", "y"}));
  ASSERT_TRUE(Edit("f", {}, {"x"}));
  AILineAttribution a = Load();
  EXPECT_EQ(a.open["f"].added.Missing(nullptr), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(a.open["f"].removed.Empty());
  EXPECT_EQ(a.written["f"].Len(), 2u);
  EXPECT_EQ(a.erased["f"].Missing(nullptr), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(a.pending.contains("f"));
  EXPECT_EQ(a.pending["f"].seq, 2);
  EXPECT_EQ(a.pending["f"].at, kT);
  EXPECT_EQ(a.generated["f"].added, 2);
  EXPECT_EQ(a.generated["f"].removed, 1);
  EXPECT_EQ(ModeOf(store_->LedgerPath("s")), 0600);

  ASSERT_TRUE(Edit("g", {}, {"z"}));
  ASSERT_TRUE(Edit("g", {"z"}));
  a = Load();
  EXPECT_TRUE(a.open["g"].Empty());
  EXPECT_FALSE(a.pending.contains("g"));
  EXPECT_FALSE(a.legacy.contains("g"));

  ASSERT_TRUE(store_->SettleLines("s", "f", {}));
  ASSERT_TRUE(store_->SettleLines("s", "f", {{"y"}, {}}));
  a = Load();
  EXPECT_TRUE(a.open["f"].Empty());
  EXPECT_FALSE(a.pending.contains("f"));  // had edits, nothing open
  auto generated = a.GeneratedLines();
  EXPECT_EQ(generated.added, 3);
  EXPECT_EQ(a.GeneratedLines([](const std::string& f) { return f == "f"; }).added, 1);
}

TEST_F(LedgerTest, ConsumedSequenceOfARangesOnlyEdit) {
  struct Case {
    int64_t consumed_seq;
    bool still_pending;
  };
  const Case kCases[] = {{0, false}, {2, true}, {3, false}, {4, false}};
  for (const auto& c : kCases) {
    std::string id = "s" + std::to_string(c.consumed_seq);
    ASSERT_TRUE(store_->SettleLines(id, "f", {{"a"}, {}}));        // 1
    ASSERT_TRUE(store_->SettleLines(id, "g", {{"a"}, {}}));        // 2
    ASSERT_TRUE(store_->RecordLineRanges(id, "f", {{1, 3, ""}}));  // 3
    LedgerEntry consume{.session_id = id,
                        .file = "f",
                        .recorded_at = "t",
                        .consumed_by = "c1",
                        .consumed_seq = c.consumed_seq,
                        .has_settled = true};
    ASSERT_TRUE(AppendWhole(store_->LedgerPath(id), EncodeLedgerEntry(consume)));
    AILineAttribution a = store_->LoadAILineAttribution(id);
    EXPECT_TRUE(a.legacy["f"]);
    EXPECT_EQ(a.pending.contains("f"), c.still_pending) << c.consumed_seq;
  }
}

TEST_F(LedgerTest, MarkCommitted) {
  ASSERT_TRUE(store_->MarkCommitted("s", "", {{"f", {}}}));
  ASSERT_TRUE(store_->MarkCommitted("s", "c1", {}));
  ASSERT_TRUE(store_->MarkCommitted("s", "c1", {{"f", {}}}));  // nothing pending
  EXPECT_FALSE(fs::exists(store_->LedgerPath("s")));
  ASSERT_TRUE(Edit("b", {"x"}));
  ASSERT_TRUE(Edit("a", {"y"}));
  ASSERT_TRUE(
      store_->MarkCommitted("s", "c1", {{"b", {{"x"}, {}}}, {"a", {}}, {"z", {{"q"}, {}}}}));
  std::string text = ReadText(store_->LedgerPath("s"));
  size_t a_at = text.find(R"("file":"a","ranges":null,"recorded_at":"2026-03-01T09:15:00.5Z",)"
                          R"("consumed_by":"c1","consumed_seq":2,"settled":{}})");
  size_t b_at = text.find(R"("file":"b","ranges":null,"recorded_at":"2026-03-01T09:15:00.5Z",)"
                          R"("consumed_by":"c1","consumed_seq":1,"settled":{"added":["x"]}})");
  ASSERT_NE(a_at, std::string::npos) << text;
  ASSERT_NE(b_at, std::string::npos) << text;
  EXPECT_LT(a_at, b_at);
  EXPECT_EQ(text.find("\"z\""), std::string::npos);
  AILineAttribution a = Load();
  EXPECT_FALSE(a.pending.contains("b"));
  EXPECT_TRUE(a.pending.contains("a"));  // its open line was not settled
}

TEST_F(LedgerTest, DamagedLinesAreSkipped) {
  fs::path path = store_->LedgerPath("s");
  ASSERT_TRUE(Edit("f", {"a"}));
  ASSERT_TRUE(AppendWhole(path, "{\"file\":\"f\",\"lines\":{\"added\":[\"b\"]\n"));  // torn
  ASSERT_TRUE(AppendWhole(path, "\n[1,2]\n{\"file\": 5}\n"));
  ASSERT_TRUE(AppendWhole(path, std::string(64 << 20, 'x') + "\n"));
  ASSERT_TRUE(Edit("f", {"c"}));
  AILineAttribution a = Load();
  EXPECT_EQ(a.open["f"].added.Missing(nullptr), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(a.pending["f"].seq, 2);  // damaged lines take no number
}

TEST_F(LedgerTest, LoadAllKeepsLedgersWithEdits) {
  ASSERT_TRUE(store_->RecordLineRanges("a/b", "f", {}));
  ASSERT_TRUE(store_->SettleLines("settles-only", "f", {{"x"}, {}}));
  fs::create_directories(store_->TraceDir() / "ai-lines" / "dir.jsonl");
  auto all = store_->LoadAllAILineAttributions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].session_id, "a/b");  // from the entries, not the file name
  EXPECT_TRUE((*all)[0].files.contains("f"));
  EXPECT_TRUE((*all)[0].files["f"].empty());
}

TEST_F(LedgerTest, UnparsableTimeIsNeverPending) {
  LedgerEntry e{.session_id = "s",
                .file = "f",
                .recorded_at = "soon",
                .has_lines = true,
                .lines = {{"x"}, {}}};
  ASSERT_TRUE(store_->EnsureDir("ai-lines"));
  ASSERT_TRUE(AppendWhole(store_->LedgerPath("s"), EncodeLedgerEntry(e)));
  AILineAttribution a = Load();
  EXPECT_EQ(a.open["f"].added.Len(), 1u);
  EXPECT_FALSE(a.pending.contains("f"));
}

}  // namespace
}  // namespace qb::trace::state
