#include "materials/openapi/crafter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "materials/asyncapi/crafter.h"
#include "materials/fake_uploader_test.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::CraftOnce;
using testing::FakeUploader;
using testing::Scratch;

std::map<std::string, std::string> Annotations(const CraftedMaterial& m) {
  std::map<std::string, std::string> out(m.annotations().begin(), m.annotations().end());
  out.erase(std::string(kAnnotationMaterialSize));
  return out;
}

const char* kYAMLNumericCodes =
    "openapi: 3.0.3\ninfo:\n  title: Pets\n  version: '1'\npaths:\n  /pets:\n    get:\n"
    "      responses:\n        200:\n          description: ok\n";

TEST(OpenAPICrafter, CraftsAndAnnotates) {
  EXPECT_EQ(
      NewOpenAPICrafter(Contract(Kind::ASYNCAPI_SPEC), {nullptr, 0, "x"}, {}).error().Message(),
      "material type is not OPENAPI_SPEC format");
  const struct Case {
    const char* name;
    std::string bytes;
    bool no_strict;
    std::map<std::string, std::string> annotations;
  } cases[] = {
      {"3.0 JSON",
       R"({"openapi":"3.0.3","info":{"title":"Pets","version":"1.2"},"paths":{}})",
       false,
       {{"quillbeam.material.api.spec_version", "3.0.3"},
        {"quillbeam.material.api.name", "Pets"},
        {"quillbeam.material.api.version", "1.2"}}},
      {"3.1 YAML",
       "openapi: 3.1.0\ninfo:\n  title: Pets\n  version: '2'\npaths: {}\n",
       false,
       {{"quillbeam.material.api.spec_version", "3.1.0"},
        {"quillbeam.material.api.name", "Pets"},
        {"quillbeam.material.api.version", "2"}}},
      {"Swagger version as the JSON number 2",
       R"({"swagger":2,"info":{"title":"Old","version":"1"},"paths":{}})",
       false,
       {{"quillbeam.material.api.spec_version", "2.0"},
        {"quillbeam.material.api.name", "Old"},
        {"quillbeam.material.api.version", "1"}}},
      {"Swagger version as a JSON number between other members",
       R"({"info":{"title":"Old","version":"1"}, "swagger" : 2.00e0 ,"paths":{}})",
       false,
       {{"quillbeam.material.api.spec_version", "2.0"},
        {"quillbeam.material.api.name", "Old"},
        {"quillbeam.material.api.version", "1"}}},
      {"Swagger version as the unquoted YAML number 2.0",
       "swagger: 2.0\ninfo:\n  title: Old\n  version: '1'\npaths: {}\n",
       false,
       {{"quillbeam.material.api.spec_version", "2.0"},
        {"quillbeam.material.api.name", "Old"},
        {"quillbeam.material.api.version", "1"}}},
      {"numeric response codes, strict validation off",
       kYAMLNumericCodes,
       true,
       {{"quillbeam.material.api.spec_version", "3.0.3"},
        {"quillbeam.material.api.name", "Pets"},
        {"quillbeam.material.api.version", "1"}}},
      {"no paths, strict validation off",
       R"({"openapi":"3.0.3","info":{"title":"t","version":7}})",
       true,
       {{"quillbeam.material.api.spec_version", "3.0.3"}, {"quillbeam.material.api.name", "t"}}},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewOpenAPICrafter(Contract(Kind::OPENAPI_SPEC), b, {},
                                   {WithOpenAPINoStrictValidation(c.no_strict)});
        },
        s.Write("api", c.bytes));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(Annotations(res->material), c.annotations);
    EXPECT_TRUE(res->material.annotations().contains(std::string(kAnnotationMaterialSize)));
    ASSERT_EQ(uploader->blobs.size(), 1u);
    EXPECT_EQ(uploader->blobs[0].bytes, c.bytes);
  }
}

