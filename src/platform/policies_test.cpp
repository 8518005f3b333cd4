#include "platform/policies.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "platform/apply_single.h"
#include "platform/backend_fixture_test.h"
#include "sigstore/encoding.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;
namespace pb = backend::v1;

class PoliciesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-pl-policies");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
  }
  std::string Write(const std::string& rel, const std::string& text) {
    EXPECT_TRUE(base::WriteFileAtomic(tmp_->path() / rel, text, 0644));
    return (tmp_->path() / rel).string();
  }
  testing::Backend be_;
  base::Context ctx_ = base::Context::Background();
  std::optional<base::TempDir> tmp_;
};

TEST_F(PoliciesTest, CreateUpdateDescribeListDelete) {
  Write("check.rego", "package main\n");
  std::string file = Write("p.yaml",
                           "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: mine\n"
                           "  description: d\nspec:\n  path: check.rego\n");
  ASSERT_TRUE(PolicyCreate(be_.opts).Run(ctx_, file));
  auto sent = be_.Requests<pb::PolicyServiceCreateRequest>("/backend.v1.PolicyService/Create");
  ASSERT_EQ(sent.size(), 1u);
  auto decoded = sigstore::Base64Decode(sent[0].raw_schema());
  ASSERT_TRUE(decoded);
  EXPECT_NE(decoded->find("\"embedded\":\"package main\\n\""), std::string::npos) << *decoded;

  auto again = PolicyCreate(be_.opts).Run(ctx_, file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind("create policy: already_exists", 0), 0u);
  ASSERT_TRUE(PolicyUpdate(be_.opts).Run(ctx_, file));

  auto d = PolicyDescribe(be_.opts).Run(ctx_, "mine", "", "");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->description, "d");
  EXPECT_FALSE(d->raw_content.empty());
  EXPECT_EQ(d->version_refs.size(), 1u);
  auto builtin = PolicyDescribe(be_.opts).Run(ctx_, "sbom-present", "", "");
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->builtin);
  EXPECT_TRUE(builtin->raw_content.empty());
  EXPECT_FALSE(ToJson(*builtin).contains("rawContent"));
  auto gets = be_.Requests<pb::PolicyServiceGetRequest>("/backend.v1.PolicyService/Get");
  EXPECT_FALSE(gets.back().has_digest());
  (void)PolicyDescribe(be_.opts).Run(ctx_, "mine", "sha256:00", "acme");
  gets = be_.Requests<pb::PolicyServiceGetRequest>("/backend.v1.PolicyService/Get");
  EXPECT_EQ(gets.back().digest(), "sha256:00");

  auto custom = PolicyList(be_.opts, false, true).Run(ctx_);
  ASSERT_TRUE(custom);
  ASSERT_EQ(custom->policies.size(), 1u);
  EXPECT_EQ(custom->policies[0].name, "mine");
  auto all = PolicyList(be_.opts, false, false).Run(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->policies.size(), 3u);

  ASSERT_TRUE(PolicyDelete(be_.opts).Run(ctx_, "mine"));
  auto after = PolicyList(be_.opts, false, true).Run(ctx_);
  EXPECT_EQ(ToJson(*after).dump(), "{\"policies\":[]}");
}

TEST_F(PoliciesTest, NothingIsSentForAFileWithoutAPolicy) {
  size_t calls = be_.CallCount();
  std::string json = Write("p.txt", "{}");
  for (auto st : {PolicyCreate(be_.opts).Run(ctx_, json), PolicyUpdate(be_.opts).Run(ctx_, json)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "could not extract policy name from metadata");
  }
  auto file_form = PolicyApply(be_.opts).Run(ctx_, json);
  ASSERT_FALSE(file_form);
  EXPECT_EQ(file_form.error().Message(),
            "extracting policy name from file: could not extract policy name from metadata");
  std::string group_json = Write("g.txt", "{}");
  auto g = PolicyGroupCreate(be_.opts).Run(ctx_, group_json);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "could not extract policy group name from metadata");
  EXPECT_EQ(PolicyCreate(be_.opts).Run(ctx_, "").error().Message(), "policy file path is required");
  EXPECT_EQ(be_.CallCount(), calls);
}

TEST_F(PoliciesTest, GroupsTravelAsTheirBytes) {
  std::string text =
      "apiVersion: quillbeam.dev/v1\nkind: PolicyGroup\nmetadata:\n  name: g\n  description: gd\n"
      "spec:\n  policies:\n    attestation:\n    - ref: sbom-present\n";
  std::string file = Write("g.yaml", text);
  ASSERT_TRUE(PolicyGroupCreate(be_.opts).Run(ctx_, file));
  auto sent =
      be_.Requests<pb::PolicyServiceCreateGroupRequest>("/backend.v1.PolicyService/CreateGroup");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_group(), text);
  auto list = PolicyGroupList(be_.opts, false, false).Run(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->policy_groups.size(), 1u);
  auto j = ToJson(list->policy_groups[0]);
  EXPECT_EQ(j["id"], "");
  EXPECT_FALSE(j.contains("updatedAt"));
  auto d = PolicyGroupDescribe(be_.opts).Run(ctx_, "g", "", "");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->raw_content, text);
  auto applied = PolicyGroupApply(be_.opts).Run(ctx_, file);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_FALSE(applied->changed);
  auto missing = PolicyGroupDelete(be_.opts).Run(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("delete policy group 'nope': not_found", 0), 0u);
  EXPECT_EQ(ToJson(PolicyVersionRef{"d"})["createdAt"], "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace qb::platform
