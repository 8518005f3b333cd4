#include "materials/redaction/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qb::materials::redaction {
namespace {

std::string Lines(int n, int width) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(width - 1, 'a' + i % 26) + "\n";
  return s;
}

TEST(SplitLinesTest, CutsAsDocumented) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Span> want;
  };
  std::string exact = Lines(1000, 100);  // 100000 bytes
  std::string over = exact + "b";        // 100001 bytes
  std::string long_line = std::string(150000, 'x') + "\n" + Lines(10, 10);
  // 2000-byte lines: the overlap stops at 50 lines (100000 bytes).
  std::string wide = Lines(150, 2000);
  const Case kCases[] = {
      {"empty", "", {{0, 0}}},
      {"exactly the chunk size", exact, {{0, 100000}}},
      {"one byte more: the second chunk repeats 64 lines",
       over,
       {{0, 100000}, {100000 - 64 * 100, 100001}}},
      {"a long line is a chunk; the next overlaps it whole", long_line, {{0, 150001}, {0, 150101}}},
      {"overlap capped by bytes", wide, {{0, 100000}, {0, 200000}, {100000, 300000}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitLines(c.text, kChunkSize, kOverlapLines), c.want);
  }
  // Short lines: the overlap is capped at 64 lines.
  auto spans = SplitLines(Lines(3000, 50), kChunkSize, kOverlapLines);
  ASSERT_GE(spans.size(), 2u);
  EXPECT_EQ(spans[0].end - spans[1].start, 64 * 50);
}

TEST(SplitLinesTest, LineSpansRoundTrip) {
  std::string text = Lines(5000, 37) + "tail without a line feed";
  auto spans = SplitLines(text, 10000, 8);
  auto lines = LineSpans(text, spans);
  EXPECT_EQ(ByteSpans(text, lines), spans);
  EXPECT_EQ(lines.back().end, 5001);
  EXPECT_EQ(LineSpans("", {{0, 0}}), (std::vector<LineSpan>{{0, 1}}));
  EXPECT_EQ(ByteSpans("a\nb\n", {{5, 7}}), (std::vector<Span>{{4, 4}}));
}

TEST(AppendSecretTest, CutsJwtAndPasswordAtEscapes) {
  struct Case {
    const char* rule;
    std::string secret;
    std::vector<Finding> want;
  };
  const Case kCases[] = {
      {"jwt", R"(eyJa.eyJb.sig\"rest)", {{"jwt", "eyJa.eyJb.sig"}}},
      {"jwt", R"(eyJa.eyJb.sig\nrest)", {{"jwt", "eyJa.eyJb.sig"}}},
      {"jwt", R"(eyJa\\nb)", {{"jwt", R"(eyJa\\nb)"}}},  // escaped backslash, then n
      {"generic-password", R"(hunter2\nnext)", {{"generic-password", "hunter2"}}},
      {"generic-password", R"(hunter2\"x)", {{"generic-password", R"(hunter2\"x)"}}},
      {"generic-password", R"(\nhunter2)", {}},  // cut to nothing: dropped
      {"generic-api-key", R"(abc\ndef)", {{"generic-api-key", R"(abc\ndef)"}}},
      {"generic-api-key", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.secret);
    std::vector<Finding> got;
    AppendSecret(got, c.rule, c.secret);
    EXPECT_EQ(got, c.want);
  }
}

const std::string kToken = "ghp_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6";

// A document rendering of `n` single-line leaves, one of them holding the token.
std::string Rendering(int n, int secret_at, const std::string& tail = "") {
  std::string s = "{\n";
  for (int i = 0; i < n; ++i) {
    s += "  \"k" + std::to_string(i) + "\": \"" + std::string(90, 'x') +
         (i == secret_at ? " " + kToken : "") + (i == 5 ? tail : "") + "\",\n";
  }
  return s + "  \"end\": 1\n}";
}

TEST(RuleSetScannerTest, FindsSecretsChunkByChunk) {
  auto scanner = *NewRuleSetScanner();
  EXPECT_TRUE(scanner->Scan(base::Context::Background(), "")->empty());
  auto found = *scanner->Scan(base::Context::Background(), Rendering(3000, 2500));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Finding{"github-pat", kToken}));
  // In an overlap the secret is found by both chunks.
  std::string plain = Rendering(3000, -1);
  auto plain_spans = SplitLines(plain, kChunkSize, kOverlapLines);
  int64_t mid = (plain_spans[1].start + plain_spans[0].end) / 2;
  int leaf = static_cast<int>(std::count(plain.begin(), plain.begin() + mid, '\n')) - 1;
  auto text = Rendering(3000, leaf);
  auto spans = SplitLines(text, kChunkSize, kOverlapLines);
  ASSERT_GE(spans.size(), 2u);
  size_t at = text.find(kToken);
  ASSERT_TRUE(static_cast<int64_t>(at) >= spans[1].start &&
              static_cast<int64_t>(at) < spans[0].end);
  EXPECT_EQ(scanner->Scan(base::Context::Background(), text)->size(), 2u);
}

