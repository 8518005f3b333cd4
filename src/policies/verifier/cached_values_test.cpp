// The JSON form in which loaded policies and groups sit in a byte-keeping
// cache backend: it must read back what it wrote and refuse what it did not.
#include <gtest/gtest.h>

#include "policies/verifier/groups.h"
#include "policies/verifier/loaders.h"

namespace qb::policies {
namespace {

namespace wc = workflowcontract::v1;
using cache::JsonCodec;

TEST(CachedValuesTest, PolicyAndGroupReadBackWhatWasWritten) {
  PolicyDescriptor d{.uri = "https://cp/p?org=acme",
                     .name = "p@sha256:ab",
                     .digest = "sha256:ab",
                     .org_name = "acme"};
  LoadedPolicy p;
  auto pol = std::make_shared<wc::Policy>();
  pol->set_kind("Policy");
  pol->mutable_metadata()->set_name("p");
  pol->mutable_spec()->add_policies()->set_embedded("package main\n");
  p.policy = pol;
  p.descriptor = d;
  auto text = JsonCodec<LoadedPolicy>::Encode(p);
  ASSERT_TRUE(text) << text.error().Message();
  auto back = JsonCodec<LoadedPolicy>::Decode(*text);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->policy);
  EXPECT_EQ(back->policy->SerializeAsString(), pol->SerializeAsString());
  ASSERT_TRUE(back->descriptor);
  EXPECT_EQ(back->descriptor->uri, d.uri);
  EXPECT_EQ(back->descriptor->name, d.name);
  EXPECT_EQ(back->descriptor->digest, d.digest);
  EXPECT_EQ(back->descriptor->org_name, d.org_name);

  LoadedGroup g;
  auto grp = std::make_shared<wc::PolicyGroup>();
  grp->mutable_metadata()->set_name("g");
  g.group = grp;
  g.descriptor = d;
  auto gtext = JsonCodec<LoadedGroup>::Encode(g);
  ASSERT_TRUE(gtext) << gtext.error().Message();
  auto gback = JsonCodec<LoadedGroup>::Decode(*gtext);
  ASSERT_TRUE(gback) << gback.error().Message();
  ASSERT_TRUE(gback->group);
  EXPECT_EQ(gback->group->metadata().name(), "g");
  EXPECT_EQ(gback->descriptor->digest, d.digest);

  // Absent parts stay absent.
  auto empty = JsonCodec<LoadedPolicy>::Decode(*JsonCodec<LoadedPolicy>::Encode(LoadedPolicy{}));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_FALSE(empty->policy);
  EXPECT_FALSE(empty->descriptor);
}

TEST(CachedValuesTest, RefusesWhatItDidNotWrite) {
  const char* kCases[] = {
      "",
      "not json {",
      "[]",
      R"("text")",
      R"({"policy": 5})",
      R"({"policy": {"metadata": {"name": 7, "unknownField": 1}}})",
      R"({"reference": "x"})",
      R"({"reference": {"URI": 1}})",
  };
  for (const char* c : kCases) {
    EXPECT_FALSE(JsonCodec<LoadedPolicy>::Decode(c)) << c;
    std::string group = c;
    if (auto at = group.find("\"policy\""); at != std::string::npos)
      group.replace(at, 8, "\"group\"");
    EXPECT_FALSE(JsonCodec<LoadedGroup>::Decode(group)) << group;
  }
}

}  // namespace
}  // namespace qb::policies
