#include "materials/runnercontext/crafter.h"

#include <gtest/gtest.h>

#include <string>

#include "materials/fake_uploader_test.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::CraftOnce;
using testing::FakeUploader;
using testing::Scratch;

TEST(RunnerContextCrafter, Verdicts) {
  EXPECT_EQ(
      NewRunnerContextCrafter(Contract(Kind::ARTIFACT), {nullptr, 0, "x"}, {}).error().Message(),
      "material type is not Quillbeam runner context");
  const char* kRule = R"({"meta":{"id":"r"},"data":{"tool":"t","provider":"github","repos":[)"
                      R"({"repository":"acme/app","branches":[{"name":"main","active_rules":[)"
                      R"({"name":"pr","enabled":ENABLED}]}]}]}})";
  auto rule = [&](const std::string& enabled) {
    std::string s = kRule;
    return s.replace(s.find("ENABLED"), 7, enabled);
  };
  const struct Case {
    const char* name;
    std::string bytes;
    bool crafted;
    std::string cause;
  } cases[] = {
      {"rule enabled as a string", rule("\"true\""), true, ""},
      {"rule enabled as a boolean", rule("true"), false,
       "/data/repos/0/branches/0/active_rules/0/enabled: expected string, got boolean"},
      {"extra top-level member", R"({"meta":{"id":"r"},"data":{"tool":"t","provider":"p"},"x":1})",
       false, "/x: property \"x\" is not allowed"},
      {"not JSON", "meta: {}", false, "invalid JSON at line 1, column 1: unexpected character"},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewRunnerContextCrafter(Contract(Kind::QUILLBEAM_RUNNER_CONTEXT), b, {});
        },
        s.Write("rc.json", c.bytes));
    EXPECT_EQ(res.has_value(), c.crafted);
    EXPECT_EQ(uploader->blobs.size(), c.crafted ? 1u : 0u);
    if (!res) {
      EXPECT_EQ(res.error().Message(),
                "invalid Quillbeam runner context file: unexpected material type: " + c.cause);
      EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    }
  }
}

}  // namespace
}  // namespace qb::materials
