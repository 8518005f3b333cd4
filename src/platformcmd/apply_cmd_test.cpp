// The platform `apply`: the report's layout on hand-made results, then
// dry runs and applies of real folders against the local platform server,
// compared with the golden reports in testdata/.
#include "platformcmd/apply_cmd.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

namespace fs = std::filesystem;
using platform::ApplyResult;
using testing::Commands;
using testing::Contains;

// The golden report `name`; with QB_UPDATE_GOLDENS set, `got` is written
// in its place first.
std::string Golden(const std::string& name, const std::string& got = "") {
  const char* src = std::getenv("QB_SOURCE_DIR");
  fs::path path = fs::path(src ? src : ".") / "src/platformcmd/testdata" / name;
  if (std::getenv("QB_UPDATE_GOLDENS")) {
    EXPECT_TRUE(base::WriteFileAtomic(path, got, 0644));
  }
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

std::string Render(const ApplyResult& r) {
  std::ostringstream out;
  RenderApplyOutput(out, r);
  return out.str();
}

TEST(ApplyReport, RevisionsStatusesAndSections) {
  ApplyResult dry{.dry_run = true};
  dry.resources = {
      {.kind = "Requirement", .name = "code-review", .status = "updated", .current_revision = 3},
      {.kind = "Policy", .name = "sbom-present", .status = "unchanged", .current_revision = 2},
      {.kind = "Policy", .name = std::string(41, 'n'), .status = "created", .current_revision = 1},
      {.kind = "Policy", .name = "fresh", .status = "created"},
      {.kind = "Contract", .name = "web", .status = "applied", .current_revision = 9},
  };
  dry.summary = platform::Summarize(dry.resources);
  dry.duplicate_warnings = {
      {.kind = "Policy", .name = "sbom\"present", .files = {"a.yaml", "b.yaml"}}};
  dry.skipped_files = {{.file = "ci.yml", .kind = "Workflow", .reason = "unsupported kind"},
                       {.file = "notes.yaml", .reason = "no kind field"}};
  EXPECT_EQ(Render(dry), Golden("apply_report_dry_run.txt"));

  ApplyResult real = dry;
  real.dry_run = false;
  real.resources[0].current_revision = 4;  // the answer's revision after the update
  real.duplicate_warnings.clear();
  real.skipped_files.clear();
  EXPECT_EQ(Render(real), Golden("apply_report.txt"));

  // Only files passed over: no resource group and no summary.
  ApplyResult excluded;
  excluded.skipped_files = {{.file = "a.yaml", .reason = "excluded by pattern"}};
  EXPECT_EQ(Render(excluded),
            "\nSkipped\n  a.yaml" + std::string(35, ' ') + "excluded by pattern\n");

  struct Case {
    const char* status;
    int32_t rev;
    bool dry_run;
    const char* want;
  } cases[] = {
      {"updated", 3, true, " (rev 3 → 4)"},
      {"updated", 4, false, " (rev 3 → 4)"},
      {"unchanged", 2, true, " (rev 2)"},
      {"unchanged", 2, false, " (rev 2)"},
      {"created", 1, false, ""},
      {"updated", 0, true, ""},
      {"updated", INT32_MAX, true, " (rev 2147483647 → 2147483648)"},
      {"updated", INT32_MIN, false, " (rev -2147483649 → -2147483648)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatRevision(c.status, c.rev, c.dry_run), c.want) << c.status << c.rev;
}

// Runs in the temporary folder on its "compliance" folder, so the report
// names the files as a person would see them.
class ApplyCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-apply-cmd");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    fs::create_directories(Dir());
    saved_cwd_ = fs::current_path();
    fs::current_path(tmp_->path());
  }
  void TearDown() override { fs::current_path(saved_cwd_); }
  std::string Write(const std::string& rel, const std::string& text) {
    fs::create_directories((Dir() / rel).parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(Dir() / rel, text, 0644));
    return (Dir() / rel).string();
  }
  fs::path Dir() const { return tmp_->path() / "compliance"; }
  testing::Run Apply(std::vector<std::string> extra, const std::string& format = "table") {
    std::vector<std::string> args = {"apply", "-f", "compliance"};
    args.insert(args.end(), extra.begin(), extra.end());
    return c_.Exec(args, format);
  }

  Commands c_;
  std::optional<base::TempDir> tmp_;
  fs::path saved_cwd_;
};

constexpr const char* kPolicy =
    "apiVersion: quillbeam.dev/v1\nkind: Policy\nmetadata:\n  name: {}\nspec:\n  policies:\n"
    "  - kind: EVIDENCE\n    embedded: |\n      package main\n      result := {{\"skipped\": "
    "false}}\n";
constexpr const char* kRequirement =
    "apiVersion: quillbeam.dev/v1\nkind: Requirement\nmetadata:\n  name: {}\n"
    "  description: {}\nspec:\n  policies:\n  - ref: {}\n";
constexpr const char* kFramework =
    "apiVersion: quillbeam.dev/v1\nkind: Framework\nmetadata:\n  name: release-gates\nspec:\n"
    "  sections:\n  - name: build\n    requirements:\n    - ref: signed-build\n"
    "    - ref: reviewed-code\n";

TEST_F(ApplyCmd, DryRunThenApplyOfAFramework) {
  Write("policies.yaml",
        fmt::format(kPolicy, "build-signed") + "---\n" + fmt::format(kPolicy, "review-done"));
  Write("requirements/all.yaml",
        fmt::format(kRequirement, "signed-build", "builds are signed", "build-signed") + "---\n" +
            fmt::format(kRequirement, "reviewed-code", "code is reviewed", "review-done"));
  Write("framework.yaml", kFramework);
  Write(".github/workflows/ci.yml", "on: push\njobs: {}\n");
  Write("notes.yaml", "kind: Runbook\nmetadata:\n  name: x\n");

  auto r = Apply({"--dry-run", "--exclude", ".github/**"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, Golden("apply_dry_run.txt", r.out));
  EXPECT_TRUE(c_.backend.server->CallsOf("/backend.v1.FrameworksService/Apply").size() <= 1u);

  r = Apply({"--exclude", ".github/**"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, Golden("apply_created.txt", r.out));

  // A changed requirement: its revision moves on.
  Write("requirements/all.yaml",
        fmt::format(kRequirement, "signed-build", "every build is signed", "build-signed") +
            "---\n" +
            fmt::format(kRequirement, "reviewed-code", "code is reviewed", "review-done"));
  r = Apply({"--dry-run", "--exclude", ".github/**"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, Golden("apply_update_dry_run.json", r.out));
  r = Apply({"--exclude", ".github/**"}, "text");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "  signed-build                             updated (rev 1 → 2)\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "  Requirements:      1 updated, 1 unchanged\n")) << r.out;
}

TEST_F(ApplyCmd, EmptyFoldersFlagsAndFormats) {
  auto r = Apply({});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No YAML files found in \"compliance\", nothing to apply\n");
  r = Apply({}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out,
            "{\n   \"dryRun\": false,\n   \"resources\": null,\n   \"summary\": {\n"
            "      \"total\": 0\n   }\n}\n");

  size_t calls = c_.backend.CallCount();
  r = Apply({"--offline"});
  EXPECT_EQ(r.Error(), "--offline can only be used with --dry-run");
  r = c_.Exec({"apply"});
  EXPECT_EQ(r.Error(), "required flag(s) \"file\" not set");
  EXPECT_EQ(c_.backend.CallCount(), calls);

  // Every file excluded: only the skipped section. A comma is part of a
  // pattern, not a separator.
  Write("a,b.yaml", fmt::format(kPolicy, "p"));
  Write("c.yaml", fmt::format(kPolicy, "q"));
  r = Apply({"--dry-run", "--offline", "--exclude", "a,b.yaml", "--exclude", "c.yaml"}, "yaml");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "\nSkipped\n  compliance/a,b.yaml" + std::string(22, ' ') +
                       "excluded by pattern\n  compliance/c.yaml" + std::string(24, ' ') +
                       "excluded by pattern\n");
}

TEST_F(ApplyCmd, BadFilesFailAfterTheReportOfWhatWasApplied) {
  Write("good.yaml", fmt::format(kPolicy, "fine"));
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"non-mapping document", [&] { Write("bad.yaml", "- just\n- a list\n"); }, "bad.yaml"},
      {"alias bomb",
       [&] {
         std::string bomb = "kind: Policy\nmetadata:\n  name: bomb\na0: &a0 [x, x, x, x, x, x]\n";
         for (int i = 1; i < 30; ++i)
           bomb +=
               fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
         Write("bad.yaml", bomb);
       },
       "bad.yaml"},
      // Links to folders are not followed; a file link to itself is read.
      {"symlink loop",
       [&] {
         fs::create_directories(Dir() / "loop");
         fs::create_directory_symlink(Dir() / "loop", Dir() / "loop" / "again");
         fs::create_symlink(Dir() / "bad.yaml", Dir() / "bad.yaml");
       },
       "bad.yaml"},
  };
  for (const auto& cs : cases) {
    fs::remove(Dir() / "bad.yaml");
    fs::remove_all(Dir() / "loop");
    cs.make();
    auto r = Apply({});
    ASSERT_FALSE(r.status) << cs.name;
    EXPECT_TRUE(Contains(r.Error(), cs.want)) << cs.name << ": " << r.Error();
    EXPECT_LT(r.Error().size(), 2000u) << cs.name;
    EXPECT_TRUE(r.out.starts_with("Policies\n  fine ")) << cs.name << ": " << r.out;
  }
}

}  // namespace
}  // namespace qb::platformcmd
