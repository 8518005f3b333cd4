#include "materials/dranzer/dranzer.h"

#include <gtest/gtest.h>

#include "materials/archive/archive_fixture_test.h"
#include "materials/archive/archive_reader.h"
#include "materials/dranzer/crafter.h"
// After the crafter: it uses the contract record the crafter declares.
#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

std::string Report(std::string_view version = "1234") {
  std::string out = "Dranzer COM object tester\r\n";
  if (!version.empty()) out += "Test Engine Version: $Rev: " + std::string(version) + " $\r\n";
  out +=
      "*******************************************\n"
      "Testing COM Object - {0002DF01-0000-0000-C000-000000000046} Internet Explorer\n"
      "Name : IE\n"
      "Threading Model: Apartment\n"
      "Invoking Method - Navigate\n"
      "Exception (code C0000005) at 0x7C812AFB\n"
      "** Access Violation **\n"
      "Testing COM Object - 12345678-ABCD Other\n"
      "Access violation reading at 0x00401000 :Bad read on 0x00000000\n"
      "{AAAA-1}-Broken Class\n"
      "ERROR - Class not registered (0x80040154)\n"
      "ERROR - Second failure  (0x80004005) \n"
      "Test Engine Version ended\n"
      "Ignored : outside an object\n"
      "Number of COM Objects   120\n"
      "Number of COM Objects with Kill Bit  3\n"
      "Number of C.O.M. Things Hung   2\n"
      "Number of Single 5\n";
  return out;
}

TEST(DranzerParse, LineRules) {
  EXPECT_EQ(dranzer::detail::NormalizeKey("  COM Objects with Kill Bit "),
            "com_objects_with_kill_bit");
  EXPECT_EQ(dranzer::detail::NormalizeKey("C.O.M.\tThings   Hung"), "com_things_hung");

  dranzer::Report r = dranzer::Parse(Report());
  EXPECT_TRUE(r.LooksLikeDranzer());
  EXPECT_EQ(
      r.JSON().dump(),
      R"({"tool":{"name":"dranzer","version":"1234"},"objects":[)"
      R"({"clsid":"{0002DF01-0000-0000-C000-000000000046}","description":"Internet Explorer",)"
      R"("metadata":{"name":"IE","threading_model":"Apartment"}},)"
      R"({"clsid":"12345678-ABCD","description":"Other"}],"findings":[)"
      R"({"clsid":"{0002DF01-0000-0000-C000-000000000046}","class_name":"Internet Explorer",)"
      R"("method":"Navigate","error_code":"0xC0000005","error_message":"Exception",)"
      R"("address":"0x7C812AFB"},)"
      R"({"clsid":"12345678-ABCD","class_name":"Other","error_message":"Access violation reading",)"
      R"("address":"0x00401000","access_type":"read"},)"
      R"({"clsid":"{AAAA-1}","class_name":"Broken Class","error_code":"0x80040154",)"
      R"("error_message":"Class not registered"},)"
      R"({"clsid":"12345678-ABCD","class_name":"Other","error_code":"0x80004005",)"
      R"("error_message":"Second failure"}],)"
      R"("summary":{"object_count":120,"kill_bit_count":3,"passed_count":0,"failed_count":0,)"
      R"("hung_count":0,"counters":{"com_objects":120,"com_objects_with_kill_bit":3,)"
      R"("com_things_hung":2}},"raw":)" +
          nlohmann::json(r.raw).dump() + "}");

  dranzer::Report plain = dranzer::Parse("just some text\n\xff\xfeok");
  EXPECT_FALSE(plain.LooksLikeDranzer());
  EXPECT_EQ(plain.raw, "just some text\nok");
}

