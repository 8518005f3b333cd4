#include "materials/junit/junit.h"
#include "peakmem/peak_memory.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <map>

#include "materials/archive/archive_reader.h"
#include "materials/craft.h"
#include "materials/fake_uploader_test.h"
#include "materials/junit/junit_crafter.h"
#include "materials/junit/suite_scanner.h"
#include "materials/readers/xml_document.h"

namespace qb::materials::junit {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using materials::testing::Contract;
using materials::testing::FakeUploader;
using materials::testing::Scratch;

std::map<std::string, std::string> AsMap(Properties props) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : props) out.emplace(k, v);
  return out;
}

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

la_ssize_t AppendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Regular files only; `raw` writes the first file's bytes alone (a plain
// gzip stream with the gzip filter).
std::string Archive(const std::vector<std::pair<std::string, std::string>>& files, int format,
                    bool gzip) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format(w, format);
  if (gzip) archive_write_add_filter_gzip(w);
  archive_write_open(w, &out, nullptr, AppendTo, nullptr);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, la_int64_t(content.size()));
    archive_write_header(w, e);
    archive_write_data(w, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

std::string Suite1(std::string_view name) {
  return std::string(kDecl) + "<testsuite name=\"" + std::string(name) +
         "\"><testcase name=\"t\"/></testsuite>";
}

TEST(ReadXML, SuitesTestsAndTotals) {
  const std::string doc = std::string(kDecl) + R"x(<testsuites>
  <testsuite name="outer" package="pkg" tests="5" hostname="h">
    <properties><property name="os" value="linux &amp; gnu"/></properties>
    <testcase name="a" classname="C" time="1,234.5"><skipped message="later"/><failure message="boom" type="Assert"><![CDATA[x < y &amp;]]> at &#x41;&#66;</failure><system-out>out</system-out></testcase>
    <testcase name="b" time="0.0000015"/>
    <testsuite name="inner">
      <testcase name="c" time="1.5s"><error message="e" type="T"/></testcase>
      <testcase name="d" time="250ms"><skipped/></testcase>
      <testcase name="e" time="bogus"/>
      <other><testsuite name="ignored"/></other>
    </testsuite>
    <system-err>err</system-err>
  </testsuite>
</testsuites>
<wrapper><testsuite name="second"/></wrapper>)x";
  auto suites = ReadXML(doc);
  ASSERT_TRUE(suites) << suites.error().Message();
  ASSERT_EQ(suites->size(), 2u);
  const Suite& outer = (*suites)[0];
  EXPECT_EQ(outer.name, "outer");
  EXPECT_EQ(outer.package, "pkg");
  EXPECT_EQ(AsMap(outer.properties), (std::map<std::string, std::string>{{"os", "linux & gnu"}}));
  EXPECT_EQ(outer.stderr_text, "err");
  ASSERT_EQ(outer.tests.size(), 2u);
  const junit::Test& a = outer.tests[0];
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(a.message, "boom");
  EXPECT_EQ(a.duration_ns, 1234500000000);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->type, "Assert");
  EXPECT_EQ(a.error->body, "x < y &amp; at AB");
  EXPECT_EQ(a.stdout_text, "out");
  EXPECT_EQ(AsMap(a.properties).at("time"), "1,234.5");
  EXPECT_EQ(outer.tests[1].duration_ns, 1000);  // whole microseconds
  ASSERT_EQ(outer.suites.size(), 1u);
  const Suite& inner = outer.suites[0];
  EXPECT_TRUE(inner.suites.empty());
  EXPECT_EQ(AsMap(inner.properties), (std::map<std::string, std::string>{{"name", "inner"}}));
  EXPECT_EQ(inner.totals.tests, 3);
  EXPECT_EQ(inner.totals.error, 1);
  EXPECT_EQ(inner.totals.skipped, 1);
  EXPECT_EQ(inner.totals.passed, 1);
  EXPECT_EQ(inner.totals.duration_ns, 1750000000);
  const Totals& t = outer.totals;
  EXPECT_EQ(t.tests, 5);
  EXPECT_EQ(t.failed, 1);
  EXPECT_EQ(t.passed, 2);
  EXPECT_EQ(t.duration_ns, 1234500000000 + 1000 + 1750000000);
  EXPECT_EQ((*suites)[1].name, "second");

  auto json = SuitesJSON(*suites);
  EXPECT_EQ(json[0]["tests"][0]["error"]["body"], "x < y &amp; at AB");
  EXPECT_EQ(json[0]["suites"][0]["totals"]["tests"], 3);
  EXPECT_TRUE(json[0]["tests"][1]["error"].is_null());
  EXPECT_FALSE(json[1].contains("tests"));
}

