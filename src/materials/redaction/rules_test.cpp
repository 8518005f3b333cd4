// The allowlists of the redaction rule set: each drops what it describes and
// leaves its near misses reported. Synthetic rules that report a whole line
// (under the ids of the generic rules) reach every allowlist with an exact
// secret and match; a second table runs the real rules on realistic text.
#include <gtest/gtest.h>

#include "materials/redaction/scanner.h"

namespace qb::materials::redaction {
namespace {

bool Reported(RuleSetScanner& s, std::string_view rule, std::string_view text) {
  auto found = s.Scan(base::Context::Background(), text);
  EXPECT_TRUE(found) << found.error().Message();
  for (const Finding& f : *found) {
    if (f.rule_id == rule) return true;
  }
  return false;
}

struct RuleCase {
  const char* rule;
  std::string text;
  bool reported;
};

template <size_t N>
void ExpectCases(RuleSetScanner& scanner, const RuleCase (&cases)[N]) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Reported(scanner, c.rule, c.text), c.reported);
  }
}

TEST(RedactionRulesTest, AllowlistsDropWhatTheyDescribe) {
  std::string rules = std::string(EmbeddedRules());
  for (const char* id :
       {"generic-api-key", "generic-password", "curl-auth-header", "generic-credential-uri"}) {
    rules += fmt::format("\n[[rule]]\nid = \"{}\"\nregex = '(?m)^.+$'\n", id);
  }
  auto scanner = NewScannerWithRules(rules);
  ASSERT_TRUE(scanner) << scanner.error().Message();
  const std::string hex64(64, 'a');
  const std::string b64_43 = "uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
  const RuleCase kCases[] = {
      // UUIDs.
      {"generic-api-key", "123e4567-e89b-12d3-A456-426614174000", false},
      {"generic-password", "123e4567-e89b-12d3-a456-426614174000", false},
      {"generic-api-key", "123e4567-e89b-12d3-a456-42661417400", true},
      // Content digests.
      {"generic-api-key", "image sha256:" + hex64, false},
      {"generic-api-key", "image SHA512:" + hex64 + hex64, false},
      {"generic-api-key", "image sha256:" + std::string(30, 'a'), true},
      {"generic-api-key", "image sha256x:" + hex64, true},
      // SSH fingerprints.
      {"generic-api-key", "ED25519 key SHA256:" + b64_43, false},
      {"generic-api-key", "ED25519 key SHA256:" + b64_43 + "\\n", false},
      {"generic-api-key", "ED25519 key SHA256:" + b64_43 + "'", false},
      {"generic-api-key", "ED25519 key SHA256:" + b64_43 + "x", true},
      // Issue keys.
      {"generic-api-key", "PROJ-1234", false},
      {"generic-api-key", "A_1-9", false},
      {"generic-api-key", "proj-1234", true},
      {"generic-api-key", "ABCDEFGHIJK-12", true},
      // Plain names: a few lower-case words without digits.
      {"generic-api-key", "anthropic-messages", false},
      {"generic-api-key", "google-generative-ai", false},
      {"generic-api-key", "mcp__github__get_pull_request", false},
      {"generic-api-key", "tokenizer", false},
      {"generic-api-key", "anthropic-messages2", true},
      {"generic-api-key", "Anthropic-Messages", true},
      {"generic-api-key", "xkqzvbnmwrtplkjh", true},
      {"generic-api-key", "ab-cd-ef-gh-ij-kl-mn", true},
      {"generic-api-key", "anthropic---messages", true},
      {"generic-api-key", "anthropic.messages", true},
      // Code expressions, the bare word, placeholders, durations.
      {"generic-password", "e.password||t.pwd", false},
      {"generic-password", "a.b\\u0026\\u0026c.d", false},
      {"generic-password", "this.userPassword", false},
      {"generic-password", "form.passwd??fallback", false},
      {"generic-password", "[QUILLBEAM_TRACE_REDACTED:generic-password]", false},
      {"generic-password", "[TRACE_REDACTED]", false},
      {"generic-password", "PassWord", false},
      {"generic-password", "pwd\\nnext line", false},
      {"generic-password", "(0.01s)", false},
      {"generic-password", "(12µs)", false},
      {"generic-password", "hunter2", true},
      {"generic-password", "(0.01x)", true},
      {"generic-password", "this.username", true},
      {"generic-password", "[QUILLBEAM_TRACE_REDACTED:generic-password] hunter2", true},
      // Credential-naming variables.
      {"generic-password", "Password: registryPassword", false},
      {"generic-password", "password = dbPassword,", false},
      {"generic-password", "password: db_password_value", false},
      {"generic-password", "password: password_for_db", false},
      {"generic-password", "password: tokenValue // from vault", false},
      {"generic-password", "passwd => secret;", false},
      {"generic-password", "_pw := userCredentials\\n", false},
      {"generic-password", "Password: \"registryPassword\"", true},
      {"generic-password", "password: registryPassword1", true},
      {"generic-password", "password=hunter", true},
      {"generic-password", "password: secret", true},
      {"generic-password", "key: registryPassword", true},
      // CSS selectors.
      {"generic-password", "input[name=\"password\"]", false},
      {"generic-password", "input[name=\\\"password\\\"]", false},
      {"generic-password", "input[name=\\\\\\\"password\\\\\\\"]", false},
      {"generic-password", "[id=\"1-password\"]", false},
      {"generic-password", "input[name=\\\\\"password\\\\\"]", true},
      {"generic-password", "input[name='password']", true},
      // Documentation placeholders.
      {"curl-auth-header", "YOUR_API_TOKEN", false},
      {"curl-auth-header", "YOURAPITOKEN", true},
      {"curl-auth-header", "your_api_token", true},
      // Host and port read as user and password.
      {"generic-credential-uri", "https://example.com:8443@evil", false},
      {"generic-credential-uri", "http://localhost:3000@x", false},
      {"generic-credential-uri", "http://127.0.0.1:8080@x", false},
      {"generic-credential-uri", "postgres://admin:12345@db", true},
      // A port and a line break.
      {"generic-credential-uri", "3000\\nContact", false},
      {"generic-credential-uri", "3000\\\\\\tx", false},
      {"generic-credential-uri", "3000\\\\nx", true},
      {"generic-credential-uri", "hunter2\\nx", true},
      // Elided passwords.
      {"generic-credential-uri", "…", false},
      {"generic-credential-uri", "...", false},
      {"generic-credential-uri", "\\u2026", false},
      {"generic-credential-uri", "....", true},
  };
  ExpectCases(**scanner, kCases);
}

