#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"

namespace cli {
namespace {

RunFunc Ok() {
  return [](Command&, const Args&) { return base::Ok(); };
}

struct Fixture {
  std::ostringstream out, err;
  std::unique_ptr<Command> root =
      Command::New({.use = "tool", .short_help = "Tool CLI", .long_help = "Tool CLI\n\nMore.\n"});
  Fixture() {
    root->SetOut(&out);
    root->SetErr(&err);
    root->PersistentFlags().String("output", "o", "table", "Output format");
    root->PersistentFlags().Bool("debug", "", false, "Enable debug mode");
    Command* v = root->AddCommand(Command::New({
        .use = "verify file-or-url",
        .aliases = {"v"},
        .short_help = "Verify a thing",
        .example = "  tool verify x",
        .run = Ok(),
    }));
    v->Flags().Duration("timeout", "", std::chrono::minutes(1), "how long to `wait`");
    v->Flags().StringList("file", "f", {}, "files to read\nmore than one");
    v->Flags().Int("count", "", 3, "count");
    v->Flags().String("secret", "", "", "hidden").Hidden();
    root->AddCommand(Command::New({.use = "hidden", .hidden = true, .run = Ok()}));
    root->AddCommand(Command::New({.use = "old", .deprecated = "gone", .run = Ok()}));
    root->AddCommand(Command::New({.use = "group"}))
        ->AddCommand(Command::New({.use = "leaf", .run = Ok()}));
  }
};

TEST(Help, Layout) {
  struct Case {
    Args args;
    std::string want;
  };
  const Case kCases[] = {
      {{"--help"},
       "Tool CLI\n"
       "\n"
       "More.\n"
       "\n"
       "Usage:\n"
       "  tool [command]\n"
       "\n"
       "Available Commands:\n"
       "  completion  Generate the autocompletion script for the specified shell\n"
       "  group       \n"
       "  verify      Verify a thing\n"
       "\n"
       "Flags:\n"
       "      --debug           Enable debug mode\n"
       "  -h, --help            help for tool\n"
       "  -o, --output string   Output format (default \"table\")\n"
       "\n"
       "Use \"tool [command] --help\" for more information about a command.\n"},
      {{"v", "-h"},
       "Verify a thing\n"
       "\n"
       "Usage:\n"
       "  tool verify file-or-url [flags]\n"
       "\n"
       "Aliases:\n"
       "  verify, v\n"
       "\n"
       "Examples:\n"
       "  tool verify x\n"
       "\n"
       "Flags:\n"
       "      --count int      count (default 3)\n"
       "  -f, --file strings   files to read\n"
       "                       more than one\n"
       "  -h, --help           help for verify\n"
       "      --timeout wait   how long to wait (default 1m0s)\n"
       "\n"
       "Global Flags:\n"
       "      --debug           Enable debug mode\n"
       "  -o, --output string   Output format (default \"table\")\n"},
  };
  for (const Case& c : kCases) {
    Fixture f;
    ExecuteResult r = f.root->Execute(c.args);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(f.out.str(), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(Help, MatchesHelpText) {
  Fixture f;
  ASSERT_TRUE(f.root->Execute({"group"}).status);
  EXPECT_EQ(f.out.str(), f.root->FindCommand({"group"})->HelpText());
  EXPECT_EQ(f.out.str().find("Usage:\n  tool group [command]\n\nAvailable Commands:\n  leaf"), 0u)
      << f.out.str();
}

}  // namespace
}  // namespace cli

namespace cli {
namespace {

TEST(Help, KeepsDefinitionOrderWhenAsked) {
  auto root = Command::New({.use = "tool"});
  std::ostringstream out;
  root->SetOut(&out);
  Command* c = root->AddCommand(Command::New({.use = "create", .run = Ok()}));
  c->Flags().String("name", "", "", "name");
  c->Flags().String("description", "", "", "description");
  c->Flags().SetSortedInHelp(false);
  ASSERT_TRUE(root->Execute({"create", "--help"}).status.has_value());
  std::string text = out.str();
  EXPECT_LT(text.find("--name"), text.find("--description")) << text;
}

// A lazy usage text is built only when the command's help is shown, once.
TEST(Help, LazyUsageBuiltOnlyForItsOwnHelp) {
  auto root = Command::New({.use = "tool"});
  std::ostringstream out;
  root->SetOut(&out);
  Command* c = root->AddCommand(Command::New({.use = "create", .run = Ok()}));
  root->AddCommand(Command::New({.use = "other", .run = Ok()}));
  int built = 0;
  c->Flags().String("kind", "", "", "").LazyUsage([&] {
    ++built;
    return std::string("kind of the thing: [\"A\" \"B\"]");
  });
  ASSERT_TRUE(root->Execute({"--help"}).status.has_value());
  ASSERT_TRUE(root->Execute({"other", "--help"}).status.has_value());
  ASSERT_TRUE(root->Execute({"create", "--kind", "A"}).status.has_value());
  EXPECT_EQ(built, 0);
  ASSERT_TRUE(root->Execute({"create", "--help"}).status.has_value());
  ASSERT_TRUE(root->Execute({"create", "--help"}).status.has_value());
  EXPECT_EQ(built, 1);
  EXPECT_NE(out.str().find("kind of the thing: [\"A\" \"B\"]"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace cli
