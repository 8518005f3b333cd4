#include "materials/radamsa/radamsa.h"

#include <gtest/gtest.h>

#include "materials/archive/archive_fixture_test.h"
#include "materials/radamsa/crafters.h"
#include "materials/readers/byte_streams.h"
// After the crafter: it uses the contract record the crafter declares.
#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using radamsa::Value;
using testing::Contract;
using testing::FakeUploader;
using testing::Gzip;
using testing::Scratch;

std::string Lines(int n, std::string_view extra = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += "case: " + std::to_string(i) + std::string(extra) + "\n";
  return out;
}

TEST(RadamsaValues, SplitAndValues) {
  EXPECT_EQ(radamsa::detail::SplitTopLevel(R"(case: 1, data: "a, b", note: plain)"),
            (std::vector<std::string_view>{"case: 1", R"(data: "a, b")", "note: plain"}));
  EXPECT_EQ(radamsa::detail::SplitTopLevel(R"(a: "x\", y", b: 2, )"),
            (std::vector<std::string_view>{R"(a: "x\", y")", "b: 2", ""}));
  EXPECT_EQ(radamsa::detail::SplitTopLevel("a,b: 1"), (std::vector<std::string_view>{"a,b: 1"}));
  struct Case {
    std::string in;
    Value want;
  } cases[] = {
      {"42", int64_t{42}},
      {"-7", int64_t{-7}},
      {"007", int64_t{7}},
      {"+5", int64_t{5}},
      {"1.5", std::string("1.5")},
      {"0x10", std::string("0x10")},
      {"99999999999999999999", std::string("99999999999999999999")},
      {"", std::string()},
      {R"("a\nb")", std::string("a\nb")},
      {R"("\x41\101\u00e9")", std::string("AA\xC3\xA9")},
      {R"("a\qb")", std::string(R"(a\qb)")},
      {R"(""x"")", std::string("x")},
      {R"("say "hi"")", std::string(R"(say "hi)")},
      {R"("\'")", std::string(R"(\')")},
  };
  for (const auto& c : cases) EXPECT_EQ(radamsa::detail::ParseValue(c.in), c.want) << c.in;
}

TEST(RadamsaParse, RecordsAndFailures) {
  struct Case {
    std::string name, log;
    std::string want_json;   // when it parses
    std::string want_error;  // else
  } cases[] = {
      {"three pairs", "case: 1, data: \"a, b\", note: plain\n",
       R"([{"case":1,"data":"a, b","note":"plain"}])", ""},
      {"keys sorted, later key wins, blank lines", "\n  \r\nz: 1, a: x, z: 2\r\n\t\nk:\n",
       R"([{"a":"x","z":2},{"k":""}])", ""},
      {"seed records kept by Parse", "seed: 1, case: 2\n", R"([{"case":2,"seed":1}])", ""},
      {"comma without blank", "a,b: 1", R"([{"a,b":1}])", ""},
      {"lone word", "case: 1\nword\n", "", R"(invalid radamsa -M pair: "word")"},
      {"colon without blank", "key:value", "", R"(invalid radamsa -M pair: "key:value")"},
      {"separators around nothing", ", , ", "", R"(invalid radamsa -M pair: ",")"},
      {"nothing", "\n \n", "", "no radamsa -M records found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream in(c.log);
    auto got = radamsa::Parse(in);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->JSON(), c.want_json);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  const std::string long_text = std::string(100, 'a') + ": 1\n";
  MemoryStream long_line(long_text);
  EXPECT_FALSE(radamsa::Parse(long_line, {.max_line = 64}));
}

TEST(RadamsaReport, FormatsOrderAndLimits) {
  const std::string a = "case: 1\nseed: 9, case: 0\n", b = "case: 2\ncase: 3\n";
  struct Case {
    std::string name, bytes;
    radamsa::Limits limits;
    std::string want;  // JSON, or the error text
    bool fails = false;
  } cases[] = {
      {"seed only", "seed: 1, case: 2\n", {}, "[]"},
      {"empty", "", {}, "[]"},
      {"gzip log", Gzip(a), {}, R"([{"case":1}])"},
      {"zip in name order",
       testing::Zip({{"b.log", b}, {"a.log", a}, {"c.log", "\n"}}),
       {},
       R"([{"case":1},{"case":2},{"case":3}])"},
      {"tar.gz",
       testing::TarGz({{"b.log", b}, {"a.log", a}}),
       {},
       R"([{"case":1},{"case":2},{"case":3}])"},
      {"tar", testing::Tar({{"x/b.log", b}}), {}, R"([{"case":2},{"case":3}])"},
      {"records at the limit",
       Lines(3),
       {.max_records = 3},
       R"([{"case":0},{"case":1},{"case":2}])"},
      {"records above the limit",
       Lines(4),
       {.max_records = 3},
       "invalid radamsa -M report: exceeds 3 records",
       true},
      {"seed records do not count",
       Lines(3) + "seed: 1\n",
       {.max_records = 3},
       R"([{"case":0},{"case":1},{"case":2}])"},
      {"archive total above the limit",
       testing::Zip({{"a", Lines(2)}, {"b", Lines(2)}}),
       {.max_records = 3},
       R"(reading radamsa archive: processing entry "b": invalid radamsa -M report: exceeds 3 )"
       "records",
       true},
      {"gzip at the limit",
       Gzip(std::string(10, '\n') + "a: 1"),
       {.max_gzip_bytes = 14},
       R"([{"a":1}])"},
      {"gzip above the limit",
       Gzip(std::string(11, '\n') + "a: 1"),
       {.max_gzip_bytes = 14},
       "invalid radamsa -M report: gzip content exceeds 14 bytes",
       true},
      {"bad entry",
       testing::Zip({{"ok.log", a}, {"bad.log", "x"}}),
       {},
       R"(reading radamsa archive: processing entry "bad.log": invalid radamsa -M report: )"
       R"(invalid radamsa -M pair: "x")",
       true},
      {"truncated gzip",
       Gzip(a).substr(0, 12),
       {},
       "invalid radamsa -M report: unexpected EOF",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = radamsa::ParseReportBytes(c.bytes, c.limits);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      if (!c.name.starts_with("archive")) {
        EXPECT_TRUE(base::Is(got.error(), radamsa::kErrInvalidReport));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->JSON(), c.want);
  }
}

// A report is held for policies only up to a bound tied to its own size,
// so a compressed one cannot unpack into gigabytes of records; past it the
// logs are still read to their end, so that a fault in them is the failure.
TEST(RadamsaReport, HeldBound) {
  const radamsa::Limits bound{.held_per_byte = 0, .held_floor = 100};
  const auto too_large = [](const std::string& bytes) {
    return "invalid radamsa -M report: logs of more than 100 bytes, the most a policy input "
           "holds of a report of " +
           std::to_string(bytes.size()) + " bytes";
  };
  const std::string gzip_long = Gzip(Lines(20)),
                    zip_long = testing::Zip({{"a", Lines(5)}, {"b", Lines(20)}}),
                    tgz_long = testing::TarGz({{"a", Lines(20)}});
  struct Case {
    std::string name, bytes;
    radamsa::Limits limits;
    std::string want;  // JSON, or the error text
    bool fails = false;
  } cases[] = {
      {"gzip within the bound", Gzip(Lines(2)), bound, R"([{"case":0},{"case":1}])"},
      {"gzip past the bound", gzip_long, bound, too_large(gzip_long), true},
      {"a bad line past the bound", Gzip(Lines(20) + "x\n"), bound,
       R"(invalid radamsa -M report: invalid radamsa -M pair: "x")", true},
      {"the gzip limit past the bound",
       Gzip(std::string(200, '\n') + "a: 1"),
       {.max_gzip_bytes = 150, .held_per_byte = 0, .held_floor = 100},
       "invalid radamsa -M report: gzip content exceeds 150 bytes",
       true},
      {"the record limit past the bound",
       gzip_long,
       {.max_records = 10, .held_per_byte = 0, .held_floor = 100},
       "invalid radamsa -M report: exceeds 10 records",
       true},
      {"zip past the bound", zip_long, bound, too_large(zip_long), true},
      {"a bad zip entry past the bound", testing::Zip({{"a", Lines(20)}, {"b", "x"}}), bound,
       R"(reading radamsa archive: processing entry "b": invalid radamsa -M report: )"
       R"(invalid radamsa -M pair: "x")",
       true},
      {"tar.gz past the bound", tgz_long, bound, too_large(tgz_long), true},
      {"a bad tar.gz entry past the bound", testing::TarGz({{"a", Lines(20)}, {"b", "x"}}), bound,
       R"(reading radamsa archive: processing entry "b": invalid radamsa -M report: )"
       R"(invalid radamsa -M pair: "x")",
       true},
      // What is not compressed is never larger than the report itself.
      {"plain log",
       Lines(3),
       {.held_per_byte = 1, .held_floor = 0},
       R"([{"case":0},{"case":1},{"case":2}])"},
      {"plain tar",
       testing::Tar({{"a", Lines(2)}}),
       {.held_per_byte = 1, .held_floor = 0},
       R"([{"case":0},{"case":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = radamsa::ParseReportBytes(c.bytes, c.limits);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->JSON(), c.want);
  }
}

TEST(RadamsaReport, InspectCountsFiles) {
  Scratch s;
  struct Case {
    std::string name, bytes;
    radamsa::Limits limits;
    int64_t want = 0;
    std::string want_error;
  } cases[] = {
      {"plain with a seed", "case: 1\nseed: 2\ncase: 3\n", {}, 2},
      {"zip of 10 and 20", testing::Zip({{"a.log", Lines(10)}, {"b.log", Lines(20)}}), {}, 30},
      {"gzip log", Gzip(Lines(4)), {}, 4},
      {"tar.gz", testing::TarGz({{"a.log", Lines(2)}, {"b.log", Lines(5)}}), {}, 7},
      {"blank", "\n\n", {}, 0},
      {"limit +1", Lines(6), {.max_records = 5}, 0, "invalid radamsa -M report: exceeds 5 records"},
      {"limit across entries",
       testing::Tar({{"a", Lines(3)}, {"b", Lines(3)}}),
       {.max_records = 5},
       0,
       R"(reading radamsa archive: processing entry "b": invalid radamsa -M report: exceeds 5 )"
       "records"},
      {"too many entries",
       testing::Zip({{"a", "c: 1"}, {"b", "c: 1"}}),
       {.max_entries = 1},
       0,
       "reading radamsa archive: archive exceeds the maximum number of entries"},
      // A gzip log is read as a stream (once unpacked whole, three times its
      // size in memory), under the same limit.
      {"gzip at the limit", Gzip(std::string(10, '\n') + "a: 1"), {.max_gzip_bytes = 14}, 1},
      {"gzip above the limit",
       Gzip(std::string(11, '\n') + "a: 1"),
       {.max_gzip_bytes = 14},
       0,
       "invalid radamsa -M report: gzip content exceeds 14 bytes"},
      {"truncated gzip log",
       Gzip(Lines(4)).substr(0, 12),
       {},
       0,
       "invalid radamsa -M report: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = radamsa::InspectReport(s.Write("report", c.bytes), c.limits);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = radamsa::InspectReport(s.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("can't open the file: "))
      << missing.error().Message();
  EXPECT_FALSE(base::Is(missing.error(), radamsa::kErrInvalidReport));
}

TEST(RadamsaCrafters, ReportCountsAndRefusals) {
  Scratch s;
  auto uploader = std::make_shared<FakeUploader>();
  auto crafter = NewRadamsaReportCrafter(Contract(Kind::RADAMSA_REPORT), {uploader, 0, "fake"}, {});
  ASSERT_TRUE(crafter);
  auto res = (*crafter)->Craft({}, s.Write("m.log", "case: 1\nseed: 1\ncase: 2\n"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->material.annotations().at("quillbeam.material.tool.name"), "radamsa");
  EXPECT_EQ(res->material.annotations().at("quillbeam.material.radamsa.report.records.count"), "2");
  ASSERT_EQ(uploader->blobs.size(), 1u);

  auto bad = (*crafter)->Craft({}, s.Write("bad.log", "case: 1\nnocolon\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid radamsa -M metadata log: unexpected material type: invalid radamsa -M report: "
            "invalid radamsa -M pair: \"nocolon\"");
  EXPECT_TRUE(base::Is(bad.error(), kErrUnexpectedMaterialType));
  EXPECT_TRUE(base::Is(bad.error(), radamsa::kErrInvalidReport));
  EXPECT_EQ(uploader->blobs.size(), 1u);

  auto missing = (*crafter)->Craft({}, s.Path("none.log"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), kErrUnexpectedMaterialType));

  EXPECT_EQ(NewRadamsaReportCrafter(Contract(Kind::RADAMSA_CRASHES), {}, {}).error().Message(),
            "material type is not a radamsa report");
  EXPECT_EQ(NewRadamsaCrashesCrafter(Contract(Kind::RADAMSA_REPORT), {}, {}).error().Message(),
            "material type is not radamsa crashes");
}

TEST(RadamsaCrafters, CrashCounts) {
  Scratch s;
  struct Case {
    std::string name, bytes;
    std::string want_count;  // empty: refused
  } cases[] = {
      {"zip with a folder and three files",
       testing::Zip({{"d/", "", AE_IFDIR}, {"d/1", "a"}, {"d/2", "b"}, {"3", "c"}}), "3"},
      {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "0"},
      {"tar.gz with a link", testing::TarGz({{"a", "1"}, {"b", "2"}, {"l", "a", AE_IFLNK}}), "2"},
      {"damaged zip", std::string("PK\x03\x04", 4) + "garbage", "1"},
      {"gzip single input", Gzip("crash"), "1"},
      {"three odd bytes", "\x01\x02\x03", "1"},
      {"plain tar", testing::Tar({{"a", "1"}, {"b", "2"}}), "1"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter =
        NewRadamsaCrashesCrafter(Contract(Kind::RADAMSA_CRASHES), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("crashes", c.bytes));
    if (c.want_count.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), "unexpected material type: crash file is empty");
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
      EXPECT_TRUE(uploader->blobs.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->material.annotations().at("quillbeam.material.radamsa.crashes.count"),
              c.want_count);
    EXPECT_EQ(res->material.annotations().at("quillbeam.material.tool.name"), "radamsa");
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, c.bytes);
  }
  auto crafter = NewRadamsaCrashesCrafter(Contract(Kind::RADAMSA_CRASHES), {}, {});
  auto missing = (*crafter)->Craft({}, s.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("can't open the file: "));
}

}  // namespace
}  // namespace qb::materials
