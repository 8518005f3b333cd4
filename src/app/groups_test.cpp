// The command groups as a list: the root's order comes from the positions,
// a layer above can replace a group by name or put one between two others,
// and the names in the list are the names of the commands they build.
#include "app/groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  EXPECT_EQ(Names(*root), (std::vector<std::string>{
                              "workflow", "auth", "version", "attestation", "artifact", "config",
                              "integration", "organization", "cas-backend", "discover", "policy",
                              "apply", "telemetry", "gather-runner-context", "transform"}));
  for (const frame::CommandGroup& g : CoreGroups()) EXPECT_EQ(g.make()->Name(), g.name);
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
  groups.push_back({"after-config", frame::kConfigGroupPosition + 1,
                    [] { return Leaf("after-config"); }});
  groups.push_back({"b2", 200, [] { return Leaf("b2"); }});
  EXPECT_TRUE(frame::ReplaceGroup(groups, "a", [] { return Leaf("a-routed"); }));
  EXPECT_FALSE(frame::ReplaceGroup(groups, "absent", [] { return Leaf("x"); }));

  auto root = frame::NewRootCmd(base::Logger(), groups);
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"a-routed", "between", "b", "b2", "config",
                                                    "after-config", "late"}));
}

}  // namespace
}  // namespace qb::app
