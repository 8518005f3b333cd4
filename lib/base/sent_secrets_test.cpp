#include "base/sent_secrets.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/log.h"

namespace base {
namespace {

TEST(SentSecrets, WhatWasSentIsNeverShownBack) {
  ForgetSentSecretsForTest();
  EXPECT_EQ(ScrubSentSecrets("nothing sent yet: Bearer x"), "nothing sent yet: Bearer x");
  RememberSentAuthorization("Bearer qb-tok-5f1e2d3c4b");
  RememberSentAuthorization("Basic " + Base64Encode("robot:REGPW-3344"));
  RememberSentAuthorization("bearer  ghs-request-token-77 ");
  RememberSentAuthorization("glpat-ABCDEFGH12");  // a header without a scheme
  RememberSentSecret("a/b\"c\\d-secret");
  RememberSentSecret("abc");  // too short to be worth hiding
  struct Case {
    std::string peer_said;
    std::string shown;
  };
  const std::vector<Case> kCases = {
      {"denied: Authorization: Bearer qb-tok-5f1e2d3c4b",
       "denied: Authorization: Bearer [REDACTED]"},
      {"Authorization: Basic " + Base64Encode("robot:REGPW-3344"),
       "Authorization: Basic [REDACTED]"},
      {"user robot:REGPW-3344 refused", "user [REDACTED] refused"},
      {"password REGPW-3344 expired", "password [REDACTED] expired"},
      {"token ghs-request-token-77, twice: ghs-request-token-77",
       "token [REDACTED], twice: [REDACTED]"},
      {"PRIVATE-TOKEN glpat-ABCDEFGH12", "PRIVATE-TOKEN [REDACTED]"},
      {R"({"echo":"a\/b\"c\\d-secret"})", R"({"echo":"[REDACTED]"})"},
      {R"({"echo":"a/b\"c\\d-secret"})", R"({"echo":"[REDACTED]"})"},
      {"abc and robot stay", "abc and robot stay"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ScrubSentSecrets(c.peer_said), c.shown) << c.peer_said;
  ForgetSentSecretsForTest();
}

TEST(SentSecrets, EveryLogLineIsScrubbed) {
  ForgetSentSecretsForTest();
  RememberSentSecret("qb-tok-5f1e2d3c4b");
  std::vector<std::string> lines;
  Logger log([&](Level, std::string_view line) { lines.emplace_back(line); }, false, Level::kDebug);
  log.Debug("request failed", {{"error", "401: Authorization: Bearer qb-tok-5f1e2d3c4b"}});
  log.Error("echo qb-tok-5f1e2d3c4b");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DBG request failed error=\"401: Authorization: Bearer [REDACTED]\"");
  EXPECT_EQ(lines[1], "ERR echo [REDACTED]");
  ForgetSentSecretsForTest();
}

TEST(SentSecrets, CredentialHeaderNames) {
  for (std::string_view n :
       {"Authorization", "proxy-authorization", "PRIVATE-TOKEN", "Job-Token", "X-API-Key"}) {
    EXPECT_TRUE(IsCredentialHeader(n)) << n;
  }
  for (std::string_view n : {"Accept", "Quillbeam-Organization", "Content-Type"}) {
    EXPECT_FALSE(IsCredentialHeader(n)) << n;
  }
}

TEST(ScrubbingStreamBuf, ResultsNeverShowASentCredential) {
  ForgetSentSecretsForTest();
  std::ostringstream target;
  ScrubbingStreamBuf buf(target.rdbuf());
  std::ostream out(&buf);
  out << "before anything is sent: tok-planted-9917\n";
  RememberSentAuthorization("Bearer tok-planted-9917");
  out << "{\"echo\": \"tok-planted-9917\"}" << '\n' << 42;
  out.flush();
  EXPECT_TRUE(out.good());
  EXPECT_EQ(target.str(),
            "before anything is sent: tok-planted-9917\n{\"echo\": \"[REDACTED]\"}\n42");
  ForgetSentSecretsForTest();
}

}  // namespace
}  // namespace base
