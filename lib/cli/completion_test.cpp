#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/command.h"

namespace cli {
namespace {

RunFunc Ok() {
  return [](Command&, const Args&) { return base::Ok(); };
}

std::unique_ptr<Command> Tree(std::ostringstream& out) {
  auto root = Command::New({.use = "tool"});
  root->SetOut(&out);
  root->PersistentFlags()
      .String("output", "o", "table", "Output format")
      .CompletionValues({"json", "table"});
  root->PersistentFlags().Bool("debug", "", false, "Debug");
  Command* att = root->AddCommand(Command::New({.use = "attestation", .short_help = "Attest"}));
  att->AddCommand(Command::New({.use = "add", .short_help = "Add one", .run = Ok()}));
  att->AddCommand(Command::New({.use = "push", .short_help = "Push it", .run = Ok()}));
  att->AddCommand(Command::New({.use = "secret", .hidden = true, .run = Ok()}));
  Command* add = att->FindCommand({"add"});
  add->Flags().String("name", "", "", "Material name");
  add->Flags().Bool("dry", "", false, "Dry run");
  add->Flags().String("kind", "", "", "Kind").CompletionValues([] {
    return std::vector<std::string>{"SARIF", "SBOM_CYCLONEDX_JSON", "SBOM_SPDX_JSON"};
  });
  root->AddCommand(Command::New({.use = "auth", .short_help = "Log in"}));
  return root;
}

TEST(Completion, Candidates) {
  struct Case {
    Args words;
    std::string want;
  };
  const Case kCases[] = {
      {{""},
       "attestation\tAttest\nauth\tLog in\n"
       "completion\tGenerate the autocompletion script for the specified shell\n"},
      {{"at"}, "attestation\tAttest\n"},
      {{"attestation", ""}, "add\tAdd one\npush\tPush it\n"},
      {{"--output", "json", "attestation", "p"}, "push\tPush it\n"},
      {{"attestation", "add", "--"},
       "--debug\tDebug\n--dry\tDry run\n--help\thelp for add\n--kind\tKind\n"
       "--name\tMaterial name\n--output\tOutput format\n"},
      {{"attestation", "add", "--n"}, "--name\tMaterial name\n"},
      {{"attestation", "add", "--dry", "--na"}, "--name\tMaterial name\n"},
      // The value of a flag: nothing from us, the shell completes files.
      {{"attestation", "add", "--name", ""}, ""},
      {{"attestation", "add", "file", ""}, ""},
      // A flag with a fixed set of values offers them, in each form of the flag.
      {{"attestation", "add", "--kind", "SBOM"}, "SBOM_CYCLONEDX_JSON\nSBOM_SPDX_JSON\n"},
      {{"attestation", "add", "--kind=SA"}, "--kind=SARIF\n"},
      {{"-o", ""}, "json\ntable\n"},
      {{"attestation", "--output", "j"}, "json\n"},
      {{"nope", ""}, ""},
  };
  for (const Case& c : kCases) {
    std::ostringstream out;
    auto root = Tree(out);
    Args args = {"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ExecuteResult r = root->Execute(args);
    ASSERT_TRUE(r.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(out.str(), c.want) << ::testing::PrintToString(c.words);
  }
}

TEST(Completion, ScriptsNameTheProgram) {
  struct Case {
    std::string shell, registration;
  };
  const Case kCases[] = {
      {"bash", "complete -o default -F __tool_complete tool\n"},
      {"zsh", "compdef _tool tool\n"},
      {"fish", "complete -c tool -f -a '(__tool_complete)'\n"},
      {"powershell", "Register-ArgumentCompleter -Native -CommandName 'tool' -ScriptBlock {\n"},
  };
  for (const auto& [shell, registration] : kCases) {
    std::ostringstream out;
    auto root = Tree(out);
    ASSERT_TRUE(root->Execute({"completion", shell}).status) << shell;
    EXPECT_NE(out.str().find(" __complete "), std::string::npos) << shell << out.str();
    EXPECT_NE(out.str().find(registration), std::string::npos) << shell << out.str();
    EXPECT_FALSE(root->Execute({"completion", shell, "extra"}).status) << shell;
  }
}

// Runs the bash script against a stand-in for the program that answers like
// `__complete` would, checking the words it passes and the replies it takes.
TEST(Completion, BashScriptDrivesTheProgram) {
  if (std::system("bash -c true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  std::ostringstream out;
  auto root = Tree(out);
  ASSERT_TRUE(root->Execute({"completion", "bash"}).status);
  std::string dir = ::testing::TempDir();
  std::string script = dir + "/cli_completion_test.bash";
  std::string result = dir + "/cli_completion_test.out";
  {
    std::ofstream f(script);
    f << out.str();
    f << "tool() { printf '%s|' \"$@\" > " << result
      << ".args; "
         "printf 'push\\tPush it\\npull\\tPull\\n'; }\n"
         "COMP_WORDS=(tool attestation p); COMP_CWORD=2\n"
         "__tool_complete\n"
         "printf '%s\\n' \"${COMPREPLY[@]}\" > "
      << result << "\n";
  }
  ASSERT_EQ(std::system(("bash " + script).c_str()), 0);
  std::ifstream args_file(result + ".args"), reply_file(result);
  std::stringstream args, reply;
  args << args_file.rdbuf();
  reply << reply_file.rdbuf();
  EXPECT_EQ(args.str(), "__complete|attestation|p|");
  EXPECT_EQ(reply.str(), "push\npull\n");
  std::remove(script.c_str());
  std::remove(result.c_str());
  std::remove((result + ".args").c_str());
}

}  // namespace
}  // namespace cli
