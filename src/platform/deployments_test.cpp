#include <gtest/gtest.h>

#include "fakeregistry/fake_registry.h"
#include "oci/manifest.h"
#include "platform/backend_fixture_test.h"
#include "platform/deployments.h"
#include "platform/environments.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kRecord = "/backend.v1.EnvironmentsService/RecordDeployment";
const std::string kList = "/backend.v1.EnvironmentsService/ListDeploymentRecords";

void Places(testing::Backend& b) {
  ASSERT_TRUE(EnvironmentCreate(b.opts, "prod", "kubernetes", std::nullopt).Run(kCtx));
  ASSERT_TRUE(LogicalEnvironmentCreate(b.opts, "eu", std::nullopt).Run(kCtx));
}

TEST(Deployments, WordsAndReferences) {
  EXPECT_EQ(*StringToArtifactKind("container_image"),
            pb::EnvironmentsServiceRecordDeploymentRequest::CONTAINER_IMAGE);
  EXPECT_EQ(*StringToArtifactKind("Helm_Chart"),
            pb::EnvironmentsServiceRecordDeploymentRequest::HELM_CHART);
  EXPECT_EQ(StringToArtifactKind("image").error().Message(),
            "unknown artifact kind: image (valid: CONTAINER_IMAGE, HELM_CHART)");
  EXPECT_EQ(*StringToDeploymentStatus("DEPLOYED"), pb::DeploymentRecord::DEPLOYED);
  EXPECT_EQ(StringToDeploymentStatus("Gone").error().Message(),
            "unknown deployment status: Gone (valid: deployed, decommissioned, superseded)");

  struct Case {
    std::string ref, repo;
    std::optional<std::string> tag;
  };
  const std::string hex(64, 'a');
  const Case kCases[] = {
      {"nginx:1.25", "index.docker.io/library/nginx", "1.25"},
      {"nginx", "index.docker.io/library/nginx", "latest"},
      {"ghcr.io/org/app@sha256:" + hex, "ghcr.io/org/app", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto ref = oci::Reference::Parse(c.ref, {.default_registry = "index.docker.io"});
    ASSERT_TRUE(ref) << c.ref;
    OCIRefResolution r = ResolutionOf(*ref, "sha256:" + hex);
    EXPECT_EQ(r.repo_name, c.repo);
    EXPECT_EQ(r.tag, c.tag) << c.ref;
    EXPECT_EQ(r.digest, "sha256:" + hex);
  }
  StaticKeychain keys("ghcr.io", {.username = "u", .password = "p"});
  EXPECT_EQ((*keys.Resolve("ghcr.io"))->Authorization()->username, "u");
  EXPECT_TRUE((*keys.Resolve("quay.io"))->Authorization()->Anonymous());
}

TEST(Deployments, BadWordsNeverReachRegistryOrBackend) {
  testing::Backend b;
  fakeregistry::FakeRegistry reg;
  DeploymentRecordRecord rec(b.opts, "prod", "", reg.host() + "/app:1", "vm", "deployed", "web",
                             "eu", std::nullopt);
  EXPECT_FALSE(rec.Run(kCtx));
  DeploymentRecordRecord rec2(b.opts, "prod", "", reg.host() + "/app:1", "helm_chart", "up", "web",
                              "eu", std::nullopt);
  EXPECT_FALSE(rec2.Run(kCtx));
  EXPECT_TRUE(reg.Requests().empty());
  DeploymentRecordRecord rec3(b.opts, "prod", "", "UPPER/Bad::ref", "helm_chart", "deployed", "web",
                              "eu", std::nullopt);
  auto parse = rec3.Run(kCtx);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().Message().starts_with("parse OCI reference \"UPPER/Bad::ref\": "));
  EXPECT_EQ(b.CallCount(), 0u);
}

