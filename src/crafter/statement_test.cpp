/*
 * Tests the rendered in-toto statement from record to payload bytes and back. Parse builds a
 * record from protobuf text, Render takes it through RendererV02 and StatementPayload, and the
 * tests look at the outcome in two ways: as exact bytes, against a golden file and a hash, or
 * field by field after parsing the JSON. One large fixed record covers the full shape, while a
 * table of small records covers absent parts and the policy outcomes. The rest checks the failure
 * texts and that ExtractStatement gives back a statement with the same payload.
 */
#include "crafter/statement.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sigstore/encoding.h"

namespace qb::crafter {
namespace {

namespace av = ::attestation::v1;
using nlohmann::json;

// A record with every part the statement renders: head with a signature and
// remotes, outputs and non-outputs, suppressed and unsuppressed violations,
// a statement-level evaluation, auth, CAS backend and signing options.
constexpr const char* kFixedAttestation = R"pb(
  initialized_at { seconds: 1700000000 nanos: 120000000 }
  finished_at { seconds: 1700000100 }
  workflow {
    name: "build"
    project: "shop"
    team: "core"
    workflow_id: "wf-1"
    workflow_run_id: "run-1"
    schema_revision: "3"
    organization: "acme"
    project_version: "old"
    version { version: "v1.2.0" prerelease: true }
    contract_name: "build-contract"
  }
  materials {
    key: "image"
    value {
      material_type: CONTAINER_IMAGE
      id: "image"
      uploaded_to_cas: false
      container_image {
        name: "ghcr.io/acme/shop"
        digest: "sha256:1111111111111111111111111111111111111111111111111111111111111111"
        is_subject: true
        tag: "v1"
      }
    }
  }
  materials {
    key: "sbom"
    value {
      material_type: SBOM_CYCLONEDX_JSON
      id: "sbom"
      uploaded_to_cas: true
      annotations { key: "team" value: "core" }
      sbom_artifact {
        artifact {
          name: "sbom.json"
          digest: "sha256:2222222222222222222222222222222222222222222222222222222222222222"
        }
        main_component { name: "shop" version: "1.2.0" kind: "application" }
      }
    }
  }
  materials {
    key: "note"
    value {
      material_type: STRING
      id: "note"
      inline_cas: true
      string {
        value: "hello"
        digest: "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"
      }
    }
  }
  annotations { key: "quillbeam.dev/is-pull-request" value: "true" }
  env_vars { key: "GITHUB_SHA" value: "abc" }
  env_vars { key: "GITHUB_ACTOR" value: "dev" }
  runner_url: "https://github.com/acme/shop/actions/runs/1"
  runner_type: GITHUB_ACTION
  head {
    hash: "0123456789abcdef0123456789abcdef01234567"
    author_email: "dev@acme.test"
    author_name: "Dev"
    message: "fix build\n"
    date { seconds: 1699999999 nanos: 900000000 }
    remotes { name: "origin" url: "https://github.com/acme/shop.git" }
    signature: "  -----BEGIN SSH SIGNATURE-----\nabc\n-----END SSH SIGNATURE-----"
    platform_verification { attempted: true status: verified platform: "github" }
  }
  policy_evaluations {
    name: "sbom-ok"
    material_name: "sbom"
    type: SBOM_CYCLONEDX_JSON
    with { key: "severity" value: "high" }
    violations { subject: "sbom-ok" message: "bad component" }
    violations { subject: "sbom-ok" message: "known issue" suppress: true }
    policy_reference {
      name: "sbom-ok"
      digest: "sha256:abcd"
      uri: "quillbeam://sbom-ok"
      org_name: "acme"
    }
    gate: true
  }
  policy_evaluations {
    name: "att-check"
    type: ATTESTATION
    skipped: true
    skip_reasons: "not applicable"
    group_reference { name: "baseline" digest: "ffee" org_name: "acme" }
  }
  block_on_policy_violation: true
  signing_options { timestamp_authority_url: "https://tsa.test" signing_ca: "ca-1" }
  runner_environment {
    workflow_file_path: ".github/workflows/build.yml"
    environment: "managed"
    authenticated: true
    type: GITHUB_ACTION
    url: "https://github.com/acme/shop/actions/runs/1"
  }
  auth { type: AUTH_TYPE_API_TOKEN id: "tok-1" name: "ci" }
  cas_backend { cas_backend_id: "3f2a3b1c-0000-4000-8000-000000000001" cas_backend_name: "default" }
)pb";

// A function that returns a value cannot use the ASSERT macros, so a bad text is reported here and
// the test carries on with whatever was parsed.
av::Attestation Parse(const char* text) {
  av::Attestation att;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &att));
  return att;
}

