#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/config_file.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"

namespace qb::trace::adapters {
namespace {

namespace fs = std::filesystem;

TEST(Lenient, KeysMatchExactlyFirstThenFoldedLastWins) {
  auto j = json::Parse(
      R"({"SESSION_ID":"a","Session_Id":"b","k":null,"n":1.5,"big":9223372036854775808})");
  ASSERT_TRUE(j);
  EXPECT_EQ(*json::Text(*j, "session_id"), "b");
  auto exact = json::Parse(R"({"Session_Id":"b","session_id":"exact","SESSION_ID":"c"})");
  EXPECT_EQ(*json::Text(*exact, "session_id"), "exact");
  EXPECT_EQ(*json::Text(*j, "k"), "");  // null reads as empty
  EXPECT_EQ(*json::Text(*j, "absent"), "");
  EXPECT_FALSE(json::Int(*j, "n"));    // a fraction is no integer
  EXPECT_FALSE(json::Int(*j, "big"));  // past 64 bits
  EXPECT_FALSE(json::Text(*j, "n"));
  EXPECT_EQ(json::Text(*j, "n").error().Message(), "n: want a text");
}

TEST(Lenient, ParseErrorsNameOffsetsOnly) {
  for (std::string text : {"{\"a\":\"secret-value", "{\"a\":secret}", "[1,]"}) {
    auto r = json::Parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON")) << r.error().Message();
  }
  EXPECT_FALSE(json::Parse(std::string(100000, '[')));
}

// Reading only some members finds what reading the whole value finds for
// those names, and fails where it fails.
TEST(Lenient, ParseMembersFindsWhatParseFinds) {
  static constexpr std::string_view kKeys[] = {"type", "id"};
  const char* kTexts[] = {
      R"({"type":"a","message":{"type":"nested","id":[1,{"id":2}]},"id":"x"})",
      R"({"Type":"a","type":"b","TYPE":"c","Type":"d","skip":{"a":[[],{}]}})",
      R"({"ID":"1","x":null,"Id":"2"})",
      R"({"big":[1,2,3],"id":{"deep":{"type":"t"}},"tail":true})",
      R"([{"type":"in a list"}])",
      R"("text")",
      "{\"type\":\"\xc3\x28\",\"skip\":\"\xff\"}",  // invalid UTF-8 is replaced
      R"({"type":"a","skip":[1,}")",                // a syntax error in a skipped value
      R"({"type":"a"} x)",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    auto whole = json::Parse(text);
    auto part = json::ParseMembers(text, kKeys);
    ASSERT_EQ(bool(whole), bool(part));
    if (!whole) {
      EXPECT_EQ(whole.error().Message(), part.error().Message());
      continue;
    }
    if (!whole->is_object()) {
      EXPECT_EQ(*whole, *part);
      continue;
    }
    EXPECT_LE(part->size(), whole->size());
    for (std::string_view k : {"type", "id", "TYPE"}) {
      const base::Json* a = json::Member(*whole, k);
      const base::Json* b = json::Member(*part, k);
      ASSERT_EQ(a == nullptr, b == nullptr) << k;
      if (a) {
        EXPECT_EQ(*a, *b) << k;
      }
    }
    EXPECT_EQ(json::Member(*part, "skip"), nullptr);
  }
}

class ConfigFile : public testing::AdapterFixture {};

TEST_F(ConfigFile, ReadAndWrite) {
  fs::path p = root() / "d" / "c.json";
  EXPECT_TRUE(json::ReadObjectFile(p)->empty());  // missing
  testing::WriteText(p, "null");
  EXPECT_TRUE(json::ReadObjectFile(p)->empty());
  testing::WriteText(p, "{\"token\": \"sk-SECRET\" x");
  auto bad = json::ReadObjectFile(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("SECRET"), std::string::npos) << bad.error().Message();
  EXPECT_TRUE(bad.error().Message().starts_with("parse " + p.string() + ": syntax error at line 1"))
      << bad.error().Message();
  base::JsonObject doc;
  doc.emplace("z", base::JsonTree(std::string("a<b>&c")));
  doc.emplace("a", base::JsonTree(base::JsonArray{}));
  fs::path fresh = root() / "new" / "f.json";
  ASSERT_TRUE(json::WriteObjectFile(fresh, doc));
  EXPECT_EQ(testing::ReadText(fresh),
            "{\n  \"a\": [],\n  \"z\": \"a\\u003cb\\u003e\\u0026c\"\n}\n");
  EXPECT_EQ(testing::ModeOf(fresh), 0600);
  EXPECT_EQ(testing::ModeOf(fresh.parent_path()), 0755);
}

TEST(LineReader, LinesEndsAndLimits) {
  struct Case {
    std::string name, text;
    size_t limit;
    std::vector<std::string> lines;
    bool fails;
  } cases[] = {
      {"final line without newline", "a\nbb", 10, {"a", "bb"}, false},
      {"CR kept, empty lines handed out", "a\r\n\nb\n", 10, {"a\r", "", "b"}, false},
      {"a line of the limit", std::string(10, 'x') + "\n", 10, {std::string(10, 'x')}, false},
      {"a line past the limit", "ok\n" + std::string(11, 'x') + "\n", 10, {"ok"}, true},
      {"an unterminated line past the limit", std::string(11, 'x'), 10, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.text.data(), c.text.size()), ssize_t(c.text.size()));
    ::close(fds[1]);
    LineReader r(fds[0], c.limit);
    std::vector<std::string> got;
    std::string_view line;
    bool failed = false;
    for (;;) {
      auto more = r.Next(line);
      if (!more) {
        failed = true;
        EXPECT_EQ(more.error().Message(), "token too long");
        break;
      }
      if (!*more) break;
      got.emplace_back(line);
    }
    ::close(fds[0]);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(failed, c.fails);
  }
}

