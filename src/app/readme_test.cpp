// The README's recipe for trying commands on the local server, run as a
// person pastes it: its shell blocks taken from README.md as written, in a
// folder whose "build" is this build, with bash stopping at the first
// command that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/files.h"
#include "harness/command_line.h"

namespace qb::app {
namespace {

namespace fs = std::filesystem;

// The shell blocks of the README section that starts with `heading`, in
// their order, as one script.
std::string RecipeOf(const std::string& readme, const std::string& heading) {
  size_t start = readme.find(heading);
  if (start == std::string::npos) return "";
  size_t end = readme.find("\n## ", start);
  std::string section = readme.substr(start, end == std::string::npos ? end : end - start);
  std::string script;
  static const std::regex kBlock("```sh\n([\\s\\S]*?)```");
  for (std::sregex_iterator it(section.begin(), section.end(), kBlock), last; it != last; ++it)
    script += (*it)[1].str();
  return script;
}

TEST(Readme, TheLocalRecipeWorksAsWritten) {
  const char* src = std::getenv("QB_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "QB_SOURCE_DIR is set by CTest";
  for (const char* tool : {"/usr/bin/bash", "/usr/bin/jq"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto readme = base::ReadFile(fs::path(src) / "README.md");
  ASSERT_TRUE(readme) << readme.error().Message();
  std::string recipe = RecipeOf(*readme, "### Trying any command on the local control plane");
  ASSERT_NE(recipe.find("qb-fakecp"), std::string::npos) << recipe;

  harness::CommandLine sh("/usr/bin/bash");
  sh.timeout = std::chrono::seconds(120);
  fs::path dir = sh.Home() / "checkout";
  fs::create_directories(dir);
  fs::create_symlink(harness::BinaryDir(), dir / "build");
  sh.cwd = dir.string();
  // The recipe's `mktemp -d` lands in the test's own folder, which goes with it.
  fs::path tmp = sh.Home() / "tmp";
  fs::create_directories(tmp);
  std::string script = sh.Write("recipe.sh", "set -eo pipefail\n" + recipe);
  harness::Outcome r = sh.Run({script}, {.env = {"TMPDIR=" + tmp.string()}});
  EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_FALSE(r.timed_out);
  // Nothing waits on an address it cannot reach, nor fails on the way.
  EXPECT_EQ(r.err.find("ERR "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("sast-scan"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qb::app
