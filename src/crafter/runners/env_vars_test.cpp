#include "crafter/runners/env_vars.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakecp/attestation_fake.h"

namespace qb::crafter::runners {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(ResolveEnvVars, Table) {
  struct Case {
    const char* name;
    std::vector<EnvVarDefinition> defs;
    Vars env;
    std::optional<Vars> want;
    std::vector<std::string> want_errors;
  };
  const Case kCases[] = {
      {"empty list gives an empty map", {}, {{"A", "1"}}, Vars{}, {}},
      {"values found",
       {{"A"}, {"B", true}},
       {{"A", "1"}, {"B", "2"}},
       Vars{{"A", "1"}, {"B", "2"}},
       {}},
      {"unset optional is absent, not empty",
       {{"A"}, {"B", true}},
       {{"A", "1"}},
       Vars{{"A", "1"}},
       {}},
      {"empty optional is absent", {{"B", true}}, {{"B", ""}}, Vars{}, {}},
      {"required set to empty text fails",
       {{"A"}},
       {{"A", ""}},
       std::nullopt,
       {"environment variable A cannot be resolved"}},
      {"two missing in definition order, found values dropped",
       {{"Z"}, {"A"}, {"M", true}, {"B"}},
       {{"A", "1"}, {"M", "m"}},
       std::nullopt,
       {"environment variable Z cannot be resolved", "environment variable B cannot be resolved"}},
  };
  for (const auto& c : kCases) {
    ResolvedEnvVars got = ResolveEnvVars(c.defs, MapEnv(c.env));
    EXPECT_EQ(got.vars, c.want) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : got.errors) errors.push_back(e.Message());
    EXPECT_EQ(errors, c.want_errors) << c.name;
  }
}

TEST(KnownIdentityEnvVars, SortedOnce) {
  // GITLAB_USER_LOGIN is an identity variable of GitLab and Dagger alike.
  std::vector<std::string> want = {"BUILD_REQUESTEDFOR",
                                   "BUILD_REQUESTEDFOREMAIL",
                                   "GITHUB_ACTOR",
                                   "GITLAB_USER_EMAIL",
                                   "GITLAB_USER_LOGIN",
                                   "HOME",
                                   "USER"};
  EXPECT_EQ(KnownIdentityEnvVars(), want);
  // The fake control plane keeps a list of its own, as the control plane
  // does: a runner's new identity variable goes into both.
  EXPECT_EQ(fakecp::KnownIdentityEnvVars(), want);
}

TEST(RedactionNames, Modes) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> custom;
    std::optional<std::vector<std::string>> want;
    std::string want_error;
  };
  const Case kCases[] = {
      {"empty is none", "", {"X"}, std::vector<std::string>{}, ""},
      {"none", "none", {}, std::vector<std::string>{}, ""},
      {"known identity", "known-identity", {}, KnownIdentityEnvVars(), ""},
      {"custom unchanged", "custom", {"B", "A", "A"}, std::vector<std::string>{"B", "A", "A"}, ""},
      {"capital letters",
       "Known-Identity",
       {},
       std::nullopt,
       "invalid env var redaction mode \"Known-Identity\", valid values are: none, "
       "known-identity, custom"},
      {"custom without names",
       "custom",
       {},
       std::nullopt,
       "custom env var redaction requires at least one variable name"},
      {"leading blank",
       "custom",
       {" PATH"},
       std::nullopt,
       "custom env var redaction name \" PATH\" has leading or trailing whitespace"},
      {"trailing tab",
       "custom",
       {"PATH\t"},
       std::nullopt,
       "custom env var redaction name \"PATH\\t\" has leading or trailing whitespace"},
      {"unicode blank",
       "custom",
       {"PATH\u00a0"},
       std::nullopt,
       "custom env var redaction name \"PATH\\u00a0\" has leading or trailing whitespace"},
      {"empty name after a good one",
       "custom",
       {"PATH", ""},
       std::nullopt,
       "custom env var redaction contains an empty variable name"},
      {"blank-only name",
       "custom",
       {"  "},
       std::nullopt,
       "custom env var redaction contains an empty variable name"},
      {"first failing name decides",
       "custom",
       {" A", ""},
       std::nullopt,
       "custom env var redaction name \" A\" has leading or trailing whitespace"},
  };
  for (const auto& c : kCases) {
    auto got = Names(c.mode, c.custom);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace qb::crafter::runners
