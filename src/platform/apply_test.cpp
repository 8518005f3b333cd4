#include "platform/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>

#include <filesystem>

#include "backend/v1/policies.pb.h"
#include "backend/v1/requirements.pb.h"
#include "base/files.h"
#include "fakecp/admin_fake.h"
#include "fakecp/fakecp.h"
#include "frame/connection.h"
#include "platform/backend_fixture_test.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPolicy =
    "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: {}\nspec:\n  embedded: x\n";
constexpr const char* kRequirement =
    "apiVersion: quillbeam.dev/v1\nkind: Requirement\nmetadata:\n  name: {}\nspec:\n  policies:\n"
    "  - ref: {}\n";
constexpr const char* kFramework =
    "apiVersion: quillbeam.dev/v1\nkind: Framework\nmetadata:\n  name: {}\nspec:\n"
    "  sections:\n  - name: s\n    requirements:\n    - ref: {}\n";
constexpr const char* kContract =
    "apiVersion: quillbeam.dev/v1\nkind: Contract\nmetadata:\n  name: {}\nspec:\n  policies:\n"
    "    attestation:\n    - ref: {}\n";

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-pl-apply");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    auto cp = fakecp::FakeServer::Start();
    ASSERT_TRUE(cp) << cp.error().Message();
    cp_ = std::move(*cp);
    fakecp::detail::InstallContractService(*cp_, be_.cp);
    auto conn = frame::New(cp_->Address(), be_.global.auth_token_raw,
                           {frame::WithInsecure(true), frame::WithOrgName("acme")});
    ASSERT_TRUE(conn) << conn.error().Message();
    be_.global.cp_connection = *conn;
  }
  fs::path dir() const { return tmp_->path(); }
  std::string Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir() / rel).parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(dir() / rel, text, 0644));
    return (dir() / rel).string();
  }
  std::pair<std::optional<ApplyResult>, base::Status> Run(bool dry_run, bool offline = false,
                                                          std::vector<std::string> ex = {}) {
    return Apply(be_.opts).Run(base::Context::Background(), dir().string(), dry_run, offline, ex);
  }
  size_t Calls(const std::string& procedure) const { return be_.server->CallsOf(procedure).size(); }

  testing::Backend be_;
  std::unique_ptr<fakecp::FakeServer> cp_;
  std::optional<base::TempDir> tmp_;
};

TEST_F(ApplyTest, AppliesKindByKindAndReportsEachFailure) {
  // One file mixing kinds in reverse order; kinds are applied in the kind order.
  Write("a.yaml", fmt::format(kContract, "c", "p") + "---\n" + fmt::format(kFramework, "f", "r") +
                      "---\n" + fmt::format(kRequirement, "r", "p") + "---\n" +
                      fmt::format(kPolicy, "p") + "---\n" +
                      fmt::format(kRequirement, "bad", "missing-policy"));
  Write("b.yml", "kind: policy\nmetadata:\n  name: lower\n---\nmetadata:\n  name: x\n");
  Write("notes.txt", "kind: Policy\n");
  auto [result, st] = Run(false);
  ASSERT_TRUE(result);
  std::vector<std::string> order;
  for (const auto& r : result->resources) order.push_back(r.kind + "/" + r.name + "=" + r.status);
  EXPECT_EQ(order, (std::vector<std::string>{"Policy/p=created", "Requirement/r=created",
                                             "Framework/f=created", "Contract/c=created"}));
  EXPECT_EQ(result->resources[0].file, (dir() / "a.yaml").string());
  EXPECT_EQ(result->resources[0].current_revision, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("Requirement/bad: apply requirement: invalid_argument: ", 0),
            0u)
      << st.error().Message();
  ASSERT_EQ(result->skipped_files.size(), 2u);
  EXPECT_EQ(result->skipped_files[0].kind, "policy");
  EXPECT_EQ(result->skipped_files[0].reason, "unsupported kind");
  EXPECT_EQ(result->skipped_files[1].reason, "no kind field");
  EXPECT_EQ(result->summary.total, 4);
  EXPECT_EQ(result->summary.created, 4);

  // Again: nothing changed.
  auto [again, st2] = Run(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->summary.unchanged, 4);
  EXPECT_TRUE(ToJson(*again)["summary"].contains("unchanged"));
  EXPECT_FALSE(ToJson(*again)["summary"].contains("created"));
}

