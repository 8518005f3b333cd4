#include "trace/git/lfs.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace qb::trace::git {
namespace {

// The pointer of a content is the one git-lfs's own clean filter writes
// (where git-lfs is installed), a pointer stays as it is, and no content
// has no pointer.
TEST(LfsPointer, AsGitLfsWritesIt) {
  const std::string pointer = LfsPointer("payload one\npayload two\n");
  EXPECT_EQ(pointer,
            "version https://git-lfs.github.com/spec/v1\n"
            "oid sha256:" +
                std::string("00d8cc3ce6828457760571c195a730cd4fb38eccfa5812f31224ca0a15a84a32") +
                "\nsize 24\n")
      << pointer;
  EXPECT_EQ(LfsPointer(pointer), pointer);
  EXPECT_EQ(LfsPointer(""), "");
  for (const std::string content : {"payload one\npayload two\n", "no newline", "\n\n"}) {
    auto r = base::RunProcess({.argv = {"git-lfs", "clean"}, .stdin_text = content});
    if (!r || r->exit_code != 0) GTEST_SKIP() << "git-lfs is not installed";
    EXPECT_EQ(LfsPointer(content), r->stdout_text) << content;
  }
}

}  // namespace
}  // namespace qb::trace::git