// Returns an empty string after a failure, so callers check for that before they parse the payload
// as JSON.
std::string Render(const av::Attestation& att, BuilderInfo builder = {},
                   std::optional<PolicyEvaluationsRef> ref = std::nullopt) {
  RendererV02 r(&att, std::move(builder));
  if (ref) r.SetPolicyEvaluationsRef(*ref);
  auto st = r.Statement();
  // The message after << is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  if (!st) return "";
  auto payload = StatementPayload(*st);
  EXPECT_TRUE(payload.has_value()) << payload.error().Message();
  return payload.value_or("");
}

std::filesystem::path GoldenPath() {
  const char* src = std::getenv("QB_SOURCE_DIR");
  // Without the variable the path is relative and fits only a run from a directory two levels
  // below the source root.
  std::filesystem::path root = src ? src : "../..";
  return root / "src/crafter/statement_golden.json";
}

TEST(Statement, FixedStateRendersTheGoldenBytes) {
  const av::Attestation att = Parse(kFixedAttestation);
  // Version and digest end up in the builder id and so in the bytes; they are fixed here to keep
  // the golden file valid.
  const BuilderInfo builder{.version = "1.2.3", .digest = "sha256:feed"};
  const std::string first = Render(att, builder);
  const std::string second = Render(att, builder);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  // A copy of the record has maps built afresh, in another hash order.
  av::Attestation copy;
  copy.CopyFrom(att);
  EXPECT_EQ(Render(copy, builder), first);

  // The golden file holds the payload pretty-printed; its compact form must
  // be the payload byte for byte.
  if (std::getenv("QB_UPDATE_GOLDEN")) {
    // After this write the comparison with the golden file holds by construction, but the hash
    // below still stands for the earlier bytes. A deliberate change of the output therefore needs
    // both updated. The temporary stream is closed at the end of the statement, before the file is
    // read again.
    std::ofstream(GoldenPath()) << json::parse(first).dump(2) << "\n";
  }
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in) << GoldenPath();
  std::stringstream golden;
  golden << in.rdbuf();
  // Parsing drops the indentation, and dump writes sorted keys without spaces, the same form the
  // payload has.
  EXPECT_EQ(json::parse(golden.str()).dump(), first);
  // Pins the bytes independently of the golden file, which can be rewritten by a run.
  EXPECT_EQ(sigstore::Sha256Hex(first),
            "de179723273a9bf81ba324f74db3e0cfa8518f3b7b478c16caa83f3e26a2bb7e");
}