TEST_F(ApplyTest, DryRunChecksTheBatchAndSendsNothingTwice) {
  Write("a.yaml", fmt::format(kPolicy, "p") + "---\n" + fmt::format(kPolicy, "p"));
  Write("sub/b.yaml", fmt::format(kPolicy, "p") + "---\n" + fmt::format(kRequirement, "r", "p"));
  auto [result, st] = Run(true);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->resources.size(), 4u);
  EXPECT_EQ(result->resources[0].status, "created");
  EXPECT_EQ(result->resources[1].status, "unchanged");
  EXPECT_EQ(result->resources[2].status, "unchanged");
  EXPECT_EQ(Calls("/backend.v1.PolicyService/Apply"), 1u);
  ASSERT_EQ(result->duplicate_warnings.size(), 1u);
  EXPECT_EQ(
      result->duplicate_warnings[0].files,
      (std::vector<std::string>{(dir() / "a.yaml").string(), (dir() / "sub/b.yaml").string()}));
  // A dry run stores nothing.
  EXPECT_EQ(
      be_.Requests<backend::v1::PolicyServiceApplyRequest>("/backend.v1.PolicyService/Apply")[0]
          .dry_run(),
      true);
  auto [real, st2] = Run(false);
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(real->resources[0].status, "created");
}

TEST_F(ApplyTest, ReferencesMustBeInTheBatchOrOnThePlatform) {
  Write("r.yaml", fmt::format(kRequirement, "r", "p") + "---\n" +
                      fmt::format(kContract, "c", "org/elsewhere"));
  auto [result, st] = Run(true);
  EXPECT_FALSE(result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "cross-reference validation failed:\n  Requirement/r references policy \"p\" which is "
            "not in the batch and not found on the server");
  EXPECT_EQ(Calls("/backend.v1.RequirementsService/Apply"), 0u);

  // A built-in policy on the platform satisfies the reference, unless offline.
  Write("r.yaml", fmt::format(kRequirement, "r", "sbom-present"));
  auto [online, st2] = Run(true);
  ASSERT_TRUE(st2) << st2.error().Message();
  size_t lists = Calls("/backend.v1.PolicyService/List");
  EXPECT_GE(lists, 1u);
  auto [offline, st3] = Run(true, true);
  ASSERT_FALSE(st3);
  EXPECT_NE(st3.error().Message().find("\"sbom-present\""), std::string::npos);
  EXPECT_EQ(Calls("/backend.v1.PolicyService/List"), lists);
}

TEST_F(ApplyTest, ExcludesAndIgnoreFile) {
  Write("a.yml", fmt::format(kPolicy, "a"));
  Write("deep/x/b.yml", fmt::format(kPolicy, "b"));
  Write("dir/c.yaml", fmt::format(kPolicy, "c"));
  Write("dir/sub/d.yaml", fmt::format(kPolicy, "d"));
  Write("dir/.quillbeamignore", "*.yaml\n");
  Write(".quillbeamignore", "# comment\n\n  dir/*.yaml  \n");
  auto [result, st] = Run(true, true, {"*.yml"});
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> applied, skipped;
  for (const auto& r : result->resources) applied.push_back(r.name);
  for (const auto& s : result->skipped_files) skipped.push_back(fs::relative(s.file, dir()));
  EXPECT_EQ(applied, (std::vector<std::string>{"d"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"a.yml", "deep/x/b.yml", "dir/c.yaml"}));

  Write(".quillbeamignore", std::string(64 * 1024, 'x') + "\n");
  auto [none, st2] = Run(true, true);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message().rfind("scanning .quillbeamignore: ", 0), 0u);
  EXPECT_TRUE(none->resources.empty());
}

