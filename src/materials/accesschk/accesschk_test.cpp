#include "materials/accesschk/accesschk.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

const char kBanner[] =
    "\r\n"
    "Accesschk v6.15 - Reports effective permissions for securable objects\r\n"
    "Copyright (C) 2006-2022 Mark Russinovich\r\n"
    "Sysinternals - www.sysinternals.com\r\n"
    "\r\n"
    "C:\\Program Files\r\n"
    "  RW BUILTIN\\Administrators\r\n"
    "    FILE_ALL_ACCESS\r\n"
    "  R  Everyone\r\n"
    "  FILE_LIST_DIRECTORY\r\n";

const char kDetailed[] =
    "C:\\Windows\n"
    "  DESCRIPTOR FLAGS:\n"
    "      [SE_DACL_PRESENT]\n"
    "      [SE_SELF_RELATIVE]\n"
    "  OWNER: NT SERVICE\\TrustedInstaller\n"
    "  [0] ACCESS_ALLOWED_ACE_TYPE: NT AUTHORITY\\SYSTEM\n"
    "        [OBJECT_INHERIT_ACE]\n"
    "        FILE_ALL_ACCESS\n"
    "  [1] ACCESS_ALLOWED_ACE_TYPE: BUILTIN\\Users\n"
    "        FILE_LIST_DIRECTORY\n"
    "  SACL\n"
    "  [99999999999999999999] SYSTEM_AUDIT_ACE_TYPE: Everyone\n"
    "        [FAILED_ACCESS_ACE_FLAG]\n";

TEST(Parse, BannerAndAccessLines) {
  auto r = accesschk::Parse(std::string_view(kBanner));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->LooksLikeAccessChk());
  EXPECT_EQ(r->raw, kBanner);
  // Rights deeper than the access line belong to it; at the same depth not.
  EXPECT_EQ(
      r->JSON(),
      R"({"tool":{"name":"AccessChk","version":"6.15"},"objects":[{"name":"C:\\Program Files",)"
      R"("access_entries":[{"access":"RW","principal":"BUILTIN\\Administrators","rights":)"
      R"(["FILE_ALL_ACCESS"]},{"access":"R","principal":"Everyone","rights":[]}],"raw_lines":)"
      R"(["  RW BUILTIN\\Administrators","    FILE_ALL_ACCESS","  R  Everyone",)"
      R"("  FILE_LIST_DIRECTORY"]}],"raw":)" +
          base::Json(kBanner).dump() + "}");
}

TEST(Parse, DescriptorsAndProjection) {
  std::string text = std::string(kDetailed) + kDetailed + "D:\\other\n  OWNER: someone\n";
  auto r = accesschk::Parse(text);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->objects.size(), 3u);
  const auto& d = r->objects[0].descriptor;
  EXPECT_EQ(d.descriptor_flags, (std::vector<std::string>{"SE_DACL_PRESENT", "SE_SELF_RELATIVE"}));
  EXPECT_EQ(d.owner, "NT SERVICE\\TrustedInstaller");
  ASSERT_EQ(d.dacl.size(), 2u);
  EXPECT_EQ(d.dacl[0].ace_type, "ACCESS_ALLOWED_ACE_TYPE");
  EXPECT_EQ(d.dacl[0].principal, "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(d.dacl[0].ace_flags, (std::vector<std::string>{"OBJECT_INHERIT_ACE"}));
  EXPECT_EQ(d.dacl[0].rights, (std::vector<std::string>{"FILE_ALL_ACCESS"}));
  EXPECT_EQ(d.dacl[1].index, 1);
  ASSERT_EQ(d.sacl.size(), 1u);
  EXPECT_EQ(d.sacl[0].index, 0);  // digits that do not fit
  EXPECT_EQ(d.sacl[0].ace_flags, (std::vector<std::string>{"FAILED_ACCESS_ACE_FLAG"}));

  auto p = r->Project();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->descriptors.size(), 2u);
  EXPECT_EQ(p->objects[0].descriptor, 0);
  EXPECT_EQ(p->objects[1].descriptor, 0);
  EXPECT_EQ(p->objects[2].descriptor, 1);
  auto j = base::Json::parse(p->JSON());
  EXPECT_EQ(j["descriptors"][1].dump(), R"({"owner":"someone","access_entries":[]})");
  EXPECT_EQ(j["objects"][2].dump(),
            R"({"name":"D:\\other","descriptor":1,"raw_lines":["  OWNER: someone"]})");
  EXPECT_EQ(j["raw"], text);
}