TEST(Statement, FixedStateContent) {
  const av::Attestation att = Parse(kFixedAttestation);
  json st = json::parse(Render(att, {.version = "1.2.3", .digest = "sha256:feed"}));
  EXPECT_EQ(st["_type"], "https://in-toto.io/Statement/v1");
  EXPECT_EQ(st["predicateType"], "quillbeam.dev/attestation/v0.2");

  // Subscripting a const json requires the key to exist, so keys expected to be absent are tested
  // with contains.
  const json& subjects = st["subject"];
  // The record, the head and the image. The SBOM and the string are not marked as subjects and
  // appear only among the materials.
  ASSERT_EQ(subjects.size(), 3u);
  EXPECT_EQ(subjects[0]["name"], "quillbeam.workflow.build");
  // Computed afresh from the record after rendering, so it also shows that rendering left the
  // record unchanged.
  EXPECT_EQ(subjects[0]["digest"]["sha256"], AttestationDigest(att).value());
  EXPECT_EQ(subjects[1]["name"], "git.head");
  EXPECT_EQ(subjects[1]["digest"]["sha1"], att.head().hash());
  const json& head = subjects[1]["annotations"];
  // The record's date has another 0.9 s, which is cut off and not rounded up to 22:13:20.
  EXPECT_EQ(head["date"], "2023-11-14T22:13:19Z");
  EXPECT_EQ(head["author.verification_status"], "verified");
  // The platform verification in the record names no algorithm, so this comes from the signature
  // text, which is recognised despite its leading spaces.
  EXPECT_EQ(head["signature.algorithm"], "SSH");
  EXPECT_EQ(head["remotes"][0]["url"], "https://github.com/acme/shop.git");
  // The subject carries the image's own name, not "image", the key and id of the material.
  EXPECT_EQ(subjects[2]["name"], "ghcr.io/acme/shop");
  EXPECT_FALSE(subjects[2].contains("content"));

  const json& p = st["predicate"];
  EXPECT_EQ(p["builder"]["id"], "quillbeam.dev/cli/1.2.3@sha256:feed");
  EXPECT_EQ(p["buildType"], "quillbeam.dev/workflowrun/v0.1");
  EXPECT_EQ(p["runnerType"], "GITHUB_ACTION");
  // The record also has the older project_version field with "old"; the version message takes
  // precedence.
  EXPECT_EQ(p["metadata"]["projectVersion"], "v1.2.0");
  EXPECT_EQ(p["metadata"]["projectVersionPrerelease"], true);
  // Unlike the commit date, this time keeps its fraction: 120000000 ns is written as .12, without
  // trailing zeros.
  EXPECT_EQ(p["metadata"]["initializedAt"], "2023-11-14T22:13:20.12Z");
  // Taken from the record's schema_revision, "3".
  EXPECT_EQ(p["metadata"]["contractVersion"], "3");
  // The braced pairs build an object, and objects compare equal whatever order the keys were
  // written in.
  EXPECT_EQ(p["auth"], json({{"id", "tok-1"}, {"type", "AUTH_TYPE_API_TOKEN"}, {"name", "ci"}}));
  EXPECT_EQ(p["casBackend"]["fallback"], false);

  // Materials in key order: image, note, sbom.
  const json& ms = p["materials"];
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0]["annotations"]["quillbeam.material.image.is_latest_tag"], false);
  EXPECT_EQ(ms[1]["content"], sigstore::Base64Encode("hello"));
  EXPECT_EQ(ms[1]["annotations"]["quillbeam.material.cas.inline"], true);
  EXPECT_EQ(ms[2]["annotations"]["quillbeam.material.sbom.main_component.type"], "application");
  EXPECT_EQ(ms[2]["annotations"]["team"], "core");
  EXPECT_EQ(ms[2]["annotations"]["quillbeam.material.cas"], true);

  const json& sbom_ev = p["policyEvaluations"]["sbom"][0];
  // The record has two violations for this evaluation. The suppressed one is missing from the list
  // and shows only in policySuppressedCount.
  EXPECT_EQ(sbom_ev["violations"].size(), 1u);
  // The "sha256:" prefix of the reference digest becomes the key and the rest the value. The group
  // digest further down has no prefix and is still filed under sha256.
  EXPECT_EQ(sbom_ev["policyReference"]["digest"]["sha256"], "abcd");
  EXPECT_EQ(sbom_ev["policyReference"]["annotations"]["organization"], "acme");
  // An evaluation without a material name is filed under this fixed key.
  const json& att_ev = p["policyEvaluations"]["QUILLBEAM.ATTESTATION"][0];
  EXPECT_EQ(att_ev["type"], "ATTESTATION");
  EXPECT_EQ(att_ev["groupReference"]["digest"]["sha256"], "ffee");
  EXPECT_FALSE(att_ev["groupReference"].contains("uri"));

  // Two evaluations: one has a violation that still counts, one was skipped, so none passed. A
  // passed count of zero is left out, not written as 0.
  EXPECT_EQ(p["policyEvaluationsCount"], 2);
  EXPECT_EQ(p["policyViolationsCount"], 1);
  EXPECT_EQ(p["policySuppressedCount"], 1);
  EXPECT_EQ(p["policySkippedCount"], 1);
  EXPECT_FALSE(p.contains("policyPassedCount"));
  EXPECT_EQ(p["policyHasGatedViolations"], true);
  // The gated evaluation has an unsuppressed violation and the record sets no bypass, so the
  // attestation counts as blocked.
  EXPECT_EQ(p["policyAttBlocked"], true);
  EXPECT_EQ(p["policyCheckBlockingStrategy"], "ENFORCED");
  EXPECT_EQ(p["signingCA"], "ca-1");
  EXPECT_EQ(p["signingTSA"], "https://tsa.test");
}