TEST(DranzerBundle, MergesSortedReports) {
  std::string zip = testing::Zip(
      {{"run/b.txt", Report("")}, {"readme.txt", "not a report"}, {"run/a.txt", Report("77")}});
  auto b = dranzer::ParseBundle(zip);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->reports.size(), 2u);
  EXPECT_EQ(b->reports[0].source, "run/a.txt");
  EXPECT_EQ(b->reports[1].source, "run/b.txt");
  EXPECT_EQ(b->tool.version, "77");
  EXPECT_EQ(b->summary.object_count, 240);
  EXPECT_EQ(b->summary.counters.at("com_objects_with_kill_bit"), 6);
  EXPECT_EQ(b->objects.size(), 4u);
  EXPECT_EQ(b->objects[2].source, "run/b.txt");
  EXPECT_TRUE(b->raw.starts_with("===== run/a.txt =====\nDranzer"));
  auto j = b->JSON();
  EXPECT_EQ(j["reports"][1].dump(),
            R"({"source":"run/b.txt","tool":{"name":"dranzer"},"summary":{"object_count":120,)"
            R"("kill_bit_count":3,"passed_count":0,"failed_count":0,"hung_count":0,"counters":)"
            R"({"com_objects":120,"com_objects_with_kill_bit":3,"com_things_hung":2}}})");

  auto one = dranzer::ParseBundle("arbitrary text");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->JSON().dump(),
            R"({"tool":{"name":"dranzer"},"objects":[],"findings":[],"summary":{"object_count":0,)"
            R"("kill_bit_count":0,"passed_count":0,"failed_count":0,"hung_count":0},)"
            R"("raw":"arbitrary text","reports":[{"tool":{"name":"dranzer"},"summary":)"
            R"({"object_count":0,"kill_bit_count":0,"passed_count":0,"failed_count":0,)"
            R"("hung_count":0}}]})");

  auto none = dranzer::ParseBundle(testing::Zip({{"a.txt", "nothing"}}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), dranzer::kErrNoDranzerReport));

  std::vector<testing::ArchiveEntry> many;
  for (int i = 0; i < 4; ++i) many.push_back({"r" + std::to_string(i), Report()});
  auto over = dranzer::ParseBundle(testing::Zip(many), {.max_entries = 3});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "reading dranzer archive: archive exceeds the maximum number of entries");
  EXPECT_TRUE(dranzer::ParseBundle(testing::Zip(many), {.max_entries = 4}));
}

TEST(DranzerCrafter, CountsVersionsAndRefusals) {
  Scratch s;
  std::vector<testing::ArchiveEntry> run = {
      {"c.txt", Report("30")}, {"b.txt", Report("20")}, {"a.txt", Report("")}};
  std::vector<testing::ArchiveEntry> big;
  for (int i = 0; i < 300; ++i) big.push_back({"r" + std::to_string(i) + ".txt", Report()});
  struct Case {
    std::string name, bytes;
    std::string want_count, want_version, want_error;
  } cases[] = {
      {"zip of three", testing::Zip(run), "3", "20", ""},
      {"single report without version", Report(""), "1", "", ""},
      {"tar.gz", testing::TarGz(run), "3", "20", ""},
      {"plain text", "hello\n", "", "",
       "input does not look like dranzer output: unexpected material type"},
      {"300 reports", testing::Zip(big), "", "",
       "reading dranzer archive: archive exceeds the maximum number of entries: provide an "
       "archive holding just the dranzer reports of a single run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewDranzerCrafter(Contract(Kind::CERTCC_DRANZER), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("dranzer", c.bytes));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_TRUE(uploader->blobs.empty());
      if (c.name == "plain text") {
        EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
      } else {
        EXPECT_TRUE(base::Is(res.error(), kErrTooManyEntries));
      }
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    const auto& ann = res->material.annotations();
    EXPECT_EQ(ann.at("quillbeam.material.tool.name"), "dranzer");
    EXPECT_EQ(ann.at("quillbeam.material.dranzer.reports.count"), c.want_count);
    EXPECT_EQ(ann.count("quillbeam.material.tool.version")
                  ? ann.at("quillbeam.material.tool.version")
                  : "",
              c.want_version);
  }
  EXPECT_EQ(NewDranzerCrafter(Contract(Kind::SARIF), {}, {}).error().Message(),
            "material type is not a dranzer report");

  auto big_single = dranzer::Inspect(s.Write("big", Report() + std::string(2 << 20, 'x')),
                                     {.max_single_file = 1 << 20});
  ASSERT_FALSE(big_single);
  EXPECT_TRUE(big_single.error().Message().ends_with("is larger than 1 MiB"))
      << big_single.error().Message();
}

}  // namespace
}  // namespace qb::materials