TEST(Deployments, DigestGivenListedLatestPerSlot) {
  testing::Backend b;
  Places(b);
  const std::string d1 = "sha256:" + std::string(64, '1'), d2 = "sha256:" + std::string(64, '2');
  for (const auto& d : {d1, d2}) {
    DeploymentRecordRecord rec(b.opts, "prod", d, "", "CONTAINER_IMAGE", "deployed", "web", "eu",
                               std::nullopt);
    auto r = rec.Run(kCtx);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->deployment_record->artifact_digest, d);
  }
  auto sent = b.Requests<pb::EnvironmentsServiceRecordDeploymentRequest>(kRecord);
  EXPECT_FALSE(sent[0].has_artifact_name());
  EXPECT_FALSE(sent[0].has_artifact_version());

  auto latest = DeploymentRecordList(b.opts, {}).Run(kCtx, 1, 10);
  ASSERT_TRUE(latest);
  ASSERT_EQ(latest->deployment_records.size(), 1u);
  EXPECT_EQ(latest->deployment_records[0].artifact_digest, d2);
  auto history = DeploymentRecordList(b.opts, {.full_history = true}).Run(kCtx, 1, 10);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->deployment_records.size(), 2u);
  ASSERT_TRUE(DeploymentRecordList(b.opts, {.full_history = false}).Run(kCtx, 1, 10));
  auto lists = b.Requests<pb::EnvironmentsServiceListDeploymentRecordsRequest>(kList);
  EXPECT_FALSE(lists[0].has_full_history());
  EXPECT_FALSE(lists[0].has_environment_name());
  EXPECT_TRUE(lists[2].has_full_history());
  EXPECT_FALSE(lists[2].full_history());

  auto none = DeploymentRecordList(b.opts, {.status = "superseded"}).Run(kCtx, 1, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(ToJson(*none)["deploymentRecords"], base::Json::array());
  EXPECT_FALSE(DeploymentRecordList(b.opts, {.status = "gone"}).Run(kCtx, 1, 10));
  EXPECT_EQ(b.Requests<pb::EnvironmentsServiceListDeploymentRecordsRequest>(kList).size(), 4u);

  pb::DeploymentRecord unknown;
  EXPECT_EQ(DeploymentRecordOf(&unknown)->status, "unknown");
  EXPECT_FALSE(ToJson(*DeploymentRecordOf(&unknown)).contains("artifactKind"));
}

TEST(Deployments, ReferenceResolvedByTheRegistryWithItsOwnCredentials) {
  if (fakeregistry::RealRegistry::Binary().empty()) GTEST_SKIP() << "docker-registry not installed";
  fakeregistry::RealRegistry reg;
  auto started = reg.Start(std::make_pair(std::string("alice"), std::string("s3cret")));
  if (!started) GTEST_SKIP() << started.error().Message();
  auto config = reg.PutBlob("app", "{}");
  ASSERT_TRUE(config) << config.error().Message();
  auto digest = reg.PutManifest(
      "app", "1.0",
      fakeregistry::ImageManifest("application/vnd.oci.image.config.v1+json", *config),
      std::string(oci::kOCIManifest));
  ASSERT_TRUE(digest) << digest.error().Message();

  testing::Backend b;
  Places(b);
  DeploymentRecordRecord rec(b.opts, "prod", "", reg.host() + "/app:1.0", "container_image",
                             "deployed", "web", "eu",
                             RegistryCredentials{reg.host(), "alice", "s3cret"});
  auto r = rec.Run(kCtx);
  ASSERT_TRUE(r) << r.error().Message();
  auto sent = b.Requests<pb::EnvironmentsServiceRecordDeploymentRequest>(kRecord);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].artifact_digest(), *digest);
  EXPECT_EQ(sent[0].artifact_name(), reg.host() + "/app");
  EXPECT_EQ(sent[0].artifact_version(), "1.0");

  DeploymentRecordRecord other(b.opts, "prod", "", reg.host() + "/app:1.0", "container_image",
                               "deployed", "web", "eu",
                               RegistryCredentials{"ghcr.io", "alice", "s3cret"});
  auto refused = other.Run(kCtx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("resolve OCI reference "))
      << refused.error().Message();
  EXPECT_EQ(b.Requests<pb::EnvironmentsServiceRecordDeploymentRequest>(kRecord).size(), 1u);
}

TEST(Deployments, CredentialsForAnotherServerGoUnused) {
  fakeregistry::FakeRegistry reg({.auth = "basic"});
  reg.Put("app",
          fakeregistry::ImageManifest("application/vnd.oci.image.config.v1+json",
                                      "sha256:" + std::string(64, 'c')),
          std::string(oci::kOCIManifest), "1.0");
  testing::Backend b;
  Places(b);
  DeploymentRecordRecord rec(
      b.opts, "prod", "", reg.host() + "/app:1.0", "container_image", "deployed", "web", "eu",
      RegistryCredentials{"https://" + reg.host() + "/v2", "alice", "s3cret"});
  EXPECT_FALSE(rec.Run(kCtx));
  for (const auto& a : reg.Authorizations()) EXPECT_EQ(a, "");
  DeploymentRecordRecord ok(b.opts, "prod", "", reg.host() + "/app:1.0", "container_image",
                            "deployed", "web", "eu",
                            RegistryCredentials{reg.host(), "alice", "s3cret"});
  auto r = ok.Run(kCtx);
  ASSERT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace qb::platform