TEST(Parse, MarkersRefusalsAndCaps) {
  // Indented lines before the first object are ignored, yet count as marker.
  auto marker = accesschk::Parse(std::string_view("  DESCRIPTOR FLAGS:\nplain\n"));
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->LooksLikeAccessChk());
  EXPECT_EQ(base::Json::parse(marker->JSON())["objects"].dump(),
            R"([{"name":"plain","access_entries":[],"raw_lines":[]}])");

  auto words = accesschk::Parse(std::string_view("apple\nbanana\n  cherry\n"));
  ASSERT_TRUE(words);
  EXPECT_FALSE(words->LooksLikeAccessChk());

  auto bad = accesschk::Parse(std::string_view("C:\\x\n  RW \xff\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "input is not valid UTF-8 text");

  // Past 10 MiB the raw text goes; every object stays.
  std::string big;
  int objects = 0;
  const std::string padding(400, 'x');
  while (big.size() < (size_t(11) << 20)) {
    big += "C:\\dir" + std::to_string(objects++) + padding + "\n  RW Everyone\n";
  }
  auto r = accesschk::Parse(big);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->RawOmitted());
  EXPECT_EQ(int(r->objects.size()), objects);
  // Checked on the text: a tree of this many objects is slow to build.
  const std::string j = r->JSON();
  EXPECT_TRUE(
      j.starts_with(R"({"tool":{"name":"AccessChk"},"objects":[{"name":"C:\\dir0)" + padding +
                    R"(",)"
                    R"("access_entries":[{"access":"RW","principal":"Everyone","rights":[]}],)"
                    R"("raw_lines":null},)"))
      << j.substr(0, 200);
  EXPECT_TRUE(j.ends_with(R"("raw_lines":null}],"raw":""})"));
  auto p = r->Project();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->descriptors.size(), 1u);
  EXPECT_EQ(p->JSON().find("raw_lines"), std::string::npos);
}

TEST(AccessChkCrafter, AcceptsReportsRefusesTheRest) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_error;
  } cases[] = {
      {"banner", kBanner, ""},
      {"descriptor", kDetailed, ""},
      {"word list", "apple\nbanana\n",
       "input does not look like accesschk output: unexpected material type"},
      {"invalid utf-8", "C:\\x\n\xc3\x28\n", "invalid accesschk output: unexpected material type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter =
        NewAccessChkCrafter(Contract(Kind::SYSINTERNALS_ACCESSCHK), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("accesschk.txt", c.bytes));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_error);
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
      EXPECT_TRUE(uploader->blobs.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().Message();
    const auto& ann = res->material.annotations();
    EXPECT_EQ(ann.at("quillbeam.material.tool.name"), "AccessChk");
    EXPECT_EQ(ann.count("quillbeam.material.tool.version"), c.name == "banner" ? 1u : 0u);
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, c.bytes);
  }
  Scratch s;
  auto crafter = NewAccessChkCrafter(Contract(Kind::SYSINTERNALS_ACCESSCHK), {nullptr, 0, "x"}, {});
  auto missing = (*crafter)->Craft({}, s.Path("missing.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("can't open the file: "));
  auto other = NewAccessChkCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "x"}, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "material type is not an accesschk output");
}

}  // namespace
}  // namespace qb::materials
