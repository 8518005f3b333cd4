// Lazy branches: the parent lists a placeholder as the command it stands
// for, a run builds only the branches it walks into, and edits made before
// the build reach the built command.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"

namespace cli {
namespace {

RunFunc Record(std::vector<std::string>& calls) {
  return [&calls](Command& cmd, const Args&) {
    calls.push_back(cmd.CommandPath());
    return base::Ok();
  };
}

// "tool" with "report" (alias "rp"), "zone" and a hidden "debug", each a
// group with one leaf "list" and a `--limit` flag on that leaf.
struct Tree {
  std::vector<std::string> built;
  std::vector<std::string> calls;
  std::ostringstream out;
  std::unique_ptr<Command> root;

  CommandBuilder Group(const std::string& name, std::string short_help, bool hidden) {
    return [this, name, short_help, hidden] {
      built.push_back(name);
      auto g = Command::New({.use = name,
                             .aliases = name == "report" ? std::vector<std::string>{"rp"}
                                                         : std::vector<std::string>{},
                             .short_help = short_help,
                             .hidden = hidden});
      Command* leaf =
          g->AddCommand(Command::New({.use = "list", .short_help = "List", .run = Record(calls)}));
      leaf->Flags().Int("limit", "", 10, "How many");
      return g;
    };
  }

  explicit Tree(bool lazy) {
    root = Command::New({.use = "tool"});
    root->SetOut(&out);
    root->PersistentFlags().Bool("debug-log", "", false, "Debug");
    struct Row {
      std::string name, short_help;
      bool hidden;
    };
    for (const Row& r : {Row{"report", "Reports", false}, Row{"zone", "Zones", false},
                         Row{"debug", "Debugging", true}}) {
      CommandBuilder make = Group(r.name, r.short_help, r.hidden);
      if (!lazy) {
        root->AddCommand(make());
        continue;
      }
      root->AddCommand(Command::Lazy({
          .use = r.name,
          .aliases =
              r.name == "report" ? std::vector<std::string>{"rp"} : std::vector<std::string>{},
          .short_help = r.short_help,
          .hidden = r.hidden,
          .build = make,
      }));
    }
    built.clear();
  }

  std::string Run(const Args& args) {
    out.str("");
    auto r = root->Execute(args);
    if (!r.status) return "error: " + r.status.error().Message();
    return out.str();
  }
};

TEST(Lazy, ListsLikeTheBuiltTreeAndBuildsNothingForIt) {
  const Args kRuns[] = {{"--help"}, {"__complete", ""}, {"__complete", "r"}, {"nope"}};
  for (const Args& args : kRuns) {
    Tree lazy(true), eager(false);
    EXPECT_EQ(lazy.Run(args), eager.Run(args)) << args[0];
    EXPECT_TRUE(lazy.built.empty()) << args[0];
  }
}

TEST(Lazy, RunBuildsOnlyTheBranchItWalksInto) {
  struct Case {
    Args args;
    std::vector<std::string> built;
    std::vector<std::string> calls;
  };
  const Case kCases[] = {
      {{"report", "list", "--limit", "3"}, {"report"}, {"tool report list"}},
      {{"--debug-log", "rp", "list"}, {"report"}, {"tool report list"}},
      {{"debug", "list"}, {"debug"}, {"tool debug list"}},
      {{"zone", "--help"}, {"zone"}, {}},
      {{"__complete", "zone", "list", "--l"}, {"zone"}, {}},
  };
  for (const Case& c : kCases) {
    Tree lazy(true), eager(false);
    EXPECT_EQ(lazy.Run(c.args), eager.Run(c.args)) << c.args[0];
    EXPECT_EQ(lazy.built, c.built) << c.args[0];
    EXPECT_EQ(lazy.calls, c.calls) << c.args[0];
  }
}

TEST(Lazy, EditsReachTheBuiltCommandInOrder) {
  Tree t(true);
  std::vector<std::string> seen;
  int before = 0;
  t.root->SetBeforeBuild([&] { ++before; });
  EXPECT_TRUE(t.root->Amend("report", [&](Command& c) { seen.push_back("1:" + c.Short()); }));
  EXPECT_TRUE(t.root->Amend("report", [&](Command& c) {
    seen.push_back("2");
    c.SetShort("Changed");
  }));
  EXPECT_FALSE(t.root->Amend("absent", [&](Command&) { seen.push_back("absent"); }));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(t.root->Entries()[0]->IsLazy());

  Command* report = t.root->FindCommand({"report"});
  ASSERT_NE(report, nullptr);
  EXPECT_FALSE(report->IsLazy());
  EXPECT_EQ(report->Parent(), t.root.get());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:Reports", "2"}));
  EXPECT_EQ(report->Short(), "Changed");
  EXPECT_EQ(before, 1);
  // Once built, an edit runs at once and nothing is built twice.
  EXPECT_TRUE(t.root->Amend("report", [&](Command&) { seen.push_back("3"); }));
  EXPECT_EQ(seen.back(), "3");
  EXPECT_EQ(t.root->FindCommand({"report", "list"})->Parent(), report);
  EXPECT_EQ(t.built, std::vector<std::string>{"report"});

  // Commands() builds every branch, each once.
  std::vector<std::string> names;
  for (Command* c : t.root->Commands()) {
    EXPECT_FALSE(c->IsLazy());
    names.push_back(c->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"report", "zone", "debug"}));
  EXPECT_EQ(t.built, (std::vector<std::string>{"report", "zone", "debug"}));
  EXPECT_EQ(before, 3);
}

TEST(Lazy, ReplacedOrRemovedBeforeItsBuild) {
  Tree t(true);
  bool edited = false;
  t.root->Amend("zone", [&](Command&) { edited = true; });
  t.root->ReplaceCommand("zone", Command::New({.use = "zone", .run = Record(t.calls)}));
  t.root->RemoveCommand(t.root->Entries()[0]);
  EXPECT_EQ(t.Run({"zone"}), "");
  EXPECT_EQ(t.calls, std::vector<std::string>{"tool zone"});
  EXPECT_EQ(t.Run({"report", "list"}), "error: unknown command \"report\" for \"tool\"");
  EXPECT_FALSE(edited);
  EXPECT_TRUE(t.built.empty());
}

}  // namespace
}  // namespace cli
