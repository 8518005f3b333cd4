#include "cli/flag.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// A root with one subcommand and flags of every type, bound to variables.
struct Tree {
  std::unique_ptr<Command> root = Command::New({.use = "tool"});
  Command* sub = nullptr;
  std::ostringstream out, err;
  std::string output, name;
  bool debug = false, force = false, all = false;
  int count = 0;
  int64_t big = 0;
  Duration timeout{};
  StringList files, opts;
  StringMap labels;
  Args got;

  Tree() {
    root->SetOut(&out);
    root->SetErr(&err);
    auto& pf = root->PersistentFlags();
    pf.StringVar(&output, "output", "o", "table", "Output format");
    pf.BoolVar(&debug, "debug", "", false, "Debug");
    sub = root->AddCommand(Command::New({
        .use = "run",
        .run = [this](Command&, const Args& a) -> base::Status {
          got = a;
          return base::Ok();
        },
    }));
    auto& f = sub->Flags();
    f.StringVar(&name, "name", "n", "", "Name");
    f.BoolVar(&force, "force", "f", false, "Force");
    f.BoolVar(&all, "all", "a", false, "All");
    f.IntVar(&count, "count", "c", 1, "Count");
    f.Int64Var(&big, "big", "", 0, "Big");
    f.DurationVar(&timeout, "timeout", "", 1min, "Timeout");
    f.StringListVar(&files, "file", "F", {"default.txt"}, "Files");
    f.StringMapVar(&labels, "label", "l", {}, "Labels");
    f.StringArrayVar(&opts, "opt", "", {"x=1"}, "Options");
  }
};

