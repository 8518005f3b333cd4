/*
 * Checks how the state kept from before an action is named, spelled on disk and read back. The
 * store tests save through store_, compare the raw text of files under TraceDir(), then load the
 * same data again, so a change of layout fails even when saving and loading still agree. The text
 * tests need no store: they run the direct readers and writers beside the general JSON ones and
 * demand equal values, equal text and equal error words. Where the two differ, the JSON side is
 * the reference.
 */
#include "trace/state/snapshots.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/hash.h"
#include "base/json.h"
#include "trace/git/json_fields.h"
#include "trace/git/records.h"
#include "trace/state/fixture_test.h"
#include "trace/state/fsio.h"
#include "trace/state/store.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// A key travels as JSON inside Base64, so text that is not valid UTF-8 does not come back byte for
// byte: the lone byte ff in the second session ID returns as the replacement character ef bf bd.
// The slash in the agent ID passes, since just the session ID has to serve as a plain file name.
TEST(ShellCallKey, RoundTrip) {
  auto key = EncodeShellCallKey("s1", "", "");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->find_first_of("=+/"), std::string::npos);
  auto back = DecodeShellCallKey(*key);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ShellCallKey{"s1", "", ""}));
  auto full = EncodeShellCallKey("s\xff", "agent/1", "toolu_01");
  ASSERT_TRUE(full);
  auto decoded = DecodeShellCallKey(*full);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->session_id, "s\xef\xbf\xbd");
  EXPECT_EQ(decoded->agent_id, "agent/1");
  EXPECT_EQ(decoded->tool_use_id, "toolu_01");
}

TEST(ShellCallKey, DecodeFailures) {
  // Builds keys that EncodeShellCallKey would not produce, such as arrays or bad session IDs. acc
  // gathers bytes and bits counts those not yet written. For "{}" (7b 7d) the first byte gives 30,
  // 'e', and leaves 2 bits; the second gives 55, '3', and leaves 4. High bits shifted out of acc
  // are already written, so the unsigned wrap does no harm.
  auto enc = [](std::string_view json) {
    // Through the encoder's alphabet: build from raw JSON text.
    static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : json) {
      acc = acc << 8 | c;
      bits += 8;
      while (bits >= 6) out += kA[(acc >> (bits -= 6)) & 63];
    }
    // Leftover bits are moved to the top of a last 6-bit group and filled with zeros, with no '='
    // after it. For "{}" the remaining 1101 becomes 110100, which is 52, '0', so the key is "e30".
    if (bits) out += kA[(acc << (6 - bits)) & 63];
    return out;
  };
  struct Case {
    std::string key, want;
  };
  // The padded case works because this key's length is not a multiple of four. With an ID of
  // another length the loop might add no '=', and the key would then decode without error.
  std::string padded = *EncodeShellCallKey("s1", "", "");
  while (padded.size() % 4) padded += '=';
  // The cases follow the decoder's stages: first the alphabet and padding, then the JSON shape and
  // member types, then the session ID. The last three are well-formed JSON objects and fail just
  // on the ID; an object without the member fails there too, not as a parse error.
  const Case kCases[] = {
      {padded, "decode shell call key: "},
      {"a+b/", "decode shell call key: "},
      {enc("[1,2]"), "parse shell call key: "},
      {enc("{\"SessionID\": 1}"), "parse shell call key: "},
      {enc("{\"SessionID\":\"a/b\"}"), "invalid shell call session ID"},
      {enc("{\"SessionID\":\"..\"}"), "invalid shell call session ID"},
      {enc("{}"), "invalid shell call session ID"},
  };
  for (const auto& c : kCases) {
    auto r = DecodeShellCallKey(c.key);
    ASSERT_FALSE(r) << c.key;
    // Compares the prefix alone, because the words after it come from the underlying Base64 or
    // JSON error.
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

using SnapshotTest = testing::StoreFixture;

TEST_F(SnapshotTest, FileSnapshots) {
  FileSnapshotKey plain{"s", "src/a.cc", ""}, t1{"s", "src/a.cc", "t1"}, t2{"s", "src/a.cc", "t2"};
  EXPECT_EQ(SnapshotName(plain), base::Sha256Hex("src/a.cc").substr(0, 16));
  // The path and the call ID are hashed with a NUL between them, so the two parts cannot run
  // together. The length 11 (8 + 1 + 2) is needed, as a string made from the bare literal would
  // stop at the NUL.
  EXPECT_EQ(SnapshotName(t1), base::Sha256Hex(std::string("src/a.cc\0t1", 11)).substr(0, 16));
  EXPECT_NE(SnapshotName(t1), SnapshotName(t2));
  ASSERT_TRUE(store_->SaveFileSnapshot(plain, "old"));
  auto fallback = store_->LoadFileSnapshot(t1);  // finds the one without an ID
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, "old");
  ASSERT_TRUE(store_->SaveFileSnapshot(t2, "two"));
  EXPECT_EQ(*store_->LoadFileSnapshot(t2), "two");
  store_->DeleteFileSnapshot(t2);
  // Deleting the snapshot of t2 has also removed the one saved without a call ID. A load for t1
  // would otherwise still fall back to that old content after the edit is over.
  EXPECT_FALSE(store_->LoadFileSnapshot(plain));
  auto missing = store_->LoadFileSnapshot(plain);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // No reverse fallback.
  ASSERT_TRUE(store_->SaveFileSnapshot(t1, "one"));
  EXPECT_FALSE(store_->LoadFileSnapshot(plain));
}

