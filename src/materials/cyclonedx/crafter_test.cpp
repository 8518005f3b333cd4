#include "materials/cyclonedx/crafter.h"

#include <fmt/core.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "jsonschema/instance.h"
#include "materials/fake_uploader_test.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "rego/json.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

const std::string kHex = "4c3ea5d5ee6ba9e8a4c9b6f1d3c09dd0c1a3b9e0f7f12b1de1a2b3c4d5e6f708";

std::string Bom(const std::string& extra,
                const std::string& head = R"("bomFormat":"CycloneDX","specVersion":"1.5",)"
                                          R"("version":1)") {
  return "{" + head + extra + "}";
}

struct Logged {
  std::vector<std::string> lines;
  base::Logger Logger() {
    return base::Logger([this](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                        base::Level::kDebug);
  }
  std::string Text() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  bool Has(std::string_view text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(CyclonedxJSONCrafter, RefusesOtherKinds) {
  EXPECT_EQ(NewCyclonedxJSONCrafter(Contract(Kind::SBOM_SPDX_JSON), {nullptr, 0, "inline"}, {})
                .error()
                .Message(),
            "material type is not cyclonedx json");
}

TEST(CyclonedxJSONCrafter, RefusesWhatIsNotABill) {
  // The cause follows the wrong-kind text, so the user learns it without --debug.
  struct Case {
    const char* name;
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"not json", "bomFormat: CycloneDX",
       "invalid JSON at line 1, column 1: unexpected character"},
      {"lower-case format", Bom("", R"("bomFormat":"cyclonedx","specVersion":"1.5","version":1)"),
       R"(missing required CycloneDX fields: bomFormat "cyclonedx", specVersion "1.5", version 1)"},
      {"version 0", Bom("", R"("bomFormat":"CycloneDX","specVersion":"1.5","version":0)"),
       R"(missing required CycloneDX fields: bomFormat "CycloneDX", specVersion "1.5", version 0)"},
      {"version as text", Bom("", R"("bomFormat":"CycloneDX","specVersion":"1.5","version":"1")"),
       "cannot unmarshal string into field version of type int"},
      {"no spec version", Bom("", R"("bomFormat":"CycloneDX","version":1)"),
       R"(missing required CycloneDX fields: bomFormat "CycloneDX", specVersion "", version 1)"},
      {"schema failure", Bom(R"(,"components":[{"type":"library"}])"),
       R"(/components/0: missing required property "name")"},
      {"an array", "[]", "cannot unmarshal array into a bill of materials"},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = std::make_shared<FakeUploader>();
    auto crafter =
        NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {uploader, 0, "fake"}, {});
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("bom.json", c.bytes));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "invalid cyclonedx sbom file: unexpected material type: " + c.cause);
    EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    EXPECT_TRUE(uploader->blobs.empty()) << "a refused bill is never stored";
  }
  auto crafter =
      NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {nullptr, 0, "inline"}, {});
  auto missing = (*crafter)->Craft({}, s.Path("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("can't open the file: ", 0), 0u);
}

TEST(CyclonedxJSONCrafter, A17BillIsValidatedAgainstThe17Schema) {
  // "citations" is new in 1.7; the 1.6 schema allows no unknown member.
  const std::string head17 = R"("bomFormat":"CycloneDX","specVersion":"1.7","version":1)";
  const std::string head16 = R"("bomFormat":"CycloneDX","specVersion":"1.6","version":1)";
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"1.7 member in a 1.7 bill", Bom(R"(,"citations":[])", head17), true},
      {"1.7 member in a 1.6 bill", Bom(R"(,"citations":[])", head16), false},
      {"1.7 bill failing its schema", Bom(R"(,"components":[{"type":"library"}])", head17), false},
      {"1.5 bill", Bom(R"(,"components":[{"type":"library","name":"a"}])"), true},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crafter =
        NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {nullptr, 0, "inline"}, {});
    auto res = (*crafter)->Craft({}, s.Write("bom.json", c.bytes));
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Message());
  }
}

