// The exclude globs judged beside picomatch (the pinned npm package, with
// dot files matched as any other) on a generated table of patterns and
// paths: every verdict agrees. Skipped without node or the package.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/process.h"
#include "platform/glob.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJudge = R"(
const picomatch = require(process.argv[1]);
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const { patterns, paths } = JSON.parse(input);
  const out = patterns.map((p) => {
    const m = picomatch(p, { dot: true });
    return paths.map((x) => m(x));
  });
  process.stdout.write(JSON.stringify(out));
});
)";

TEST(GlobPicomatch, VerdictsAgree) {
  const char* bin = std::getenv("QB_BINARY_DIR");
  const fs::path pkg = fs::path(bin ? bin : ".") / "npm" / "picomatch@4.0.7" / "package";
  const std::string node = base::LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node not found";
  if (!fs::exists(pkg / "package.json"))
    GTEST_SKIP() << "picomatch is not in " << pkg.string() << " (scripts/fetch-schemas fetches it)";

  // Patterns as people write them in ignore files, and paths relative to
  // the applied folder. "[!ab]" stays out: here it is the shell's negated
  // class, where picomatch reads "!" as one more member of the class.
  std::vector<std::string> patterns = {
      "*.yml",
      "*.yaml",
      "**/*.yaml",
      "dir/*.yaml",
      "dir/**",
      "dir/**/*.yaml",
      ".github/**",
      "**/.github/**",
      "**",
      "*",
      "?.yaml",
      "a?c.yml",
      "[ab].yaml",
      "[^ab].yaml",
      "[a-c]*.yaml",
      "[^a].yaml",
      "{a,b}.yaml",
      "{dir,docs}/*.y?ml",
      "dir/{x,y}/**",
      "*/*.yaml",
      "**/sub/*.yaml",
      "dir/**/sub/**",
      "**/**/*.yaml",
      "*.{yaml,yml}",
      "{a,{b,c}}.yaml",
      "dir/*",
      ".quillbeamignore",
      "**/x/*",
      "a*b*c.yaml",
      "*a",
      "dir/sub/d.yaml",
      "*.YAML",
  };
  std::vector<std::string> paths = {
      "a.yaml",
      "b.yaml",
      "c.yaml",
      "d.yml",
      "abc.yml",
      "a.yml",
      ".hidden.yaml",
      "dir/c.yaml",
      "dir/sub/d.yaml",
      "dir/x/e.yaml",
      "dir/y/z/f.yml",
      "docs/g.yml",
      "docs/g.yaml",
      ".github/workflows/ci.yml",
      "deep/.github/a.yaml",
      "deep/x/b.yml",
      "x/y",
      "sub/q.yaml",
      "a/sub/q.yaml",
      "aXbYc.yaml",
      "abc.yaml",
      "A.YAML",
      "dir",
      "dir/.env.yaml",
      "ba",
      "a/b/c/d.yaml",
      ".quillbeamignore",
  };

  base::Json input = {{"patterns", patterns}, {"paths", paths}};
  auto run = base::RunProcess({.argv = {node, "-e", kJudge, (pkg / "index.js").string()},
                               .stdin_text = input.dump(),
                               .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
  auto verdicts = base::Json::parse(run->stdout_text);
  ASSERT_EQ(verdicts.size(), patterns.size());

  for (size_t i = 0; i < patterns.size(); ++i) {
    auto g = Glob::Compile(patterns[i]);
    ASSERT_TRUE(g) << patterns[i];
    for (size_t j = 0; j < paths.size(); ++j) {
      EXPECT_EQ(g->Match(paths[j]), verdicts[i][j].get<bool>())
          << "pattern " << patterns[i] << " on " << paths[j];
    }
  }
}

}  // namespace
}  // namespace qb::platform