// A call ID, when there is one, takes the agent's place in the file name: the third key has agent
// a1, yet its name holds just the sanitized call ID. Without a call ID the agent's name is the
// suffix.
TEST_F(SnapshotTest, CheckpointNames) {
  fs::path dir = store_->TraceDir() / "snapshots" / "s";
  struct Case {
    ShellCallKey key;
    std::string pre;
  };
  const Case kCases[] = {
      {{"s", "", ""}, "shell-pre.json"},
      {{"s", "a1", ""}, "shell-pre-a1.json"},
      {{"s", "a1", "t/1"}, "shell-pre-call-" + SanitizeID("t/1") + ".json"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(store_->SaveShellPreSignature(c.key, {{"/r", {{"a", "h1"}}}}));
    ASSERT_TRUE(store_->SaveShellPreIndexSignature(c.key, {{"/r", {{"a", "b1"}}}}));
    // Heads and blob IDs may be empty texts, and they are stored as such. A path listed with an
    // empty ID thus stays distinct from a path that is not in the table.
    ASSERT_TRUE(store_->SaveShellPreHeads(c.key, {{"/r", "abc"}, {"/o", ""}}));
    ASSERT_TRUE(store_->SaveShellPreReflog(c.key, {{"/r", {120, ""}}, {"/o", {0, "top"}}}));
    ASSERT_TRUE(store_->SaveShellPreBlobs(c.key, {{"/r", {{"a", "e69d"}, {"big", ""}}}}));
    // Dropping the 5 characters of ".json" gives the stem to which the side tables add their
    // suffix: shell-pre-a1.json leads to shell-pre-a1.heads.json.
    std::string stem = c.pre.substr(0, c.pre.size() - 5);
    EXPECT_EQ(ReadText(dir / (stem + ".blobs.json")), R"({"/r":{"a":"e69d","big":""}})");
    EXPECT_EQ(store_->LoadShellPreBlobs(c.key)->at("/r").at("big"), "");
    EXPECT_EQ(ReadText(dir / c.pre), R"({"/r":{"a":"h1"}})");
    // The index table changes the front of the name instead. "shell-pre" is 9 characters, so
    // shell-pre-a1.json becomes shell-index-a1.json.
    EXPECT_EQ(ReadText(dir / ("shell-index" + c.pre.substr(9))), R"({"/r":{"a":"b1"}})");
    EXPECT_EQ(ReadText(dir / (stem + ".heads.json")), R"({"/o":"","/r":"abc"})");
    // A reflog mark writes just the fields that are set: offset 120 with no top gives "offset"
    // alone, and offset 0 with a top gives "top" alone.
    EXPECT_EQ(ReadText(dir / (stem + ".reflog.json")),
              R"({"/o":{"top":"top"},"/r":{"offset":120}})");
    EXPECT_EQ(store_->LoadShellPreSignature(c.key)->at("/r").at("a"), "h1");
    EXPECT_EQ(store_->LoadShellPreIndexSignature(c.key)->at("/r").at("a"), "b1");
    EXPECT_EQ(store_->LoadShellPreHeads(c.key)->at("/r"), "abc");
    EXPECT_EQ(store_->LoadShellPreReflog(c.key)->at("/o").top, "top");
    // Valid JSON with a number where a text belongs must fail with the heads prefix. The broken
    // file stays in place, so the delete below is shown to remove tables it could not have parsed.
    WriteText(dir / (stem + ".heads.json"), "{\"/r\": 1}");
    auto bad = store_->LoadShellPreHeads(c.key);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Message().starts_with("parse shell heads: "));
    store_->DeleteShellPreSignature(c.key);
    // One delete takes the key's five tables and leaves the folder itself, as the iterator would
    // throw on a folder that is gone. The next case writes to the same folder and counts on
    // finding it empty.
    for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left: " << e.path();
    auto missing = store_->LoadShellPreSignature(c.key);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsNotExist(missing.error()));
  }
}

