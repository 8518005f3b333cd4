#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "secrets/secrets.h"

namespace secrets {
namespace {

Engine Build(std::string_view toml, Options opts = {}) {
  auto rules = RuleSet::Parse(toml);
  EXPECT_TRUE(rules) << rules.error().Message();
  return *Engine::New(*rules, opts);
}

std::vector<Finding> ScanAll(const Engine& e, std::string_view text, Attributes attrs = {}) {
  std::vector<Finding> out;
  EXPECT_TRUE(e.Scan({.bytes = text, .attributes = std::move(attrs)},
                     [&](Finding f) { out.push_back(std::move(f)); }));
  return out;
}

std::vector<std::string> Secrets(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const Finding& f : fs) out.push_back(f.secret);
  return out;
}

TEST(EngineTest, ReportsOffsetsLinesAndAttributes) {
  Engine e = Build(R"(
[[rule]]
id = "tok"
description = "a test token"
regex = 'tok=(T[0-9]{4})'
secret_group = 1
)");
  std::string text = "first\nxx tok=T1234 yy\ntok=T9999";
  auto fs = ScanAll(e, text, {{"chunk", "7"}});
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].rule_id, "tok");
  EXPECT_EQ(fs[0].description, "a test token");
  EXPECT_EQ(fs[0].secret, "T1234");
  EXPECT_EQ(fs[0].match, "tok=T1234");
  EXPECT_EQ(text.substr(fs[0].secret_start, fs[0].secret_end - fs[0].secret_start), "T1234");
  EXPECT_EQ(text.substr(fs[0].match_start, fs[0].match_end - fs[0].match_start), "tok=T1234");
  EXPECT_EQ(fs[0].line, 2u);
  EXPECT_EQ(fs[0].attributes.at("chunk"), "7");
  EXPECT_EQ(fs[1].line, 3u);
  EXPECT_EQ(fs[1].secret, "T9999");
}

TEST(EngineTest, KeywordsGateRulesIgnoringCase) {
  Engine e = Build(R"(
[[rule]]
id = "gated"
regex = '[0-9]{6}'
keywords = ["pin", "code"]
)");
  EXPECT_TRUE(ScanAll(e, "123456").empty());
  EXPECT_EQ(Secrets(ScanAll(e, "PIN 123456")), std::vector<std::string>{"123456"});
  EXPECT_EQ(Secrets(ScanAll(e, "123456 then Code")), std::vector<std::string>{"123456"});
}

TEST(EngineTest, EntropyFloorDropsRepetitiveSecrets) {
  Engine e = Build(R"(
[[rule]]
id = "r"
regex = 'k=([a-z0-9]{8,})'
secret_group = 1
min_entropy = 2.5
)");
  EXPECT_EQ(Secrets(ScanAll(e, "k=aaaaaaaa k=a8f3k2m9q1")), std::vector<std::string>{"a8f3k2m9q1"});
  EXPECT_DOUBLE_EQ(ShannonEntropy("aaaa"), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("abcd"), 2);
}

TEST(EngineTest, AllowlistsBySecretMatchStopWordAndRule) {
  Engine e = Build(R"(
[[rule]]
id = "one"
regex = '(?:key|one)=([A-Z]+)'
secret_group = 1
  [[rule.allow]]
  regexes = ['^SKIP$']
  unless_match = ['^key=']

[[rule]]
id = "two"
regex = 'two=([A-Z]+)'
secret_group = 1

[[allow]]
description = "matches that name a test"
rules = ["two"]
target = "match"
regexes = ['^two=T']

[[allow]]
description = "everywhere"
stop_words = ["dummy"]
)");
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"one=SKIP", {}},       {"one=SKIPPED", {"SKIPPED"}},
      {"two=TEST", {}},        // match allowlist of rule two
      {"one=TEST", {"TEST"}},  // ... which does not apply to rule one
      {"two=XDUMMYX", {}},     // stop word, any case
      {"two=SKIP", {"SKIP"}},  // rule one's own list stays with rule one
      {"key=SKIP", {"SKIP"}},  // the list does not apply under that name
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Secrets(ScanAll(e, c.text)), c.want);
  }
}

