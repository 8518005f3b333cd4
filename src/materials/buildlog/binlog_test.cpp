#include "materials/buildlog/binlog.h"

#include <gtest/gtest.h>

#include "materials/buildlog/binlog_test_writer.h"
#include "materials/buildlog/buildlog.h"
#include "materials/readers/byte_streams.h"
#include "peakmem/peak_memory.h"

namespace qb::materials::buildlog {
namespace {

using testing::BinlogWriter;
using testing::Int32;
using testing::Varint;

base::Result<ParsedLog> Read(const std::string& bytes, const Limits& limits = {},
                             bool whole_input = true) {
  MemoryStream in(bytes);
  return ParseBinlog(in, limits, whole_input);
}

TEST(Binlog, Recognition) {
  struct Case {
    std::string name, bytes;
    bool want;
  } cases[] = {
      {"version 18", BinlogWriter(18).Bytes(), true},
      {"version 65535", materials::testing::Gzip(Int32(65535)), true},
      {"first integer 0", materials::testing::Gzip(Int32(0)), false},
      {"first integer 65536", materials::testing::Gzip(Int32(65536)), false},
      {"short content", materials::testing::Gzip("ab"), false},
      {"not gzip", Int32(18) + Int32(18), false},
      {"gzip magic only", "\x1f\x8b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBinlog(c.bytes), c.want) << c.name;
}

TEST(Binlog, ReadsWhatTheReportNeeds) {
  BinlogWriter w(26, 25);
  int64_t proj = w.String("C:\\src\\app.sln");
  int64_t other = w.String("C:\\src\\lib.csproj");
  int64_t msg = w.String("Value {0} of {1}");
  int64_t a = w.String("a");
  int64_t code = w.String("CS0168");
  int64_t file = w.String("Program.cs");
  w.Record(5, std::string(100, 'x'));  // a message record, skipped
  w.ProjectStarted(proj).ProjectStarted(other);
  // Newer versions may append fields; they are ignored.
  w.Diagnostic(false, msg, code, file, other, 12, 5, {a}, "\x01\x02");
  w.Diagnostic(true, msg, 0, 1, 0, 0, 0);
  w.BuildFinished(true).BuildFinished(false);
  auto log = Read(w.Bytes());
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(log->format, "msbuild-binlog");
  EXPECT_EQ(log->tool.name, "msbuild");
  EXPECT_EQ(log->solution, "C:\\src\\app.sln");
  EXPECT_EQ(log->result, "failed");
  ASSERT_EQ(log->diagnostics.size(), 2u);
  const Diagnostic& d = log->diagnostics[0];
  EXPECT_EQ(d.severity, "warning");
  EXPECT_EQ(d.message, "Value a of {1}");
  EXPECT_EQ(d.code, "CS0168");
  EXPECT_EQ(d.file, "Program.cs");
  EXPECT_EQ(d.project, "C:\\src\\lib.csproj");
  EXPECT_EQ(d.line, 12);
  EXPECT_EQ(d.column, 5);
  EXPECT_EQ(log->diagnostics[1].severity, "error");
  EXPECT_EQ(log->diagnostics[1].message, "Value {0} of {1}");  // no arguments: as written
}

TEST(Binlog, Failures) {
  auto with = [](auto&& add, int32_t version = 18) {
    BinlogWriter w(version, 18);
    add(w);
    return w;
  };
  BinlogWriter extra = with([](BinlogWriter& w) {
    int64_t m = w.String("m");
    w.Diagnostic(true, m, 0, 0, 0, 0, 0, {}, "\x01\x02");
  });
  struct Case {
    std::string name, bytes, want;
    Limits limits{};
    bool whole_input = true;
  } cases[] = {
      {"version 17", BinlogWriter(17).Bytes(),
       "unsupported MSBuild binary log version 17: produce the log with a newer MSBuild (format "
       "18 or later)"},
      {"reader 26", BinlogWriter(27, 26).Bytes(),
       "unsupported MSBuild binary log version 27: it requires a reader for format 26 or later"},
      {"not gzip", "plain", "opening binary log: gzip: invalid header"},
      {"short header", materials::testing::Gzip(Int32(18)),
       "reading binary log header: unexpected EOF"},
      {"no end record", with([](BinlogWriter& w) { w.String("x"); }).Bytes(false),
       "binary log is truncated: reading record 1: EOF"},
      {"truncated body",
       materials::testing::Gzip(BinlogWriter().Raw(false) + Varint(24) + Varint(9) + "abc"),
       "binary log is truncated: reading record 0: unexpected EOF"},
      {"truncated skip",
       materials::testing::Gzip(BinlogWriter().Raw(false) + Varint(5) + Varint(9) + "abc"),
       "binary log is truncated: skipping record 0: unexpected EOF"},
      {"string reference 5",
       with([](BinlogWriter& w) { w.Diagnostic(false, 5, 0, 0, 0, 0, 0); }).Bytes(),
       "decoding binary log record 0: invalid string reference 5"},
      {"reference past the table",
       with([](BinlogWriter& w) { w.Diagnostic(false, 10, 0, 0, 0, 0, 0); }).Bytes(),
       "decoding binary log record 0: invalid string reference 10"},
      {"unread bytes up to 25", extra.Bytes(),
       "decoding binary log record 1: record has 2 unread bytes"},
      {"negative length",
       materials::testing::Gzip(BinlogWriter().Raw(false) + Varint(5) + Varint(-1)),
       "binary log record 0 has an invalid length -1"},
      {"body over the limit", with([](BinlogWriter& w) { w.String(std::string(65, 's')); }).Bytes(),
       "binary log record 0 has an invalid length 65", Limits{.max_body = 64}},
      {"skipped record over the body limit is fine", "", "", Limits{.max_body = 64}},
      {"six-byte integer",
       materials::testing::Gzip(BinlogWriter().Raw(false) + "\x80\x80\x80\x80\x80\x01"),
       "reading binary log record 0: invalid 7-bit encoded integer"},
      {"argument count", with([](BinlogWriter& w) {
                           int64_t m = w.String("m");
                           w.Record(10, Varint(0x4 | 0x4000) + Varint(m) + Varint(50));
                         }).Bytes(),
       "decoding binary log record 1: invalid argument count 50"},
      {"decompressed size over the bound",
       with([](BinlogWriter& w) { w.Record(5, std::string(10000, 'x')); }).Bytes(),
       "skipping binary log record 0: binary log decompresses to more than 0 MiB",
       Limits{.max_binlog = 4096}},
      {"string table over the bound", with([](BinlogWriter& w) {
                                        w.String(std::string(3000, 'x'));
                                        w.String(std::string(3000, 'x'));
                                      }).Bytes(),
       "binary log string table exceeds 0 MiB", Limits{.max_binlog = 5000}, false},
      // A few bytes of record naming one table string many times over.
      {"placeholders multiplying a string", with([](BinlogWriter& w) {
                                              int64_t big = w.String(std::string(2000, 'x'));
                                              std::string many;
                                              for (int i = 0; i < 10; ++i) many += "{0}";
                                              int64_t m = w.String(many);
                                              w.Diagnostic(true, m, 0, 0, 0, 0, 0, {big});
                                            }).Bytes(),
       "decoding binary log record 2: binary log diagnostics expand past 0 MiB",
       Limits{.max_binlog = 8000}},
      {"diagnostics repeating a string", with([](BinlogWriter& w) {
                                           int64_t big = w.String(std::string(2000, 'x'));
                                           for (int i = 0; i < 5; ++i) {
                                             w.Diagnostic(false, big, big, big, big, 1, 1);
                                           }
                                         }).Bytes(),
       "decoding binary log record 1: binary log diagnostics expand past 0 MiB",
       Limits{.max_binlog = 8000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) {
      auto ok =
          Read(with([](BinlogWriter& w) { w.Record(5, std::string(100, 'x')); }).Bytes(), c.limits);
      EXPECT_TRUE(ok) << ok.error().Message();
      continue;
    }
    auto got = Read(c.bytes, c.limits, c.whole_input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_TRUE(base::Is(Read(BinlogWriter(17).Bytes()).error(), kErrUnsupportedBinlogVersion));
  // A project record that cannot be decoded leaves the solution to the next.
  BinlogWriter w;
  int64_t p = w.String("p.sln");
  w.Record(3, Varint(0x4) + Varint(3)).ProjectStarted(p);
  auto log = Read(w.Bytes());
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(log->solution, "p.sln");
}

TEST(Binlog, FormatMessage) {
  struct Case {
    std::string message;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"Value {0} of {1}", {"a"}, "Value a of {1}"},
      {"{{0}}", {"a"}, "{0}"},
      {"{0}", {}, "{0}"},
      {"{{x}}", {}, "{{x}}"},
      {"[{0,5}|{1:x4}|{0,-3:d}]", {"a", "b"}, "[a|b|a]"},
      {"{99999999999999999999}", {"a"}, "{99999999999999999999}"},
      {"{ 0}", {"a"}, "{ 0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMessage(c.message, c.args), c.want) << c.message;
}

// A log of a few kilobytes that names a mebibyte string over and over, as
// one message's placeholders or as many diagnostics: what it may copy grows
// with the input from 64 MiB, not the 512 MiB of the largest log.
TEST(Binlog, SmallLogsCopyLittle) {
  BinlogWriter bomb;
  int64_t big = bomb.String(std::string(1 << 20, 'a'));
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "{0}";
  bomb.Diagnostic(true, bomb.String(many), 0, 0, 0, 1, 1, {big});
  BinlogWriter flood;
  int64_t message = flood.String(std::string(1 << 20, 'b'));
  for (int i = 0; i < 600; ++i) flood.Diagnostic(false, message, 0, 0, 0, i + 1, 1);
  for (const auto& [name, bytes] : {std::pair{"bomb", bomb.Bytes()}, {"flood", flood.Bytes()}}) {
    SCOPED_TRACE(name);
    ASSERT_LT(bytes.size(), 8u << 10);
    auto got = Parse(bytes);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("binary log diagnostics expand past 64 MiB"),
              std::string::npos)
        << got.error().Message();
    auto peak = peakmem::Measure([&] { (void)Parse(bytes); });
    ASSERT_TRUE(peak.ok);
    EXPECT_LT(peak.growth_bytes, 10 * bytes.size() + (200u << 20));
  }
}

}  // namespace
}  // namespace qb::materials::buildlog
