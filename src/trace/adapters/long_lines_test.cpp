// A transcript line too long to read (a pasted screenshot) is passed over:
// the rest of the session is read and its evidence says what was left out.
#include <gtest/gtest.h>

#include <algorithm>

#include "trace/adapters/fixture_test.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/registry.h"

namespace qb::trace::adapters {
namespace {

class LongLines : public testing::AdapterFixture {};

std::string Big(size_t size, const std::string& head, const std::string& tail) {
  return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

TEST_F(LongLines, ArePassedOverAndTheRestIsKept) {
  const size_t k10 = 10485760, k16 = 16777216;
  struct Case {
    std::string provider, before, over, after;
    size_t limit;
    std::string warning;  // the passed-over line's
    int64_t users;        // a long message counts where its first bytes tell what it is
  } const kCases[] = {
      {"claude-code", R"({"type":"user","sessionId":"s1","message":{"content":"hi"}})",
       Big(k10 + 1, R"({"type":"user","message":{"content":[{"type":"image","data":")", "\"}]}}"),
       R"({"type":"assistant","message":{"model":"m","content":"ok"}})", k10,
       "line 2 of s1.jsonl was left out: it is longer than 10485760 bytes", 2},
      {"codex",
       R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":"s1"}})",
       Big(k16 + 1,
           R"({"timestamp":"2026-01-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":")",
           "\"}}"),
       R"({"timestamp":"2026-01-01T00:00:02Z","type":"response_item","payload":{"type":"message","role":"assistant","content":"ok"}})",
       k16, "line 2 of s1.jsonl was left out: it is longer than 16777216 bytes", 1},
      {"copilot",
       R"({"type":"session.start","timestamp":"2026-01-01T00:00:00Z","data":{"sessionId":"s1"}})",
       Big(k16 + 1,
           R"({"type":"user.message","timestamp":"2026-01-01T00:00:01Z","data":{"content":")",
           "\"}}"),
       R"({"type":"assistant.message","timestamp":"2026-01-01T00:00:02Z","data":{"content":"ok"}})",
       k16, "line 2 of s1.jsonl was left out: it is longer than 16777216 bytes", 0},
      {"cursor", R"({"role":"user","message":{"content":[{"type":"text","text":"hi"}]}})",
       Big(k10 + 1, R"({"role":"user","message":{"content":[{"type":"text","text":")", "\"}]}}"),
       R"({"role":"assistant","message":{"content":[{"type":"text","text":"ok"}]}})", k10,
       "line 2 of s1.jsonl was left out: it is longer than 10485760 bytes", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    agent::Provider* p = ProviderByName(c.provider);
    ASSERT_NE(p, nullptr);
    testing::WriteText(state::RawSessionPath(store().RawSessionDir(), "s1"),
                       c.before + "\n" + c.over + "\n" + c.after + "\n");
    auto ev =
        p->ParseSession({.session_dir = store().RawSessionDir().string(), .session_id = "s1"});
    ASSERT_TRUE(ev) << ev.error().Message();
    const auto& w = ev->data.warnings;
    EXPECT_NE(std::find(w.begin(), w.end(), c.warning), w.end()) << fmt::format("{}", w.size());
    const auto& main = ev->data.raw_session.at("main");
    // The lines around the long one are kept; the long one is not.
    ASSERT_GE(main.size(), 2u);
    for (const auto& m : main) EXPECT_LT(m.text().size(), c.limit);
    ASSERT_TRUE(ev->data.conversation);
    EXPECT_EQ(ev->data.conversation->assistant_messages, 1);
    EXPECT_EQ(ev->data.conversation->user_messages, c.users);
  }
}

}  // namespace
}  // namespace qb::trace::adapters
