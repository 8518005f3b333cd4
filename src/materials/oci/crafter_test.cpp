#include "materials/oci/crafter.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hash.h"
#include "base/process.h"
#include "fakeregistry/fake_registry.h"
#include "materials/fake_uploader_test.h"
#include "materials/helm/crafter.h"
#include "sigstore/encoding.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using fakeregistry::FakeRegistry;
using fakeregistry::ImageManifest;
using fakeregistry::RealRegistry;
using testing::Contract;
using testing::Scratch;
using namespace std::chrono_literals;

constexpr const char* kImageConfig = "application/vnd.oci.image.config.v1+json";
const std::string kConfigDigest = "sha256:" + std::string(64, 'c');
const api::CASBackend kInline{nullptr, 0, "inline"};

base::Result<CraftResult> CraftImage(const std::string& value,
                                     Kind::MaterialType kind = Kind::CONTAINER_IMAGE) {
  auto material = Contract(kind, "image");
  material.set_output(true);
  auto c = NewOCIImageCrafter(material, nullptr, {});
  return c->Craft({}, value);
}

TEST(OCIImageCrafter, RegistryImages) {
  FakeRegistry reg({.referrers_api = true});
  const std::string image = ImageManifest(kImageConfig, kConfigDigest);
  const std::string digest =
      reg.Put("app", image, "application/vnd.oci.image.manifest.v1+json", "1.0");
  const std::string other = ImageManifest(kImageConfig, "sha256:" + std::string(64, 'e'));
  const std::string other_digest =
      reg.Put("app", other, "application/vnd.oci.image.manifest.v1+json", "latest");
  reg.Put("solo", image, "application/vnd.oci.image.manifest.v1+json", "latest");
  // A cosign signature under the tag scheme of the first image.
  const std::string sig = ImageManifest(std::string(kCosignSignatureType), kConfigDigest);
  const std::string sig_digest = reg.Put("app", sig, "application/vnd.oci.image.manifest.v1+json",
                                         "sha256-" + digest.substr(7) + ".sig");
  // A notary signature of the other image, only through the referrers API.
  const std::string notary = ImageManifest(std::string(oci::kOCIEmpty), kConfigDigest,
                                           std::string(kNotarySignatureType), other_digest, 1);
  const std::string notary_digest =
      reg.Put("app", notary, "application/vnd.oci.image.manifest.v1+json");

  struct Case {
    std::string value;
    std::string name, digest, tag;
    bool latest;
    std::string sig_digest, provider, payload;
  };
  const std::string h = reg.host();
  const Case kCases[] = {
      {h + "/app:1.0", h + "/app", digest, "1.0", false, sig_digest, "cosign",
       sigstore::Base64Encode(sig)},
      {h + "/app@" + digest, h + "/app", digest, "", false, sig_digest, "cosign",
       sigstore::Base64Encode(sig)},
      {h + "/app", h + "/app", other_digest, "latest", true, notary_digest, "notary",
       sigstore::Base64Encode(notary)},
      {h + "/app@" + other_digest, h + "/app", other_digest, "", true, notary_digest, "notary",
       sigstore::Base64Encode(notary)},
      {h + "/solo@" + digest, h + "/solo", digest, "", true, "", "", ""},
  };
  for (const auto& c : kCases) {
    auto res = CraftImage(c.value);
    ASSERT_TRUE(res.has_value()) << c.value << ": " << res.error().Message();
    const auto& m = res->material;
    EXPECT_EQ(m.material_type(), Kind::CONTAINER_IMAGE);
    const auto& img = m.container_image();
    EXPECT_EQ(img.name(), c.name) << c.value;
    EXPECT_EQ(img.digest(), c.digest) << c.value;
    EXPECT_EQ(img.tag(), c.tag) << c.value;
    EXPECT_TRUE(img.is_subject());
    ASSERT_TRUE(img.has_has_latest_tag()) << c.value;
    EXPECT_EQ(img.has_latest_tag().value(), c.latest) << c.value;
    EXPECT_EQ(img.signature_digest(), c.sig_digest) << c.value;
    EXPECT_EQ(img.signature_provider(), c.provider) << c.value;
    EXPECT_EQ(img.signature(), c.payload) << c.value;
    EXPECT_FALSE(m.uploaded_to_cas());
    EXPECT_TRUE(m.annotations().empty());
  }

  auto missing = CraftImage(h + "/nothing:1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("MANIFEST_UNKNOWN"), std::string::npos);
  EXPECT_FALSE(CraftImage("Not A Reference").has_value());
}

// A registry that answers with bytes that are no manifest (here a deep run
// of "[" without a digest header) gives the image no digest and the image
// no signature: neither is recorded.
TEST(OCIImageCrafter, AnswersThatAreNoManifest) {
  FakeRegistry reg({.referrers_api = false});
  const std::string image = ImageManifest(kImageConfig, kConfigDigest);
  const std::string digest =
      reg.Put("app", image, "application/vnd.oci.image.manifest.v1+json", "1.0");
  const std::string sig_tag = "sha256-" + digest.substr(7) + ".sig";
  const std::string garbage(256 << 10, '[');
  reg.SetHook([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v2/junk/manifests/1.0" && !req.path.ends_with("/manifests/" + sig_tag)) {
      return false;
    }
    res.status = 200;
    res.set_content(garbage, "application/vnd.oci.image.manifest.v1+json");
    return true;
  });

  auto junk = CraftImage(reg.host() + "/junk:1.0");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().Message().starts_with("invalid manifest for "))
      << junk.error().Message();

  auto res = CraftImage(reg.host() + "/app:1.0");
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  const auto& img = res->material.container_image();
  EXPECT_EQ(img.digest(), digest);
  EXPECT_EQ(img.signature(), "");
  EXPECT_EQ(img.signature_digest(), "");
  EXPECT_EQ(img.signature_provider(), "");
}

