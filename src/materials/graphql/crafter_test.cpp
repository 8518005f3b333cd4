#include "materials/graphql/crafter.h"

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

TEST(GraphQLCrafter, CountsTypesAndNamesDirectives) {
  EXPECT_EQ(
      NewGraphQLCrafter(Contract(Kind::OPENAPI_SPEC), {nullptr, 0, "x"}, {}).error().Message(),
      "material type is not GRAPHQL_SPEC format");
  const struct Case {
    const char* name;
    std::string sdl;
    std::string count;
    std::string directives;  // "-": not written
  } cases[] = {
      {"two objects, an enum, an extension, two directives in reverse order",
       "directive @zeta on FIELD_DEFINITION\n"
       "type Query { book(id: ID!): Book }\n"
       "type Book @zeta { title: String }\n"
       "enum Color { RED GREEN }\n"
       "extend type Book { pages: Int }\n"
       "directive @alpha(reason: String = \"x\") repeatable on OBJECT | FIELD_DEFINITION\n",
       "3", "alpha,zeta"},
      {"undefined types and repeated names pass", "type A { b: Missing }\ntype A { c: Int }\n", "2",
       "-"},
      {"schema definition and every type kind",
       "schema { query: Q }\nscalar S\ntype Q { a: Int }\ninterface I { a: Int }\n"
       "union U = Q\nenum E { X }\ninput In { a: Int = 1 }\n",
       "6", "-"},
      {"empty document", "", "0", "-"},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewGraphQLCrafter(Contract(Kind::GRAPHQL_SPEC), b, {});
        },
        s.Write("schema.graphql", c.sdl.empty() ? "# none\n" : c.sdl));
    ASSERT_TRUE(res) << res.error().Message();
    const auto& a = res->material.annotations();
    EXPECT_EQ(a.at(std::string(kAnnotationGraphQLTypeCount)), c.count);
    if (c.directives == "-") {
      EXPECT_FALSE(a.contains(std::string(kAnnotationGraphQLDirectives)));
    } else {
      EXPECT_EQ(a.at(std::string(kAnnotationGraphQLDirectives)), c.directives);
    }
    EXPECT_EQ(uploader->blobs.size(), 1u);
  }
}

TEST(GraphQLCrafter, RefusesWhatIsNoSchema) {
  const struct Case {
    const char* sdl;
    std::string cause;  // after the file's path
  } kCases[] = {
      {"query { books { title } }", ":1:1: Unexpected Name \"query\""},
      {"{ books }", ":1:1: Unexpected Punctuator \"{\""},
      {"type A {", ":1:9: Unexpected <EOF>"},
      {"fragment F on A { a }", ":1:1: Unexpected Name \"fragment\""},
      {"\xff\xfe", ":1:1: Unexpected character 0xff"},
  };
  Scratch s;
  for (const auto& [sdl, cause] : kCases) {
    SCOPED_TRACE(sdl);
    auto [uploader, res] = CraftOnce(
        [&](const api::CASBackend& b) {
          return NewGraphQLCrafter(Contract(Kind::GRAPHQL_SPEC), b, {});
        },
        s.Write("schema.graphql", sdl));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "invalid GraphQL SDL file: unexpected material type: " +
                                         s.Path("schema.graphql") + cause);
    EXPECT_TRUE(base::Is(res.error(), kErrUnexpectedMaterialType));
    EXPECT_TRUE(uploader->blobs.empty());
  }
}

}  // namespace
}  // namespace qb::materials
