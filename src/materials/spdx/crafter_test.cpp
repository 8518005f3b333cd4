#include "materials/spdx/crafter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

std::string Doc(const std::string& members, const std::string& version = "SPDX-2.3") {
  return R"({"spdxVersion":")" + version + R"(","SPDXID":"SPDXRef-DOCUMENT")" + members + "}";
}

TEST(SPDXJSONCrafter, RefusesOtherKindsAndWhatIsNotSPDX) {
  EXPECT_EQ(NewSPDXJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {nullptr, 0, "inline"}, {})
                .error()
                .Message(),
            "material type is not spdx json");
  struct Case {
    const char* name;
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"not json", "SPDXVersion: SPDX-2.3",
       "invalid JSON at line 1, column 1: unexpected character"},
      {"not an object", "[]", "cannot unmarshal array into an SPDX document"},
      {"no version", R"({"SPDXID":"SPDXRef-DOCUMENT"})", R"(unsupported SPDX version "")"},
      {"another version", Doc("", "SPDX-3.0"), R"(unsupported SPDX version "SPDX-3.0")"},
      {"SPDX 3 JSON-LD",
       R"({"@context":"https://spdx.org/rdf/3.0.1/spdx-context.jsonld","@graph":[]})",
       "SPDX 3 (JSON-LD) documents are not supported: only the JSON form of SPDX 2.1, 2.2 and "
       "2.3 is read"},
      {"version of the wrong type", R"({"spdxVersion":2.3})",
       "cannot unmarshal number into field spdxVersion of type string"},
      {"package member of the wrong type", Doc(R"(,"packages":[{"SPDXID":"a","name":7}])"),
       "cannot unmarshal number into field name of type string"},
      {"creators not a list", Doc(R"(,"creationInfo":{"creators":"Tool: x"})"),
       "cannot unmarshal string into field creators of type []string"},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewSPDXJSONCrafter(Contract(Kind::SBOM_SPDX_JSON), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("sbom.json", c.bytes));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "invalid spdx sbom file: unexpected material type: " + c.cause);
    EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    EXPECT_TRUE(uploader->blobs.empty());
  }
}

