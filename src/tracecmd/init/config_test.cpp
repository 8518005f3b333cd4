/*
 * Checks how flags, the settings file and the default combine into a resolved configuration, and
 * what saving one does to the file. Resolution runs inside a real command tree, because whether a
 * flag was given is known only after parsing. Both the resolved values and their save flags are
 * compared, since the flags decide what a later save writes.
 */
#include "tracecmd/init/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "cli/command.h"

namespace qb::tracecmd::init {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory as the repository root, empty until the test writes a settings
// file into it.
class TraceInitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart; a directory
    // left by an earlier run under the same name is cleared first.
    root_ = fs::temp_directory_path() /
            ("qb-initcfg-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A `trace init` with the flags this resolution reads, under a root with
  // the global --org.
  base::Result<TraceInitConfig> Resolve(std::vector<std::string> args,
                                        const std::string& project = "") {
    auto root = cli::Command::New({.use = "quillbeam"});
    std::string org, workflow;
    bool require = false;
    // Registered on the parent as a persistent flag, so the resolution must find an inherited flag
    // as well as the command's own.
    root->PersistentFlags().StringVar(&org, "org", "n", "", "organization");
    // Starts as a failure, so a callback that never ran cannot pass for a resolved configuration.
    base::Result<TraceInitConfig> out = base::Fail("not run");
    auto init = cli::Command::New({.use = "init", .run = [&](cli::Command& c, const cli::Args&) {
                                     out = ResolveTraceInitConfig(c, root_, project);
                                     return base::Status();
                                   }});
    init->Flags().StringVar(&workflow, "workflow", "", "", "");
    init->Flags().BoolVar(&require, "require-trace", "", false, "");
    root->AddCommand(std::move(init));
    args.insert(args.begin(), "init");
    auto r = root->Execute(args);
    // A parse failure is reported here; a failure of the resolution itself travels in `out`.
    if (!r.status) return base::Fail(r.status.error());
    return out;
  }

  fs::path root_;
};

TEST_F(TraceInitConfigTest, OnlyWhatTheCommandLineGaveIsSaved) {
  std::ofstream(root_ / ".quillbeam.yml")
      << "# team settings\norganization: file-org\nprojectName: file-app\nworkflowName: file-wf\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string project_flag;
    std::string org, project, workflow;
    bool save_org, save_project, save_workflow, save_require, require;
  };
  // The last two rows separate "given" from "has a value": an empty workflow and a false boolean
  // both set their save flags, though neither differs from what an absent flag would hold.
  const std::vector<Case> cases = {
      {"nothing given: the file's values, nothing saved",
       {},
       "",
       "file-org",
       "file-app",
       "file-wf",
       false,
       false,
       false,
       false,
       false},
      {"flags given",
       {"--org", "acme", "--workflow", "w", "--require-trace"},
       "app",
       "acme",
       "app",
       "w",
       true,
       true,
       true,
       true,
       true},
      {"--workflow empty saves the default",
       {"--workflow="},
       "",
       "file-org",
       "file-app",
       "ai-coding-session",
       false,
       false,
       true,
       false,
       false},
      {"--require-trace=false is saved too",
       {"--require-trace=false"},
       "",
       "file-org",
       "file-app",
       "file-wf",
       false,
       false,
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Resolve(c.args, c.project_flag);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->organization, c.org);
    EXPECT_EQ(cfg->project, c.project);
    EXPECT_EQ(cfg->workflow, c.workflow);
    EXPECT_EQ(cfg->save_organization, c.save_org);
    EXPECT_EQ(cfg->save_project, c.save_project);
    EXPECT_EQ(cfg->save_workflow, c.save_workflow);
    EXPECT_EQ(cfg->save_require_trace, c.save_require);
    EXPECT_EQ(cfg->require_trace, c.require);
  }
}

TEST_F(TraceInitConfigTest, NoFileGivesTheDefaultWorkflow) {
  auto cfg = Resolve({});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->workflow, "ai-coding-session");
  EXPECT_EQ(cfg->project, "");
}

// The file here ends in .yaml: saving must update it in place and not start a .yml beside it.
TEST_F(TraceInitConfigTest, SaveKeepsCommentsAndWritesOnlyFlaggedKeys) {
  std::ofstream(root_ / ".quillbeam.yaml") << "# keep me\nprojectName: old  # and me\n";
  // The workflow has a value but no save flag, so it must be missing from the result.
  TraceInitConfig cfg{.project = "new",
                      .workflow = "not-saved",
                      .require_trace = true,
                      .trace_storage = "LOCAL",
                      .save_project = true,
                      .save_require_trace = true,
                      .save_trace_storage = true};
  ASSERT_TRUE(cfg.Save(root_, base::Logger()));
  EXPECT_FALSE(fs::exists(root_ / ".quillbeam.yml"));
  // The project is replaced on its own line with its trailing comment kept; the two new keys are
  // appended in the order of the save table.
  EXPECT_EQ(*base::ReadFile(root_ / ".quillbeam.yaml"),
            "# keep me\nprojectName: new  # and me\ntraceStorage: LOCAL\ntraceRequired: true\n");
}

}  // namespace
}  // namespace qb::tracecmd::init
