#include "tracecmd/init/prompt.h"

#include <gtest/gtest.h>

#include <map>

namespace qb::tracecmd::init {
namespace {

TEST(IsInteractiveTest, Cases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool in_tty = true, err_tty = true;
    bool want;
  };
  const std::vector<Case> cases = {
      {"a terminal on both ends", {}, true, true, true},
      {"standard input redirected", {}, false, true, false},
      {"standard error redirected", {}, true, false, false},
      {"dumb terminal", {{"TERM", "dumb"}}, true, true, false},
      {"QUILLBEAM_NO_PROMPT=1", {{"QUILLBEAM_NO_PROMPT", "1"}}, true, true, false},
      {"QUILLBEAM_NO_PROMPT=false", {{"QUILLBEAM_NO_PROMPT", "false"}}, true, true, true},
      {"QUILLBEAM_NO_PROMPT=FALSE counts as set",
       {{"QUILLBEAM_NO_PROMPT", "FALSE"}},
       true,
       true,
       false},
      {"QUILLBEAM_NO_PROMPT=0", {{"QUILLBEAM_NO_PROMPT", "0"}}, true, true, true},
      {"QUILLBEAM_NO_PROMPT empty", {{"QUILLBEAM_NO_PROMPT", ""}}, true, true, true},
      {"CI=true", {{"CI", "true"}}, true, true, false},
      {"CI=false", {{"CI", "false"}}, true, true, true},
      {"CI=False counts as set", {{"CI", "False"}}, true, true, false},
      {"JENKINS_URL", {{"JENKINS_URL", "http://ci"}}, true, true, false},
      {"BUILD_BUILDID", {{"BUILD_BUILDID", "7"}}, true, true, false},
      {"TEAMCITY_VERSION=0", {{"TEAMCITY_VERSION", "0"}}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(IsInteractive(env, c.in_tty, c.err_tty), c.want);
  }
}

TEST(NameDescriptionTest, Cases) {
  struct Case {
    std::string typed, want;
  };
  const std::vector<Case> cases = {
      {"", "static"},
      {"my-team", "static"},
      {"My Team", "will be created as \"my-team\""},
      {"!!!", "static"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameDescription("static", c.typed), c.want) << c.typed;
}

}  // namespace
}  // namespace qb::tracecmd::init
