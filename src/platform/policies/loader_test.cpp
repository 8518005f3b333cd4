#include "platform/policies/loader.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>

#include "base/files.h"
#include "localserver/running.h"

namespace qb::platform::policies {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHead =
    "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: sbom-check\nspec:\n";

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-pl-loader");
    ASSERT_TRUE(d) << d.error().Message();
    tmp_.emplace(std::move(*d));
    fs::create_directories(dir() / "pol");
    Write("pol/check.rego", "package main\n");
    Write("secret.rego", "outside\n");
  }
  fs::path dir() const { return tmp_->path(); }
  void Write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir() / rel, text, 0644));
  }
  std::string PolicyFile(const std::string& spec) {
    Write("pol/p.yaml", std::string(kHead) + spec);
    return (dir() / "pol/p.yaml").string();
  }
  std::optional<base::TempDir> tmp_;
};

TEST_F(LoaderTest, OnlyLowerCaseYAMLAndJSONExtensionsAreTaken) {
  for (const char* name : {"p.YAML", "p.JSON", "p", "dir.yaml/p"}) {
    Write(name == std::string("dir.yaml/p") ? "p" : name, std::string(kHead) + "  embedded: x\n");
    auto r = LoadPolicyFromFilesystem((dir() / name).string());
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    EXPECT_FALSE(r->has_value()) << name;
    auto g = LoadPolicyGroupFromFilesystem((dir() / name).string());
    ASSERT_TRUE(g) << name;
    EXPECT_FALSE(g->has_value()) << name;
  }
}

TEST_F(LoaderTest, ReadsAPolicyWrittenInJSON) {
  Write("p.json",
        R"({"apiVersion": "quillbeam.dev/v1", "kind": "Policy",
            "metadata": {"name": "has-sbom"}, "spec": {"embedded": "package main"}})");
  auto r = LoadPolicyFromFilesystem((dir() / "p.json").string());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->policy.metadata().name(), "has-sbom");
  EXPECT_EQ((*r)->policy.spec().embedded(), "package main");
}

