/*
 * Pins the printed texts by writing them to a string stream and comparing the whole result.
 * Because several writers share one stream in a test, the blank lines between the blocks are
 * checked as well as the wording. A change to any text, padding or line break in those writers
 * therefore needs the same change in the expected strings here.
 */
#include "tracecmd/init/summary.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qb::tracecmd::init {
namespace {

TEST(JoinWithOrTest, Cases) {
  using V = std::vector<std::string>;
  // Zero, one and more items take three different returns; the three-item case is the one that
  // shows the comma used before the final "or".
  EXPECT_EQ(JoinWithOr(V{}), "");
  EXPECT_EQ(JoinWithOr(V{"a"}), "a");
  EXPECT_EQ(JoinWithOr(V{"a", "b"}), "a or b");
  EXPECT_EQ(JoinWithOr(V{"a", "b", "c"}), "a, b or c");
}

TEST(TraceInitTextsTest, ControlPlaneSummaryAndNextStepsByteForByte) {
  std::ostringstream out;
  WriteTraceInitSummary(out, "acme", "app", "ai-coding-session", {"claude-code", "cursor"});
  WriteTraceSwitchNotice(out, ".quillbeam.yml");
  // Two harnesses show both joins in one output: "claude-code, cursor" in the summary and
  // "claude-code or cursor" in step 2. The three files are separated by spaces.
  WriteTraceNextSteps(out, {".quillbeam.yml", ".claude/settings.json", ".cursor/hooks.json"},
                      {"claude-code", "cursor"});
  EXPECT_EQ(out.str(),
            "\n"
            "Congratulations, your repository is initialized\n"
            "\n"
            "  organization  acme\n"
            "  project       app\n"
            "  workflow      ai-coding-session\n"
            "  harnesses     claude-code, cursor\n"
            "\n"
            "This repository was in local mode. Trace now sends the sessions to the control\n"
            "plane. Commit .quillbeam.yml so that every clone also uses the control plane.\n"
            "\n"
            "What's next\n"
            "\n"
            "  1. Commit these files. Teammates then only need to run quillbeam trace init:\n"
            "       git add .quillbeam.yml .claude/settings.json .cursor/hooks.json\n"
            "  2. Start claude-code or cursor and write some code\n"
            "  3. Commit and push as usual. The AI coding sessions behind those commits are\n"
            "     recorded and stored automatically\n"
            "\n"
            "Learn more: https://docs.quillbeam.dev/ai-sessions\n");
  std::ostringstream no_org;
  WriteTraceInitSummary(no_org, "", "app", "w", {"pi"});
  // Looks for the label rather than the value, since a row printed with an empty name would still
  // contain the word.
  EXPECT_EQ(no_org.str().find("organization"), std::string::npos);
}

TEST(TraceInitTextsTest, LocalSummaryAndNextStepsByteForByte) {
  std::ostringstream out;
  WriteTraceInitLocalSummary(out, ".git/quillbeam-trace/local-sessions", {"claude-code"});
  // With a single harness JoinWithOr returns the name alone, so step 2 has no "or".
  WriteTraceLocalNextSteps(out, {".quillbeam.yml", ".claude/settings.json"}, {"claude-code"});
  EXPECT_EQ(out.str(),
            "\n"
            "Congratulations, your repository is initialized in local mode\n"
            "\n"
            "  storage       local (no control plane)\n"
            "  sessions      written to .git/quillbeam-trace/local-sessions on each push\n"
            "  harnesses     claude-code\n"
            "\n"
            "What's next\n"
            "\n"
            "  1. Commit these files. Every clone then uses local mode:\n"
            "       git add .quillbeam.yml .claude/settings.json\n"
            "  2. Start claude-code and write some code\n"
            "  3. Commit and push. The pre-push hook writes the session evidence to disk\n"
            "\n"
            "Learn more: https://docs.quillbeam.dev/ai-sessions\n");
}

}  // namespace
}  // namespace qb::tracecmd::init
