#include "materials/redaction/redactor.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <utility>

#include "materials/redaction/scanner.h"
#include "peakmem/peak_memory.h"

namespace qb::materials::redaction {
namespace {

const std::string kRedactedToken = "ghp_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6";
const base::Context kCtx = base::Context::Background();

// Reports each of its findings whose secret occurs in the scanned text.
class FixedScanner : public Scanner {
 public:
  explicit FixedScanner(std::vector<Finding> f) : findings_(std::move(f)) {}
  base::Result<std::vector<Finding>> Scan(const base::Context&, std::string_view text) override {
    seen.emplace_back(text);
    std::vector<Finding> out;
    for (const Finding& f : findings_) {
      if (text.find(f.secret) != std::string_view::npos) out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> seen;

 private:
  std::vector<Finding> findings_;
};

// Reports a new secret ("s1", "s2", ...) on every scan.
class EverNewScanner : public Scanner {
 public:
  base::Result<std::vector<Finding>> Scan(const base::Context&, std::string_view) override {
    return std::vector<Finding>{{"r", "s" + std::to_string(++calls_)}};
  }

 private:
  int calls_ = 0;
};

std::shared_ptr<Scanner> Fixed(std::vector<Finding> f) {
  return std::make_shared<FixedScanner>(std::move(f));
}

Redactor Default(std::vector<Option> opts = {}) { return Redactor::New(*DefaultScanner(), opts); }

TEST(RedactorTest, CleanDocumentComesBackByteForByte) {
  std::string doc = "{ \"z\": [1, 2.50],\n  \"a\": {\"b\": \"plain text\"} }";
  auto r = Default().Redact(kCtx, doc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->document, doc);
  EXPECT_EQ(r->report.replacements, 0);
  EXPECT_EQ(r->report.passes, 1);
  EXPECT_FALSE(r->report.Changed());
}

TEST(RedactorTest, SecretIsReplacedAndOutputCompactAndSorted) {
  std::string doc = "{\"z\": \"keep\", \"a\": \"token " + kRedactedToken + " tail\", \"m\": [\"" +
                    kRedactedToken +
                    "\", 1.50, 123456789012345678901234567890, -1e-7, true, null]}";
  auto r = Default().Redact(kCtx, doc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->document,
            "{\"a\":\"token [QUILLBEAM_TRACE_REDACTED:github-pat] tail\","
            "\"m\":[\"[QUILLBEAM_TRACE_REDACTED:github-pat]\",1.50,"
            "123456789012345678901234567890,-1e-7,true,null],\"z\":\"keep\"}");
  EXPECT_EQ(r->report.replacements, 2);
  EXPECT_EQ(r->report.by_rule, (std::map<std::string, int64_t>{{"github-pat", 2}}));
  EXPECT_EQ(r->report.passes, 2);
  EXPECT_EQ(r->report.RuleIDs(), std::vector<std::string>{"github-pat"});
}

TEST(RedactorTest, SecretsOutsideValuesAreUnlocated) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<Finding> found;
  };
  const Case kCases[] = {
      {"in a key", "{\"" + kRedactedToken + "\": \"v\"}", {{"github-pat", kRedactedToken}}},
      {"across key and value", "{\"user\": \"alice\"}", {{"r", "user\": \"alice"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Redactor::New(Fixed(c.found)).Redact(kCtx, c.doc);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->document, c.doc);
    EXPECT_EQ(r->report.unlocated, (std::map<std::string, int64_t>{{c.found[0].rule_id, 1}}));
    EXPECT_EQ(r->report.replacements, 0);
  }
}

TEST(RedactorTest, PathFilterProtectsAValue) {
  auto r = Redactor::New(Fixed({{"r", "SECRET1"}}),
                         {WithPathFilter([](std::string_view p) { return p != "/schema"; })})
               .Redact(kCtx, R"({"schema": "x SECRET1", "other": "SECRET1"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->document, R"({"other":"[QUILLBEAM_TRACE_REDACTED:r]","schema":"x SECRET1"})");
  EXPECT_EQ(r->report.unlocated, (std::map<std::string, int64_t>{{"r", 1}}));
  EXPECT_EQ(r->report.replacements, 1);
}

TEST(RedactorTest, RefusesDocumentsThatAreNotOneObject) {
  struct Case {
    std::string doc;
    const base::Error* sentinel;
    std::string message;  // exact, or empty to check the prefix only
  };
  const Case kCases[] = {
      {"{}[]", &kErrNotObject, "document is not a JSON object: unexpected trailing content"},
      {"[1]", &kErrNotObject,
       "document is not a JSON object: expected an object at the document root"},
      {R"({"a":1,"a":2})", &kErrDuplicateKey, R"(document contains a duplicate object key: "a")"},
      {R"({"x":{"a\u0062":1,"ab":2}})", &kErrDuplicateKey,
       R"(document contains a duplicate object key: "ab")"},
      {"{\"a\":", &kErrNotObject, ""},
      {"]", &kErrNotObject, ""},
      {"", &kErrNotObject, ""},
      {std::string(20000, '[') + std::string(20000, ']'), &kErrNotObject, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc.substr(0, 40));
    auto r = Default().Redact(kCtx, c.doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << r.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with(c.sentinel->Message() + ": "))
          << r.error().Message();
    }
  }
}

TEST(RedactorTest, AllowMarkerKeepsTheSecretOnItsLineOnly) {
  std::string doc =
      "{\"v\": \"key " + kRedactedToken + " # gitleaks:allow\\nagain " + kRedactedToken + "\"}";
  auto on = Default({WithAllowMarkers()}).Redact(kCtx, doc);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->document, "{\"v\":\"key " + kRedactedToken +
                              " # gitleaks:allow\\nagain [QUILLBEAM_TRACE_REDACTED:github-pat]\"}");
  EXPECT_EQ(on->report.allowed, (std::map<std::string, int64_t>{{"github-pat", 1}}));
  EXPECT_EQ(on->report.replacements, 1);

  auto off = Default().Redact(kCtx, doc);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->report.replacements, 2);