TEST(CyclonedxJSONCrafter, AnnotatesToolsMainComponentAndVulnerabilities) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string tools;  // "" = no tools annotation
    std::string tool_name, tool_version;
    std::string main_name, main_version, main_kind;
    bool vulnerabilities;
  } cases[] = {
      {"1.5 tools and a trivy container",
       Bom(R"(,"metadata":{"tools":{"components":[{"type":"application","name":"trivy",)"
           R"("version":"0.56.2"}]},"component":{"type":"container","name":"alpine",)"
           R"("bom-ref":"x","properties":[{"name":"aquasecurity:trivy:RepoDigest",)"
           R"("value":"alpine@sha256:)" +
           kHex + R"("}]}})"),
       R"(["trivy@0.56.2"])", "trivy", "0.56.2", "index.docker.io/library/alpine", "sha256:" + kHex,
       "container", false},
      {"1.4 tool list",
       Bom(R"(,"metadata":{"tools":[{"vendor":"aqua","name":"trivy","version":"0.56.2"}],)"
           R"("component":{"type":"application","name":"app","version":"1.0"}})",
           R"("bomFormat":"CycloneDX","specVersion":"1.4","version":1)"),
       R"(["trivy@0.56.2"])", "trivy", "0.56.2", "app", "1.0", "application", false},
      {"services only, empty vulnerabilities",
       Bom(R"(,"metadata":{"tools":{"services":[{"name":"svc"}]}},"vulnerabilities":[])"), "", "",
       "", "", "", "", true},
      {"a digest property that splits twice is passed over",
       Bom(R"(,"metadata":{"component":{"type":"container","name":"ghcr.io/acme/app",)"
           R"("properties":[{"name":"aquasecurity:trivy:RepoDigest","value":"sha256:a@sha256:b"},)"
           R"({"name":"aquasecurity:trivy:RepoDigest","value":"ghcr.io/acme/app@sha256:)" +
           kHex + R"("}]}})"),
       "", "", "", "ghcr.io/acme/app", "sha256:" + kHex, "container", false},
      {"duplicate components are tolerated",
       Bom(R"(,"components":[{"type":"library","name":"a"},{"type":"library","name":"a"}])"), "",
       "", "", "", "", "", false},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto uploader = std::make_shared<FakeUploader>();
    Logged logged;
    auto crafter = NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON),
                                           {uploader, 0, "fake"}, logged.Logger());
    ASSERT_TRUE(crafter);
    auto res = (*crafter)->Craft({}, s.Write("sbom.cdx.json", c.bytes));
    ASSERT_TRUE(res) << res.error().Message() << "\n" << logged.Text();
    const auto& m = res->material;
    ASSERT_TRUE(m.has_sbom_artifact());
    EXPECT_EQ(m.sbom_artifact().artifact().name(), "sbom.cdx.json");
    EXPECT_EQ(m.sbom_artifact().artifact().digest().rfind("sha256:", 0), 0u);
    EXPECT_EQ(m.material_type(), Kind::SBOM_CYCLONEDX_JSON);
    EXPECT_TRUE(m.uploaded_to_cas());
    ASSERT_EQ(uploader->blobs.size(), 1u);
    const auto& a = m.annotations();
    EXPECT_EQ(a.at("quillbeam.material.size"), std::to_string(c.bytes.size()));
    auto get = [&](const char* k) { return a.contains(k) ? a.at(k) : std::string(); };
    EXPECT_EQ(get("quillbeam.material.tools"), c.tools);
    EXPECT_EQ(get("quillbeam.material.tool.name"), c.tool_name);
    EXPECT_EQ(get("quillbeam.material.tool.version"), c.tool_version);
    EXPECT_EQ(get("quillbeam.material.sbom.vulnerabilities_report"),
              c.vulnerabilities ? "true" : "");
    const auto& main = m.sbom_artifact().main_component();
    EXPECT_EQ(main.name(), c.main_name);
    EXPECT_EQ(main.version(), c.main_version);
    EXPECT_EQ(main.kind(), c.main_kind);
  }
}