TEST_F(ApplyTest, ReadsOnlyRegularFiles) {
  Write("a.yaml", fmt::format(kPolicy, "a"));
  ASSERT_EQ(::mkfifo((dir() / "fifo.yaml").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir() / "zero.yml");
  fs::create_symlink("loop.yaml", dir() / "loop.yaml");
  fs::create_symlink(".", dir() / "again");  // a folder loop, never walked
  auto [result, st] = Run(true, true);
  ASSERT_FALSE(st);
  std::string err = st.error().Message();
  for (const char* want :
       {"fifo.yaml: not a regular file", "zero.yml: not a regular file", "loop.yaml: open "})
    EXPECT_NE(err.find(want), std::string::npos) << want << " in " << err;
  ASSERT_EQ(result->resources.size(), 1u);
  EXPECT_EQ(result->resources[0].name, "a");

  // The path itself, and an ignore file that is no regular file.
  auto [one, st1] = Apply(be_.opts).Run(base::Context::Background(), (dir() / "fifo.yaml").string(),
                                        true, true, {});
  ASSERT_FALSE(st1);
  EXPECT_EQ(st1.error().Message(),
            fmt::format("reading file {}: not a regular file", (dir() / "fifo.yaml").string()));
  ASSERT_EQ(::mkfifo((dir() / ".quillbeamignore").c_str(), 0600), 0);
  auto [none, st2] = Run(true, true);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "reading .quillbeamignore: not a regular file");
}

TEST_F(ApplyTest, DryRunListingEndsWhateverThePageCount) {
  Write("r.yaml", fmt::format(kRequirement, "r", "p") + "---\n" + fmt::format(kPolicy, "p"));
  struct Case {
    const char* name;
    bool fresh_each_page;  // else every page repeats the first
    int want_calls;
  } cases[] = {{"the same page again", false, 2}, {"new names for ever", true, 1000}};
  for (const auto& c : cases) {
    auto pages = std::make_shared<std::atomic<int>>(0);
    be_.server->SetHandler(
        "/backend.v1.RequirementsService/List",
        [pages, fresh = c.fresh_each_page](const fakecp::RecordedCall&,
                                           const google::protobuf::Message& in,
                                           google::protobuf::Message* out) {
          int page = static_cast<const backend::v1::RequirementsServiceListRequest&>(in)
                         .pagination()
                         .page();
          pages->fetch_add(1);
          auto* resp = static_cast<backend::v1::RequirementsServiceListResponse*>(out);
          auto* item = resp->add_results();
          item->set_id(fmt::format("id-{}", fresh ? page : 1));
          item->set_name(fmt::format("req-{}", fresh ? page : 1));
          resp->mutable_pagination()->set_page(page);
          resp->mutable_pagination()->set_total_pages(INT32_MAX);
          return grpc::Status::OK;
        });
    auto [result, st] = Run(true);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    EXPECT_EQ(pages->load(), c.want_calls) << c.name;
  }
}

TEST_F(ApplyTest, EmptyFolderAndResultJSON) {
  auto [result, st] = Run(false);
  ASSERT_TRUE(st);
  auto j = ToJson(*result);
  EXPECT_TRUE(j["resources"].is_null());
  EXPECT_EQ(j["summary"].dump(), "{\"total\":0}");
  EXPECT_FALSE(j.contains("skippedFiles"));
  EXPECT_EQ(ApplyStatusToResult(0, true), "applied");
  EXPECT_EQ(ApplyStatusToResult(0, false), "unchanged");
  EXPECT_EQ(ApplyStatusToResult(7, true), "applied");
  EXPECT_EQ(ApplyStatusToResult(2, false), "updated");
}

}  // namespace
}  // namespace qb::platform
