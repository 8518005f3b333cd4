#include "attestation/resource.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>

#include "base/files.h"
#include "localserver/running.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;

// The fetched copies in a private temporary folder, so that they can be
// counted.
class ResourceCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-resource-tmp");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    setenv("TMPDIR", tmp_->path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  }
  size_t Copies() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_->path()))
      if (e.path().filename().string().starts_with("quillbeam-inflight-dir-")) ++n;
    return n;
  }
  std::optional<base::TempDir> tmp_;
  std::string old_tmpdir_;
};

TEST_F(ResourceCopies, FetchedCopiesGoWithTheirHandle) {
  setenv("QB_RESOURCE_TEST_VALUE", "secret-bearing content", 1);
  httplib::Server srv;
  srv.Get("/sbom.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  localserver::Running srv_running(srv);
  std::string url = srv_running.url() + "/sbom.json";

  // As `attestation add` resolves its value once per attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const std::string& text : {std::string("env://QB_RESOURCE_TEST_VALUE"), url}) {
      auto res = GetPathForResource(text);
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(Copies(), 1u);
      EXPECT_TRUE(fs::exists(res->path));
    }
    EXPECT_EQ(Copies(), 0u);
  }
  srv_running.Stop();
  unsetenv("QB_RESOURCE_TEST_VALUE");
}

TEST_F(ResourceCopies, ExistingPathsAndRefusedSchemes) {
  auto self = GetPathForResource(tmp_->path().string());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path, tmp_->path().string());
  { auto moved = std::move(*self); }
  EXPECT_TRUE(fs::exists(tmp_->path()));  // a caller's own file is never removed

  auto oci = GetPathForResource("oci://registry.test/img");
  ASSERT_FALSE(oci);
  const UnrecognizedSchemeError* e = base::As<UnrecognizedSchemeError>(oci.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->scheme, "oci://");
  EXPECT_EQ(oci.error().Message(), "loading resource: loading URL: unrecognized scheme: oci://");
  EXPECT_EQ(Copies(), 0u);
}

}  // namespace
}  // namespace qb::attestation
