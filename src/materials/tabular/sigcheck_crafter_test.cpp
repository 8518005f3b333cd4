#include "materials/tabular/sigcheck_crafter.h"

#include <gtest/gtest.h>

#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

TEST(SigcheckCrafter, StoresTheFileAsGiven) {
  std::u16string text =
      u"Path\tVerified\tDate\tPublisher\r\nC:\\a.exe\tSigned\t1/1/2024\tContoso\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : text) utf16 += {char(u & 0xFF), char(u >> 8)};
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_error;
  } cases[] = {
      {"utf-16 with bom", utf16, ""},
      {"header only", "Path,Verified\n", ""},
      {"lower-case headers", "path,verified\nC:\\a,Signed\n",
       "missing required sigcheck columns (Path, Verified): unexpected material type"},
      {"json document", R"({"Path": "x", "Verified": "y"})",
       "missing required sigcheck columns (Path, Verified): unexpected material type"},
      {"blank file", " \n", "invalid sigcheck report: unexpected material type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter =
        NewSigcheckCrafter(Contract(Kind::SYSINTERNALS_SIGCHECK), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("sigcheck.csv", c.bytes));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
      EXPECT_TRUE(uploader->blobs.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->material.annotations().at("quillbeam.material.tool.name"), "sigcheck");
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, c.bytes);
  }
  auto other = NewSigcheckCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "fake"}, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "material type is not a sigcheck report");
}

}  // namespace
}  // namespace qb::materials