TEST(OpenAPICrafter, Refusals) {
  const struct Case {
    const char* name;
    std::string bytes;
    std::string message_prefix;
    bool wrong_kind;
  } cases[] = {
      {"neither openapi nor swagger", R"({"info":{"title":"t"}})",
       "invalid OpenAPI spec file: unexpected material type", true},
      {"YAML integer 2 is no Swagger version", "swagger: 2\ninfo: {}\n",
       "invalid OpenAPI spec file: unexpected material type", true},
      {"not an object", "- a\n- b\n", "invalid OpenAPI spec file: unexpected material type", true},
      {"neither JSON nor YAML", "{openapi: [",
       "invalid OpenAPI spec file: unexpected material type", true},
      {"3.0 without paths", R"({"openapi":"3.0.3","info":{"title":"t","version":"1"}})",
       "invalid OpenAPI spec file: 4 errors occurred:\n\t* ", false},
      {"numeric response codes, strictly", kYAMLNumericCodes,
       "invalid OpenAPI spec file: invalid JSON payload", false},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewOpenAPICrafter(Contract(Kind::OPENAPI_SPEC), b, {});
        },
        s.Write("api", c.bytes));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Message().starts_with(c.message_prefix)) << res.error().Message();
    EXPECT_EQ(base::Is(res.error(), kErrUnexpectedMaterialType), c.wrong_kind);
    EXPECT_TRUE(uploader->blobs.empty());
  }
}

TEST(AsyncAPICrafter, CraftsAndAnnotates) {
  EXPECT_EQ(
      NewAsyncAPICrafter(Contract(Kind::OPENAPI_SPEC), {nullptr, 0, "x"}, {}).error().Message(),
      "material type is not AsyncAPI spec");
  const struct Case {
    const char* name;
    std::string bytes;
    bool no_strict;
    std::map<std::string, std::string> annotations;
  } cases[] = {
      {"3.0 with servers named in reverse byte order",
       "asyncapi: 3.0.0\ninfo:\n  title: Events\n  version: 1.0.0\nservers:\n"
       "  zeta:\n    host: z\n    protocol: kafka\n  alpha:\n    host: a\n    protocol: mqtt\n",
       false,
       {{"quillbeam.material.api.spec_version", "3.0.0"},
        {"quillbeam.material.api.name", "Events"},
        {"quillbeam.material.api.version", "1.0.0"},
        {"quillbeam.material.api.protocol", "mqtt"}}},
      {"2.6 JSON, first server without a protocol is passed over",
       R"({"asyncapi":"2.6.0","info":{"title":"E","version":"2"},"channels":{},)"
       R"("servers":{"a":{"url":"x"},"b":{"url":"y","protocol":"amqp"}}})",
       true,  // the first server misses its protocol, which 2.6 requires
       {{"quillbeam.material.api.spec_version", "2.6.0"},
        {"quillbeam.material.api.name", "E"},
        {"quillbeam.material.api.version", "2"},
        {"quillbeam.material.api.protocol", "amqp"}}},
      {"2.5.0 with strict validation off",
       R"({"asyncapi":"2.5.0","info":{}})",
       true,
       {{"quillbeam.material.api.spec_version", "2.5.0"}}},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewAsyncAPICrafter(Contract(Kind::ASYNCAPI_SPEC), b, {},
                                    {WithAsyncAPINoStrictValidation(c.no_strict)});
        },
        s.Write("api", c.bytes));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(Annotations(res->material), c.annotations);
    EXPECT_EQ(uploader->blobs.size(), 1u);
  }
}

TEST(AsyncAPICrafter, Refusals) {
  const struct Case {
    const char* name;
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"2.5.0 fails both schemas", R"({"asyncapi":"2.5.0","info":{"title":"t","version":"1"}})",
       "/asyncapi: value must be \"3.0.0\""},
      {"version as a number", "asyncapi: 3.0\ninfo: {}\n", "no \"asyncapi\" version text"},
      {"no version", R"({"info":{}})", "no \"asyncapi\" version text"},
      {"neither JSON nor YAML", "asyncapi: [", "yaml: line 1: did not find expected node content"},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewAsyncAPICrafter(Contract(Kind::ASYNCAPI_SPEC), b, {});
        },
        s.Write("api", c.bytes));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              "invalid AsyncAPI spec file: unexpected material type: " + c.cause);
    EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    EXPECT_TRUE(uploader->blobs.empty());
  }
  auto crafter = NewAsyncAPICrafter(Contract(Kind::ASYNCAPI_SPEC), {nullptr, 0, "x"}, {});
  auto missing = (*crafter)->Craft({}, s.Path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrUnexpectedMaterialType));
}

}  // namespace
}  // namespace qb::materials