TEST(RuleSetScannerTest, CancelledContextFailsBeforeScanning) {
  auto scanner = *NewRuleSetScanner();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  auto r = scanner->Scan(ctx, Rendering(10, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(scanner->chunks_scanned(), 0);
}

TEST(RuleSetScannerTest, BadRulesAreALoadError) {
  auto r = NewScannerWithRules("[[rule]]\nid = 'x'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "loading the secret scanning rules: rule \"x\": missing regex");
}

TEST(RuleSetScannerTest, DefaultScannerIsBuiltOnce) {
  auto a = DefaultScanner();
  auto b = DefaultScanner();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

TEST(DocumentScannerTest, RescansOnlyChangedChunks) {
  auto scanner = *NewRuleSetScanner();
  auto doc = scanner->ForDocument();
  auto ctx = base::Context::Background();
  std::string first = Rendering(3000, 2500);
  size_t chunks = SplitLines(first, kChunkSize, kOverlapLines).size();
  ASSERT_GE(chunks, 3u);
  EXPECT_EQ(doc->Scan(ctx, first)->size(), 1u);
  EXPECT_EQ(scanner->chunks_scanned(), static_cast<int64_t>(chunks));

  EXPECT_EQ(doc->Scan(ctx, first)->size(), 1u);  // unchanged: all from the cache
  EXPECT_EQ(scanner->chunks_scanned(), static_cast<int64_t>(chunks));

  // One leaf changes (same line count): only the chunks holding it.
  std::string edited = Rendering(3000, 2500, " plus some words");
  EXPECT_EQ(doc->Scan(ctx, edited)->size(), 1u);
  int64_t rescanned = scanner->chunks_scanned() - static_cast<int64_t>(chunks);
  EXPECT_GE(rescanned, 1);
  EXPECT_LE(rescanned, 2);

  // A new line: cut afresh, same findings as a fresh scan.
  std::string longer = edited + "\n";
  auto again = *doc->Scan(ctx, longer);
  EXPECT_EQ(again, *scanner->Scan(ctx, longer));
}

// A rescan answers as a fresh scan of the same text would, whatever changed
// since the last one; edits that keep the length and the line count leave
// every chunk where it was, so only the bytes can tell them apart.
TEST(DocumentScannerTest, RescanAnswersAsAFreshScan) {
  auto scanner = *NewRuleSetScanner();
  auto doc = scanner->ForDocument();
  auto ctx = base::Context::Background();
  const std::string plain = Rendering(3000, -1);
  auto spans = SplitLines(plain, kChunkSize, kOverlapLines);
  ASSERT_GE(spans.size(), 3u);
  // " " and the token over the last x's of the first leaf from `at` on:
  // same length, same lines.
  auto planted = [&](const std::string& text, int64_t at) {
    size_t end = text.find("x\"", static_cast<size_t>(at)) + 1;
    std::string s = text;
    s.replace(end - kToken.size() - 1, kToken.size() + 1, " " + kToken);
    return s;
  };
  const int64_t overlap = (spans[1].start + spans[0].end) / 2;
  std::string in_first = planted(plain, 0);
  std::string in_overlap = planted(plain, overlap);
  std::string in_last = planted(plain, spans[spans.size() - 2].end + 10);
  std::string one_byte = plain;
  one_byte[static_cast<size_t>(spans[1].end + 5)] = 'y';
  struct Step {
    const char* name;
    std::string text;
    size_t findings;
  };
  const Step kSteps[] = {
      {"first scan", plain, 0},
      {"unchanged", plain, 0},
      {"a token in the first chunk, same length", in_first, 1},
      {"the same text again", in_first, 1},
      {"the token gone again", plain, 0},
      {"a token in an overlap", in_overlap, 2},
      {"a token in the last chunk instead", in_last, 1},
      {"one byte elsewhere", one_byte, 0},
      {"a line fewer", plain.substr(0, plain.rfind('\n')), 0},
      {"back to the token in the overlap", in_overlap, 2},
      {"empty", "", 0},
      {"empty again", "", 0},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    auto got = doc->Scan(ctx, step.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *scanner->Scan(ctx, step.text));
    EXPECT_EQ(got->size(), step.findings);
  }
}

TEST(RuleSetScannerTest, ConcurrentScansBothComplete) {
  auto scanner = *NewRuleSetScanner();
  std::string a = Rendering(2500, 100);
  std::string b = Rendering(2500, 2400) + Rendering(10, 3);
  std::vector<Finding> ra, rb;
  std::thread t1([&] { ra = *scanner->Scan(base::Context::Background(), a); });
  std::thread t2([&] { rb = *scanner->Scan(base::Context::Background(), b); });
  t1.join();
  t2.join();
  EXPECT_EQ(ra, (std::vector<Finding>{{"github-pat", kToken}}));
  EXPECT_EQ(rb, (std::vector<Finding>{{"github-pat", kToken}, {"github-pat", kToken}}));
}

}  // namespace
}  // namespace qb::materials::redaction