TEST(ReadXML, Refusals) {
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"declared latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><testsuite/>",
       "unsupported document encoding \"ISO-8859-1\""},
      {"invalid UTF-8", std::string(kDecl) + "<testsuite name=\"\xC3\x28\"/>",
       "invalid UTF-8 at byte offset 56"},
      {"entity from the document type",
       std::string(kDecl) + "<!DOCTYPE t [<!ENTITY x \"expanded\">]><testsuite name=\"&x;\"/>",
       "invalid character entity &x;"},
      {"entity in text",
       std::string(kDecl) + "<testsuite><system-out>&nbsp;</system-out></testsuite>",
       "invalid character entity &nbsp;"},
      {"section closed, never opened", std::string(kDecl) + "<testsuite>a ]]> b</testsuite>",
       "unexpected end of character data section \"]]>\""},
      {"bad character reference", std::string(kDecl) + "<testsuite name=\"&#0;\"/>",
       "invalid character entity &#0;"},
  };
  for (const auto& c : cases) {
    auto res = ReadXML(c.doc);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
  }
  for (std::string doc : {std::string(kDecl) + "<testsuite><![CDATA[open</testsuite>",
                          std::string(kDecl) + "<testsuite><a></testsuite>"}) {
    auto res = ReadXML(doc);
    ASSERT_FALSE(res) << doc;
    EXPECT_EQ(res.error().Message().rfind("XML syntax error", 0), 0u) << res.error().Message();
  }
  for (std::string enc : {"utf-8", "UTF-8", "Utf-8"}) {
    auto res = ReadXML("<?xml version=\"1.0\" encoding=\"" + enc + "\"?><testsuite/>");
    ASSERT_TRUE(res) << enc;
    EXPECT_EQ(res->size(), 1u);
  }
}

// The one-pass scanner reads the common forms itself and leaves every
// other document to the tree reader; where it reads, both read the same.
TEST(ReadXML, ScannerReadsWhatTheTreeReads) {
  const std::string d(kDecl);
  struct Case {
    std::string name, doc;
    bool scanned;  // read by the scanner, not left to the tree
  } cases[] = {
      {"tools' usual output",
       d + "<testsuites>\n<testsuite name=\"s\" tests=\"2\">\n<properties><property name=\"a\" "
           "value=\"1\"/><property name=\"a\" value=\"2\"/></properties><testcase name=\"t\" "
           "classname=\"C\" time=\"0.5\"><failure message=\"m &amp; n\" "
           "type=\"T\">at x<![CDATA[<raw> &amp;]]></failure><system-out>o&#x41;</system-out>"
           "</testcase><testcase name='u' /></testsuite></testsuites>",
       true},
      {"line ends as written on Windows",
       d + "<testsuite name=\"a\r\nb\rc\"><system-out>x\r\ny\rz</system-out><testcase><failure>"
           "<![CDATA[p\r\nq]]></failure></testcase></testsuite>",
       true},
      {"comments and instructions",
       d + "<!-- top --><?pi x?><testsuite><?pi?><!-- in --x--><testcase "
           "name=\"a\"><system-out>1<!--c-->2</system-out></testcase></testsuite><!-- end -->",
       true},
      {"prefixes and repeated attributes",
       d + "<j:testsuite xmlns:j=\"u\" j:name=\"p\" name=\"q\"><j:testcase a:name=\"x\" "
           "name=\"y\" time=\"1\" time=\"2\"/></j:testsuite>",
       true},
      {"text of nested elements is not the parent's",
       d + "<testsuite><system-err>a<b>skip</b>c</system-err><testcase><error "
           "message=\"e\">x<i>no</i>y</error><skipped message=\"later\"/></testcase><other>"
           "<testsuite name=\"hidden\"/></other><testsuite name=\"child\"><testcase/></testsuite>"
           "</testsuite><w><testsuite name=\"deep\"/></w><testsuite name=\"second\"/>",
       true},
      {"text in pieces, some rewritten",
       d + "<testsuite><system-out>a<!--c-->&amp;b<!--c-->c</system-out><system-err>&lt;<!--c-->"
           "x<![CDATA[y\r\n]]></system-err><testcase><system-out>one</system-out><system-out>"
           "two<!--c-->2</system-out><failure>f</failure><error>e&#x42;</error></testcase>"
           "<testcase><system-err>late</system-err><system-err></system-err></testcase>"
           "</testsuite>",
       true},
      {"a later properties element replaces the attributes and the earlier one",
       d + "<testsuite name=\"s\" b=\"2\" a=\"1\"><properties><property name=\"x\" value=\"1\"/>"
           "</properties><properties><property name=\"z\" value=\"&quot;\"/><property name=\"y\" "
           "value=\"2\"/><property value=\"v\"/></properties></testsuite>",
       true},
      {"no declaration, white space around", "\n  <testsuite name=\"x\"/>\n", true},
      {"an XML declaration inside", d + "<testsuite><?xml version=\"1.0\"?></testsuite>", false},
      {"document type", d + "<!DOCTYPE t><testsuite name=\"n\"/>", false},
      {"text outside elements", d + "<testsuite/>stray", false},
      {"character data outside elements", d + "<![CDATA[x]]><testsuite/>", false},
      {"attribute without white space before it (an error)", d + "<testsuite a='1'b='2'/>", false},
      {"NUL byte", d + std::string("<testsuite name=\"a\0b\"/>", 23), false},
      {"an unknown entity where nobody reads", d + "<testsuite><x y=\"&z;\">&w;</x></testsuite>",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = XMLDocumentText(c.doc);
    ASSERT_TRUE(text) << text.error().Message();
    auto scanned = ScanSuites(*text);
    EXPECT_EQ(scanned.has_value(), c.scanned);
    auto tree = ReadSuitesFromTree(c.doc);
    auto read = ReadXML(c.doc);
    if (!tree) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), tree.error().Message());
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(SuitesJSON(*read).dump(), SuitesJSON(*tree).dump());
    if (scanned) {
      EXPECT_EQ(SuitesJSON(*scanned).dump(), SuitesJSON(*tree).dump());
    }
  }
}

