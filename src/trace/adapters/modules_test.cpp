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

// The rendered text with `from` (which must be in it) replaced by `to`.
std::string Retyped(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the module no longer holds: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The modules take their host's objects untyped, so that they load in any
// version; here a copy of each gets the host's own types in their place, so
// that every event name, method and field they use is checked against the
// published plug-in and extension interfaces.
TEST(Modules, CheckedAgainstTheAssistantsTypes) {
  const char* bin = std::getenv("QB_BINARY_DIR");
  const fs::path npm = fs::path(bin ? bin : ".") / "npm" / "node_modules";
  const std::string node = base::LookPath("node");
  if (node.empty()) GTEST_SKIP() << "node not found: skipping the module type check";
  const fs::path tsc = npm / "typescript" / "bin" / "tsc";
  const fs::path plugin = npm / "@opencode-ai" / "plugin" / "dist" / "index.d.ts";
  const fs::path extension = npm / "@mariozechner" / "pi-coding-agent" / "dist" / "index.d.ts";
  for (const fs::path& p : {tsc, plugin, extension, npm / "@types" / "node"}) {
    if (!fs::exists(p))
      GTEST_SKIP() << p.string()
                   << " is missing (scripts/fetch-schemas fetches it): skipping the type check";
  }
  auto temp = base::TempDir::Create("qb-modules-types");
  ASSERT_TRUE(temp);
  const fs::path dir = fs::canonical(temp->path());
  fs::create_directories(dir / "src");
  for (bool installed : {true, false}) {
    std::string suffix = installed ? "installed" : "run";
    testing::WriteText(
        dir / "src" / ("opencode-" + suffix + ".ts"),
        Retyped(opencode::RenderPlugin(installed), "const server = async (input: any) =>",
                "import type { PluginInput } from \"@opencode-ai/plugin\";\n"
                "const server = async (input: PluginInput) =>"));
    testing::WriteText(
        dir / "src" / ("pi-" + suffix + ".ts"),
        Retyped(pi::RenderExtension(installed), "export default function (pi: any) {",
                "import type { ExtensionAPI } from \"@mariozechner/pi-coding-agent\";\n"
                "export default function (pi: ExtensionAPI) {"));
    testing::WriteText(dir / "src" / ("check-" + suffix + ".ts"),
                       "import type { Plugin } from \"@opencode-ai/plugin\";\n"
                       "import type { ExtensionFactory } from \"@mariozechner/pi-coding-agent\";\n"
                       "import plugin from \"./opencode-" +
                           suffix +
                           ".js\";\n"
                           "import extension from \"./pi-" +
                           suffix +
                           ".js\";\n"
                           "export const server: Plugin = plugin.server;\n"
                           "export const legacy: Plugin = plugin;\n"
                           "export const factory: ExtensionFactory = extension;\n");
  }
  testing::WriteText(dir / "tsconfig.json", R"({
  "compilerOptions": {
    "target": "es2022", "module": "es2022", "moduleResolution": "bundler", "strict": true,
    "noEmit": true, "skipLibCheck": true, "types": ["node"], "typeRoots": [")" +
                                                (npm / "@types").string() + R"("],
    "baseUrl": ".", "paths": {
      "undici-types": [")" + (npm / "undici-types").string() +
                                                R"("],
      "@opencode-ai/plugin": [")" + plugin.string() +
                                                R"("],
      "@mariozechner/pi-coding-agent": [")" + extension.string() +
                                                R"("]
    }
  },
  "include": ["src/*.ts"]
})");
  auto check = base::RunProcess({.argv = {node, tsc.string(), "-p", dir.string()}});
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_EQ(check->exit_code, 0) << check->stdout_text << check->stderr_text;
}

}  // namespace
}  // namespace qb::trace::adapters
