#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/flag_groups.h"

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

namespace cli {
namespace {

// A command with a flag of each group kind, and where its checks sit.
struct Grouped {
  std::unique_ptr<Command> root;
  Command* leaf = nullptr;
  std::vector<std::string> calls;

  explicit Grouped(bool after_pre_run) {
    root = Command::New({.use = "tool"});
    root->PersistentFlags().Bool("yes", "y", false, "skip");
    leaf = root->AddCommand(Command::New({
        .use = "record",
        .pre_run = [this](Command&, const Args&) -> base::Status {
          calls.push_back("pre");
          return base::Fail("pre-run refused");
        },
        .run = [this](Command&, const Args&) -> base::Status {
          calls.push_back("run");
          return base::Ok();
        },
    }));
    SetFlagChecksAfterPreRun(*leaf, after_pre_run);
    for (const char* name : {"digest", "oci-ref", "server", "user", "password"})
      leaf->Flags().String(name, "", "", name);
    leaf->Flags().String("env", "", "", "env").Required();
    cli::MarkFlagsOneRequired(*leaf, {"digest", "oci-ref"});
    cli::MarkFlagsMutuallyExclusive(*leaf, {"digest", "oci-ref"});
    cli::MarkFlagsRequiredTogether(*leaf, {"server", "user", "password"});
  }
};

TEST(FlagGroups, MessagesJudgedByFlagsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: the run is reached
  };
  const Case kCases[] = {
      {{"record", "--env", "e"},
       "at least one of the flags in the group [digest oci-ref] is required"},
      {{"record", "--env", "e", "--digest", "d", "--oci-ref", "r"},
       "if any flags in the group [digest oci-ref] are set none of the others can be; "
       "[digest oci-ref] were all set"},
      {{"record", "--env", "e", "--digest", "d", "--server", "s"},
       "if any flags in the group [server user password] are set they must all be set; missing "
       "[password user]"},
      // An empty value given on the command line counts as given.
      {{"record", "--env", "e", "--digest", "", "--server", "s", "--user=", "--password", "p"}, ""},
      {{"record", "--digest", "d"}, "required flag(s) \"env\" not set"},
  };
  for (const auto& c : kCases) {
    Grouped g(false);
    g.leaf->SetPreRun(nullptr);
    ExecuteResult r = g.root->Execute(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(r.status) << r.status.error().Message();
      EXPECT_EQ(g.calls, std::vector<std::string>{"run"});
    } else {
      ASSERT_FALSE(r.status) << c.args.back();
      EXPECT_EQ(r.status.error().Message(), c.want);
      EXPECT_TRUE(g.calls.empty());
    }
  }
}

TEST(FlagGroups, ChecksBeforeOrAfterThePreRun) {
  for (bool after : {false, true}) {
    Grouped g(after);
    ExecuteResult r = g.root->Execute({"record"});
    ASSERT_FALSE(r.status);
    if (after) {
      EXPECT_EQ(r.status.error().Message(), "pre-run refused");
      EXPECT_EQ(g.calls, std::vector<std::string>{"pre"});
    } else {
      EXPECT_EQ(r.status.error().Message(), "required flag(s) \"env\" not set");
      EXPECT_TRUE(g.calls.empty());
    }
  }
  // After the pre-run succeeds, the checks still stop the run.
  Grouped g(true);
  g.leaf->SetPreRun([&](Command&, const Args&) -> base::Status {
    g.calls.push_back("pre");
    return base::Ok();
  });
  ExecuteResult r = g.root->Execute({"record", "--env", "e"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(),
            "at least one of the flags in the group [digest oci-ref] is required");
  EXPECT_EQ(g.calls, std::vector<std::string>{"pre"});
}

TEST(Shadowing, LocalFlagHidesTheInheritedShorthand) {
  auto root = Command::New({.use = "tool"});
  root->PersistentFlags().String("output", "o", "table", "format");
  root->PersistentFlags().Bool("yes", "y", false, "skip");
  std::string got;
  Command* leaf = root->AddCommand(Command::New({
      .use = "leaf",
      .run = [&](Command& cmd, const Args&) -> base::Status {
        got = *cmd.GetString("output");
        return base::Ok();
      },
  }));
  leaf->Flags().String("output", "", "", "local output, no letter");
  leaf->Flags().Bool("yes", "y", false, "own yes");
  EXPECT_EQ(leaf->LookupShorthand("o"), nullptr);
  EXPECT_EQ(leaf->LookupShorthand("y"), leaf->Flags().Lookup("yes"));
  ExecuteResult r = root->Execute({"leaf", "-o", "json"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "unknown shorthand flag: 'o' in -o");
  // The root itself keeps its letter.
  EXPECT_EQ(root->LookupShorthand("o"), root->PersistentFlags().Lookup("output"));
}

}  // namespace
}  // namespace cli
