// Every built-in rule finds its credential, also as it stands in JSON-encoded
// text (followed by an escaped line break or quote), and does not fire on a
// near miss of the same format.
#include <gtest/gtest.h>

#include <set>

#include "base/json_tree.h"
#include "secrets/fixtures_test.h"
#include "secrets/secrets.h"

namespace secrets {
namespace {

using testing::Tok;

struct Case {
  const char* rule;
  std::string before;
  std::string token;  // the expected secret
  std::string after;
  std::string near_miss;
};

std::string Key(std::string_view label, uint32_t seed) {
  return fmt::format("-----BEGIN {0}-----\n{1}\n{2}\n-----END {0}-----", label, Tok("{b64}", seed),
                     Tok("{b40}", seed + 1));
}

std::vector<Case> Cases() {
  return {
      {"generic-api-key", "api_key = ", Tok("{A32}"), "", "api_key = aaaaaaaaaaaaaaaaaaaa"},
      {"generic-api-key", "\"client_secret\": \"", Tok("{A24}"), "\"", "client_secret: ab12"},
      {"generic-password", "password: ", "hunter2-horse", "", "password: $DB_PASSWORD"},
      {"generic-password", "DB_PASSWD=", Tok("{A12}"), " ./run", "passport: hunter2-horse"},
      {"curl-auth-header", "curl -s -H \"Authorization: Bearer ", Tok("{A40}"),
       "\" https://api.example.com", "curl -H \"Authorization: Bearer $TOKEN\" https://x"},
      {"curl-auth-header", "curl https://x --header 'X-Api-Key: ", Tok("{A32}"), "'",
       "wget --header 'X-Api-Key: abcdefghijklmnop'"},
      {"generic-credential-uri", "postgres://admin:", Tok("{A16}"), "@db.internal:5432/app",
       "postgres://admin@db.internal:5432/app"},
      {"jwt", "token ", Tok("eyJ{w20}.eyJ{w30}.{w43}"), "", "eyJhbGciOiJIUzI1NiJ9 only"},
      {"aws-access-token", "aws_access_key_id=", Tok("AKIA{U16}"), "", Tok("AKIA{U15}")},
      {"aws-secret-access-key", "aws_secret_access_key = ", Tok("{b40}"), "",
       "aws_secret_access_key = " + Tok("{b39}")},
      {"gcp-api-key", "key=", Tok("AIza{w35}"), "&q=1", Tok("AIza{w30}")},
      {"gcp-oauth-client-secret", "", Tok("GOCSPX-{w28}"), "", Tok("GOCSPX-{w20}")},
      {"gcp-oauth-access-token", "", Tok("ya29.{w60}"), "", Tok("ya29.{w10}")},
      {"azure-storage-account-key", "DefaultEndpointsProtocol=https;AccountName=x;AccountKey=",
       Tok("{b86}==", 3), ";EndpointSuffix=core.windows.net", "AccountKey=" + Tok("{b40}==")},
      {"azure-ad-client-secret", "", Tok("{A3}8Q~{A32}"), "", Tok("{A3}8Q~{A10}")},
      {"github-pat", "", Tok("ghp_{A36}"), "", Tok("ghp_{A30}")},
      {"github-oauth", "", Tok("gho_{A36}"), "", Tok("gho_{A30}")},
      {"github-app-token", "", Tok("ghs_{A36}"), "", Tok("ghs_{A30}")},
      {"github-refresh-token", "", Tok("ghr_{A36}"), "", Tok("ghr_{A30}")},
      {"github-fine-grained-pat", "", Tok("github_pat_{A22}_{A59}"), "", Tok("github_pat_{A22}")},
      {"gitlab-pat", "", Tok("glpat-{w20}"), "", Tok("glpat-{w10}")},
      {"gitlab-pipeline-trigger-token", "", Tok("glptt-{h40}"), "", Tok("glptt-{h30}")},
      {"gitlab-runner-token", "", Tok("glrt-{A20}"), "", Tok("glrt-{A5}")},
      {"gitlab-deploy-token", "", Tok("gldt-{A20}"), "", Tok("gldt-{A5}")},
      {"bitbucket-app-password", "", Tok("ATBB{A32}"), "", Tok("ATBB{A20}")},
      {"atlassian-api-token", "", Tok("ATATT3{w190}"), "", Tok("ATATT3{w50}")},
      {"slack-bot-token", "", Tok("xoxb-{d11}-{d12}-{A24}"), "", Tok("xoxb-{d11}-{A24}")},
      {"slack-user-token", "", Tok("xoxp-{d11}-{d11}-{d12}-{A32}"), "", Tok("xoxp-{d11}-{A32}")},
      {"slack-app-token", "", Tok("xapp-1-A{X10}-{d12}-{h64}"), "", Tok("xapp-1-{X10}")},
      {"slack-webhook-url", "https://", Tok("hooks.slack.com/services/T{X8}/B{X10}/{A24}"), "",
       Tok("https://hooks.slack.com/services/T{X8}")},
      {"discord-bot-token", "DISCORD_TOKEN=", Tok("M{A25}.{w6}.{w30}"), "",
       Tok("DISCORD_TOKEN=M{A25}.{w6}")},
      {"discord-webhook-url", "https://", Tok("discord.com/api/webhooks/{d18}/{w68}"), "",
       Tok("https://discord.com/api/webhooks/{d18}")},
      {"telegram-bot-token", "bot", Tok("{d10}:AA{w33}"), "/getMe", Tok("bot{d10}:AB{w33}")},
      {"stripe-access-token", "", Tok("sk_live_{A24}"), "", Tok("sk_live_{A5}")},
      {"stripe-webhook-secret", "", Tok("whsec_{A32}"), "", Tok("whsec_{A20}")},
      {"openai-api-key", "", Tok("sk-proj-{w40}T3BlbkFJ{w40}"), "", Tok("sk-proj-{w40}")},
      {"anthropic-api-key", "", Tok("sk-ant-api03-{w93}AA"), "", Tok("sk-ant-api03-{w50}AA")},
      {"anthropic-admin-key", "", Tok("sk-ant-admin01-{w93}AA"), "", Tok("sk-ant-admin01-{w50}AA")},
      {"huggingface-access-token", "", Tok("hf_{L34}"), "", Tok("hf_{L20}")},
      {"huggingface-org-token", "", Tok("api_org_{L34}"), "", Tok("api_org_{L20}")},
      {"groq-api-key", "", Tok("gsk_{A52}"), "", Tok("gsk_{A40}")},
      {"npm-access-token", "//registry.npmjs.org/:_authToken=", Tok("npm_{A36}"), "",
       Tok("npm_{A20}")},
      {"pypi-upload-token", "", Tok("pypi-AgEIcHlwaS5vcmc{w60}"), "",
       Tok("pypi-AgEIcHlwaS5vcmc{w20}")},
      {"rubygems-api-token", "", Tok("rubygems_{h48}"), "", Tok("rubygems_{h40}")},
      {"dockerhub-pat", "", Tok("dckr_pat_{w27}"), "", Tok("dckr_pat_{w10}")},
      {"sendgrid-api-token", "", Tok("SG.{w22}.{w43}"), "", Tok("SG.{w22}")},
      {"mailgun-api-key", "api:", Tok("key-{h32}"), "", Tok("key-{h20}")},
      {"twilio-api-key", "", Tok("SK{h32}"), "", Tok("SK{h20}")},
      {"rsa-private-key", "", Key("RSA PRIVATE KEY", 1), "",
       "-----BEGIN RSA PRIVATE KEY-----\n" + Tok("{b64}")},
      {"ec-private-key", "", Key("EC PRIVATE KEY", 2), "",
       "-----BEGIN EC PRIVATE KEY-----\n-----END EC PRIVATE KEY-----"},
      {"openssh-private-key", "", Key("OPENSSH PRIVATE KEY", 3), "", Key("OPENSSH PUBLIC KEY", 3)},
      {"pgp-private-key-block", "", Key("PGP PRIVATE KEY BLOCK", 4), "",
       Key("PGP PUBLIC KEY BLOCK", 4)},
      {"pkcs8-private-key", "", Key("ENCRYPTED PRIVATE KEY", 5), "", Key("PUBLIC KEY", 5)},
      {"pkcs8-private-key", "", Key("PRIVATE KEY", 6), "", "-----BEGIN PRIVATE KEY-----"},
      {"shopify-access-token", "", Tok("shpat_{h32}"), "", Tok("shpat_{h20}")},
      {"digitalocean-token", "", Tok("dop_v1_{h64}"), "", Tok("dop_v1_{h40}")},
      {"linear-api-key", "", Tok("lin_api_{A40}"), "", Tok("lin_api_{A30}")},
      {"postman-api-key", "", Tok("PMAK-{h24}-{h34}"), "", Tok("PMAK-{h24}")},
      {"vault-token", "", Tok("hvs.{w95}"), "", Tok("hvs.{w40}")},
      {"terraform-cloud-token", "", Tok("{a14}.atlasv1.{a64}"), "", Tok("{a14}.atlasv1.{a20}")},
      {"pulumi-access-token", "", Tok("pul-{h40}"), "", Tok("pul-{h30}")},
      {"doppler-token", "", Tok("dp.pt.{A43}"), "", Tok("dp.pt.{A20}")},
      {"newrelic-user-key", "", Tok("NRAK-{X27}"), "", Tok("NRAK-{X20}")},
      {"grafana-service-account-token", "", Tok("glsa_{A32}_{h8}"), "", Tok("glsa_{A32}")},
      {"grafana-cloud-token", "", Tok("glc_{b40}"), "", Tok("glc_{b20}")},
      {"databricks-token", "", Tok("dapi{h32}"), "", Tok("dapi{h20}")},
      {"age-secret-key", "", Tok("AGE-SECRET-KEY-1{B58}"), "", Tok("AGE-SECRET-KEY-1{B40}")},
      {"sentry-user-token", "", Tok("sntryu_{h64}"), "", Tok("sntryu_{h40}")},
      {"supabase-token", "", Tok("sbp_{h40}"), "", Tok("sbp_{h30}")},
  };
}

std::vector<Finding> ScanAll(const Engine& engine, std::string_view text) {
  std::vector<Finding> out;
  EXPECT_TRUE(engine.Scan({.bytes = text}, [&](Finding f) { out.push_back(std::move(f)); }));
  return out;
}

// The JSON string body of `s` (escaped, without its quotes).
std::string Escaped(std::string_view s) {
  std::string q;
  base::AppendJsonString(q, s, base::kJsonTreeStrings);
  return q.substr(1, q.size() - 2);
}

TEST(DefaultRulesTest, EachRuleFindsItsFormatAndNotANearMiss) {
  RuleSet rules = *RuleSet::Defaults();
  Engine engine = *Engine::New(rules, {});
  std::set<std::string> covered;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.rule);
    covered.insert(c.rule);
    auto has = [&](const std::vector<Finding>& fs, std::string_view secret, bool prefix) {
      for (const Finding& f : fs) {
        if (f.rule_id != c.rule) continue;
        if (prefix ? std::string_view(f.secret).starts_with(secret) : f.secret == secret) {
          return true;
        }
      }
      return false;
    };
    std::string plain = c.before + c.token + c.after;
    EXPECT_TRUE(has(ScanAll(engine, plain), c.token, false)) << plain;
    // As a JSON string leaf: followed by an escaped line break, and quoted.
    for (std::string_view end : {"\n", "\""}) {
      std::string leaf = "  \"text\": \"" + Escaped(plain + std::string(end)) + "\"\n";
      EXPECT_TRUE(has(ScanAll(engine, leaf), Escaped(c.token), true)) << leaf;
    }
    EXPECT_FALSE(has(ScanAll(engine, c.near_miss), "", true)) << c.near_miss;
  }
  for (const RuleInfo& r : rules.Rules()) EXPECT_TRUE(covered.contains(r.id)) << r.id;
}

TEST(DefaultRulesTest, PlaceholdersAndDocumentationExamplesAreNotReported) {
  Engine engine = *Engine::New(*RuleSet::Defaults(), {});
  for (std::string_view text : {
           "ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
           "AKIAIOSFODNN7EXAMPLE",
           "api_key = 0000000000000000",
       }) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ScanAll(engine, text).empty());
  }
}

}  // namespace
}  // namespace secrets
