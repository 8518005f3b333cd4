/*
 * Runs a table of commit messages through FindTrailers and through git's own parser, so a wrong
 * expectation in the table shows up as well as a wrong block.
 */
#include "trace/git/trailers.h"

#include <gtest/gtest.h>

#include "trace/git/repo_fixture_test.h"

namespace qb::trace::git {
namespace {

class TrailersTest : public testing::GitFixture {};

// Each message's block, and what git itself reads there: `interpret-trailers
// --parse` prints the block's trailers (continuations joined), or nothing
// without a block.
TEST_F(TrailersTest, BlockIsWhereGitFindsIt) {
  // The two sign-off-among-prose rows sit on either side of the limit: one trailer in four lines
  // (25%) makes a block, one in five (20%) does not.
  struct Case {
    std::string name, message, block;
    // Set where git's output differs from the block's text: prose dropped, a continuation joined,
    // or "Bug : 12" printed as "Bug: 12".
    std::optional<std::string> parsed;  // the block without its last newline when unset
  } const kCases[] = {
      {"title only", "Fix: the thing\n", ""},
      {"title and body", "subject\n\nbody\n", ""},
      {"sign-off", "subject\n\nbody\n\nSigned-off-by: A <a@example.com>\n",
       "Signed-off-by: A <a@example.com>\n"},
      {"two trailers, no final newline",
       "subject\n\nSigned-off-by: A <a@example.com>\nCo-Authored-By: Claude <c@example.com>",
       "Signed-off-by: A <a@example.com>\nCo-Authored-By: Claude <c@example.com>"},
      {"comments and empty lines after the block",
       "subject\n\nCo-authored-by: B <b@example.com>\n\n# Please enter the message\n#\n",
       "Co-authored-by: B <b@example.com>\n"},
      {"a paragraph of prose with a colon", "subject\n\nNote: this is\nplain prose here\n", ""},
      {"a sign-off among prose: a quarter is enough",
       "subject\n\nline one\nline two\nline three\nSigned-off-by: A <a@example.com>\n",
       "line one\nline two\nline three\nSigned-off-by: A <a@example.com>\n",
       "Signed-off-by: A <a@example.com>"},
      {"too little of it trailers",
       "subject\n\none\ntwo\nthree\nfour\nSigned-off-by: A <a@example.com>\n", ""},
      {"a continuation line", "subject\n\nFixes: a\n  long value\nAcked-by: C <c@example.com>\n",
       "Fixes: a\n  long value\nAcked-by: C <c@example.com>\n",
       "Fixes: a long value\nAcked-by: C <c@example.com>"},
      {"a token with a space before the colon", "subject\n\nBug : 12\n", "Bug : 12\n", "Bug: 12"},
      {"leading blank lines", "\n\nSigned-off-by: A <a@example.com>\n",
       "Signed-off-by: A <a@example.com>\n"},
      {"empty", "", ""},
  };
  // One repository serves every row, since parsing a message changes nothing in it.
  fs::path repo = Init("r");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MessageTrailers t = FindTrailers(c.message);
    // Byte offsets, the end exclusive: "subject\n\nBug : 12\n" gives 9 and 18. Without a block the
    // two must be equal, and the start no greater than the message's length, or substr throws.
    std::string block = c.message.substr(t.start, t.end - t.start);
    EXPECT_EQ(block, c.block);
    std::string parsed = Git(repo, {"interpret-trailers", "--parse"}, c.message);
    // A row with no block wants empty output from git too.
    std::string want = c.parsed.value_or(c.block);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(parsed, want);
  }
}

}  // namespace
}  // namespace qb::trace::git
