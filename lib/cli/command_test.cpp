#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

RunFunc Ok() {
  return [](Command&, const Args&) { return base::Ok(); };
}

// Records every hook as "hook:command".
struct Chain {
  std::vector<std::string> calls;
  std::ostringstream out, err;
  std::unique_ptr<Command> root;
  Command* group = nullptr;
  Command* leaf = nullptr;
  std::string fail_at;

  RunFunc Hook(std::string name) {
    return [this, name](Command& cmd, const Args&) -> base::Status {
      calls.push_back(name + ":" + cmd.Name());
      if (name == fail_at) return base::Fail(name + " failed");
      return base::Ok();
    };
  }

  Chain() {
    root = Command::New({
        .use = "tool",
        .persistent_pre_run = Hook("root-ppre"),
        .persistent_post_run = Hook("root-ppost"),
    });
    root->SetOut(&out);
    root->SetErr(&err);
    root->AddInitializer([this](Command& cmd) -> base::Status {
      calls.push_back("init:" + cmd.Name());
      if (fail_at == "init") return base::Fail("init failed");
      return base::Ok();
    });
    group = root->AddCommand(Command::New({.use = "group"}));
    leaf = group->AddCommand(Command::New({
        .use = "leaf",
        .pre_run = Hook("pre"),
        .run = Hook("run"),
        .post_run = Hook("post"),
    }));
  }
};

TEST(RunChain, Order) {
  struct Case {
    std::string fail_at;
    bool group_hooks;  // the group has persistent hooks of its own
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"",
       false,
       {"init:leaf", "root-ppre:leaf", "pre:leaf", "run:leaf", "post:leaf", "root-ppost:leaf"}},
      // Only the nearest persistent hooks run.
      {"",
       true,
       {"init:leaf", "group-ppre:leaf", "pre:leaf", "run:leaf", "post:leaf", "group-ppost:leaf"}},
      {"init", false, {"init:leaf"}},
      {"root-ppre", false, {"init:leaf", "root-ppre:leaf"}},
      {"pre", false, {"init:leaf", "root-ppre:leaf", "pre:leaf"}},
      // No post-runs after a failed run.
      {"run", false, {"init:leaf", "root-ppre:leaf", "pre:leaf", "run:leaf"}},
      {"post", false, {"init:leaf", "root-ppre:leaf", "pre:leaf", "run:leaf", "post:leaf"}},
  };
  for (const Case& c : kCases) {
    Chain t;
    t.fail_at = c.fail_at;
    if (c.group_hooks) {
      t.group->SetPersistentPreRun(t.Hook("group-ppre"));
      t.group->SetPersistentPostRun(t.Hook("group-ppost"));
    }
    ExecuteResult r = t.root->Execute({"group", "leaf"});
    std::string label = c.fail_at + (c.group_hooks ? " with group hooks" : "");
    EXPECT_EQ(t.calls, c.want) << label;
    EXPECT_EQ(r.cmd, t.leaf) << label;
    if (c.fail_at.empty()) {
      EXPECT_TRUE(r.status) << label;
    } else {
      ASSERT_FALSE(r.status) << label;
      EXPECT_EQ(r.status.error().Message(), c.fail_at + " failed") << label;
    }
    EXPECT_EQ(t.err.str(), "") << label;
  }
}