TEST(FlagSyntax, ValuesReachBoundVariables) {
  struct Case {
    Args args;
    std::function<void(const Tree&)> check;
  };
  const Case kCases[] = {
      {{"run", "--name=x"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"run", "--name", "x"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"run", "-n", "x"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"run", "-nx"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"run", "-n=x"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"run", "--name="}, [](const Tree& t) { EXPECT_EQ(t.name, ""); }},
      {{"run", "--name", "-dash"}, [](const Tree& t) { EXPECT_EQ(t.name, "-dash"); }},
      {{"run", "--force"}, [](const Tree& t) { EXPECT_TRUE(t.force); }},
      {{"run", "--force=false"}, [](const Tree& t) { EXPECT_FALSE(t.force); }},
      {{"run", "--force=true"}, [](const Tree& t) { EXPECT_TRUE(t.force); }},
      {{"run", "-f=false"}, [](const Tree& t) { EXPECT_FALSE(t.force); }},
      // A bool flag never takes the next word as its value.
      {{"run", "--force", "false"},
       [](const Tree& t) {
         EXPECT_TRUE(t.force);
         EXPECT_EQ(t.got, Args{"false"});
       }},
      {{"run", "-fa"},
       [](const Tree& t) {
         EXPECT_TRUE(t.force);
         EXPECT_TRUE(t.all);
       }},
      {{"run", "-fan", "x"},
       [](const Tree& t) {
         EXPECT_TRUE(t.force && t.all);
         EXPECT_EQ(t.name, "x");
       }},
      {{"run", "-fanx"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"run", "-c", "7"}, [](const Tree& t) { EXPECT_EQ(t.count, 7); }},
      {{"run", "--count=0x10"}, [](const Tree& t) { EXPECT_EQ(t.count, 16); }},
      {{"run", "--count=-3"}, [](const Tree& t) { EXPECT_EQ(t.count, -3); }},
      {{"run", "--big=9223372036854775807"}, [](const Tree& t) { EXPECT_EQ(t.big, INT64_MAX); }},
      {{"run", "--big=-9223372036854775808"}, [](const Tree& t) { EXPECT_EQ(t.big, INT64_MIN); }},
      {{"run", "--timeout", "1h30m"}, [](const Tree& t) { EXPECT_EQ(t.timeout, 90min); }},
      {{"run", "--timeout=500ms"}, [](const Tree& t) { EXPECT_EQ(t.timeout, 500ms); }},
      {{"run"}, [](const Tree& t) { EXPECT_EQ(t.files, StringList{"default.txt"}); }},
      // An array flag keeps each value whole, commas included.
      {{"run", "--opt", "filter=a=1,b=2", "--opt=k=v"},
       [](const Tree& t) {
         EXPECT_EQ(t.opts, (StringList{"filter=a=1,b=2", "k=v"}));
       }},
      // The first value replaces the default; later ones add to it.
      {{"run", "--file", "a,b", "--file", "c"},
       [](const Tree& t) {
         EXPECT_EQ(t.files, (StringList{"a", "b", "c"}));
       }},
      {{"run", "-F", "a", "-Fb"},
       [](const Tree& t) {
         EXPECT_EQ(t.files, (StringList{"a", "b"}));
       }},
      {{"run", "--label", "k=v,k2=v2", "-l", "k3=v3"},
       [](const Tree& t) {
         EXPECT_EQ(t.labels, (StringMap{{"k", "v"}, {"k2", "v2"}, {"k3", "v3"}}));
       }},
      {{"run", "--label", "k=a,b"},
       [](const Tree& t) {
         EXPECT_EQ(t.labels, (StringMap{{"k", "a,b"}}));
       }},
      {{"run", "--label", "k=1", "--label", "k=2"},
       [](const Tree& t) {
         EXPECT_EQ(t.labels, (StringMap{{"k", "2"}}));
       }},
      // Flags before and after positional arguments, inherited ones too.
      {{"--output", "json", "run", "a", "-n", "x", "b", "--debug"},
       [](const Tree& t) {
         EXPECT_EQ(t.output, "json");
         EXPECT_TRUE(t.debug);
         EXPECT_EQ(t.name, "x");
         EXPECT_EQ(t.got, (Args{"a", "b"}));
       }},
      // Flags are parsed for the command found, wherever they stand.
      {{"--name", "x", "run"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"-o", "json", "run"}, [](const Tree& t) { EXPECT_EQ(t.output, "json"); }},
      {{"run", "-ojson"}, [](const Tree& t) { EXPECT_EQ(t.output, "json"); }},
      {{"run", "--", "-n", "--force", "x"},
       [](const Tree& t) {
         EXPECT_EQ(t.name, "");
         EXPECT_FALSE(t.force);
         EXPECT_EQ(t.got, (Args{"-n", "--force", "x"}));
       }},
      {{"run", "-"}, [](const Tree& t) { EXPECT_EQ(t.got, Args{"-"}); }},
  };
  for (const Case& c : kCases) {
    Tree t;
    ExecuteResult r = t.root->Execute(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.status) << label << ": " << r.status.error().Message();
    EXPECT_EQ(r.cmd, t.sub) << label;
    SCOPED_TRACE(label);
    c.check(t);
  }
}

TEST(FlagSyntax, ParseErrors) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case kCases[] = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "-fxa"}, "unknown shorthand flag: 'x' in -fxa"},
      {{"run", "--name"}, "flag needs an argument: --name"},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"run", "--force=maybe"},
       "invalid argument \"maybe\" for \"-f, --force\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"run", "--count", "abc"},
       "invalid argument \"abc\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"run", "--count", "99999999999"},
       "invalid argument \"99999999999\" for \"-c, --count\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      {{"run", "--timeout=5"},
       "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
      {{"run", "--label", "novalue"},
       "invalid argument \"novalue\" for \"-l, --label\" flag: novalue must be formatted as "
       "key=value"},
      // An unknown flag before the command's name still finds the command.
      {{"--nope", "x", "run"}, "unknown flag: --nope"},
  };
  for (const Case& c : kCases) {
    Tree t;
    ExecuteResult r = t.root->Execute(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(r.status) << label;
    EXPECT_EQ(r.status.error().Message(), c.error) << label;
    EXPECT_NE(r.cmd, nullptr) << label;
    // Errors are the caller's to report.
    EXPECT_EQ(t.out.str(), "") << label;
    EXPECT_EQ(t.err.str(), "") << label;
  }
}