TEST(CyclonedxJSONCrafter, WithoutStrictValidationASchemaFailureIsAWarning) {
  Scratch s;
  const std::string path = s.Write("bom.json", Bom(R"(,"components":[{"type":"library"}])"));
  Logged logged;
  auto uploader = std::make_shared<FakeUploader>();
  auto crafter = NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {uploader, 0, "fake"},
                                         logged.Logger(), {WithCycloneDXNoStrictValidation(true)});
  ASSERT_TRUE(crafter);
  auto res = (*crafter)->Craft({}, path);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(uploader->blobs.size(), 1u);
  EXPECT_TRUE(logged.Has("error decoding file, strict validation disabled, continuing"));

  Logged strict;
  auto strict_crafter = NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON),
                                                {uploader, 0, "fake"}, strict.Logger());
  EXPECT_FALSE((*strict_crafter)->Craft({}, path));
  EXPECT_TRUE(strict.Has("you can disable strict validation to skip schema validation"));
}

TEST(CyclonedxJSONCrafter, AnUnparsableContainerNameLeavesTheMainComponentOut) {
  Scratch s;
  auto crafter =
      NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {nullptr, 0, "inline"}, {});
  auto res = (*crafter)->Craft(
      {}, s.Write("bom.json", Bom(R"(,"metadata":{"tools":[{"name":"syft","version":"1.4.1"}],)"
                                  R"("component":{"type":"container","name":"Not A Name"}})")));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_FALSE(res->material.sbom_artifact().has_main_component());
  EXPECT_EQ(res->material.annotations().at("quillbeam.material.tool.name"), "syft");
}

// The bill is parsed once and handed on for the policies; texts that only
// the document reader judges alike are crafted as before, without it.
TEST(CyclonedxJSONCrafter, HandsTheParsedBillToPolicies) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok, handed_on;
  } cases[] = {
      {"plain", Bom(R"(,"components":[{"type":"library","name":"a","version":"1.50"}])"), true,
       true},
      {"a repeated member",
       Bom(R"(,"serialNumber":"x","serialNumber":"urn:uuid:3e671687-395b-41f5-a30f-a58921a69b79")"),
       true, false},
      {"a lone surrogate", Bom(R"(,"metadata":{"component":{"type":"library","name":"\ud800"}})"),
       true, false},
      {"a byte-order mark", "\xef\xbb\xbf" + Bom(""), true, true},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto crafter =
        NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {nullptr, 0, "inline"}, {});
    auto res = (*crafter)->Craft({}, s.Write("bom.json", c.bytes));
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Message());
    if (!res) continue;
    ASSERT_EQ(res->document.IsDefined(), c.handed_on);
    if (c.handed_on) {
      std::string_view text = c.bytes;
      if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
      EXPECT_TRUE(res->document == *rego::ParseJson(text));
    }
  }
}

// A schema failure is reported as the document reader's validation reports
// it: members in document order, not in the sorted order of the values.
TEST(CyclonedxJSONCrafter, SchemaFailuresKeepTheirDocumentOrder) {
  // "metadata" before "components": the reverse of their sorted order.
  const std::string bytes =
      Bom(R"(,"metadata":{"timestamp":"not a time","component":{"type":"library"}},)"
          R"("components":[{"type":"library","name":"z","version":7},{"type":"nope","name":"a"}])");
  auto doc = jsonschema::Document::Parse(bytes);
  ASSERT_TRUE(doc);
  auto want = schemavalidators::ValidateCycloneDX((*doc)->Root(), "");
  ASSERT_FALSE(want);
  const std::string& text = want.error().Message();
  ASSERT_LT(text.find("- /metadata ("), text.find("- /components ("));
  Scratch s;
  Logged logged;
  auto crafter =
      NewCyclonedxJSONCrafter(Contract(Kind::SBOM_CYCLONEDX_JSON), {nullptr, 0, "inline"},
                              logged.Logger(), {WithCycloneDXNoStrictValidation(true)});
  auto res = (*crafter)->Craft({}, s.Write("bom.json", bytes));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->document.IsDefined());
  std::string quoted = base::Json(text).dump();  // as the log writes it
  EXPECT_TRUE(logged.Has(quoted.substr(1, quoted.size() - 2))) << logged.Text();
}

