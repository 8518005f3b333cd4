// The command groups as a list: the root's order comes from the positions,
// a layer above can replace a group by name or put one between two others,
// and the names in the list are the names of the commands they build. A
// command tree owns its flag values: two trees built in one process do not
// see each other's.
#include "app/groups.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "frame/build_info.h"
#include "frame/output.h"
#include "frame/settings.h"

namespace qb::app {
namespace {

std::vector<std::string> Names(cli::Command& root) {
  std::vector<std::string> out;
  for (cli::Command* c : root.Commands()) out.push_back(c->Name());
  return out;
}

std::unique_ptr<cli::Command> Leaf(const std::string& name) {
  return cli::Command::New({.use = name, .short_help = name});
}

TEST(CommandGroups, RootKeepsItsFixedOrder) {
  auto root = frame::NewRootCmd(base::Logger(), CoreGroups());
  EXPECT_EQ(Names(*root),
            (std::vector<std::string>{"workflow", "auth", "version", "attestation", "artifact",
                                      "config", "integration", "organization", "cas-backend",
                                      "discover", "policy", "apply", "trace", "telemetry"}));
  for (const frame::CommandGroup& g : CoreGroups()) EXPECT_EQ(g.make()->Name(), g.name);
  // The graft keeps the core's order, takes the core `apply` out and adds the
  // platform's groups after it.
  ASSERT_TRUE(Graft(*root));
  const std::vector<std::string> grafted = {"workflow",     "auth",
                                            "version",      "attestation",
                                            "artifact",     "config",
                                            "integration",  "organization",
                                            "cas-backend",  "discover",
                                            "policy",       "trace",
                                            "telemetry",    "gather-runner-context",
                                            "policy-group", "project",
                                            "evidence",     "admin",
                                            "framework",    "requirement",
                                            "environment",  "deployment",
                                            "apply",        "workflow-template",
                                            "product",      "transform",
                                            "finding",      "knowledge-base"};
  EXPECT_EQ(Names(*root), grafted);
}

TEST(CommandGroups, GraftedHelpAliasesAndHiddenGroups) {
  auto root = frame::NewRootCmd(base::Logger(), CoreGroups());
  ASSERT_TRUE(Graft(*root));
  std::string help = root->HelpText();
  EXPECT_EQ(help.find("\n  admin "), std::string::npos) << help;
  EXPECT_NE(help.find("\n  knowledge-base "), std::string::npos) << help;
  std::string policy = root->FindCommand({"policy"})->HelpText();
  for (const char* sub : {"develop", "list", "describe", "create", "update", "delete"})
    EXPECT_NE(policy.find(std::string("\n  ") + sub + " "), std::string::npos) << sub << policy;
  EXPECT_EQ(policy.find("apply"), std::string::npos) << policy;
  // Aliases reach the same commands; the hidden group runs like any other.
  for (std::vector<std::string> path : {std::vector<std::string>{"admin", "token", "ls"},
                                        {"admin", "feature-flag", "ls"},
                                        {"fw", "list"},
                                        {"rq", "list"},
                                        {"req", "list"},
                                        {"findings", "list"},
                                        {"finding", "assessments", "list"},
                                        {"kb", "list"},
                                        {"wf-template", "list"}}) {
    auto found = root->Find(path);
    ASSERT_TRUE(found) << path[0];
    EXPECT_EQ(found->cmd->Name(), "list") << path[0];
  }
  // The integration group keeps its core short help over the platform's subgroups.
  cli::Command* integration = root->FindCommand({"integration"});
  EXPECT_EQ(integration->Short(), "Third party integrations");
  cli::Command* attached = integration->FindCommand({"attached"});
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->Short(),
            "Integrations attached to organization, products, projects or workflows");
  std::string attach = attached->FindCommand({"attach"})->HelpText();
  EXPECT_NE(attach.find("remediation-pr-created, system-events"), std::string::npos) << attach;
}

// What the root's help and completion show of a group: what a run that goes
// elsewhere knows of it before it is built.
struct Listing {
  std::string name, short_help;
  std::vector<std::string> aliases;
  bool hidden = false;
  bool operator==(const Listing&) const = default;
};

std::vector<Listing> Listings(const std::vector<cli::Command*>& cmds) {
  std::vector<Listing> out;
  for (const cli::Command* c : cmds)
    out.push_back({c->Name(), c->Short(), c->Aliases(), c->IsHidden()});
  return out;
}

TEST(CommandGroups, ListedAsBuiltWithoutBuildingThem) {
  auto root = frame::NewRootCmd(base::Logger(), CoreGroups());
  ASSERT_TRUE(Graft(*root));
  std::ostringstream out;
  root->SetOut(&out);
  ASSERT_TRUE(root->Execute({"--help"}).status);
  std::string help = out.str();
  out.str("");
  ASSERT_TRUE(root->Execute({"__complete", ""}).status);
  std::string completion = out.str();
  std::vector<Listing> listed = Listings(root->Entries());
  for (cli::Command* c : root->Entries()) {
    if (c->Name() == "completion" || c->Name() == "__complete") continue;
    EXPECT_TRUE(c->IsLazy()) << c->Name() << " built for the root's help";
  }

  EXPECT_EQ(Listings(root->Commands()), listed);
  out.str("");
  ASSERT_TRUE(root->Execute({"__complete", ""}).status);
  EXPECT_EQ(out.str(), completion);
  EXPECT_EQ(root->HelpText(), help);
}

TEST(CommandGroups, ALayerAboveInsertsAndReplaces) {
  frame::CommandGroups groups = {
      {"b", 200, [] { return Leaf("b"); }},
      {"a", 100, [] { return Leaf("a"); }},
      {"late", 2000, [] { return Leaf("late"); }},
  };
  // Between two groups, beside the frame's own config, and at an equal
  // position after the one already there.
  groups.push_back({"between", 150, [] { return Leaf("between"); }});
  groups.push_back(
      {"after-config", frame::kConfigGroupPosition + 1, [] { return Leaf("after-config"); }});
  groups.push_back({"b2", 200, [] { return Leaf("b2"); }});
  EXPECT_TRUE(frame::ReplaceGroup(groups, "a", [] { return Leaf("a-routed"); }));
  EXPECT_FALSE(frame::ReplaceGroup(groups, "absent", [] { return Leaf("x"); }));

  auto root = frame::NewRootCmd(base::Logger(), groups);
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"a-routed", "between", "b", "b2", "config",
                                                    "after-config", "late"}));
}