struct Case {
  const char* name;
  const char* attestation;
  std::optional<PolicyEvaluationsRef> ref;
  // Checks on the parsed statement.
  void (*check)(const json& st);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// Case. An ASSERT inside one leaves only that lambda, so the loop goes on to the next case.
const Case kCases[] = {
    {"no head and no outputs: one subject, empty builder parts",
     R"pb(workflow { name: "wf" }
          materials {
            key: "out"
            value {
              material_type: ARTIFACT
              artifact { name: "a.bin" is_subject: true }
            }
          }
          materials {
            key: "s"
            value {
              material_type: STRING
              string { value: "v" digest: "sha256:aa" }
            }
          })pb",
     std::nullopt,
     [](const json& st) {
       // The artifact is marked as a subject but has no digest, and the string is not marked at
       // all, so only the record itself is left.
       ASSERT_EQ(st["subject"].size(), 1u);
       EXPECT_EQ(st["subject"][0]["name"], "quillbeam.workflow.wf");
       const json& p = st["predicate"];
       // Version and digest are both empty here, and the separator between them is still written.
       EXPECT_EQ(p["builder"]["id"], "quillbeam.dev/cli/@");
       // The output without a digest is listed without name and digest.
       EXPECT_FALSE(p["materials"][0].contains("name"));
       EXPECT_FALSE(p["materials"][0].contains("digest"));
       // With no start time in the record, the zero time is written instead of leaving the key
       // out.
       EXPECT_EQ(p["metadata"]["initializedAt"], "1970-01-01T00:00:00Z");
       EXPECT_EQ(p["runnerType"], "RUNNER_TYPE_UNSPECIFIED");
       EXPECT_EQ(p["policyCheckBlockingStrategy"], "ADVISORY");
       EXPECT_FALSE(p.contains("policyHasGates"));
       EXPECT_FALSE(p.contains("env"));
       EXPECT_FALSE(p.contains("auth"));
     }},
    {"all violations suppressed count as passed",
     R"pb(workflow { name: "wf" }
          policy_evaluations {
            name: "p"
            material_name: "m"
            violations { subject: "p" message: "a" suppress: true }
            violations { subject: "p" message: "b" suppress: true }
          })pb",
     std::nullopt,
     [](const json& st) {
       const json& p = st["predicate"];
       // Suppressed violations do not count against an evaluation: with both suppressed it has
       // passed, and its violation list, now empty, is left out.
       EXPECT_EQ(p["policyPassedCount"], 1);
       EXPECT_EQ(p["policySuppressedCount"], 2);
       EXPECT_EQ(p["policyHasViolations"], false);
       EXPECT_FALSE(p["policyEvaluations"]["m"][0].contains("violations"));
       // The evaluation sets no type, and the name of the enum's zero value is written for it.
       EXPECT_EQ(p["policyEvaluations"]["m"][0]["type"], "MATERIAL_TYPE_UNSPECIFIED");
     }},
    {"blocking without gates has gates; bypass unblocks a gated violation",
     R"pb(workflow { name: "wf" }
          block_on_policy_violation: true
          bypass_policy_check: true
          policy_evaluations {
            name: "p"
            gate: true
            violations { subject: "p" message: "a" }
          })pb",
     std::nullopt,
     [](const json& st) {
       const json& p = st["predicate"];
       EXPECT_EQ(p["policyHasGates"], true);
       // The bypass does not hide the finding. The violation is still reported as gated, and only
       // the blocked flag turns false.
       EXPECT_EQ(p["policyHasGatedViolations"], true);
       EXPECT_EQ(p["policyAttBlocked"], false);
       EXPECT_EQ(p["policyBlockBypassEnabled"], true);
     }},
    {"advisory violation without gate does not block",
     R"pb(workflow { name: "wf" }
          policy_evaluations {
            name: "p"
            violations { subject: "p" message: "a" }
          })pb",
     std::nullopt,
     [](const json& st) {
       // The violation is reported, but neither the evaluation's gate nor the record's blocking
       // setting is on, so nothing is blocked.
       EXPECT_EQ(st["predicate"]["policyAttBlocked"], false);
       EXPECT_EQ(st["predicate"]["policyHasViolations"], true);
     }},
    {"a reference replaces the inline evaluations",
     R"pb(workflow { name: "wf" }
          policy_evaluations {
            name: "p"
            policy_reference { name: "p" digest: "" }
          })pb",
     PolicyEvaluationsRef{
         .descriptor = {.name = "policy-evaluations",
                        .digest = {{"sha256", "beef"}},
                        .media_type = "application/vnd.quillbeam.policy-evaluations.v1+json"},
         .size = 42},
     [](const json& st) {
       const json& p = st["predicate"];
       EXPECT_FALSE(p.contains("policyEvaluations"));
       // The summary counts still come from the record; only the evaluations themselves give way
       // to the reference.
       EXPECT_EQ(p["policyEvaluationsCount"], 1);
       EXPECT_EQ(p["policyEvaluationsRef"]["size"], 42);
       EXPECT_EQ(p["policyEvaluationsRef"]["media_type"],
                 "application/vnd.quillbeam.policy-evaluations.v1+json");
       EXPECT_EQ(p["policyEvaluationsRef"]["digest"]["sha256"], "beef");
     }},
    {"an empty reference digest is written as an empty sha256",
     R"pb(workflow { name: "wf" }
          policy_evaluations {
            name: "p"
            policy_reference { name: "p" digest: "" }
          })pb",
     std::nullopt,
     [](const json& st) {
       const json& ref =
           st["predicate"]["policyEvaluations"]["QUILLBEAM.ATTESTATION"][0]["policyReference"];
       // The empty value must keep its key: an absent digest, or an empty object, would be a
       // different statement.
       EXPECT_EQ(ref["digest"], json({{"sha256", ""}}));
     }},
    {"a head without date and signature",
     R"pb(workflow { name: "wf" }
          head { hash: "abc" author_name: "a" message: "m" })pb",
     std::nullopt,
     [](const json& st) {
       // Index 1 is the head, which directly follows the record's own subject. With no signature
       // there is nothing to detect an algorithm from, so both signature keys are missing.
       const json& ann = st["subject"][1]["annotations"];
       EXPECT_EQ(ann["date"], "1970-01-01T00:00:00Z");
       EXPECT_FALSE(ann.contains("signature"));
       EXPECT_FALSE(ann.contains("signature.algorithm"));
       EXPECT_FALSE(ann.contains("remotes"));
       EXPECT_FALSE(ann.contains("author.verification_status"));
     }},
};