TEST_F(LoaderTest, EmbedsSourcesInsideTheFolder) {
  auto r = LoadPolicyFromFilesystem(
      PolicyFile("  path: check.rego\n  policies:\n  - kind: SBOM_CYCLONEDX_JSON\n    path: x\n"
                 "  auto_match:\n    path: ./check.rego\n"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  const auto& spec = (*r)->policy.spec();
  EXPECT_EQ(spec.embedded(), "package main\n");
  // A spec with a source of its own keeps its per-kind entries as written.
  EXPECT_EQ(spec.policies(0).path(), "x");
  EXPECT_EQ(spec.auto_match().embedded(), "package main\n");
  EXPECT_NE((*r)->raw.find("check.rego"), std::string::npos);

  auto multi =
      LoadPolicyFromFilesystem(PolicyFile("  policies:\n  - kind: SBOM_CYCLONEDX_JSON\n    path: "
                                          "check.rego\n  - embedded: e\n  - ref: r\n"));
  ASSERT_TRUE(multi) << multi.error().Message();
  EXPECT_EQ((*multi)->policy.spec().policies(0).embedded(), "package main\n");
  EXPECT_EQ((*multi)->policy.spec().policies(1).embedded(), "e");
  EXPECT_EQ((*multi)->policy.spec().policies(2).ref(), "r");
}

TEST_F(LoaderTest, SourcePathsOutsideTheFolderAreRefused) {
  fs::create_symlink(dir() / "secret.rego", dir() / "pol/link.rego");
  struct Case {
    std::string spec, want;
  } cases[] = {
      {"  path: ../secret.rego\n",
       "loading policy content: source \"../secret.rego\": must be a relative path within the "
       "policy directory"},
      {"  path: /etc/hostname\n", "must be a relative path within the policy directory"},
      {"  path: link.rego\n", "must be a relative path within the policy directory"},
      {"  policies:\n  - kind: SBOM_CYCLONEDX_JSON\n    path: missing.rego\n",
       "loading multi-kind policy content: loading policy content: "},
      {"  embedded: x\n  auto_match:\n    path: ../../proc/self/environ\n",
       "embedding automatch source: loading automatch content: source"},
  };
  for (const auto& c : cases) {
    auto r = LoadPolicyFromFilesystem(PolicyFile(c.spec));
    ASSERT_FALSE(r) << c.spec;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST_F(LoaderTest, ValidationAndDecodingFailures) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: Bad_Name\nspec:\n  "
       "embedded: x\n",
       "validating policy: validating policy spec: "},
      {"apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  type: x\n",
       "either spec source or policies fields must be provided"},
      {"kind: [unclosed\n", "loading policy spec: "},
      {"apiVersion: 3\nkind: Policy\n", "unmarshalling policy spec: "},
  };
  for (const auto& c : cases) {
    auto r = LoadPolicySpec(c.yaml, (dir() / "pol/p.yaml").string());
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST_F(LoaderTest, EnvironmentReferences) {
  setenv("QB_PL_POLICY", (std::string(kHead) + "  embedded: from-env\n").c_str(), 1);
  auto loaded = LoadFileOrURL("env://QB_PL_POLICY");
  ASSERT_TRUE(loaded);
  auto spec = LoadPolicySpec(*loaded, "env://QB_PL_POLICY");
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->spec().embedded(), "from-env");

  auto missing = LoadFileOrURL("env://QB_PL_NOT_SET");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "loading URL: env var $QB_PL_NOT_SET not found");
  auto scheme = LoadFileOrURL("ftp://host/p.yaml");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().Message(), "loading URL: unrecognized scheme: ftp://");

  setenv("QB_PL_POLICY2", (std::string(kHead) + "  path: check.rego\n").c_str(), 1);
  auto no_paths =
      LoadPolicySpec(std::string(kHead) + "  path: check.rego\n", "env://QB_PL_POLICY2");
  ASSERT_FALSE(no_paths);
  EXPECT_NE(no_paths.error().Message().find(
                "relative references are only supported for policies loaded from a file"),
            std::string::npos);
}

TEST_F(LoaderTest, WebAddresses) {
  httplib::Server srv;
  srv.Get("/p.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kHead) + "  embedded: web\n", "text/yaml");
  });
  srv.Get("/rel.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kHead) + "  path: check.rego\n", "text/yaml");
  });
  localserver::Running running(srv);
  auto ok = LoadPolicyFromFilesystem(running.url() + "/p.yaml");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->policy.spec().embedded(), "web");

  auto missing = LoadPolicyFromFilesystem(running.url() + "/missing.yaml");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("loading policy spec: GET "), std::string::npos)
      << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("404"), std::string::npos);

  auto rel = LoadPolicyFromFilesystem(running.url() + "/rel.yaml");
  ASSERT_FALSE(rel);
  EXPECT_NE(rel.error().Message().find("relative references are only supported"),
            std::string::npos);
}

TEST_F(LoaderTest, GroupsKeepTheirBytes) {
  std::string text =
      "apiVersion: quillbeam.dev/v1\nkind: PolicyGroup\nmetadata:\n  name: g\n"
      "unknown: 1\nspec:\n  policies:\n    attestation:\n    - ref: p\n    future: yes\n";
  Write("g.yml", text);
  auto g = LoadPolicyGroupFromFilesystem((dir() / "g.yml").string());
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->raw, text);
  EXPECT_EQ((*g)->group.metadata().name(), "g");

  Write("bad.yml", "apiVersion: quillbeam.dev/v1\nkind: Group\nmetadata:\n  name: g\nspec: {}\n");
  auto bad = LoadPolicyGroupFromFilesystem((dir() / "bad.yml").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("validating group spec: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace qb::platform::policies