// The scanner checks the document's bytes a block at a time as it reads:
// a fault far past the first block still hands the document to the tree
// reader, and a sequence across a block's end is read whole.
TEST(ReadXML, LargeDocumentsAreCheckedThroughout) {
  // Three-byte characters in a run long enough to cross many blocks, at
  // every alignment against them.
  std::string run;
  for (int i = 0; i < 100000; ++i) run += "\xE2\x82\xAC";
  const std::string head = std::string(kDecl) + "<testsuite name=\"big\"><system-out>";
  const std::string tail = "</system-out><testcase name=\"t\"/></testsuite>";
  for (size_t shift = 0; shift < 3; ++shift) {
    const std::string doc = head + std::string(shift, 'x') + run + tail;
    auto text = XMLDocumentText(doc);
    ASSERT_TRUE(text) << text.error().Message();
    auto scanned = ScanSuites(*text);
    ASSERT_TRUE(scanned) << shift;
    auto tree = ReadSuitesFromTree(doc);
    ASSERT_TRUE(tree) << tree.error().Message();
    EXPECT_EQ(SuitesJSON(*scanned).dump(), SuitesJSON(*tree).dump());
  }
  struct Case {
    std::string name, bad;
  } cases[] = {
      {"a byte that starts no sequence", "\xFF"},
      {"a sequence cut short", "\xE2\x82"},
      {"a NUL byte", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = head + run + c.bad + "x" + tail;
    auto read = ReadXML(doc);
    auto tree = ReadSuitesFromTree(doc);
    ASSERT_EQ(read.has_value(), tree.has_value());
    if (!tree) {
      EXPECT_EQ(read.error().Message(), tree.error().Message());
    } else {
      EXPECT_EQ(SuitesJSON(*read).dump(), SuitesJSON(*tree).dump());
    }
  }
}

TEST(ReadXML, DeepNestingDoesNotExhaustTheStack) {
  // Plain elements a million deep; suites as deep as they may be, and deep
  // enough to overflow a reader that recursed, which are refused at the
  // documented depth (the scanner leaves them to the tree reader, which
  // says why).
  struct Case {
    std::string_view tag;
    int depth;
    std::string want;  // empty: read
  } cases[] = {
      {"a", 1000000, ""},
      {"testsuite", int(kMaxSuiteDepth), ""},
      {"testsuite", 100000, "JUnit suites exceed the maximum nesting depth of 1000"},
  };
  for (const auto& c : cases) {
    std::string doc(kDecl);
    doc.reserve(doc.size() + c.depth * (2 * c.tag.size() + 5));
    for (int i = 0; i < c.depth; ++i) doc.append("<").append(c.tag).append(">");
    for (int i = 0; i < c.depth; ++i) doc.append("</").append(c.tag).append(">");
    auto res = ReadXML(doc);
    if (!c.want.empty()) {
      ASSERT_FALSE(res) << c.depth;
      EXPECT_EQ(res.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->size(), c.tag == "a" ? 0u : 1u);
    if (c.tag != "a") (void)SuitesJSON(*res).size();
  }
}

// A million nested suites (32 MB) once took 20 times their size; refused at
// the depth bound, the document costs what the tree reader holds of it.
TEST(ReadXML, NestedSuitesCostLittle) {
  constexpr int kDepth = 200000;
  std::string doc(kDecl);
  for (int i = 0; i < kDepth; ++i) doc += "<testsuite name=\"s\">";
  for (int i = 0; i < kDepth; ++i) doc += "</testsuite>";
  auto peak = peakmem::Measure([&] {
    if (ReadXML(doc)) std::_Exit(2);
  });
  ASSERT_TRUE(peak.ok);
  EXPECT_LT(peak.growth_bytes, 10 * doc.size() + (200u << 20));
}

TEST(ReadXML, DocumentTypeIsNeverFetched) {
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(srv, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.dtd";
  auto res = ReadXML(std::string(kDecl) + "<!DOCTYPE testsuite SYSTEM \"" + url +
                     "\"><testsuite name=\"n\"/>");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->at(0).name, "n");
  fcntl(srv, F_SETFL, O_NONBLOCK);
  EXPECT_LT(accept(srv, nullptr, nullptr), 0) << "the reader connected to the DTD's address";
  close(srv);
}

TEST(ParseTestTime, Forms) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"1,234.5", 1234500000000},
      {"0.25", 250000000},
      {"+2", 2000000000},
      {"1e-3", 1000000},
      {"0.0000009", 0},
      {"1.5s", 1500000000},
      {"250ms", 250000000},
      {"1m30s", 90000000000},
      {"-1s", -1000000000},
      {"", 0},
      {"abc", 0},
      {"5x", 0},
      {"NaN", 0},
      {"inf", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTestTime(c.text), c.want) << c.text;
}