// Runs `fn` with the calling thread on one processor, so that whatever it
// spreads over the usable processors stays on that thread.
template <class F>
auto OnOneProcessor(F fn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    CPU_SET(c, &one);
    break;
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto result = fn();
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return result;
}

// A bill past a mebibyte has its digest and inline copy read on other
// threads beside the parse and the schema check: the material, the error
// and the log are those of the walk on one thread, whatever the backend.
TEST(CyclonedxJSONCrafter, ABigBillCraftsAsOnOneThread) {
  std::string components;
  for (int i = 0; i < 24000; ++i) {
    components += fmt::format(R"({}{{"type":"library","name":"pkg{}","version":"1.{}"}})",
                              i ? "," : "", i, i);
  }
  const std::string valid = Bom(R"(,"components":[)" + components + "]");
  const std::string late_failure =
      Bom(R"(,"components":[)" + components + R"(,{"type":"nope","name":"last"}])");
  ASSERT_GT(valid.size(), size_t(1) << 20);
  auto uploader = std::make_shared<FakeUploader>();
  struct Case {
    const char* name;
    const std::string* bytes;
    api::CASBackend backend;
    bool skip_upload = false;
    bool strict = true;
  } cases[] = {
      {"inline", &valid, {nullptr, 0, "inline"}},
      {"uploaded", &valid, {uploader, 0, "fake"}},
      {"upload skipped", &valid, {nullptr, 0, "inline"}, true},
      {"too big for the backend", &valid, {nullptr, 1 << 20, "inline"}},
      {"a schema failure", &late_failure, {nullptr, 0, "inline"}},
      {"a schema failure forgiven", &late_failure, {nullptr, 0, "inline"}, false, false},
  };
  struct Outcome {
    api::CraftedMaterial material;
    std::string error, log;
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s.Write("bom.json", *c.bytes);
    auto craft = [&] {
      Logged logged;
      auto contract = Contract(Kind::SBOM_CYCLONEDX_JSON);
      contract.set_skip_upload(c.skip_upload);
      auto crafter = NewCyclonedxJSONCrafter(contract, c.backend, logged.Logger(),
                                             {WithCycloneDXNoStrictValidation(!c.strict)});
      EXPECT_TRUE(crafter);
      auto res = (*crafter)->Craft({}, path);
      Outcome out;
      if (res) {
        out.material = std::move(res->material);
      } else {
        out.error = res.error().Message();
      }
      out.log = logged.Text();
      return out;
    };
    uploader->blobs.clear();
    const auto one = OnOneProcessor(craft);
    const auto one_blobs = uploader->blobs.size();
    uploader->blobs.clear();
    const auto many = craft();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(one.material, many.material));
    EXPECT_EQ(one.error, many.error);
    EXPECT_EQ(one.log, many.log);
    if (c.backend.name == "inline" && !c.skip_upload && one.error.empty()) {
      EXPECT_EQ(many.material.sbom_artifact().artifact().content(), *c.bytes);
    }
    EXPECT_EQ(one_blobs, uploader->blobs.size());
    for (const auto& b : uploader->blobs) {
      EXPECT_EQ(b.digest, "sha256:" + base::Sha256Hex(*c.bytes));
      EXPECT_EQ(b.bytes, *c.bytes);
    }
  }
}

}  // namespace
}  // namespace qb::materials