TEST(Flags, ChangedTracksTheCommandLineOnly) {
  Tree t;
  ASSERT_TRUE(t.root->Execute({"run", "--count=1", "-o", "table"}).status);
  struct Case {
    std::string name;
    bool changed;
    std::string value, def;
  };
  const Case kCases[] = {
      {"count", true, "1", "1"},  // given with its default value: still changed
      {"output", true, "table", "table"}, {"name", false, "", ""},
      {"timeout", false, "1m0s", "1m0s"}, {"file", false, "[default.txt]", "[default.txt]"},
      {"label", false, "[]", "[]"},
  };
  for (const Case& c : kCases) {
    Flag* f = t.sub->LookupFlag(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Changed(), c.changed) << c.name;
    EXPECT_EQ(f->ValueText(), c.value) << c.name;
    EXPECT_EQ(f->DefaultText(), c.def) << c.name;
  }
}

TEST(Flags, LocalFlagShadowsPersistentOne) {
  auto root = Command::New({.use = "tool"});
  std::string root_out, sub_out;
  root->PersistentFlags().StringVar(&root_out, "output", "o", "table", "root");
  Command* other = root->AddCommand(
      Command::New({.use = "other", .run = [](Command&, const Args&) { return base::Ok(); }}));
  Command* sub = root->AddCommand(
      Command::New({.use = "sub", .run = [](Command&, const Args&) { return base::Ok(); }}));
  sub->Flags().StringVar(&sub_out, "output", "o", "text", "sub");

  ASSERT_TRUE(root->Execute({"sub", "-o", "json"}).status);
  EXPECT_EQ(sub_out, "json");
  EXPECT_EQ(root_out, "table");
  EXPECT_EQ(sub->LookupFlag("output")->Usage(), "sub");
  for (Flag* f : sub->InheritedFlags()) EXPECT_NE(f->Name(), "output");

  ASSERT_TRUE(root->Execute({"other", "--output=json"}).status);
  EXPECT_EQ(root_out, "json");
  EXPECT_EQ(other->LookupFlag("output")->Usage(), "root");
}

TEST(Flags, OwnedValuesAndTypedGetters) {
  auto root =
      Command::New({.use = "tool", .run = [](Command&, const Args&) { return base::Ok(); }});
  root->Flags().String("name", "", "def", "");
  root->Flags().Int("n", "", 3, "");
  root->Flags().StringList("tag", "", {}, "");
  ASSERT_TRUE(root->Execute({"--tag", "a,b"}).status);
  EXPECT_EQ(root->GetString("name").value(), "def");
  EXPECT_EQ(root->GetInt("n").value(), 3);
  EXPECT_EQ(root->GetStringList("tag").value(), (StringList{"a", "b"}));
  EXPECT_FALSE(root->GetBool("name"));
  EXPECT_FALSE(root->GetString("missing"));
}

TEST(Flags, RequiredFlags) {
  struct Case {
    Args args;
    std::string error;  // empty: success
  };
  const Case kCases[] = {
      {{"run"}, "required flag(s) \"name\", \"org\" not set"},
      {{"run", "--name", "x"}, "required flag(s) \"org\" not set"},
      {{"run", "--org", "", "--name", "x"}, ""},
  };
  for (const Case& c : kCases) {
    auto root = Command::New({.use = "tool"});
    bool ran = false;
    root->PersistentFlags().String("org", "", "", "").Required();
    Command* sub = root->AddCommand(Command::New({
        .use = "run",
        .pre_run = [&](Command&, const Args&) -> base::Status {
          ran = true;
          return base::Ok();
        },
        .run = [](Command&, const Args&) { return base::Ok(); },
    }));
    sub->Flags().String("name", "", "", "").Required();
    ExecuteResult r = root->Execute(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status) << label;
    } else {
      ASSERT_FALSE(r.status) << label;
      EXPECT_EQ(r.status.error().Message(), c.error) << label;
      EXPECT_FALSE(ran) << label << ": hooks must not run";
    }
  }
}

}  // namespace
}  // namespace cli