// A session's end takes every table of its calls, and no other session's.
TEST_F(SnapshotTest, SessionShellCallsEnd) {
  // The first two keys share a session but are named differently, one by call and one by agent.
  // The third repeats the call ID t1 in another session, so a delete that matched on call ID alone
  // would be caught.
  const ShellCallKey ended{"s", "", "t1"}, also{"s", "a1", ""}, other{"o", "", "t1"};
  for (const ShellCallKey& k : {ended, also, other}) {
    ASSERT_TRUE(store_->SaveShellPreSignature(k, {{"/r", {{"a", "h1"}}}}));
    ASSERT_TRUE(store_->SaveShellPreIndexSignature(k, {{"/r", {{"a", "b1"}}}}));
    ASSERT_TRUE(store_->SaveShellPreBlobs(k, {{"/r", {{"a", "e69d"}}}}));
    ASSERT_TRUE(store_->SaveShellPreCall(k, "{}"));
  }
  ASSERT_TRUE(store_->SaveFileSnapshot({"s", "src/a.cc", "t2"}, "kept"));
  store_->DeleteSessionShellCalls("s");
  // Three calls were recorded and two belonged to the ended session, so the listing across
  // sessions has one left.
  EXPECT_EQ(store_->ShellPreCalls().size(), 1u);
  EXPECT_FALSE(store_->LoadShellPreSignature(ended));
  EXPECT_FALSE(store_->LoadShellPreIndexSignature(also));
  EXPECT_FALSE(store_->LoadShellPreBlobs(ended));
  EXPECT_TRUE(store_->LoadShellPreBlobs(other));
  EXPECT_TRUE(store_->LoadShellPreSignature(other));
  // An edit tool's snapshot is no shell call's.
  EXPECT_TRUE(store_->LoadFileSnapshot({"s", "src/a.cc", "t2"}));
  store_->DeleteSessionShellCalls("none");  // no folder: nothing to do
}

