#include "tracecmd/prepush_rule.h"

#include <gtest/gtest.h>

#include "frame/root.h"

namespace qb::tracecmd {
namespace {

TEST(PrePushRule, OnlyTheMarkedHookIsTouched) {
  auto plain = cli::Command::New({.use = "other"});
  auto marked =
      cli::Command::New({.use = "pre-push", .annotations = {{frame::kPrePushHook, "true"}}});
  auto almost =
      cli::Command::New({.use = "pre-push", .annotations = {{frame::kPrePushHook, "yes"}}});
  base::Status failed = base::Fail("boom");
  for (cli::Command* cmd : {plain.get(), almost.get(), static_cast<cli::Command*>(nullptr)}) {
    base::Status st = ApplyPrePushPolicy(cmd, failed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "boom");
  }
  EXPECT_TRUE(ApplyPrePushPolicy(marked.get(), base::Ok()));
  // Outside any repository nothing requires a trace: a warning and success.
  EXPECT_TRUE(ApplyPrePushPolicy(marked.get(), failed));
}

}  // namespace
}  // namespace qb::tracecmd
