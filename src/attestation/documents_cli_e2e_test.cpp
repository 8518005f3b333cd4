// The schema-checked document kinds through `attestation add` and `push`,
// against the fake control plane: each is taken when named, each but the
// never-guessed PR information is found when not, and the pushed statement
// carries the SBOM's main component.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "attestation/cli_test_fixture.h"
#include "base/json.h"
#include "base/process.h"
#include "sigstore/encoding.h"

namespace qb::attestation {
namespace {

using cli_test::Outcome;

class DocumentsCLI : public cli_test::CLIFixture {};

const std::string kDigest(64, 'c');

std::string CycloneDX(const std::string& name) {
  return R"({"bomFormat":"CycloneDX","specVersion":"1.5","version":1,"metadata":{"tools":)"
         R"({"components":[{"type":"application","name":"trivy","version":"0.56.2"}]},)"
         R"("component":{"type":)"
         R"("container","name":")" +
         name + R"(","properties":[{"name":"aquasecurity:trivy:RepoDigest","value":")" + name +
         "@sha256:" + kDigest + R"("}]}}})";
}

std::string Csaf(const std::string& category) {
  return R"({"document":{"category":")" + category +
         R"(","csaf_version":"2.0","publisher":{"category":"vendor","name":"Acme",)"
         R"("namespace":"https://acme.example"},"title":"t","tracking":{)"
         R"("current_release_date":"2024-01-01T00:00:00Z","id":"A-1",)"
         R"("initial_release_date":"2024-01-01T00:00:00Z","revision_history":[{"date":)"
         R"("2024-01-01T00:00:00Z","number":"1","summary":"first"}],"status":"final",)"
         R"("version":"1"}}})";
}

std::string Provenance() {
  const std::string statement =
      R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"app","digest":)"
      R"({"sha256":")" +
      kDigest + R"("}}],"predicateType":"https://slsa.dev/provenance/v1","predicate":{}})";
  return R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json",)"
         R"("verificationMaterial":{"publicKey":{"hint":"k"}},"dsseEnvelope":{"payloadType":)"
         R"("application/vnd.in-toto+json","payload":")" +
         sigstore::Base64Encode(statement) + R"(","signatures":[{"sig":"c2ln"}]}})";
}

struct Document {
  std::string kind;
  std::string file;
  std::string bytes;
  std::string guessed;  // the kind found without --kind
};

std::vector<Document> Documents() {
  return {
      {"SBOM_CYCLONEDX_JSON", "sbom.cdx.json", CycloneDX("alpine"), "SBOM_CYCLONEDX_JSON"},
      {"SBOM_SPDX_JSON", "sbom.spdx.json",
       R"({"spdxVersion":"SPDX-2.3","SPDXID":"SPDXRef-DOCUMENT","packages":[{"SPDXID":)"
       R"("SPDXRef-a","name":"app"}],"creationInfo":{"creators":["Tool: syft-1.4.1-rc.1"]}})",
       "SBOM_SPDX_JSON"},
      {"CSAF_VEX", "vex.csaf.json", Csaf("csaf_vex"), "CSAF_VEX"},
      {"CSAF_INFORMATIONAL_ADVISORY", "info.csaf.json", Csaf("csaf_informational_advisory"),
       "CSAF_INFORMATIONAL_ADVISORY"},
      {"CSAF_SECURITY_ADVISORY", "sec.csaf.json", Csaf("csaf_security_advisory"),
       "CSAF_SECURITY_ADVISORY"},
      {"CSAF_SECURITY_INCIDENT_RESPONSE", "ir.csaf.json", Csaf("csaf_security_incident_response"),
       "CSAF_SECURITY_INCIDENT_RESPONSE"},
      {"OPENVEX", "doc.openvex.json",
       R"({"@context":"https://openvex.dev/ns/v0.2.0","@id":"https://acme/vex-1","author":"a",)"
       R"("timestamp":"2024-01-02T03:04:05Z","version":1,"statements":[]})",
       "OPENVEX"},
      {"SLSA_PROVENANCE", "provenance.json", Provenance(), "SLSA_PROVENANCE"},
      {"QUILLBEAM_RUNNER_CONTEXT", "runner.json",
       R"({"meta":{"id":"r1"},"data":{"tool":"gather","provider":"github","repos":[]}})",
       "QUILLBEAM_RUNNER_CONTEXT"},
      {"QUILLBEAM_PR_INFO", "pr.json",
       R"({"quillbeam.material.evidence.id":"QUILLBEAM_PR_INFO","schema":"s","data":{)"
       R"("platform":"github","type":"pull_request","number":"4","url":"https://g/4"}})",
       "ARTIFACT"},
      {"OPENAPI_SPEC", "openapi.yaml",
       "openapi: 3.0.3\ninfo:\n  title: Pets\n  version: '1'\npaths: {}\n", "OPENAPI_SPEC"},
      {"ASYNCAPI_SPEC", "asyncapi.yaml",
       "asyncapi: 3.0.0\ninfo:\n  title: Events\n  version: 1.0.0\n", "ASYNCAPI_SPEC"},
      {"GRAPHQL_SPEC", "schema.graphql", "type Query { a: Int }\n", "GRAPHQL_SPEC"},
  };
}

