// The graft in process: the pre-run wrapper, the platform `version` and its
// banner.
#include "platformcmd/root.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>

#include "fakebackend/status_fake.h"
#include "frame/build_info.h"
#include "frame/root.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;

// Draws the banner with the installed figlet and trims it to the form Banner() keeps. An empty
// result means that the program could not be run.
std::string Figlet() {
  FILE* p = ::popen("figlet -W -f standard Quillbeam 2>/dev/null", "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A shell that does not find the program exits with 127, so the caller skips the comparison
  // instead of failing it.
  if (::pclose(p) != 0) return "";
  // Trailing blanks of every row and the empty bottom row go.
  std::string rows, line;
  std::istringstream in(out);
  while (std::getline(in, line)) {
    // For "ab  " the last other character is at 1, so erasing from 2 leaves "ab". In a row of
    // blanks the search gives npos, and npos + 1 wraps to 0, which empties the row.
    line.erase(line.find_last_not_of(' ') + 1);
    rows += line + "\n";
  }
  while (rows.ends_with("\n\n")) rows.pop_back();
  return rows;
}

TEST(Version, BannerIsFigletsStandardFont) {
  std::string want = Figlet();
  if (want.empty()) GTEST_SKIP() << "figlet is not installed";
  EXPECT_EQ(Banner(), want);
}

// A root with the graft and a test command of each kind.
struct Grafted {
  // The lambdas capture `this`, so a Grafted has to stay where it was built; a moved one would
  // leave them counting in the old object.
  std::unique_ptr<cli::Command> root = cli::Command::New({
      .use = "quillbeam",
      .persistent_pre_run = [this](cli::Command&, const cli::Args&) -> base::Status {
        core_runs++;
        return base::Ok();
      },
  });
  int core_runs = 0, runs = 0;
  std::ostringstream sink;
  Grafted() {
    // Declared before the graft, so RootCmd takes the path where `yes` exists already.
    root->PersistentFlags().Bool("yes", "y", false, "Skip confirmation");
    root->SetOut(&sink);
    root->SetErr(&sink);
    EXPECT_TRUE(RootCmd(*root));
    // The two commands differ in the annotation alone. They join after RootCmd, which shows that
    // the wrapped pre-run covers later commands too.
    for (bool skip : {false, true}) {
      cli::Annotations a;
      if (skip) a[frame::kSkipActionOptsInit] = "true";
      root->AddCommand(cli::Command::New({
          .use = skip ? "skipping" : "building",
          .run = [this](cli::Command&, const cli::Args&) -> base::Status {
            runs++;
            return base::Ok();
          },
          .annotations = a,
      }));
    }
  }
};

TEST(PreRunWrapper, BuildsThePlatformOptionsUnlessSkipped) {
  Commands c;
  auto global = std::make_unique<frame::ActionsOpts>(c.backend.global);
  frame::SetGlobalActionOpts(std::move(global));
  // No address makes the options fail. The core pre-run has run by then, so core_runs is 1 while
  // runs stays 0.
  frame::Settings::Global().Set("platform.API", "");
  Grafted g;
  auto r = g.root->Execute({"building"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(),
            "failed to create platform client: platform API endpoint is required");
  EXPECT_EQ(g.core_runs, 1);
  EXPECT_EQ(g.runs, 0);
  r = g.root->Execute({"skipping"});
  EXPECT_TRUE(r.status) << r.status.error().Message();
  // The one run is that of "skipping"; the failed "building" added none.
  EXPECT_EQ(g.runs, 1);

  // Built-ins registered on the options for every command that builds them.
  frame::Settings::Global().Set("platform.API", c.backend.server->URL());
  int registered = 0;
  // Kept to be put back at the end, as the registrar is shared by the whole process.
  BuiltinsRegistrar real = PlatformBuiltinsRegistrar();
  EXPECT_TRUE(real);
  PlatformBuiltinsRegistrar() = [&](const platform::ActionOpts& o) -> base::Status {
    EXPECT_TRUE(o.client);
    registered++;
    return base::Ok();
  };
  Grafted g2;
  EXPECT_TRUE(g2.root->Execute({"building"}).status);
  EXPECT_TRUE(g2.root->Execute({"skipping"}).status);
  // Two commands ran but only "building" got past the annotation, so the count is 1 and not 2.
  EXPECT_EQ(registered, 1);
  // The replacement refers to the local `registered`, so it must not outlive this test.
  PlatformBuiltinsRegistrar() = real;
}

// One command object is run for each form in turn, reading the settings and the global options
// afresh every time; `out` is emptied between runs because they all write to it.
TEST(Version, ReportsThePlatformsVersion) {
  Commands c;
  fakebackend::InstallStatus(*c.backend.server, c.backend.model, {.version = "1.2.3"});
  std::ostringstream out;
  frame::SetStdout(&out);
  auto global = std::make_unique<frame::ActionsOpts>(c.backend.global);
  global->output_format = "json";
  frame::SetGlobalActionOpts(std::move(global));
  auto cmd = NewVersionCmd();
  EXPECT_EQ(cmd->Annotation(frame::kSkipUpdateNotifier), "true");
  ASSERT_TRUE(cmd->Execute({}).status);
  // A "dev" build keeps its name, while a numbered one gains a "v", as the server's "1.2.3"
  // becomes "v1.2.3".
  std::string cli = frame::Version() == "dev" ? "dev" : "v" + frame::Version();
  EXPECT_EQ(out.str(),
            "{\n   \"cli\": \"" + cli +
                "\",\n   \"control_plane\": \"unknown\",\n   \"platform\": \"v1.2.3\"\n}\n");

  out.str("");
  frame::GlobalActionOpts()->output_format = "yaml";  // any other format: the banner form
  ASSERT_TRUE(cmd->Execute({}).status);
  EXPECT_TRUE(out.str().starts_with(Banner())) << out.str();
  EXPECT_TRUE(
      Contains(out.str(), "\n\n  CLI Version:     " + cli + "\n  Server Version:  v1.2.3\n"))
      << out.str();
  // The server's version is its own text: printed, its control characters
  // and line breaks are escaped.
  fakebackend::InstallStatus(*c.backend.server, c.backend.model,
                             {.version = "1.2.3\x1b]0;pwned\x07\n  Server Version:  9.9.9"});
  out.str("");
  ASSERT_TRUE(cmd->Execute({}).status);
  EXPECT_TRUE(Contains(out.str(),
                       "  Server Version:  v1.2.3\\x1b]0;pwned\\x07\\n  Server "
                       "Version:  9.9.9\n"))
      << out.str();
  // Searches the whole output and not just the server row, since the update status below it is
  // given the version too.
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  // An unreachable platform reads "unknown".
  frame::Settings::Global().Set("platform.API", "http://127.0.0.1:1");
  out.str("");
  // The command still succeeds: a failed call only leaves the placeholder in place.
  ASSERT_TRUE(cmd->Execute({}).status);
  EXPECT_TRUE(Contains(out.str(), "  Server Version:  unknown\n")) << out.str();
  // Output must stop pointing at `out` before that stream is destroyed.
  frame::SetStdout(nullptr);
}

}  // namespace
}  // namespace qb::platformcmd