// The table of pre-command blobs by content hash: saved in the compact
// form, and read back from that or any other spelling of it (an older
// build's, one made by hand); what does not parse, or holds no table, is
// no table.
TEST_F(SnapshotTest, ShellBlobIDs) {
  using Table = std::vector<std::pair<std::string, std::string>>;
  const fs::path file = store_->TraceDir() / "shell-blob-ids.json";
  EXPECT_TRUE(store_->LoadShellBlobIDs().ids.empty());  // none yet
  ASSERT_TRUE(store_->SaveShellBlobIDs({{"0a", "b1"}, {"f3", "b2"}}));
  EXPECT_EQ(ReadText(file), R"({"":{"0a":"b1","f3":"b2"}})");
  struct Case {
    std::string name;
    std::string text;
    Table want;
  };
  const Case kCases[] = {
      {"compact", R"({"":{"0a":"b1","f3":"b2"}})", {{"0a", "b1"}, {"f3", "b2"}}},
      {"spaced, out of order",
       "{ \"\" : { \"f3\":\"b2\",\n \"0a\" : \"b1\" } }",
       {{"0a", "b1"}, {"f3", "b2"}}},
      {"escaped", R"({"":{"\u0030a":"b1"}})", {{"0a", "b1"}}},
      {"empty table", R"({"":{}})", {}},
      {"another root only", R"({"/r":{"0a":"b1"}})", {}},
      {"not JSON", "{\"\":{\"0a\":", {}},
      {"a value not text", R"({"":{"0a":1}})", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteText(file, c.text);
    Store::ShellBlobIDs got = store_->LoadShellBlobIDs();
    EXPECT_EQ(Table(got.ids.begin(), got.ids.end()), c.want);
  }
}

TEST_F(SnapshotTest, HashCache) {
  EXPECT_FALSE(store_->LoadWorktreeHashCache());
  // The fields are size, mtime, ctime, inode and hash. A zero ctime or inode is left out of the
  // text, as in the first entry, and reads back as zero.
  git::HashCache cache = {{"a/b.cc", {10, 20, 0, 0, "h"}}, {"c", {1, 2, 3, 4, "k"}}};
  ASSERT_TRUE(store_->SaveWorktreeHashCache(cache));
  fs::path file = store_->TraceDir() / "worktree-hashes.json";
  EXPECT_EQ(
      ReadText(file),
      R"({"a/b.cc":{"size":10,"mtime":20,"hash":"h"},"c":{"size":1,"mtime":2,"ctime":3,"ino":4,"hash":"k"}})");
  auto back = store_->LoadWorktreeHashCache();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cache);
  // The comparison is of file status alone: another hash still matches, while inode 5 in place of
  // 4 does not.
  EXPECT_TRUE(cache["c"].SameStat({1, 2, 3, 4, "other"}));
  EXPECT_FALSE(cache["c"].SameStat({1, 2, 3, 5, "k"}));
  std::string text = ReadText(file);
  // A file cut in half yields no cache at all, not the entries that precede the cut.
  WriteText(file, text.substr(0, text.size() / 2));
  EXPECT_FALSE(store_->LoadWorktreeHashCache());
}