  std::string marked_only = "{\"v\": \"" + kRedactedToken + " secretscan:allow\"}";
  auto kept = Default({WithAllowMarkers()}).Redact(kCtx, marked_only);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->document, marked_only);
  EXPECT_EQ(kept->report.passes, 1);
}

TEST(RedactorTest, PlaceholderFindingsAreIgnored) {
  auto r = Redactor::New(Fixed({{"r", "[QUILLBEAM_TRACE_REDACTED:r]"}}))
               .Redact(kCtx, R"({"v": "[QUILLBEAM_TRACE_REDACTED:r]"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report.passes, 1);
  EXPECT_FALSE(r->report.Changed());
  EXPECT_TRUE(IsDefaultPlaceholder("[QUILLBEAM_TRACE_REDACTED]"));
  EXPECT_TRUE(IsDefaultPlaceholder(DefaultPlaceholder("generic-api-key")));
  EXPECT_FALSE(IsDefaultPlaceholder("[QUILLBEAM_TRACE_REDACTED:a b]"));
  EXPECT_FALSE(IsDefaultPlaceholder("x[QUILLBEAM_TRACE_REDACTED]"));
  EXPECT_EQ(DefaultPlaceholder(""), "[QUILLBEAM_TRACE_REDACTED]");
}

TEST(RedactorTest, ScannerThatNeverSettlesFails) {
  auto r =
      Redactor::New(std::make_shared<EverNewScanner>()).Redact(kCtx, R"({"v": "s1 s2 s3 s4 s5"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrNotConverged));
  EXPECT_EQ(r.error().Message(),
            "secret redaction did not converge after 4 passes: a placeholder is likely being "
            "detected as a secret");
}

TEST(RedactorTest, OpaqueValuesAreNeitherScannedNorRewritten) {
  auto scanner = std::make_shared<FixedScanner>(std::vector<Finding>{{"r", "SECRET1"}});
  auto opaque = [](std::string_view path, const base::JsonObject&, std::string_view key) {
    return path == "/raw" && key == "blob";
  };
  auto r = Redactor::New(scanner, {WithOpaque(opaque)})
               .Redact(kCtx, R"({"raw": {"blob": "SECRET1 blob", "text": "SECRET1"}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->document,
            R"({"raw":{"blob":"SECRET1 blob","text":"[QUILLBEAM_TRACE_REDACTED:r]"}})");
  for (const std::string& text : scanner->seen) {
    EXPECT_EQ(text.find("blob\": \"SECRET1"), std::string::npos);
  }
}

TEST(RedactorTest, ABrokenEscapeTurnsTheValueIntoThePlaceholder) {
  // The value holds U+0001, rendered \u0001; a secret that starts inside
  // that escape breaks it when replaced.
  auto r = Redactor::New(Fixed({{"r", "u0001tail"}})).Redact(kCtx, "{\"v\": \"a\\u0001tail\"}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->document, R"({"v":"[QUILLBEAM_TRACE_REDACTED:r]"})");
}

TEST(RedactorTest, RedactsTexts) {
  auto r = Default({WithAllowMarkers()})
               .RedactText(kCtx, "line one " + kRedactedToken + "\n\"quoted\"\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->document, "line one [QUILLBEAM_TRACE_REDACTED:github-pat]\n\"quoted\"\n");
  auto clean = Default().RedactText(kCtx, "nothing \xff here");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->document, "nothing \xff here");
}

// Reports its findings on the first scan only, without looking.
class OnceScanner : public Scanner {
 public:
  explicit OnceScanner(std::vector<Finding> f) : findings_(std::move(f)) {}
  base::Result<std::vector<Finding>> Scan(const base::Context&, std::string_view) override {
    return std::exchange(findings_, {});
  }

 private:
  std::vector<Finding> findings_;
};

// Many distinct secrets in one document, many in one value (once a pass
// looked for each secret in every value in turn, which grew with the square
// of the secrets), and overlapping ones, of which the longer goes first.
TEST(RedactorTest, ManySecretsInOneSweep) {
  constexpr int kSecrets = 20000;
  std::vector<Finding> found;
  std::string doc = "{\"one\": \"";
  std::string list = "\"many\": [";
  for (int i = 0; i < kSecrets; ++i) {
    std::string secret = fmt::format("tok_{:08x}{:08x}", i * 2654435761u, i);
    found.push_back({"r", secret});
    if (i % 2) {
      doc += secret + " ";
    } else {
      list += (i ? ",\"" : "\"") + secret + "\"";
    }
  }
  doc += "\", " + list + "], \"overlap\": \"xyzABCDEF\"}";
  found.push_back({"short", "xyzAB"});
  found.push_back({"long", "ABCDEF"});
  auto r = Redactor::New(std::make_shared<OnceScanner>(found)).Redact(kCtx, doc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->report.replacements, kSecrets + 1);
  EXPECT_EQ(r->document.find("tok_"), std::string::npos);
  EXPECT_NE(r->document.find("\"overlap\":\"xyz[QUILLBEAM_TRACE_REDACTED:long]\""),
            std::string::npos);
  EXPECT_EQ(r->report.unlocated, (std::map<std::string, int64_t>{{"short", 1}}));
}

TEST(RedactorTest, NoScannerFails) {
  auto r = Redactor::New(nullptr).Redact(kCtx, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no scanner configured");
}

// A session of many distinct tokens: finding them costs what the secrets
// hold, not the fifty bytes a byte of a trie of them.
TEST(RedactorTest, ManyDistinctSecretsCostLittle) {
  constexpr int kTokens = 100000;
  std::vector<Finding> findings;
  std::string text;
  for (int i = 0; i < kTokens; ++i) {
    std::string token = fmt::format("ghp_{:036d}", static_cast<long long>(i) * 7919);
    text += token + " ";
    findings.push_back({"github-pat", std::move(token)});
  }
  std::string doc = "{\"t\": \"" + text + "\"}";
  auto redactor = Redactor::New(std::make_shared<OnceScanner>(findings), {});
  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  auto peak = peakmem::Measure([&] {
    auto r = redactor.Redact(kCtx, doc);
    if (!r || r->report.replacements != kTokens) std::_Exit(2);
  });
  ASSERT_TRUE(peak.ok);
  // The document, its rewritten copy, the findings and the report: some
  // eighteen times the text here, where the trie alone took eight more.
  EXPECT_LT(peak.growth_bytes, 24 * doc.size());
}

// One long line dense with findings, as a session written on one line is
// scanned: each finding reaches the scanner as it is found, not with all
// of its fragment's (some 500 bytes each), and past one for every 256 bytes
// of the text, plus 100,000, the text is refused.
TEST(RuleSetScannerTest, ATextDenseWithFindingsIsRefusedEarly) {
  auto scanner = *NewRuleSetScanner();
  const auto line_of = [](int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += fmt::format("password=p{:07d}x ", i);
    return text;
  };
  const std::string within = line_of(90000);
  auto found = scanner->Scan(kCtx, within);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->size(), 90000u);
  EXPECT_EQ(found->back(), (Finding{"generic-password", "p0090000x"}));

  const std::string dense = line_of(150000);
  auto refused = scanner->Scan(kCtx, dense);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("more than {} findings, the most for {} bytes of text",
                        kMinFindingsLimit + dense.size() / kBytesPerFinding, dense.size()));

  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  auto peak = peakmem::Measure([&] { (void)scanner->Scan(kCtx, dense); });
  ASSERT_TRUE(peak.ok);
  // Held to the end of the fragment, the findings took 13 times the text.
  EXPECT_LT(peak.growth_bytes, 10 * dense.size()) << dense.size() << " bytes";
}

}  // namespace
}  // namespace qb::materials::redaction