TEST(RunChain, HelpRunsNoHooks) {
  struct Case {
    Args args;
    std::string help_of;
  };
  const Case kCases[] = {
      {{"--help"}, "tool"},
      {{"group", "leaf", "-h"}, "tool group leaf"},
      {{"group", "leaf", "--help", "extra", "--bogus-after-help-is-still-parsed"}, ""},
      {{"group"}, "tool group"},  // a command without run prints its help
      {{}, "tool"},
  };
  for (const Case& c : kCases) {
    Chain t;
    ExecuteResult r = t.root->Execute(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_TRUE(t.calls.empty()) << label;
    if (c.help_of.empty()) {
      EXPECT_FALSE(r.status) << label;
      continue;
    }
    EXPECT_TRUE(r.status) << label;
    EXPECT_NE(t.out.str().find("Usage:"), std::string::npos) << label;
    EXPECT_NE(t.out.str().find(c.help_of), std::string::npos) << label;
  }
}

TEST(RunChain, HooksSeeCommandArgsAndFlags) {
  auto root = Command::New({.use = "tool"});
  std::string org;
  root->PersistentFlags().StringVar(&org, "org", "n", "", "organization name");
  std::string seen;
  root->SetPersistentPreRun([&](Command& cmd, const Args& args) -> base::Status {
    seen = cmd.CommandPath() + "|" + cmd.Root().Name() + "|" + cmd.Parent()->Name() + "|" +
           args[0] + "|" + cmd.GetString("org").value() + "|" +
           (cmd.LookupFlag("org")->Changed() ? "changed" : "default");
    return base::Ok();
  });
  Command* att = root->AddCommand(Command::New({.use = "attestation"}));
  att->AddCommand(Command::New({.use = "add file", .run = Ok()}));
  ASSERT_TRUE(root->Execute({"attestation", "add", "--org=acme", "f.txt"}).status);
  EXPECT_EQ(seen, "tool attestation add|tool|attestation|f.txt|acme|changed");
}

TEST(Annotations, PerCommandAndWritableWhileRunning) {
  auto root = Command::New({.use = "tool", .annotations = {{"skipActionOptsInit", "true"}}});
  Command* sub = root->AddCommand(Command::New({
      .use = "sub",
      .pre_run = [](Command& cmd, const Args&) -> base::Status {
        cmd.SetAnnotation("org", "acme");
        return base::Ok();
      },
      .run = [](Command& cmd, const Args&) -> base::Status {
        if (cmd.Annotation("org") != "acme") return base::Fail("annotation not visible");
        return base::Ok();
      },
  }));
  EXPECT_EQ(sub->Annotation("skipActionOptsInit"), "");  // not inherited
  EXPECT_EQ(root->Annotation("skipActionOptsInit"), "true");
  ExecuteResult r = root->Execute({"sub"});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.cmd->Annotation("org"), "acme");
  EXPECT_EQ(root->Annotation("org"), "");
}