std::map<std::string, std::string> TypesByName(const base::Json& status) {
  std::map<std::string, std::string> out;
  for (const auto& m : status["materials"]) out[m["name"]] = m["type"];
  return out;
}

TEST_F(DocumentsCLI, EachKindNamedAndFound) {
  ASSERT_EQ(Init().code, 0);
  const auto docs = Documents();
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].kind);
    const std::string path = WriteFile(docs[i].file, docs[i].bytes);
    Outcome r =
        Add({"--kind", docs[i].kind, "--name", "named-" + std::to_string(i), "--value", path});
    EXPECT_EQ(r.code, 0) << r.err;
    r = Add({"--name", "found-" + std::to_string(i), "--value", path});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  const std::string broken =
      WriteFile("broken.cdx.json", R"({"bomFormat":"CycloneDX","specVersion":"1.6","version":1,)"
                                   R"("components":[{"type":"library"}]})");
  ASSERT_EQ(Add({"--name", "broken", "--value", broken}).code, 0);

  auto types = TypesByName(Status());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i].kind);
    EXPECT_EQ(types["named-" + std::to_string(i)], docs[i].kind);
    EXPECT_EQ(types["found-" + std::to_string(i)], docs[i].guessed);
  }
  EXPECT_EQ(types["broken"], "ARTIFACT");
}

TEST_F(DocumentsCLI, ArchiveOfSBOMsAndTheirMainComponents) {
  ASSERT_EQ(Init().code, 0);
  WriteFile("one.cdx.json", CycloneDX("alpine"));
  WriteFile("two.cdx.json", CycloneDX("busybox"));
  const std::string archive = (Home() / "sboms.tar.gz").string();
  auto tar = base::RunProcess({.argv = {"/bin/tar", "-czf", archive, "-C", Home().string(),
                                        "one.cdx.json", "two.cdx.json"}});
  ASSERT_TRUE(tar && tar->exit_code == 0);
  Outcome r = Add({"--kind", "SBOM_CYCLONEDX_JSON", "--value", archive});
  ASSERT_EQ(r.code, 0) << r.err;
  // Two SBOM materials, and the archive itself as evidence referring to them.
  auto st = Status();
  int sboms = 0;
  for (const auto& m : st["materials"]) sboms += m["type"] == "SBOM_CYCLONEDX_JSON";
  ASSERT_EQ(sboms, 2) << st["materials"].dump();

  r = Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(att_->Stored().size(), 1u);
  auto bundle = base::Json::parse(att_->Stored()[0].bundle);
  auto payload = sigstore::Base64Decode(bundle["dsseEnvelope"]["payload"].get<std::string>());
  ASSERT_TRUE(payload);
  auto statement = base::Json::parse(*payload);
  std::map<std::string, base::Json> main_components;
  for (const auto& m : statement["predicate"]["materials"]) {
    const auto& a = m["annotations"];
    if (!a.contains("quillbeam.material.sbom.main_component.name")) continue;
    main_components[a["quillbeam.material.sbom.main_component.name"]] = a;
  }
  ASSERT_EQ(main_components.size(), 2u) << statement["predicate"]["materials"].dump();
  for (const std::string image : {"alpine", "busybox"}) {
    SCOPED_TRACE(image);
    const auto& a = main_components["index.docker.io/library/" + image];
    EXPECT_EQ(a["quillbeam.material.sbom.main_component.version"], "sha256:" + kDigest);
    EXPECT_EQ(a["quillbeam.material.sbom.main_component.type"], "container");
    EXPECT_EQ(a["quillbeam.material.tools"], R"(["trivy@0.56.2"])");
  }
}

TEST_F(DocumentsCLI, StrictValidationAndRefusedDocuments) {
  ASSERT_EQ(Init().code, 0);
  const std::string codes =
      WriteFile("codes.yaml",
                "openapi: 3.0.3\ninfo:\n  title: t\n  version: '1'\npaths:\n  /a:\n    get:\n"
                "      responses:\n        200:\n          description: ok\n");
  Outcome r = Add({"--kind", "OPENAPI_SPEC", "--value", codes});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("invalid JSON payload"), std::string::npos) << r.err;
  r = Add({"--kind", "OPENAPI_SPEC", "--value", codes, "--no-strict-validation"});
  EXPECT_EQ(r.code, 0) << r.err;

  // Refused documents are never stored.
  const size_t stored_before = att_->Stored().size();
  const std::string deep =
      WriteFile("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  for (const char* kind : {"CSAF_VEX", "OPENVEX", "OPENAPI_SPEC", "SBOM_CYCLONEDX_JSON"}) {
    SCOPED_TRACE(kind);
    r = Add({"--kind", kind, "--value", deep});
    EXPECT_EQ(r.code, 1);
  }
  EXPECT_EQ(Status()["materials"].size(), 1u);
  EXPECT_EQ(att_->Stored().size(), stored_before);
}

}  // namespace
}  // namespace qb::attestation