TEST(Ingest, FilesAndArchives) {
  Scratch s;
  const std::string xml = Suite1("one");
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want_suites;  // empty with `want_error`
    std::string want_error;                // "%p" stands for the path
  } cases[] = {
      {"plain", xml, {"one"}, ""},
      {"blank lines before the declaration", "\n\n" + xml, {"one"}, ""},
      {"no declaration", "<testsuite name=\"x\"/>", {"x"}, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + xml, {"one"}, ""},
      {"byte-order mark, blank lines, no declaration",
       "\xEF\xBB\xBF\n <testsuite name=\"x\"/>",
       {"x"},
       ""},
      {"not XML",
       "testsuite name=x",
       {},
       "invalid JUnit XML file: %p: not an XML document, zip or gzip archive"},
      {"UTF-16",
       std::string("\xFF\xFE<\0t\0/\0>\0", 10),
       {},
       "invalid JUnit XML file: %p: not an XML document, zip or gzip archive"},
      {"markup that is not XML",
       "<html><body><p>x</body></html>",
       {},
       "invalid JUnit XML file: XML syntax error at byte offset 18: Start-end tags mismatch"},
      {"empty", "", {}, "reading file \"%p\": EOF"},
      {"zip keeps only .xml entries",
       Archive({{"dir/a.xml", xml}, {"b.XML", Suite1("two")}, {"c.xml", Suite1("three")}},
               ARCHIVE_FORMAT_ZIP, false),
       {"one", "three"},
       ""},
      {"tar.gz",
       Archive({{"r/a.xml", xml}, {"notes.txt", "x"}}, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, true),
       {"one"},
       ""},
      {"bad entry in a zip",
       Archive({{"a.xml", std::string(kDecl) + "<testsuite>"}}, ARCHIVE_FORMAT_ZIP, false),
       {},
       "could not ingest Zip archive : could not ingest JUnit XML file \"a.xml\": XML syntax "
       "error at byte offset 49: Start-end tags mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = s.Write("in.bin", c.bytes);
    auto res = Ingest(path);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      std::string want = c.want_error;
      if (auto at = want.find("%p"); at != std::string::npos) want.replace(at, 2, path);
      EXPECT_EQ(res.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    std::vector<std::string> names;
    for (const auto& suite : *res) names.emplace_back(suite.name);
    EXPECT_EQ(names, c.want_suites);
  }
}

TEST(Ingest, ArchiveFailuresKeepTheirCause) {
  Scratch s;
  // A gzip stream that is not a tar archive.
  auto gz = s.Write("one.xml.gz", Archive({{"x", Suite1("one")}}, ARCHIVE_FORMAT_RAW, true));
  auto res = Ingest(gz);
  ASSERT_FALSE(res);
  EXPECT_EQ(
      res.error().Message().rfind("could not ingest GZip archive: can't read tar header: ", 0), 0u)
      << res.error().Message();

  // A truncated gzip stream.
  std::string noise;
  for (uint32_t x = 1; noise.size() < 64 * 1024;) {
    x = x * 1103515245 + 12345;
    noise += char('a' + (x >> 16) % 26);
  }
  std::string tgz = Archive({{"a.xml", Suite1("x") + "<!--" + noise + "-->"}},
                            ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, true);
  res = Ingest(s.Write("cut.tgz", tgz.substr(0, tgz.size() / 2)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("could not ingest GZip archive: ", 0), 0u);

  // More entries than the add command allows.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i) + ".txt", "x"});
  res = Ingest(s.Write("many.zip", Archive(many, ARCHIVE_FORMAT_ZIP, false)));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), kErrTooManyEntries)) << res.error().Message();
  EXPECT_EQ(
      res.error().Message().rfind("could not ingest Zip archive : could not open zip archive: ", 0),
      0u);
}

