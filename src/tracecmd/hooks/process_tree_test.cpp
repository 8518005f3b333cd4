#include "tracecmd/hooks/process_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::tracecmd::hooks {
namespace {

// Command lines as /proc gives them: the arguments, each ended by a NUL.
std::string Args(std::initializer_list<std::string_view> args) {
  std::string out;
  for (std::string_view a : args) {
    out += a;
    out += '\0';
  }
  return out;
}

// A shell started only to run a hook (it keeps running beside it) is told
// from a shell that does more: an assistant's own, or a person's.
TEST(RunsOneCommand, Cases) {
  struct Case {
    const char* name;
    std::string cmdline;
    bool want;
  } const kCases[] = {
      {"the hook", Args({"/bin/sh", "-c", "quillbeam trace hook claude pre-tool-use"}), true},
      {"with redirections",
       Args({"sh", "-c", "quillbeam trace hook codex pre-tool-use < /tmp/p.json 2>&1"}), true},
      {"bash with options", Args({"/usr/bin/bash", "-ec", "quillbeam trace hook x y"}), true},
      {"a login shell's name", Args({"-bash", "-c", "quillbeam trace hook x y"}), true},
      {"a list", Args({"sh", "-c", "quillbeam trace hook x pre && make"}), false},
      {"a sequence", Args({"sh", "-c", "cd /w; quillbeam trace hook x y"}), false},
      {"a pipeline", Args({"sh", "-c", "cat p | quillbeam trace hook x y"}), false},
      {"in the background", Args({"sh", "-c", "quillbeam trace hook x y &"}), false},
      {"a substitution", Args({"sh", "-c", "quillbeam $(cat args)"}), false},
      {"two lines", Args({"sh", "-c", "quillbeam trace hook x y\nsleep 9"}), false},
      {"a script file", Args({"sh", "/tmp/assistant.sh"}), false},
      {"an interactive shell", Args({"-bash"}), false},
      {"no shell", Args({"node", "-c", "quillbeam trace hook x y"}), false},
      {"nothing to run", Args({"sh", "-c", " "}), false},
      {"-c without its text", Args({"sh", "-x", "-c"}), false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(RunsOneCommand(c.cmdline), c.want) << c.name;
}

}  // namespace
}  // namespace qb::tracecmd::hooks