TEST(EngineTest, AllowMarkerHonouredOnlyWhenAsked) {
  const char* toml = "[[rule]]\nid = 'r'\nregex = 'S3CR3T[0-9]+'\n";
  std::string text = "S3CR3T1 # secretscan:allow\nS3CR3T2\n";
  EXPECT_EQ(Secrets(ScanAll(Build(toml), text)), std::vector<std::string>{"S3CR3T2"});
  EXPECT_EQ(Secrets(ScanAll(Build(toml, {.honour_allow_markers = false}), text)),
            (std::vector<std::string>{"S3CR3T1", "S3CR3T2"}));
}

TEST(EngineTest, CompositeRulesNeedTheirRequiredPartsNearby) {
  Engine e = Build(R"(
[[rule]]
id = "pair"
regex = 'id=(ID[0-9]{4})'
secret_group = 1
  [[rule.component]]
  id = "pair-secret"
  regex = 'secret=(S[0-9]{4})'
  secret_group = 1
  within_lines = 1
  [[rule.component]]
  id = "pair-region"
  regex = 'region=([a-z]+)'
  secret_group = 1
  optional = true
)");
  auto near = ScanAll(e, "id=ID0001\nsecret=S1111\n");
  ASSERT_EQ(near.size(), 1u);
  ASSERT_EQ(near[0].components.size(), 1u);
  EXPECT_EQ(near[0].components[0].rule_id, "pair-secret");
  EXPECT_EQ(near[0].components[0].secret, "S1111");
  EXPECT_FALSE(near[0].components[0].optional);

  EXPECT_TRUE(ScanAll(e, "id=ID0001\n\n\nsecret=S1111\n").empty());  // too far
  EXPECT_TRUE(ScanAll(e, "id=ID0001\n").empty());

  auto with_optional = ScanAll(e, "region=eu\nid=ID0001 secret=S2222\n");
  ASSERT_EQ(with_optional.size(), 1u);
  ASSERT_EQ(with_optional[0].components.size(), 2u);
  EXPECT_TRUE(with_optional[0].components[1].optional);
  EXPECT_EQ(with_optional[0].components[1].secret, "eu");
}

TEST(EngineTest, SizeLimitIsAnErrorResult) {
  Engine e = Build("[[rule]]\nid = 'r'\nregex = 'x'\n", {.max_fragment_bytes = 4});
  EXPECT_FALSE(e.Scan({.bytes = "xxxxx"}, [](Finding) {}));
  EXPECT_TRUE(e.Scan({.bytes = "xxxx"}, [](Finding) {}));
}

TEST(EngineTest, ScanSourceDeliversEveryFragmentsResultsOneAtATime) {
  Engine e = Build("[[rule]]\nid = 'r'\nregex = 'K[0-9]{3}'\n", {.max_fragment_bytes = 100});
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(fmt::format("a K{:03d} b K{:03d}", i, i + 100));
  texts.push_back(std::string(200, 'K'));  // over the limit
  std::atomic<int> inside{0};
  int findings = 0, errors = 0;
  bool overlapped = false;
  base::Status st = e.ScanSource(
      base::Context::Background(),
      [&](const base::Context&, const Emit& emit) -> base::Status {
        std::vector<std::thread> ts;
        for (size_t t = 0; t < 4; ++t) {
          ts.emplace_back([&, t] {
            for (size_t i = t; i < texts.size(); i += 4) emit({.bytes = texts[i]});
          });
        }
        for (auto& t : ts) t.join();
        return base::Ok();
      },
      [&](base::Result<Finding> r) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        r ? ++findings : ++errors;
        inside.fetch_sub(1);
      });
  EXPECT_TRUE(st);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(findings, 128);
  EXPECT_EQ(errors, 1);
}

TEST(EngineTest, HostileInputStaysLinear) {
  Engine e = *Engine::New(*RuleSet::Defaults(), {});
  std::vector<std::string> inputs = {
      std::string(2 << 20, '\\'),
      std::string(2 << 20, '"'),
      std::string(2 << 20, 'A'),
      std::string(1 << 20, '\n'),
      std::string("\0\xff\xfe", 3) + std::string(1 << 20, '\x80'),
  };
  std::string b64;
  for (int i = 0; b64.size() < (2u << 20); ++i)
    b64 += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo" + std::to_string(i);
  inputs.push_back("token=" + b64);
  inputs.push_back([] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "password=curl -H key: -----BEGIN RSA PRIVATE KEY----- ";
    return s;
  }());
  for (const std::string& in : inputs) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(e.Scan({.bytes = in}, [](Finding) {}));
    // Generous: quadratic behaviour on these inputs takes minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace secrets