TEST(Ingest, CompressedBombStopsAtTheDocumentCap) {
  // One entry of a little over 256 MiB that compresses to a few hundred KiB:
  // reading stops at the cap instead of holding the whole document.
  Scratch s;
  const std::string suite = Suite1("big");
  std::string xml;
  xml.reserve(suite.size() + size_t(kMaxDocumentSize) + 8);
  xml.append(suite).append("<!--").append(size_t(kMaxDocumentSize), ' ').append("-->");
  const std::string zip = s.Path("bomb.zip");
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  zip_int64_t index =
      zip_file_add(za, "big.xml", zip_source_buffer(za, xml.data(), xml.size(), 0), 0);
  zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);  // fastest
  ASSERT_EQ(zip_close(za), 0);
  xml = std::string();
  auto res = Ingest(zip);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("could not ingest Zip archive : ", 0), 0u)
      << res.error().Message();
  EXPECT_NE(res.error().Message().find("XML document exceeds the limit of 268435456 bytes"),
            std::string::npos)
      << res.error().Message();
}

TEST(JUnitXMLCrafter, AcceptsSuitesRefusesTheRest) {
  Scratch s;
  auto uploader = std::make_shared<FakeUploader>();
  const api::CASBackend backend{uploader, 0, "fake"};
  auto crafter = NewJUnitXMLCrafter(Contract(Kind::JUNIT_XML), backend, {});
  ASSERT_TRUE(crafter);
  auto ok = (*crafter)->Craft({}, s.Write("r.xml", Suite1("one")));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(uploader->blobs.size(), 1u);

  auto only_upper = s.Write("r.zip", Archive({{"r.XML", Suite1("x")}}, ARCHIVE_FORMAT_ZIP, false));
  auto none = (*crafter)->Craft({}, only_upper);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "invalid JUnit XML file, no suites found: unexpected material type");
  EXPECT_TRUE(base::Is(none.error(), kErrUnexpectedMaterialType));

  auto bad = (*crafter)->Craft({}, s.Write("r.txt", "testsuite"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to ingest JUnit XML: invalid JUnit XML file: ", 0),
            0u);
  EXPECT_FALSE(base::Is(bad.error(), kErrUnexpectedMaterialType));
  EXPECT_EQ(uploader->blobs.size(), 1u);

  EXPECT_EQ(NewJUnitXMLCrafter(Contract(Kind::SARIF), backend, {}).error().Message(),
            "material type is not JUnit XML");
}

}  // namespace
}  // namespace qb::materials::junit