// The compact reader and the JSON tree agree on every text: values, and
// failures with their words.
TEST(HashCacheText, CompactReaderAgreesWithTheTree) {
  // No outcome is listed per text, because the tree parser decides it. The long numbers sit at the
  // largest signed and unsigned 64-bit values and one past them, where a hand-written digit loop
  // could overflow unnoticed.
  const char* kTexts[] = {
      R"({})",
      R"(null)",
      R"({"a":{}})",
      R"({"a":{"size":1,"mtime":2,"ctime":3,"ino":4,"hash":"h"},"b":{"hash":"k","size":0}})",
      R"({"b":{"size":1},"a":{"size":2}})",
      R"({"a":{"size":1},"a":{"size":2}})",
      R"({"a":{"size":1,"size":2}})",
      R"({"a":{"size":9223372036854775807,"ino":18446744073709551615}})",
      R"({"a":{"size":9223372036854775808}})",
      R"({"a":{"ino":18446744073709551616}})",
      R"({"a":{"size":-1}})",
      R"({"a":{"ino":-1}})",
      R"({"a":{"size":1.5}})",
      R"({"a":{"size":1e3}})",
      R"({"a":{"size":01}})",
      R"({"a":{"size":"1"}})",
      R"({"a":{"hash":1}})",
      R"({"a":{"size":null,"hash":null}})",
      R"({"a":null})",
      R"({"a":[]})",
      R"({"a":{"other":true,"size":3}})",
      // The encoder's order broken part way: read member by member.
      R"({"a":{"size":1,"mtime":2,"hash":"h","ino":3}})",
      R"({"a":{"size":1,"mtime":2,"ctime":3,"ctime":4,"hash":"h"}})",
      R"({"a":{"size":1,"mtime":2,"ino":0,"hash":"h"}})",
      R"({"a":{"size":1,"mtime":2,"hash":"h","size":3}})",
      R"({"a":{"size":1,"mtime":2,"hash":"h"},"b":{"mtime":2,"size":1,"hash":"h"}})",
      R"({"a":{"size":1,"mtime":2,"hash":"h"},"b":{"size":1,"mtime":02,"hash":"h"}})",
      R"({"a\u003cb":{"size":1}})",
      "{\"caf\xc3\xa9\":{\"size\":1}}",
      "{\"bad\xff\":{\"size\":1}}",
      // Names and hashes long enough to be scanned sixteen bytes a step,
      // with what ends the plain run at several places.
      R"({"a/very/long/path/name/x.txt":{"size":1,"hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}})",
      R"({"abcdefghijklmnop":{"size":1},"abcdefghijklmnopq":{"size":2}})",
      R"({"abcdefghijklmnopqrstu\u003cv":{"size":1}})",
      "{\"abcdefghijklmnopq\x7fr\":{\"size\":1}}",
      "{\"abcdefghijklmnopqrst\xc3\xa9\":{\"size\":1}}",
      "{\"a\":{\"hash\":\"0123456789abcdef\x1f\"}}",
      "{\"a\":{\"hash\":\"0123456789abcdef0123456789abcdef",
      R"({"a":{"size":999999999999999999,"mtime":100000000000000000,"ino":9999999999999999999}})",
      R"( {"a":{"size":1}} )",
      R"({"a":{"size":1}}x)",
      R"({"a":{"size":1})",
      R"({"a":{"size":1},})",
      R"([])",
      "",
  };
  for (const char* text : kTexts) {
    auto fast = git::ParseHashCache(text);
    auto tree = git::ParseHashCacheTree(text);
    ASSERT_EQ(fast.has_value(), tree.has_value()) << text;
    if (fast)
      EXPECT_EQ(*fast, *tree) << text;
    else
      EXPECT_EQ(fast.error().Message(), tree.error().Message()) << text;
    // Read in place, a text gives the map's entries and is written back as
    // the map would be.
    auto views = git::ReadCompactHashCache(text);
    // A refusal is no failure here: the in-place reader may turn down text that the map parser
    // accepts. Text it does take must parse to the same entries, which the checks below require.
    if (!views) continue;
    ASSERT_TRUE(fast) << text;
    auto of_map = git::ViewHashCache(*fast);
    ASSERT_EQ(views->size(), of_map.size()) << text;
    for (size_t i = 0; i < views->size(); ++i)
      EXPECT_TRUE((*views)[i].SameEntry(of_map[i])) << text;
    EXPECT_EQ(git::EncodeHashCacheViews(*views), git::EncodeHashCache(*fast)) << text;
  }
  // Only ascending names are read in place; the rest is the map's to order.
  EXPECT_TRUE(git::ReadCompactHashCache(R"({"a":{"size":1},"b":{"size":2}})"));
  EXPECT_FALSE(git::ReadCompactHashCache(R"({"b":{"size":1},"a":{"size":2}})"));
  // Ascending means strictly so. A repeated name is refused, since a list would hold two entries
  // where the map holds one.
  EXPECT_FALSE(git::ReadCompactHashCache(R"({"a":{"size":1},"a":{"size":2}})"));
  EXPECT_FALSE(git::ReadCompactHashCache(R"( {"a":{"size":1}})"));
  // Entries too recent for the cache are left out of its text.
  std::vector<git::CachedHashView> listed = {{.path = "a", .hash = "h", .size = 1},
                                             {.path = "b", .hash = "k", .cached = false},
                                             {.path = "c<", .hash = "\xff", .inode = 7}};
  // Entry b, marked as not cached, drops out, while the other two must be spelled as the map's
  // writer spells them, with '<' and the invalid byte ff included.
  EXPECT_EQ(git::EncodeHashCacheViews(listed),
            git::EncodeHashCache(
                {{"a", {.size = 1, .hash = "h"}}, {"c<", {.inode = 7, .hash = "\xff"}}}));
}