TEST(SPDXJSONCrafter, MainComponentAndTools) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string main_name, main_version, main_kind;  // main_kind "-": no main component
    std::string tools, tool_name, tool_version;
    bool warns;
  } cases[] = {
      {"one package, no relationships",
       Doc(R"(,"packages":[{"SPDXID":"SPDXRef-p","name":"app","versionInfo":"1.0",)"
           R"("primaryPackagePurpose":"APPLICATION"}])"),
       "app", "1.0", "application", "", "", "", false},
      {"two described in reverse order, first identifier wins",
       Doc(R"(,"documentDescribes":["SPDXRef-b","SPDXRef-a"],"packages":[)"
           R"({"SPDXID":"SPDXRef-b","name":"b"},{"SPDXID":"SPDXRef-a","name":"a","versionInfo":"2"}],)"
           R"("creationInfo":{"creators":["Organization: Acme","Tool: syft-1.4.1-rc.1","Tool: x"]})"),
       "a", "2", "", R"(["syft@1.4.1-rc.1","x"])", "syft", "1.4.1-rc.1", true},
      {"a byte-order mark",
       "\xEF\xBB\xBF" + Doc(R"(,"packages":[{"SPDXID":"SPDXRef-p","name":"app"}])"), "app", "", "",
       "", "", "", false},
      {"described by, from a 2.2 document",
       Doc(R"(,"packages":[{"SPDXID":"SPDXRef-a","name":"a"},{"SPDXID":"SPDXRef-b","name":"b"}],)"
           R"("relationships":[{"spdxElementId":"SPDXRef-b","relationshipType":"DESCRIBED_BY",)"
           R"("relatedSpdxElement":"SPDXRef-DOCUMENT"},{"spdxElementId":"SPDXRef-a",)"
           R"("relationshipType":"CONTAINS","relatedSpdxElement":"SPDXRef-b"}],)"
           R"("creationInfo":{"creators":["Tool: trivy"]})",
           "SPDX-2.2"),
       "b", "", "", R"(["trivy"])", "trivy", "", false},
      {"a container image",
       Doc(R"(,"packages":[{"SPDXID":"SPDXRef-p","name":"alpine:3.20","versionInfo":"sha256:ab",)"
           R"("primaryPackagePurpose":"CONTAINER"}])"),
       "index.docker.io/library/alpine", "sha256:ab", "container", "", "", "", false},
      {"an unparsable container name is kept",
       Doc(R"(,"packages":[{"SPDXID":"SPDXRef-p","name":"Not An Image",)"
           R"("primaryPackagePurpose":"CONTAINER"}])"),
       "Not An Image", "", "container", "", "", "", false},
      {"two packages, none described",
       Doc(R"(,"packages":[{"SPDXID":"SPDXRef-a","name":"a"},{"SPDXID":"SPDXRef-b","name":"b"}])"),
       "", "", "-", "", "", "", false},
      {"described package missing",
       Doc(R"(,"documentDescribes":["SPDXRef-z"],"packages":[{"SPDXID":"SPDXRef-a","name":"a"},)"
           R"({"SPDXID":"SPDXRef-b","name":"b"}])"),
       "", "", "-", "", "", "", false},
      {"no packages", Doc(""), "", "", "-", "", "", "", false},
      // npm names its one package in documentDescribes and in a relationship.
      {"one package described twice",
       Doc(R"(,"documentDescribes":["SPDXRef-app"],"packages":[{"SPDXID":"SPDXRef-app",)"
           R"("name":"app","versionInfo":"1.0"},{"SPDXID":"SPDXRef-dep","name":"dep"}],)"
           R"("relationships":[{"spdxElementId":"SPDXRef-DOCUMENT","relationshipType":"DESCRIBES",)"
           R"("relatedSpdxElement":"SPDXRef-app"}],)"
           R"("creationInfo":{"creators":["Tool: npm/cli-10.8.2","Tool: spdx-maven-plugin",)"
           R"("Tool: my-tool-2.0-3"]})"),
       "app", "1.0", "", R"(["npm/cli@10.8.2","spdx-maven-plugin","my-tool-2.0@3"])", "npm/cli",
       "10.8.2", false},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                     base::Level::kDebug);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter = NewSPDXJSONCrafter(Contract(Kind::SBOM_SPDX_JSON), {uploader, 0, "fake"}, log);
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("sbom.spdx.json", c.bytes));
    ASSERT_TRUE(res) << res.error().Message();
    const auto& m = res->material;
    ASSERT_TRUE(m.has_sbom_artifact());
    EXPECT_EQ(m.sbom_artifact().artifact().name(), "sbom.spdx.json");
    EXPECT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(m.annotations().at("quillbeam.material.size"), std::to_string(c.bytes.size()));
    if (std::string(c.main_kind) == "-") {
      EXPECT_FALSE(m.sbom_artifact().has_main_component());
    } else {
      const auto& main = m.sbom_artifact().main_component();
      EXPECT_EQ(main.name(), c.main_name);
      EXPECT_EQ(main.version(), c.main_version);
      EXPECT_EQ(main.kind(), c.main_kind);
    }
    auto get = [&](const char* k) {
      return m.annotations().contains(k) ? m.annotations().at(k) : std::string();
    };
    EXPECT_EQ(get("quillbeam.material.tools"), c.tools);
    EXPECT_EQ(get("quillbeam.material.tool.name"), c.tool_name);
    EXPECT_EQ(get("quillbeam.material.tool.version"), c.tool_version);
    bool warned = false;
    for (const auto& l : lines) {
      warned |=
          l.find("multiple described packages found, using the first one") != std::string::npos &&
          l.find("count=2") != std::string::npos;
    }
    EXPECT_EQ(warned, c.warns);
  }
}

}  // namespace
}  // namespace qb::materials
