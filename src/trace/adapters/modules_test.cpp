// The script modules that the trace installs into OpenCode and Pi, rendered
// in both forms: type-checked by the TypeScript compiler against the
// runtime's types, then run by node's test runner against a stand-in
// quillbeam (testdata/modules). Skipped without node or the npm packages
// that scripts/fetch-schemas fetches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/pi/adapter.h"

namespace qb::trace::adapters {
namespace {

namespace fs = std::filesystem;

TEST(Modules, TypeCheckAndRun) {
  const char* bin = std::getenv("QB_BINARY_DIR");
  const fs::path npm = fs::path(bin ? bin : ".") / "npm" / "node_modules";
  const std::string node = base::LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node not found: skipping the module tests";
  const fs::path tsc = npm / "typescript" / "bin" / "tsc";
  if (!fs::exists(tsc) || !fs::exists(npm / "@types" / "node"))
    GTEST_SKIP() << "typescript and @types/node are not in " << npm.string()
                 << " (scripts/fetch-schemas fetches them): skipping the module tests";

  auto temp = base::TempDir::Create("qb-modules-test");
  ASSERT_TRUE(temp);
  const fs::path dir = fs::canonical(temp->path());
  const fs::path src = dir / "src", out = dir / "out", fake = dir / "fake";
  fs::create_directories(src);
  fs::create_directories(fake);
  testing::WriteText(src / "opencode-installed.ts", opencode::RenderPlugin(true));
  testing::WriteText(src / "opencode-run.ts", opencode::RenderPlugin(false));
  testing::WriteText(src / "pi-installed.ts", pi::RenderExtension(true));
  testing::WriteText(src / "pi-run.ts", pi::RenderExtension(false));
  testing::WriteText(dir / "tsconfig.json", R"({
  "compilerOptions": {
    "target": "es2022", "module": "es2022", "moduleResolution": "node", "strict": true,
    "skipLibCheck": true, "types": ["node"], "typeRoots": [")" +
                                                (npm / "@types").string() + R"("],
    "baseUrl": ".", "paths": {"undici-types": [")" +
                                                (npm / "undici-types").string() + R"("]},
    "rootDir": "src", "outDir": "out"
  },
  "include": ["src/*.ts"]
})");
  auto check = base::RunProcess({.argv = {node, tsc.string(), "--noEmit", "-p", dir.string()}});
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_EQ(check->exit_code, 0) << check->stdout_text << check->stderr_text;
  auto emit = base::RunProcess({.argv = {node, tsc.string(), "-p", dir.string()}});
  ASSERT_TRUE(emit);
  ASSERT_EQ(emit->exit_code, 0) << emit->stdout_text;
  testing::WriteText(out / "package.json", R"({"type": "module"})");

  const fs::path modules = fs::current_path() / "testdata" / "modules";
  fs::path bin_dir = dir / "bin";
  fs::create_directories(bin_dir);
  fs::copy_file(modules / "quillbeam", bin_dir / "quillbeam");
  fs::permissions(bin_dir / "quillbeam", fs::perms(0755));
  auto run = base::RunProcess(
      {.argv = {node, "--test", (modules / "modules.test.mjs").string()},
       .env = std::vector<std::string>{"PATH=" + bin_dir.string() + ":/usr/bin:/bin",
                                       "HOME=" + dir.string(), "FAKE_DIR=" + fake.string(),
                                       "MODULES_DIR=" + out.string()},
       .timeout = std::chrono::minutes(3)});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
}

}  // namespace
}  // namespace qb::trace::adapters
