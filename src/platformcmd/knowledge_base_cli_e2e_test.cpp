// The knowledge base as a person uses it: the built executable uploads
// through the organisation's artifact store, and downloads through the
// signed address the platform answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "fakebackend/signed_blobs.h"
#include "fakecp/admin_fake.h"
#include "platformcmd/platform_cli_fixture_test.h"

namespace qb::platformcmd {
namespace {

namespace fs = std::filesystem;
using testing::Has;
using testing::Outcome;

// A PDF small enough to read: one empty page.
const std::string kPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

class KnowledgeBaseCLI : public testing::PlatformCLI {
 protected:
  void SetUp() override {
    PlatformCLI::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard l(model_->mu());
      model_->kb.cas_blob = [store = platform_.cas.get()](const std::string& hex) {
        return store->Blob(hex);
      };
    }
    blobs_ = std::make_unique<fakebackend::SignedBlobServer>(model_);
  }
  void TearDown() override { blobs_.reset(); }

  std::vector<std::string> Upload(const std::string& file) {
    return {"knowledge-base", "upload",        "-f",        file,       "--kind",
            "compliance",     "--target-type", "framework", "--target", "incident-readiness"};
  }

  std::unique_ptr<fakebackend::SignedBlobServer> blobs_;
};

TEST_F(KnowledgeBaseCLI, UploadListDescribeAndDownloadRoundTrip) {
  std::string pdf = cli_.Write("docs/plan.pdf", kPdf);
  std::string md = cli_.Write("docs/notes.md", "# Notes\n\nWho acts on an incident.\n");

  // A format other than table or JSON stores nothing.
  auto args = Upload(pdf);
  args.insert(args.end(), {"-o", "yaml"});
  Outcome r = Exec(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "format not implemented")) << r.err;
  EXPECT_TRUE(platform_.cas->Writes().empty());

  args = Upload(pdf);
  args.insert(args.end(), {"-o", "json"});
  r = Exec(args);
  ASSERT_EQ(r.code, 0) << r.err;
  auto item = base::Json::parse(r.out);
  EXPECT_EQ(item["name"], "plan.pdf");
  std::string digest = item["latestUpload"]["digest"];
  EXPECT_EQ(digest, "sha256:" + base::Sha256Hex(kPdf));
  r = Exec(Upload(md));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "notes.md")) << r.out;

  r = Exec({"kb", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "plan.pdf") && Has(r.out, "notes.md")) << r.out;
  r = Exec({"kb", "describe", "--id", item["id"]});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, digest)) << r.out;
  EXPECT_TRUE(Has(r.out, "application/pdf")) << r.out;

  // Into a folder under the stored name, byte for byte; then to standard
  // output alone.
  fs::path into = cli_.Home() / "out";
  fs::create_directories(into);
  r = Exec({"kb", "download", "-d", digest, "--path", into.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cli_.Read(into / "plan.pdf"), kPdf);
  r = Exec({"kb", "download", "-d", digest, "--output", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kPdf);

  // A name from the platform that climbs out of the folder lands inside it.
  {
    std::lock_guard l(model_->mu());
    model_->kb.hostile_name = "../../escaped.pdf";
  }
  fs::path hostile = cli_.Home() / "hostile";
  fs::create_directories(hostile);
  r = Exec({"kb", "download", "-d", digest, "--path", hostile.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(cli_.Read(hostile / "escaped.pdf"), kPdf);
  EXPECT_FALSE(fs::exists(cli_.Home() / "escaped.pdf"));
  EXPECT_FALSE(fs::exists(hostile.parent_path().parent_path() / "escaped.pdf"));

  // Bytes that do not match the digest leave nothing behind.
  {
    std::lock_guard l(model_->mu());
    model_->kb.hostile_name.reset();
    model_->kb.wrong_bytes = true;
  }
  fs::path bad = cli_.Home() / "bad";
  fs::create_directories(bad);
  r = Exec({"kb", "download", "-d", digest, "--path", bad.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::is_empty(bad)) << r.err;
}

// A policy reads a stored blob through the control plane's download address.
TEST_F(KnowledgeBaseCLI, PoliciesDownloadStoredArtifacts) {
  std::string hex = platform_.cas->PutBlob("the stored notes\n");
  std::string policy = cli_.Write("policy.yaml", R"(apiVersion: quillbeam.dev/v1
kind: Policy
metadata:
  name: read-artifact
spec:
  policies:
    - kind: EVIDENCE
      embedded: |
        package quillbeam.main

        import rego.v1

        violations contains sprintf("read %v", [quillbeam.download_artifact(input.digest)])
)");
  struct Case {
    std::string digest;
    int code;
    std::string want;
  } cases[] = {
      {"sha256:" + hex, 0, "read the stored notes\\n"},
      {"sha256:" + std::string(64, 'a'), 1, "CAS GetDownloadURL call failed"},
  };
  for (const auto& c : cases) {
    std::string material = cli_.Write("doc.json", "{\"digest\":\"" + c.digest + "\"}");
    Outcome r = Exec({"policy", "develop", "eval", "--policy", policy, "--material", material,
                      "--kind", "EVIDENCE"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.want)) << r.out << r.err;
  }
  EXPECT_EQ(platform_.cp->Calls(fakecp::kGetDownloadURL).size(), 2u);
}

}  // namespace
}  // namespace qb::platformcmd