// A reader that passes long lines over hands out their first bytes, marks
// them, counts their bytes in the offset, and reads on; lines that span
// many reads are passed over in bounded memory.
TEST(LineReader, PassesLongLinesOver) {
  const size_t big = (3 << 20) + 5;  // over several reads of the reader
  struct Case {
    std::string name, text;
    size_t limit;
    std::vector<std::string> lines;  // a passed-over line as "!" and its head
  } cases[] = {
      {"a line past the limit",
       "ok\n" + std::string(11, 'x') + "\nnext\n",
       10,
       {"ok", "!xxxxxxxxxxx", "next"}},
      {"an unterminated line past the limit",
       "a\n" + std::string(11, 'y'),
       10,
       {"a", "!yyyyyyyyyyy"}},
      {"a line across many reads",
       "{\"type\":\"user\"" + std::string(big, 'z') + "\nafter\n",
       1 << 20,
       {"!{\"type\":\"user\"" + std::string(LineReader::kPassedOverHead - 14, 'z'), "after"}},
      {"two in a row, the second at the end",
       std::string(12, 'p') + "\n" + std::string(12, 'q'),
       10,
       {"!pppppppppppp", "!qqqqqqqqqqqq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir = *base::TempDir::Create("qb-line-reader");
    fs::path file = dir.path() / "t";
    testing::WriteText(file, c.text);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LineReader r(fd, c.limit, {.pass_over_long = true});
    std::vector<std::string> got;
    std::string_view line;
    for (;;) {
      auto more = r.Next(line);
      ASSERT_TRUE(more) << more.error().Message();
      if (!*more) break;
      got.push_back((r.PassedOver() ? "!" : "") + std::string(line));
    }
    EXPECT_EQ(r.Offset(), int64_t(c.text.size()));
    ::close(fd);
    EXPECT_EQ(got, c.lines);
  }
  EXPECT_TRUE(IsPassedOverWarning(PassedOverWarning("s.jsonl", 3, 10)));
  EXPECT_EQ(PassedOverWarning("s.jsonl", 3, 10),
            "line 3 of s.jsonl was left out: it is longer than 10 bytes");
  EXPECT_FALSE(IsPassedOverWarning("Malformed JSON at s.jsonl:3"));
}

}  // namespace
}  // namespace qb::trace::adapters