// Texts that the direct writers must spell as the JSON writer does.
const char* const kOddTexts[] = {
    "",
    "plain/path.txt",
    "a\"b",
    "back\\slash",
    "tab\there",
    "nl\n",
    "\x01\x1f\x7f",
    "<",
    ">",
    "&",
    "caf\xc3\xa9",
    "bad\xff\xfe",
    "\xe2\x80\xa8\xe2\x80\xa9",
    "cut\xe2\x80",
    "~ !#",
    "sp ace/x y",
};

TEST(SignaturesText, WriterSpellsAsTheJSONWriter) {
  for (const char* text : kOddTexts) {
    // Puts the odd text in each position a writer has to quote: as a path, as a signature and as a
    // root. The root that holds no files must still appear, with an empty object.
    WorktreeSignatures s = {{"/r", {{text, "h1"}, {"z", text}}}, {text, {}}};
    base::Json tree = base::Json::object();
    for (const auto& [root, files] : s) {
      base::Json f = base::Json::object();
      for (const auto& [path, sig] : files) f[path] = sig;
      tree[root] = std::move(f);
    }
    EXPECT_EQ(EncodeSignatures(s), git::DumpJSON(tree, -1)) << text;
    // The list holds views into the strings of s, so s has to stay alive and unchanged while files
    // is in use.
    SignatureList files(s["/r"].begin(), s["/r"].end());
    EXPECT_EQ(EncodeRootSignatures("/r", files), EncodeSignatures({{"/r", s["/r"]}})) << text;
    EXPECT_EQ(EncodeRootSignatures(text, {}), EncodeSignatures({{text, {}}})) << text;
    git::HashCache cache = {{text, {1, -2, 3, 4, text}}, {"b", {0, 0, 0, 0, "k"}}};
    base::Json c = base::Json::object();
    for (const auto& [path, h] : cache) {
      // Members are added in the encoder's order, because whole texts are compared. The two
      // conditions below repeat its rule of leaving out a zero ctime or inode, which entry b
      // exercises.
      base::Json e = base::Json::object();
      e["size"] = h.size;
      e["mtime"] = h.mod_time;
      if (h.change_time != 0) e["ctime"] = h.change_time;
      if (h.inode != 0) e["ino"] = h.inode;
      e["hash"] = h.hash;
      c[path] = std::move(e);
    }
    EXPECT_EQ(git::EncodeHashCache(cache), git::DumpJSON(c, -1)) << text;
  }
  EXPECT_EQ(EncodeSignatures({}), "{}");
}

// Every byte, at each place of a 16-byte step and in the tail after the
// steps, is written as the JSON writer writes it.
TEST(SignaturesText, EveryByteAnywhereSpellsAsTheJSONWriter) {
  // b is an int so that the loop can reach 256 and end; a byte type would wrap to 0.
  for (int b = 0; b < 256; ++b) {
    // With 34 characters, 0, 7 and 15 fall in the first 16-byte step, 16 and 31 at the edges of
    // the second, and 33 in the two-byte tail. Bytes from 80 up stand alone among x's, so they
    // also test invalid UTF-8.
    for (size_t at : {0, 7, 15, 16, 31, 33}) {
      std::string text(34, 'x');
      text[at] = char(b);
      std::string out;
      git::AppendJSONString(out, text);
      EXPECT_EQ(out, git::DumpJSON(base::Json(text), -1)) << b << " at " << at;
    }
  }
}