// Every flag of the tree, by command path and name.
std::map<std::string, cli::Flag*> AllFlags(cli::Command& root) {
  std::map<std::string, cli::Flag*> out;
  std::function<void(cli::Command&)> walk = [&](cli::Command& c) {
    for (cli::Flag* f : c.LocalFlags()) out[c.CommandPath() + " --" + f->Name()] = f;
    for (cli::Command* child : c.Commands()) walk(*child);
  };
  walk(root);
  return out;
}

// A value the flag takes that differs from the one it has.
base::Status SetOtherValue(cli::Flag& f) {
  if (f.IsBool()) return f.Set(f.ValueText() == "true" ? "false" : "true");
  for (const char* v : {"7", "7s", "k=v"})
    if (f.Set(v)) return base::Ok();
  return base::Failf("no value fits flag {}", f.Name());
}

TEST(CommandGroups, FlagsBelongToTheTree) {
  auto a = frame::NewRootCmd(base::Logger(), CoreGroups());
  auto b = frame::NewRootCmd(base::Logger(), CoreGroups());
  auto in_a = AllFlags(*a);
  auto in_b = AllFlags(*b);
  ASSERT_EQ(in_a.size(), in_b.size());
  std::map<std::string, std::string> before;
  for (const auto& [path, f] : in_b) before[path] = f->ValueText();
  for (const auto& [path, f] : in_a) ASSERT_TRUE(SetOtherValue(*f)) << path;
  for (const auto& [path, f] : in_b) EXPECT_EQ(f->ValueText(), before[path]) << path;
}

TEST(CommandGroups, EachTreeRunsWithItsOwnFlags) {
  auto dir = base::TempDir::Create("qb-groups");
  ASSERT_TRUE(dir);
  setenv("XDG_CONFIG_HOME", dir->path().c_str(), 1);
  unsetenv("QUILLBEAM_CONTROL_PLANE_API");
  // A settings file that is missing is created with the flags of the run
  // that creates it; an existing one keeps the two runs apart.
  std::filesystem::create_directories(dir->path() / "quillbeam");
  for (const char* name : {"config.toml", "config.devel.toml"})
    ASSERT_TRUE(base::WriteFileAtomic(dir->path() / "quillbeam" / name, "", 0600));
  auto a = frame::NewRootCmd(base::Logger(), CoreGroups());
  auto b = frame::NewRootCmd(base::Logger(), CoreGroups());
  std::ostringstream out;
  frame::SetStdout(&out);
  auto ra = a->Execute({"config", "view", "--control-plane", "a.example:443"});
  std::string from_a = out.str();
  out.str("");
  auto rb = b->Execute({"config", "view"});
  std::string from_b = out.str();
  frame::SetStdout(nullptr);
  ASSERT_TRUE(ra.status) << ra.status.error().Message();
  ASSERT_TRUE(rb.status) << rb.status.error().Message();
  EXPECT_NE(from_a.find("control-plane: a.example:443\n"), std::string::npos) << from_a;
  EXPECT_EQ(from_b.find("a.example"), std::string::npos) << from_b;
  EXPECT_NE(from_b.find("control-plane: "), std::string::npos) << from_b;
  EXPECT_EQ(frame::Flags().control_plane, frame::kDefaultControlPlane);
}

TEST(Settings, ReadOnlyRunLeavesTheFileMissingUntilItSavesOne) {
  auto dir = base::TempDir::Create("qb-settings");
  ASSERT_TRUE(dir);
  setenv("XDG_CONFIG_HOME", dir->path().c_str(), 1);
  // The settings render every bound flag: this tree's, grafted as a run's.
  auto root = frame::NewRootCmd(base::Logger(), CoreGroups());
  ASSERT_TRUE(Graft(*root));
  ASSERT_TRUE(frame::InitConfigFile({}, /*create=*/false));
  EXPECT_FALSE(std::filesystem::exists(dir->path() / "quillbeam"));
  // The organisation the pre-run adopts is still saved.
  ASSERT_TRUE(frame::SetLocalOrganization("acme"));
  auto text = base::ReadFile(frame::Settings::Global().ConfigFileUsed());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("acme"), std::string::npos) << *text;
}

}  // namespace
}  // namespace qb::app