TEST(RedactionRulesTest, RealRulesOnRealisticText) {
  auto scanner = NewRuleSetScanner();
  ASSERT_TRUE(scanner);
  const RuleCase kCases[] = {
      {"generic-api-key", "api_key = 123e4567-e89b-12d3-a456-426614174000", false},
      {"generic-api-key", "api_key = 9fQ2xLm7Rt4Kp8Zs1Vb6Nc3Hd5", true},
      {"generic-api-key",
       "Good \\\"git\\\" signature with ED25519 key "
       "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s\\n",
       false},
      {"generic-api-key", "{\\\"issue_key\\\": \\\"PLATFORM-12345\\\"}", false},
      // What the assistants' own session lines hold.
      {"generic-api-key", "      \"api\": \"anthropic-messages\",", false},
      {"generic-api-key", "      \"api\": \"openai-responses\",", false},
      {"generic-api-key",
       "  \"api_type\": \"chat-completions\", \"auth_method\": \"oauth-device-flow\"", false},
      {"generic-api-key", "  \"tokenizer\": \"claude-tokenizer\", \"model\": \"claude-sonnet-4-5\"",
       false},
      {"generic-api-key",
       "  \"stop_reason\": \"tool_use\", \"token_tool\": \"mcp__github__create_pull_request\"",
       false},
      // Plain words under a name that names a credential are a passphrase.
      {"generic-api-key", "  \"api_key\": \"lemon-quartz-violet-harbor\"", true},
      {"generic-api-key", "client_secret = \"amber-falcon-river-stone\"", true},
      {"generic-api-key", "  \"AUTH_TOKEN\": \"copper-meadow-silent-river\",", true},
      {"generic-api-key", "{\\\"db_password\\\":\\\"maple-orbit-candle-frost\\\"}", true},
      {"generic-api-key", "  \"credentials\": \"lemon-quartz-violet-harbor\"", true},
      {"generic-api-key", "api key: lemon-quartz-violet-harbor", true},
      {"generic-api-key", "  \"api\": \"lemon-quartz-violet-harbor\"", false},
      {"generic-api-key", "  \"api_key_name\": \"lemon-quartz-violet-harbor\"", false},
      {"generic-api-key", "      \"api\": \"9fQ2xLm7Rt4Kp8Zs1Vb6\",", true},
      {"generic-api-key", "  \"api_key\": \"xkqzvbnmwrtplkjhgfdsa\"", true},
      {"generic-api-key", "  \"auth_token\": \"sk-ant-api03-Xk3vR9pLq2Zt7Yw\"", true},
      {"generic-password", "  \"text\": \"Password: registryPassword\\n\"", false},
      {"generic-password", "  \"text\": \"Password: \\\"registryPassword\\\"\"", true},
      {"generic-password", "  \"text\": \"db_password=Xk3vR9pLq2\\nnext\"", true},
      {"curl-auth-header", "curl -H \\\"Authorization: Bearer YOUR_API_TOKEN\\\" https://x", false},
      {"curl-auth-header", "curl -H \\\"Authorization: Bearer 7f3kQp9Lx2Vm8Rt4\\\" https://x",
       true},
      {"generic-credential-uri", "see postgres://user:...@db.example.com/app", false},
      {"generic-credential-uri", "see postgres://user:s3cretpw@db.example.com/app", true},
      {"generic-credential-uri", "git remote ssh://git.example.com:22@host", false},
  };
  ExpectCases(**scanner, kCases);
}

}  // namespace
}  // namespace qb::materials::redaction