// The tag lookup finds the signature while the referrers endpoint stalls:
// the crafting ends without waiting, and nothing of it runs afterwards.
TEST(OCIImageCrafter, FirstSignatureEndsTheRace) {
  FakeRegistry reg({.referrers_api = true, .referrers_stall = 30s});
  const std::string image = ImageManifest(kImageConfig, kConfigDigest);
  const std::string digest =
      reg.Put("app", image, "application/vnd.oci.image.manifest.v1+json", "1.0");
  reg.Put("app", ImageManifest(std::string(kCosignSignatureType), kConfigDigest),
          "application/vnd.oci.image.manifest.v1+json", "sha256-" + digest.substr(7) + ".sig");
  const auto start = std::chrono::steady_clock::now();
  auto res = CraftImage(reg.host() + "/app:1.0");
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(res->material.container_image().signature_provider(), "cosign");
  const size_t seen = reg.Requests().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reg.Requests().size(), seen);
}

// An image layout written by the test: index entries with the given
// annotations and artifact types.
struct LayoutEntry {
  std::string digest;
  std::map<std::string, std::string> annotations;
  std::string artifact_type;
};

std::string WriteLayout(const Scratch& dir, const std::string& name,
                        const std::vector<LayoutEntry>& entries) {
  const std::string root = dir.Path(name);
  std::filesystem::create_directories(root);
  std::ofstream(root + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  nlohmann::json idx = {{"schemaVersion", 2}, {"manifests", nlohmann::json::array()}};
  for (const auto& e : entries) {
    nlohmann::json d = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                        {"size", 100},
                        {"digest", e.digest}};
    if (!e.annotations.empty()) d["annotations"] = e.annotations;
    if (!e.artifact_type.empty()) d["artifactType"] = e.artifact_type;
    idx["manifests"].push_back(d);
  }
  std::ofstream(root + "/index.json") << idx.dump();
  return root;
}

TEST(OCIImageCrafter, Layouts) {
  Scratch dir;
  const std::string a = "sha256:" + std::string(64, 'a');
  const std::string s = "sha256:" + std::string(64, '5');
  const std::string one =
      WriteLayout(dir, "one",
                  {{a,
                    {{"org.opencontainers.image.ref.name", "1.0"},
                     {"io.containerd.image.name", "docker.io/library/app:1.0"}}}});
  const std::string bare = WriteLayout(dir, "bare", {{a, {}}});
  const std::string signed_layout = WriteLayout(
      dir, "signed",
      {{a, {{"org.opencontainers.image.base.name", "app"}}},
       {s, {{"org.opencontainers.image.base.digest", a}}, std::string(kCosignSignatureType)}});
  const std::string empty = WriteLayout(dir, "empty", {});

  struct Case {
    std::string value;
    std::string name, tag, error;
    std::string sig_digest;
  };
  const Case kCases[] = {
      {one, "oci-layout:1.0", "1.0", ""},
      {bare, "oci-layout:unknown", "", ""},
      {signed_layout + "@" + a, "oci-layout:app", "", "", s},
      {signed_layout, "", "",
       "OCI layout contains 2 images, please specify which one to use with @digest. Available "
       "digests: " +
           a + ", " + s},
      {one + "@" + s, "", "", "digest " + s + " not found in OCI layout"},
      {empty, "", "", "no manifests found in OCI layout"},
  };
  for (const auto& c : kCases) {
    auto res = CraftImage(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(res.has_value()) << c.value;
      EXPECT_EQ(res.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << c.value << ": " << res.error().Message();
    const auto& img = res->material.container_image();
    EXPECT_EQ(img.name(), c.name);
    EXPECT_EQ(img.digest(), a);
    EXPECT_EQ(img.tag(), c.tag);
    EXPECT_FALSE(img.has_has_latest_tag());
    EXPECT_EQ(img.signature_digest(), c.sig_digest);
    if (!c.sig_digest.empty()) {
      EXPECT_EQ(img.signature_provider(), "cosign");
      // The descriptor itself, members in their fixed order.
      EXPECT_EQ(
          *sigstore::Base64Decode(img.signature()),
          R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":100,"digest":")" + s +
              R"(","annotations":{"org.opencontainers.image.base.digest":")" + a +
              R"("},"artifactType":"application/vnd.dev.cosign.simplesigning.v1+json"})");
    }
  }

  // A layout whose index names blobs outside it is still only a list of
  // digests; a broken index fails as such.
  std::ofstream(dir.Path("one") + "/index.json") << "[";
  auto broken = CraftImage(one);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("failed to read image index: "))
      << broken.error().Message();
}

