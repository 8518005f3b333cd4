#include "base/interned_text.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::InternedText;

TEST(InternedText, EqualTextsShareOneCopy) {
  InternedText none, empty(""), a("ai"), b(std::string("a") + "i"), c(std::string_view("human"));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(&a.str(), &b.str());
  EXPECT_NE(&a.str(), &c.str());
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_FALSE(a.SameAs(c));
  EXPECT_TRUE(none.SameAs(empty));
  EXPECT_EQ(a, "ai");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == "a");
  EXPECT_EQ(c.size(), 5u);
  std::ostringstream out;
  out << c << "|" << none;
  EXPECT_EQ(out.str(), "human|");
  // Bytes past a NUL are part of the text.
  InternedText nul(std::string_view("x\0y", 3)), x("x");
  EXPECT_EQ(nul.size(), 3u);
  EXPECT_FALSE(nul == x);
}

// Threads interning the same and different texts at once agree on one copy
// of each.
TEST(InternedText, ThreadsAgree) {
  constexpr int kThreads = 8, kTexts = 200;
  std::vector<std::vector<const std::string*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kTexts; ++i) {
          int n = (i * 7 + t) % kTexts;
          seen[size_t(t)].push_back(&InternedText("text " + std::to_string(n)).str());
        }
    });
  }
  for (auto& th : threads) th.join();
  std::set<const std::string*> distinct;
  for (const auto& s : seen) distinct.insert(s.begin(), s.end());
  EXPECT_EQ(distinct.size(), size_t(kTexts));
  for (const std::string* p : distinct) EXPECT_EQ(p, &InternedText(*p).str());
}

}  // namespace
