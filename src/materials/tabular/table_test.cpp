#include "materials/tabular/table.h"

#include <gtest/gtest.h>

namespace qb::materials::tabular {
namespace {

std::string UTF16(std::u16string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    char hi = char(u >> 8), lo = char(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

TEST(Parse, EncodingsAndDelimiters) {
  const std::string want_json =
      R"([{"Path":"C:\\a.exe","Publisher":"Contoso","Verified":"Signed"}])";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_json;
  } cases[] = {
      {"utf-8 tabs", "Path\tVerified\tPublisher\nC:\\a.exe\tSigned\tContoso\n", want_json},
      {"utf-16le tabs",
       UTF16(u"Path\tVerified\tPublisher\r\nC:\\a.exe\tSigned\tContoso\r\n", false), want_json},
      {"utf-16be commas", UTF16(u"Path,Verified,Publisher\nC:\\a.exe,Signed,Contoso", true),
       want_json},
      {"utf-8 bom, crlf", "\xEF\xBB\xBFPath,Verified,Publisher\r\nC:\\a.exe,Signed,Contoso\r\n",
       want_json},
      {"one comma one tab reads commas", "a,b\tc\n1,2\t3\n", R"([{"a":"1","b\tc":"2\t3"}])"},
      {"two tabs one comma reads tabs", "a\tb,c\td\n1\t2,3\t4\n",
       R"([{"a":"1","b,c":"2,3","d":"4"}])"},
      {"quoted commas do not count", "\"x,y,z\"\ta\tb\n1\t2\t3\n",
       R"([{"a":"2","b":"3","x,y,z":"1"}])"},
      {"header only", "Path,Verified\n", "[]"},
      {"short and long rows", "a,b,c\n1\n1,2,3,4\n",
       R"([{"a":"1","b":"","c":""},{"a":"1","b":"2","c":"3"}])"},
      {"lenient quotes", "a,b\nx\"y,\"say \"hi\" \"\"now\"\"\"\n",
       R"([{"a":"x\"y","b":"say \"hi\" \"now\""}])"},
      {"quoted line break, empty lines", "a,b\n\n\"l1\nl2\",2\n\n", R"([{"a":"l1\nl2","b":"2"}])"},
      {"unclosed quote runs to the end", "a,b\n1,\"open\nrest", R"([{"a":"1","b":"open\nrest"}])"},
      {"duplicate header keeps the later", "a,a\n1,2\n", R"([{"a":"2"}])"},
      {"leading spaces kept, html escaped", "a, b\n<x>, &\n",
       R"([{" b":" \u0026","a":"\u003cx\u003e"}])"},
      {"invalid utf-8 replaced", "a\n\xff\n", "[{\"a\":\"\xEF\xBF\xBD\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Parse(c.bytes);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->JSON(), c.want_json);
  }
}

TEST(Parse, Refusals) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", "empty tabular input"},
      {"  \n\n \r\n", "empty tabular input"},
      {"\xEF\xBB\xBF", "empty tabular input"},
      {"\xFF\xFE", "empty tabular input"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.bytes);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// A very wide header over many short rows would fill every row with every
// column (once 8 GB for a few megabytes); the cells are capped by the input's
// size. One name repeated keeps the test small: the count is of cells.
TEST(Parse, WideHeaderOverManyRows) {
  std::string header;
  for (int i = 0; i < 100000; ++i) header += "x,";
  std::string rows;
  for (int i = 0; i < 20; ++i) rows += "1\n";
  auto t = Parse(header + "\n" + rows);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("tabular input holds more cells than the limit of "))
      << t.error().Message();
  auto few = Parse(header + "\n" + rows.substr(0, 10));
  ASSERT_TRUE(few) << few.error().Message();
  EXPECT_EQ(few->RowCount(), 5u);
}

TEST(Table, HasColumnsAndColumn) {
  auto t = Parse(" Path ,path,Verified,Größe\nC:\\a, x ,Signed, 1 \n, , ,\nC:\\b,,,2\n");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->HasColumns({"Path", "Verified"}));
  EXPECT_TRUE(t->HasColumns({" Path"}));
  EXPECT_TRUE(t->HasColumns({}));
  EXPECT_FALSE(t->HasColumns({"PATH"}));

  auto [paths, found] = t->Column("PATH");  // the first of the two, folded
  EXPECT_TRUE(found);
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\a", "C:\\b"}));
  auto [sizes, has_size] = t->Column("GRÖSSE");
  EXPECT_TRUE(has_size);
  EXPECT_EQ(sizes, (std::vector<std::string>{"1", "2"}));
  auto [none, missing] = t->Column("Publisher");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qb::materials::tabular