TEST(HelmChartCrafter, RegistryCharts) {
  FakeRegistry reg;
  const std::string chart = ImageManifest(std::string(kHelmConfigType), kConfigDigest);
  const std::string chart_digest =
      reg.Put("charts/app", chart, "application/vnd.oci.image.manifest.v1+json", "0.1.0");
  reg.Put("app", ImageManifest(kImageConfig, kConfigDigest),
          "application/vnd.oci.image.manifest.v1+json", "1.0");
  auto crafter = [] {
    return std::move(*NewHelmChartCrafter(Contract(Kind::HELM_CHART), kInline, nullptr, {}));
  };
  auto res = crafter()->Craft({}, "oci://" + reg.host() + "/charts/app:0.1.0");
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->material.material_type(), Kind::HELM_CHART);
  EXPECT_EQ(res->material.container_image().digest(), chart_digest);
  EXPECT_EQ(res->material.container_image().tag(), "0.1.0");
  EXPECT_TRUE(res->material.container_image().has_has_latest_tag());

  auto image = crafter()->Craft({}, "oci://" + reg.host() + "/app:1.0");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().Message(),
            "artifact type application/vnd.oci.image.config.v1+json does not match expected type "
            "application/vnd.cncf.helm.config.v1+json");
}

// Images built with umoci and pushed with skopeo to Debian's registry: the
// digest is the one skopeo reports, signatures come through the referrers
// tag scheme of a registry without the referrers API.
TEST(OCIImageCrafter, RealRegistry) {
  const std::string umoci = base::LookPath("umoci"), skopeo = base::LookPath("skopeo");
  if (RealRegistry::Binary().empty() || umoci.empty() || skopeo.empty()) {
    GTEST_SKIP() << "docker-registry, umoci or skopeo is not installed";
  }
  RealRegistry reg;
  ASSERT_TRUE(reg.Start().has_value());
  Scratch dir;
  const std::string layout = dir.Path("img");
  auto run = [](std::vector<std::string> argv) {
    auto r = base::RunProcess({.argv = std::move(argv), .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  };
  run({umoci, "init", "--layout", layout});
  run({umoci, "new", "--image", layout + ":1.0"});
  run({skopeo, "copy", "--dest-tls-verify=false", "oci:" + layout + ":1.0",
       "docker://" + reg.host() + "/app:1.0"});
  auto inspect = base::RunProcess({.argv = {skopeo, "inspect", "--tls-verify=false", "--format",
                                            "{{.Digest}}", "docker://" + reg.host() + "/app:1.0"}});
  ASSERT_TRUE(inspect.has_value());
  std::string want = inspect->stdout_text;
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  ASSERT_TRUE(want.starts_with("sha256:")) << inspect->stdout_text << inspect->stderr_text;

  // A notary signature recorded in the referrers tag index.
  auto cfg = reg.PutBlob("app", "{}");
  ASSERT_TRUE(cfg.has_value());
  const std::string sig =
      ImageManifest(std::string(oci::kOCIEmpty), *cfg, std::string(kNotarySignatureType));
  auto sig_digest = reg.PutManifest("app", "sha256:" + base::Sha256Hex(sig), sig,
                                    "application/vnd.oci.image.manifest.v1+json");
  ASSERT_TRUE(sig_digest.has_value()) << sig_digest.error().Message();
  const std::string idx =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","size":)" +
      std::to_string(sig.size()) + R"(,"digest":")" + *sig_digest +
      R"(","artifactType":"application/vnd.cncf.notary.signature"}]})";
  ASSERT_TRUE(reg.PutManifest("app", "sha256-" + want.substr(7), idx,
                              "application/vnd.oci.image.index.v1+json")
                  .has_value());

  auto res = CraftImage(reg.host() + "/app:1.0");
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  const auto& img = res->material.container_image();
  EXPECT_EQ(img.name(), reg.host() + "/app");
  EXPECT_EQ(img.digest(), want);
  EXPECT_EQ(img.tag(), "1.0");
  EXPECT_FALSE(img.has_latest_tag().value());
  EXPECT_EQ(img.signature_provider(), "notary");
  EXPECT_EQ(img.signature_digest(), *sig_digest);

  // The layout itself: its only image, named by its tag.
  auto local = CraftImage(layout);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_EQ(local->material.container_image().name(), "oci-layout:1.0");
}

}  // namespace
}  // namespace qb::materials