TEST(Args, Validators) {
  struct Case {
    ArgsValidator v;
    Args args;
    std::string error;  // empty: accepted
  };
  auto even = [](const Command&, const Args& a) -> base::Status {
    if (a.size() % 2) return base::Fail("needs pairs");
    return base::Ok();
  };
  const Case kCases[] = {
      {NoArgs(), {}, ""},
      {NoArgs(), {"x"}, "unknown command \"x\" for \"tool cmd\""},
      {ExactArgs(1), {"a"}, ""},
      {ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {ExactArgs(1), {"a", "b"}, "accepts 1 arg(s), received 2"},
      {MinimumNArgs(2), {"a", "b", "c"}, ""},
      {MinimumNArgs(2), {"a"}, "requires at least 2 arg(s), only received 1"},
      {MaximumNArgs(1), {"a"}, ""},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {RangeArgs(1, 2), {"a", "b"}, ""},
      {RangeArgs(1, 2), {}, "accepts between 1 and 2 arg(s), received 0"},
      {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {even, {"a", "b"}, ""},
      {even, {"a"}, "needs pairs"},
      {nullptr, {"a", "b", "c"}, ""},
  };
  for (const Case& c : kCases) {
    auto root = Command::New({.use = "tool"});
    bool ran = false;
    root->AddCommand(Command::New({
        .use = "cmd",
        .args = c.v,
        .run = [&](Command&, const Args&) -> base::Status {
          ran = true;
          return base::Ok();
        },
    }));
    Args args = {"cmd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ExecuteResult r = root->Execute(args);
    std::string label = ::testing::PrintToString(args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << label << ": " << r.status.error().Message();
      EXPECT_TRUE(ran) << label;
    } else {
      ASSERT_FALSE(r.status) << label;
      EXPECT_EQ(r.status.error().Message(), c.error) << label;
      EXPECT_FALSE(ran) << label;
    }
  }
}

TEST(Find, ResolvesWithoutRunning) {
  struct Case {
    Args args;
    std::string path;  // empty: fails
    Args rest;
    std::string error;
  };
  const Case kCases[] = {
      {{}, "tool", {}, ""},
      {{"group", "leaf", "x"}, "tool group leaf", {"x"}, ""},
      {{"-o", "json", "g", "leaf", "--flag"}, "tool group leaf", {"-o", "json", "--flag"}, ""},
      {{"group", "--", "leaf"}, "tool group", {"--", "leaf"}, ""},
      {{"nope"}, "", {}, "unknown command \"nope\" for \"tool\""},
      {{"group", "nope"}, "", {}, "unknown command \"nope\" for \"tool group\""},
      {{"completion", "bash"}, "tool completion bash", {}, ""},
      // "help" is no command: --help is the way to ask.
      {{"help"}, "", {}, "unknown command \"help\" for \"tool\""},
  };
  for (const Case& c : kCases) {
    Chain t;
    t.root->PersistentFlags().String("output", "o", "", "");
    t.group->SetAliases({"g"});
    auto r = t.root->Find(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (c.path.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().Message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().Message();
    EXPECT_EQ(r->cmd->CommandPath(), c.path) << label;
    EXPECT_EQ(r->args, c.rest) << label;
    EXPECT_TRUE(t.calls.empty()) << label;
  }
}

TEST(Execute, UnknownCommandReturnsNearestCommand) {
  Chain t;
  ExecuteResult r = t.root->Execute({"group", "lef"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "unknown command \"lef\" for \"tool group\"");
  EXPECT_EQ(r.cmd, t.group);
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(t.err.str(), "");
  EXPECT_TRUE(t.calls.empty());
}

TEST(Execute, DeprecatedCommandWarnsAndRuns) {
  Chain t;
  t.leaf->SetDeprecated("use \"other\" instead");
  ExecuteResult r = t.root->Execute({"group", "leaf"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(t.err.str(), "Command \"leaf\" is deprecated, use \"other\" instead\n");
  EXPECT_EQ(t.calls.size(), 6u);
}

TEST(Execute, AliasesAndHiddenCommandsResolve) {
  Chain t;
  t.leaf->SetAliases({"l", "lf"});
  t.group->SetHidden(true);
  ExecuteResult r = t.root->Execute({"group", "lf"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.cmd, t.leaf);
}

TEST(TreeSurgery, FindRemoveReplaceWrap) {
  Chain t;
  EXPECT_EQ(t.root->FindCommand({"group", "leaf"}), t.leaf);
  EXPECT_EQ(t.root->FindCommand({}), t.root.get());
  EXPECT_EQ(t.root->FindCommand({"group", "nope"}), nullptr);

  // Wrap run and the persistent pre-run, calling the old ones.
  RunFunc old_run = t.leaf->Run();
  t.leaf->SetRun([&t, old_run](Command& cmd, const Args& a) -> base::Status {
    t.calls.push_back("wrapped-run");
    return old_run(cmd, a);
  });
  RunFunc old_pre = t.root->PersistentPreRun();
  t.root->SetPersistentPreRun([&t, old_pre](Command& cmd, const Args& a) -> base::Status {
    if (auto st = old_pre(cmd, a); !st) return st;
    t.calls.push_back("platform-ppre");
    return base::Ok();
  });
  ASSERT_TRUE(t.root->Execute({"group", "leaf"}).status);
  EXPECT_EQ(t.calls,
            (std::vector<std::string>{"init:leaf", "root-ppre:leaf", "platform-ppre", "pre:leaf",
                                      "wrapped-run", "run:leaf", "post:leaf", "root-ppost:leaf"}));

  // Replace keeps the place; the new command runs and knows its parent.
  t.group->AddCommand(Command::New({.use = "after", .run = Ok()}));
  bool replaced_ran = false;
  auto old = t.group->ReplaceCommand("leaf", Command::New({
                                                 .use = "leaf",
                                                 .run = [&](Command&, const Args&) -> base::Status {
                                                   replaced_ran = true;
                                                   return base::Ok();
                                                 },
                                             }));
  ASSERT_EQ(old.get(), t.leaf);
  EXPECT_EQ(old->Parent(), nullptr);
  EXPECT_EQ(t.group->Commands()[0]->Name(), "leaf");
  EXPECT_EQ(t.group->Commands()[0]->Parent(), t.group);
  ASSERT_TRUE(t.root->Execute({"group", "leaf"}).status);
  EXPECT_TRUE(replaced_ran);

  // Replace of an absent name adds.
  EXPECT_EQ(t.group->ReplaceCommand("new", Command::New({.use = "new", .run = Ok()})), nullptr);
  EXPECT_NE(t.root->FindCommand({"group", "new"}), nullptr);

  // Remove detaches; the words no longer resolve.
  Command* after = t.root->FindCommand({"group", "after"});
  auto removed = t.group->RemoveCommand(after);
  ASSERT_EQ(removed.get(), after);
  EXPECT_EQ(t.group->RemoveCommand(after), nullptr);
  EXPECT_FALSE(t.root->Execute({"group", "after"}).status);
}

}  // namespace
}  // namespace cli
