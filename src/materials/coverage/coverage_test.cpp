#include "materials/coverage/coverage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Doc(std::string_view body) { return std::string(kDecl) + std::string(body); }

// The format the kind table gives each coverage kind.
CoverageCrafter::Format FormatOf(Kind::MaterialType kind) {
  switch (kind) {
    case Kind::JACOCO_XML:
      return CoverageCrafter::Format::kJacoco;
    case Kind::COBERTURA_XML:
      return CoverageCrafter::Format::kCobertura;
    default:
      return CoverageCrafter::Format::kPitest;
  }
}

TEST(CoverageCrafters, AcceptAndRefuse) {
  struct Case {
    Kind::MaterialType kind;
    std::string name;
    std::string doc;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {Kind::JACOCO_XML, "instruction counter",
       Doc(R"x(<report name="r"><counter type="INSTRUCTION" missed="1" covered="2"/></report>)x"),
       ""},
      {Kind::JACOCO_XML, "only per-method counters",
       Doc(R"x(<report><package><class><method><counter type="INSTRUCTION" missed="1" covered="2"/></method></class></package></report>)x"),
       "invalid Jacoco report file, no counters found:  unexpected material type"},
      {Kind::JACOCO_XML, "no instruction counter",
       Doc(R"x(<report><counter type="LINE" missed="1" covered="2"/><counter type="BRANCH"/></report>)x"),
       "invalid Jacoco report file: unexpected material type: no counter of type INSTRUCTION"},
      {Kind::JACOCO_XML, "counter value not a number",
       Doc(R"x(<report><counter type="INSTRUCTION" missed="x"/></report>)x"),
       "invalid Jacoco report file: unexpected material type: attribute \"missed\": invalid "
       "integer \"x\""},
      {Kind::COBERTURA_XML, "zero rate with a package",
       Doc(R"x(<coverage line-rate="0"><packages><package name="p"/></packages></coverage>)x"), ""},
      {Kind::COBERTURA_XML, "zero rate without packages", Doc(R"x(<coverage line-rate="0"/>)x"),
       "invalid Cobertura report file, missing coverage data: unexpected material type"},
      {Kind::COBERTURA_XML, "NaN rate", Doc(R"x(<coverage line-rate="NaN"/>)x"), ""},
      {Kind::COBERTURA_XML, "another root", Doc(R"x(<report line-rate="1"/>)x"),
       "invalid Cobertura report file: unexpected material type: expected element type "
       "<coverage> but have <report>"},
      {Kind::COBERTURA_XML, "bad boolean",
       Doc(R"x(<coverage line-rate="1"><packages><package><classes><class><lines><line branch="yes"/></lines></class></classes></package></packages></coverage>)x"),
       "invalid Cobertura report file: unexpected material type: attribute \"branch\": invalid "
       "boolean \"yes\""},
      {Kind::COBERTURA_XML, "count with a fraction",
       Doc(R"x(<coverage line-rate="1" lines-covered="2.5"/>)x"),
       "invalid Cobertura report file: unexpected material type: attribute \"lines-covered\": "
       "invalid integer \"2.5\""},
      {Kind::PITEST_XML, "one mutation",
       Doc(R"x(<mutations><mutation detected="false" status="SURVIVED"/></mutations>)x"), ""},
      {Kind::PITEST_XML, "no mutations", Doc(R"x(<mutations partial="true"/>)x"),
       "invalid PIT report file, no mutations found: unexpected material type"},
      {Kind::PITEST_XML, "another root", Doc(R"x(<report><mutation/></report>)x"),
       "invalid PIT report file: unexpected material type: expected element type <mutations> but "
       "have <report>"},
      {Kind::PITEST_XML, "not XML", "{}",
       "invalid PIT report file: unexpected material type: XML syntax error at byte offset 2: No "
       "document element found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto uploader = std::make_shared<FakeUploader>();
    CoverageCrafter crafter(FormatOf(c.kind), CrafterCommon{{}, Contract(c.kind)},
                            {uploader, 0, "fake"});
    auto res = crafter.Craft({}, s.Write("report.xml", c.doc));
    if (c.want_error.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      ASSERT_EQ(uploader->blobs.size(), 1u);
      EXPECT_EQ(uploader->blobs[0].bytes, c.doc);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
      EXPECT_TRUE(uploader->blobs.empty());
    }
  }
}

// A report past the crafter's cap (once a 1 GiB attribute aborted the read)
// is refused before it is read; the cap is lowered here.
TEST(CoverageCrafters, LargeReportRefused) {
  Scratch s;
  const std::string doc =
      Doc(R"x(<coverage line-rate="0.5" version=")x" + std::string(8192, 'v') + R"x("/>)x");
  const std::string path = s.Write("coverage.xml", doc);
  CoverageCrafter small(CoverageCrafter::Format::kCobertura,
                        CrafterCommon{{}, Contract(Kind::COBERTURA_XML)}, {nullptr, 0, "fake"},
                        4096);
  auto res = small.Craft({}, path);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "can't read the file: the report is larger than the limit of 0 MiB");
  auto uploader = std::make_shared<FakeUploader>();
  CoverageCrafter large(CoverageCrafter::Format::kCobertura,
                        CrafterCommon{{}, Contract(Kind::COBERTURA_XML)}, {uploader, 0, "fake"},
                        1 << 20);
  EXPECT_TRUE(large.Craft({}, path));
}