// The compact reader and the JSON tree agree on every text: values, and
// failures with their words.
TEST(SignaturesText, CompactReaderAgreesWithTheTree) {
  const char* kTexts[] = {
      R"({})",
      R"(null)",
      R"({"/r":{}})",
      R"({"/r":null})",
      R"({"/r":{"a":"h1","b":"h2"},"/o":{"c":"h3"}})",
      R"({"/r":{"b":"h2","a":"h1"}})",
      R"({"/r":{"a":"h1","a":"h2"}})",
      R"({"/r":{"a":"h1"},"/r":{"b":"h2"}})",
      R"({"/r":{"a":null}})",
      R"({"/r":{"a":1}})",
      R"({"/r":{"a":["h"]}})",
      R"({"/r":[]})",
      R"({"/r":"x"})",
      R"({"/r":{"a<b":"h"}})",
      R"({"/r":{"a<b":"h"}})",
      "{\"/r\":{\"caf\xc3\xa9\":\"h\"}}",
      "{\"/r\":{\"bad\xff\":\"h\"}}",
      R"( {"/r":{"a":"h"}} )",
      R"({"/r":{"a":"h"}}x)",
      R"({"/r":{"a":"h"})",
      R"({"/r":{"a":"h"},})",
      R"({"/r":{"a":"h",}})",
      R"({"/r":{"a""h"}})",
      R"([])",
      "",
  };
  for (const char* text : kTexts) {
    auto fast = ParseSignatures(text);
    auto tree = ParseSignaturesTree(text);
    // Stops the test on a mismatch, since the lines below read the value or the error of both
    // results and one of them would not be there.
    ASSERT_EQ(fast.has_value(), tree.has_value()) << text;
    if (fast)
      EXPECT_EQ(*fast, *tree) << text;
    else
      EXPECT_EQ(fast.error().Message(), tree.error().Message()) << text;
    // As lists: the same entries in the same order, or the same failure.
    auto lists = ParseSignatureLists(text);
    ASSERT_EQ(lists.has_value(), fast.has_value()) << text;
    if (!lists) {
      EXPECT_EQ(lists.error().Message(), fast.error().Message()) << text;
      continue;
    }
    WorktreeSignatures back;
    std::vector<std::string> order;
    for (const auto& [root, list] : lists->roots) {
      order.emplace_back(root);
      for (const auto& [path, sig] : list) back[std::string(root)].emplace(path, sig);
      // A root with no files adds nothing in the inner loop, so it is entered here; otherwise
      // {"/r":{}} would compare unequal to the map.
      back.try_emplace(std::string(root));
    }
    EXPECT_EQ(back, *fast) << text;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
  }
  // Ascending compact text is read in place; anything else through the map.
  EXPECT_TRUE(ParseSignatureLists(R"({"/o":{"a":"h"},"/r":{"a":"h","b":"k"}})")->text);
  // The owner that is set shows which route was taken: text when the views point into the
  // checkpoint itself, tables when they point into a parsed map. Unordered paths, or unordered
  // roots as in the next line, need the map.
  EXPECT_TRUE(ParseSignatureLists(R"({"/r":{"b":"k","a":"h"}})")->tables);
  EXPECT_TRUE(ParseSignatureLists(R"({"/r":{},"/o":{}})")->tables);
  for (const char* text : kOddTexts) {
    WorktreeSignatures s = {{"/r", {{text, "h1"}, {"z", text}}}};
    auto back = ParseSignatures(EncodeSignatures(s));
    ASSERT_TRUE(back) << text;
    // Compares with the tree's reading and not with s, because odd texts with broken UTF-8 need
    // not come back as the bytes that went in.
    EXPECT_EQ(*back, *ParseSignaturesTree(EncodeSignatures(s))) << text;
  }
}

}  // namespace
}  // namespace qb::trace::state