TEST(Statement, Cases) {
  for (const auto& c : kCases) {
    // Names the case in each failure message, including those raised inside Parse and Render.
    SCOPED_TRACE(c.name);
    av::Attestation att = Parse(c.attestation);
    std::string payload = Render(att, {}, c.ref);
    // Parsing an empty string as JSON would throw, so a failed render ends the test here.
    ASSERT_FALSE(payload.empty());
    c.check(json::parse(payload));
  }
}

TEST(Statement, Failures) {
  struct FailCase {
    const char* name;
    const char* attestation;
    // Compared as a prefix, since the end of the second message is the JSON library's own wording.
    const char* want;
  };
  const FailCase cases[] = {
      {"material without a value", R"pb(materials {
                                          key: "x"
                                          value { material_type: STRING }
                                        })pb",
       "error creating subject: error normalizing materials: error normalizing material: unknown "
       "material: STRING"},
      {"head with invalid UTF-8", "head { hash: \"abc\" author_name: \"a\" message: \"\\377\" }",
       "error creating subject: error creating annotations: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    av::Attestation att;
    // Text format refuses invalid UTF-8 in strings; set it by hand.
    if (std::string_view(c.attestation).starts_with("head")) {
      // The case's text only selects this branch; the record is built from these two calls. The
      // byte 0xFF cannot occur in valid UTF-8, so writing the annotations as JSON fails.
      att.mutable_head()->set_hash("abc");
      att.mutable_head()->set_message("\xff");
    } else {
      att = Parse(c.attestation);
    }
    auto st = RendererV02(&att, {}).Statement();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
  }
}

TEST(Statement, ExtractStatementRoundTrip) {
  const av::Attestation att = Parse(kFixedAttestation);
  std::string payload = Render(att);
  std::string std_b64 = sigstore::Base64Encode(payload);
  std::string url_b64 = std_b64;
  // Rewrites the standard alphabet into the URL-safe one; the next step strips the padding, so the
  // decoder has to restore both.
  for (char& c : url_b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!url_b64.empty() && url_b64.back() == '=') url_b64.pop_back();
  for (const std::string& p : {std_b64, url_b64}) {
    auto st = ExtractStatement({.payload_type = "application/vnd.in-toto+json", .payload = p});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Writing the extracted statement again gives the original bytes, so nothing was lost or
    // reordered by the trip through the envelope.
    EXPECT_EQ(StatementPayload(*st).value(), payload);
  }
  // An asterisk belongs to neither base64 alphabet, so both decoding attempts fail.
  auto bad = ExtractStatement({.payload = "***"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "unable to base64 decode payload (is payload in the right format?)");
  // This decodes and is valid JSON, so the failure can come only from the unknown key in the
  // parsing step.
  auto unknown = ExtractStatement({.payload = sigstore::Base64Encode(R"({"nope":1})")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Message().starts_with("un-marshaling predicate: "));
}

}  // namespace
}  // namespace qb::crafter