TEST(Cobertura, RecordsAndJSON) {
  auto c = cobertura::Decode(Doc(R"x(<coverage line-rate="NaN" branch-rate=" 0.5 " complexity="-Inf"
      lines-covered="3" timestamp="1700000000123" version="7.2">
    <sources><source>/src</source><source>/lib</source></sources>
    <packages><package name="m" line-rate="0.75"><classes><class name="a" filename="a.py">
      <lines><line number="1" hits="2" branch="T" condition-coverage="50% (1/2)"/><line number="2" hits="0"/></lines>
    </class></classes></package></packages></coverage>)x"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(std::isnan(c->line_rate));
  EXPECT_EQ(c->branch_rate, 0.5);
  EXPECT_EQ(c->timestamp, 1700000000123);
  auto j = cobertura::ToJSON(*c);
  EXPECT_TRUE(j["line-rate"].is_null());
  EXPECT_TRUE(j["complexity"].is_null());
  EXPECT_EQ(j["sources"], base::Json::array({"/src", "/lib"}));
  const auto& cls = j["packages"][0]["classes"][0];
  EXPECT_TRUE(cls["methods"].is_null());
  EXPECT_EQ(cls["lines"][0]["condition-coverage"], "50% (1/2)");
  EXPECT_EQ(cls["lines"][0]["branch"], true);
  EXPECT_FALSE(cls["lines"][1].contains("condition-coverage"));

  auto bare = cobertura::ToJSON(*cobertura::Decode(Doc("<coverage/>")));
  EXPECT_TRUE(bare["sources"].is_null());
  EXPECT_TRUE(bare["packages"].is_null());
}

TEST(Coverage, CountsWrittenAsIntegralDecimals) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;  // none: refused
  } cases[] = {
      {"3", 3},
      {"3.0", 3},
      {" 12.000 ", 12},
      {"-2.0", -2},
      {"+4.0", 4},
      {"", 0},
      {"1.5", std::nullopt},
      {"3.", std::nullopt},
      {".0", std::nullopt},
      {"1e3", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto cob = cobertura::Decode(Doc(R"x(<coverage line-rate="1" lines-covered=")x" + c.value +
                                     R"x("><packages/></coverage>)x"));
    auto jac = jacoco::Decode(Doc(R"x(<report><counter type="INSTRUCTION" missed="0" covered=")x" +
                                  c.value + R"x("/></report>)x"));
    if (!c.want) {
      ASSERT_FALSE(cob);
      EXPECT_NE(cob.error().Message().find("attribute \"lines-covered\""), std::string::npos)
          << cob.error().Message();
      ASSERT_FALSE(jac);
      EXPECT_NE(jac.error().Message().find("attribute \"covered\""), std::string::npos)
          << jac.error().Message();
      continue;
    }
    ASSERT_TRUE(cob) << cob.error().Message();
    EXPECT_EQ(cob->lines_covered, *c.want);
    ASSERT_TRUE(jac) << jac.error().Message();
    ASSERT_TRUE(jac->counters && jac->counters->size() == 1u);
    EXPECT_EQ((*jac->counters)[0].covered, *c.want);
  }
}

// JaCoCo reports are read as a stream (25·10^6 elements once took 2 GB as a
// tree): the document type that real reports declare is skipped unread,
// only the root's own counters count, references other than the
// predefined ones are refused as the tree readers refuse them, and a
// syntax error anywhere refuses the report.
TEST(Jacoco, ReadAsAStream) {
  const std::string doctype =
      R"x(<!DOCTYPE report PUBLIC "-//JACOCO//DTD Report 1.1//EN" "report.dtd">)x";
  std::string many = Doc(doctype + R"x(<report name="r"><sessioninfo id="s"/>)x");
  for (int i = 0; i < 100000; ++i)
    many += R"x(<package name="p"><counter type="LINE"/></package>)x";
  many += R"x(<counter type="INSTRUCTION" missed="&#49;" covered=" 2 "/><counter type="LINE" )x"
          R"x(missed="3" covered="4"/></report>)x";
  auto r = jacoco::Decode(many);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->counters);
  ASSERT_EQ(r->counters->size(), 2u);
  EXPECT_EQ((*r->counters)[0].type, "INSTRUCTION");
  EXPECT_EQ((*r->counters)[0].missed, 1);
  EXPECT_EQ((*r->counters)[0].covered, 2);
  EXPECT_EQ((*r->counters)[1].covered, 4);

  struct Case {
    std::string doc, want;  // want: the start of the error
  } refusals[] = {
      {Doc(R"x(<!DOCTYPE report [<!ENTITY n "5">]><report><counter type="INSTRUCTION" )x"
           R"x(covered="&n;"/></report>)x"),
       "invalid character entity &n;"},
      {Doc(doctype + R"x(<report><counter type="INSTRUCTION" covered="&n;"/></report>)x"),
       "XML syntax error at line 2, column 118: Entity 'n' not defined"},
      {many.substr(0, many.size() - 3), "XML syntax error at line "},
      {Doc(R"x(<report><counter type="INSTRUCTION" covered="x"/><counter covered="2"/></report)x"),
       "XML syntax error at line "},
      {Doc(""), "XML syntax error at line "},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><report/>",
       "unsupported document encoding \"ISO-8859-1\""},
  };
  for (const auto& c : refusals) {
    auto refused = jacoco::Decode(c.doc);
    ASSERT_FALSE(refused) << c.doc.substr(0, 200);
    EXPECT_TRUE(refused.error().Message().starts_with(c.want)) << refused.error().Message();
  }
}

TEST(PIT, RecordsAndJSON) {
  auto r = pitest::Decode(Doc(R"x(<mutations partial="True"><mutation detected="1" status="KILLED"
      numberOfTestsRun="2"><sourceFile>A.java</sourceFile><lineNumber> 7 </lineNumber>
      <indexes><index>5</index><index>6</index></indexes><killingTest>T</killingTest>
      <description>d &amp; e</description></mutation></mutations>)x"));
  ASSERT_TRUE(r) << r.error().Message();
  auto j = pitest::ToJSON(*r);
  EXPECT_EQ(j["partial"], true);
  const auto& m = j["mutations"][0];
  EXPECT_EQ(m["detected"], true);
  EXPECT_EQ(m["lineNumber"], 7);
  EXPECT_EQ(m["indexes"], base::Json::array({5, 6}));
  EXPECT_TRUE(m["blocks"].is_null());
  EXPECT_EQ(m["killingTest"], "T");
  EXPECT_FALSE(m.contains("coveringTests"));
  EXPECT_EQ(m["description"], "d & e");
}

}  // namespace
}  // namespace qb::materials
