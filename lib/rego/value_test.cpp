#include "rego/value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "rego/json.h"
#include "rego/value_arena.h"

namespace rego {
namespace {

TEST(Number, ComparesExactly) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"3", "3.5", -1},
      {"3.50", "3.5", 0},
      {"1e2", "100", 0},
      {"0.1", "0.10000000000001", -1},
      {"1e400", "1e399", 1},
      {"1e-400", "0", 1},
      {"0.1234567890123456789", "0.1234567890123456788", 1},
      {"1234567890123456789012", "1234567890123456789013", -1},
      {"-0", "0", 0},
      {"-2.5", "-2.25", -1},
  };
  for (const auto& c : cases) {
    auto a = Number::Parse(c.a), b = Number::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(Number::Compare(*a, *b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Number, ArithmeticAndPrinting) {
  struct Case {
    const char *a, *op, *b, *want;
  } cases[] = {
      {"9223372036854775807", "+", "1", "9223372036854775808"},
      {"28857836529306024611913", "-", "1", "28857836529306024611912"},
      {"0.1", "+", "0.2", "0.3"},
      {"-3125", "*", "3702", "-11568750"},
      {"12", "/", "4", "3"},
      {"1", "/", "4", "0.25"},
      {"1208925819614629174706175", "*", "1", "1208925819614629174706175"},
  };
  for (const auto& c : cases) {
    Number a = *Number::Parse(c.a), b = *Number::Parse(c.b);
    Number r = std::string(c.op) == "+"   ? Number::Add(a, b)
               : std::string(c.op) == "-" ? Number::Sub(a, b)
               : std::string(c.op) == "*" ? Number::Mul(a, b)
                                          : *Number::Div(a, b);
    EXPECT_EQ(r.ToString(), c.want) << c.a << c.op << c.b;
  }
  EXPECT_FALSE(Number::Div(Number(1), Number(0)));
  EXPECT_EQ(Number::Parse("-0.5")->Floor().ToString(), "-1");
  EXPECT_EQ(Number::Parse("-0.5")->Ceil().ToString(), "0");
}

TEST(Value, TotalOrderAcrossKinds) {
  std::vector<Value> ordered = {Value::Null(),    Value::Bool(false), Value::Bool(true),
                                Value::Int(-1),   Value::Int(2),      Value::Str("a"),
                                Value::Array({}), Value::Object({}),  Value::Set({})};
  for (size_t i = 0; i + 1 < ordered.size(); ++i)
    EXPECT_LT(Compare(ordered[i], ordered[i + 1]), 0) << ordered[i].ToString();
}

// A string is the same value whichever way its node holds the text: as
// an object key, in order, hash, printing and both accessors.
TEST(Value, StringFormsAreOneValue) {
  const std::string texts[] = {"",
                               "a",
                               "fifteen chars..",
                               std::string(100, 'x') + "\n\"",
                               std::string("nul\0inside", 10),
                               std::string(70000, 'p')};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    int made = 0;
    const Value owned = Value::Str(text), packed = Value::PackedStr(text),
                lazy = Value::LazyStr([&] {
                  ++made;
                  return text;
                }),
                in_arena = [&] {
                  detail::ArenaScope arena;
                  return Value::PackedStr(text);
                }();
    for (const Value* v : {&packed, &lazy, &in_arena}) {
      EXPECT_TRUE(v->Is(Kind::kString));
      EXPECT_EQ(Compare(*v, owned), 0);
      EXPECT_EQ(v->Hash(), owned.Hash());
      EXPECT_EQ(v->Size(), text.size());
      EXPECT_EQ(v->StringView(), text);
      EXPECT_EQ(v->AsString(), text);
      EXPECT_EQ(&v->AsString(), &v->AsString());  // made once, then kept
      EXPECT_EQ(v->ToString(), owned.ToString());
      EXPECT_EQ(v->ToJson(), owned.ToJson());
      const Value obj = Value::Object({{*v, Value::Int(1)}, {Value::Str("~"), Value::Int(2)}});
      EXPECT_EQ(obj.Get(owned).ToString(), "1");
    }
    EXPECT_EQ(made, 1);
    EXPECT_LT(Compare(Value::PackedStr(text), Value::PackedStr(text + "a")), 0);
  }
}

// A big text of known length is measured without being made.
TEST(Value, SizedLazyStringsAreMeasuredUnmade) {
  for (size_t n : {size_t(0), size_t(1), size_t(4096)}) {
    int made = 0;
    const Value lazy = Value::LazyStr(
        [&] {
          ++made;
          return std::string(n, 'q');
        },
        n);
    EXPECT_EQ(lazy.Size(), n);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(lazy.StringView(), std::string(n, 'q'));
    EXPECT_EQ(lazy.Size(), n);
    EXPECT_EQ(made, 1);
  }
}

// The first reads of a shared string may come from several evaluations at once.
TEST(Value, StringFormsMadeOnceAcrossThreads) {
  std::atomic<int> made{0};
  const Value lazy = Value::LazyStr([&] {
    ++made;
    return std::string(1000, 'z');
  });
  const Value packed = Value::PackedStr(std::string(1000, 'y'));
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(lazy.AsString().size(), 1000u);
      seen[i] = &packed.AsString();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
}

// What an arena makes is what the heap factories make, and each value lives
// while it is held: past the arena, past the other nodes of its block, and
// dropped in any order or from other threads (the sanitizer builds see a
// node freed early or a block never freed).
TEST(ArenaScope, ValuesLiveWhileHeld) {
  // Enough values for several blocks, and nodes too big for one.
  const auto make = [] {
    std::vector<Value> out;
    for (int i = 0; i < 6000; ++i) {
      const std::string text = fmt::format("text {} {}", i, std::string(size_t(i % 50), 'x'));
      Value s = Value::PackedStr(text);
      std::vector<Value> items(size_t(i % 7), s);
      std::vector<Field> fields{{s, Value::Int(i)}};
      out.push_back(Value::ArrayOf(items));
      out.push_back(Value::SortedObjectOf(fields));
      out.push_back(std::move(s));
    }
    std::vector<Value> many(1000, Value::Int(1));
    out.push_back(Value::ArrayOf(many));
    out.push_back(Value::PackedStr(std::string(70000, 'b')));
    return out;
  };
  const std::vector<Value> on_heap = make();
  const auto same = [&](const Value& a, const Value& b) {
    ASSERT_EQ(Compare(a, b), 0) << b.ToString();
    ASSERT_EQ(a.ToString(), b.ToString());
    ASSERT_EQ(a.Hash(), b.Hash());
    ASSERT_EQ(a.AsString(), b.AsString());
  };
  struct Case {
    const char* name;
    bool arena_first;         // the arena goes before any value
    bool reverse;             // values dropped last made first
    size_t keep;              // every keep-th value outlives the rest
    int threads;              // the rest dropped by this many threads at once
    bool fill_ahead = false;  // blocks mapped and faulted in by the scope's thread
  };
  const Case kCases[] = {
      {"arena last, made order", false, false, 0, 1},
      {"arena first, reverse order", true, true, 0, 1},
      {"a few kept past their neighbours", true, false, 97, 1},
      {"dropped by several threads", true, false, 0, 4},
      {"blocks filled ahead, arena last", false, false, 0, 1, true},
      {"blocks filled ahead, arena first, a few kept", true, false, 97, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<detail::ArenaScope> arena(std::in_place, c.fill_ahead);
    std::vector<Value> made = make();
    if (c.arena_first) arena.reset();
    ASSERT_EQ(made.size(), on_heap.size());
    for (size_t i = 0; i < made.size(); ++i) same(made[i], on_heap[i]);
    std::vector<std::pair<Value, size_t>> kept;
    if (c.keep) {
      for (size_t i = 0; i < made.size(); i += c.keep) kept.emplace_back(made[i], i);
    }
    if (c.reverse) std::reverse(made.begin(), made.end());
    if (c.threads == 1) {
      made.clear();
    } else {
      // Each thread drops its own copies while this one drops the originals.
      std::vector<std::vector<Value>> shares(size_t(c.threads), made);
      std::vector<std::thread> threads;
      for (auto& share : shares) threads.emplace_back([&share] { share.clear(); });
      made.clear();
      for (auto& t : threads) t.join();
    }
    for (const auto& [v, i] : kept) same(v, on_heap[i]);
    kept.clear();
    arena.reset();
  }
}

TEST(Value, CanonicalPrinting) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value::Set({Value::Int(2), Value::Int(1), Value::Int(2)}), "{1, 2}"},
      {Value::Set({}), "set()"},
      {Value::Object({{Value::Str("b"), Value::Int(1)}, {Value::Str("a"), Value::Str("x\n")}}),
       "{\"a\": \"x\\n\", \"b\": 1}"},
      {Value::Array({Value::Null(), Value::Bool(true)}), "[null, true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.ToString(), c.want);
}

TEST(Json, KeepsNumberTextAndRejectsBadInput) {
  auto v =
      ParseJson(R"({"big": 123456789012345678901234567890, "f": 0.1, "s": "\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Get(Value::Str("big")).ToString(), "123456789012345678901234567890");
  EXPECT_EQ(v->Get(Value::Str("f")).ToString(), "0.1");
  EXPECT_EQ(v->Get(Value::Str("s")).AsString(), "\xc3\xa9\xf0\x9f\x98\x80");
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01x", "\"\\q\""})
    EXPECT_FALSE(ParseJson(bad)) << bad;
  std::string deep(5000, '[');
  EXPECT_FALSE(ParseJson(deep));
}

// The strict reading refuses what strict JSON readers refuse; the default
// one stays lenient. Both give the same values where both read.
TEST(Json, StrictReading) {
  const JsonReadOptions strict{.allow_trailing = true, .strict = true, .max_depth = 3};
  struct Case {
    std::string in;
    bool strict_ok, lenient_ok;
  } cases[] = {
      {R"({"a":[1,2.50,-0,1e2],"b":{"c":"\u00e9\ud83d\ude00"}})", true, true},
      {"\xef\xbb\xbf[1]", true, false},  // byte-order mark
      {"\xef\xbb[1]", false, false},
      {"[01]", false, true},
      {"[-012]", false, true},
      {"[1e400]", false, true},
      {"[2e-400]", true, true},  // rounds to zero, still a double
      {"[\"\\ud800\"]", false, true},
      {"[\"\\udc00x\"]", false, true},
      {"[\"\\ud800\\u0041\"]", false, true},
      {"[\"\xc3\xa9\"]", true, true},
      {"[\"\xff\"]", false, true},
      {"[\"\xc0\xaf\"]", false, true},
      {"[\"\xed\xa0\x80\"]", false, true},
      {"[\"\xf4\x90\x80\x80\"]", false, true},
      {"[\"\xe2\x82\"]", false, true},  // cut short
      {"[[[1]]]", true, true},          // three containers: at the bound
      {"[[[[1]]]]", false, true},
      {"[1] trailing", true, false},
  };
  for (const auto& c : cases) {
    auto s = ParseJson(c.in, strict);
    auto l = ParseJson(c.in);
    EXPECT_EQ(s.has_value(), c.strict_ok) << c.in;
    EXPECT_EQ(l.has_value(), c.lenient_ok) << c.in;
    if (s && l) {
      EXPECT_TRUE(*s == *l) << c.in;
    }
  }
  auto deep = ParseJson("[[[[1]]]]", strict);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "JSON document exceeds the maximum nesting depth of 3");
  // Members come out sorted, the last of equal keys kept, for small objects
  // and for objects past the insertion-sort size.
  std::string big = "{", big_want = "{";
  for (int i = 39; i >= 0; --i) big += fmt::format("\"k{:02}\":{},\"k{:02}\":{},", i, i, i, -i);
  big.back() = '}';
  for (int i = 0; i < 40; ++i) big_want += fmt::format("{}\"k{:02}\": {}", i ? ", " : "", i, -i);
  big_want += "}";
  EXPECT_EQ(ParseJson(R"({"b":1,"a":2,"b":3,"a":4,"c":5,"a":6})")->ToString(),
            R"({"a": 6, "b": 3, "c": 5})");
  EXPECT_EQ(ParseJson(big)->ToString(), big_want);
  // A caller can learn that a name was repeated, nested or at the top.
  for (const auto& [in, repeated] :
       std::vector<std::pair<std::string, bool>>{{R"({"b":1,"a":2})", false},
                                                 {R"({"a":1,"b":{"x":1,"x":2}})", true},
                                                 {R"([{"a":1},{"a":2}])", false},
                                                 {big, true}}) {
    bool seen = false;
    ASSERT_TRUE(ParseJson(in, {.strict = true, .repeated_keys = &seen})) << in;
    EXPECT_EQ(seen, repeated) << in;
  }
  // Repeated short strings are one value; longer ones are not shared.
  auto v = ParseJson(R"([{"k":"v"},{"k":"v"},")" + std::string(40, 'x') + R"(",")" +
                     std::string(40, 'x') + R"("])");
  ASSERT_TRUE(v);
  const auto& items = v->Items();
  EXPECT_EQ(items[0].Fields()[0].first.Identity(), items[1].Fields()[0].first.Identity());
  EXPECT_EQ(items[0].Fields()[0].second.Identity(), items[1].Fields()[0].second.Identity());
  EXPECT_NE(items[2].Identity(), items[3].Identity());
  EXPECT_TRUE(items[2] == items[3]);
}

// The reader scans a string's plain text in blocks: whatever stops it
// must stop it at every place in and across a block.
TEST(Json, StringTextStopsAnywhere) {
  struct Case {
    std::string mark;                            // as written in the text
    std::optional<std::string> strict, lenient;  // the decoded mark; nullopt when refused
  };
  const Case kCases[] = {
      {"\\\"", "\"", "\""},
      {"\\n", "\n", "\n"},
      {"\\u00e9", "\xc3\xa9", "\xc3\xa9"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\x7f", "\x7f", "\x7f"},
      {"\x01", std::nullopt, std::nullopt},
      {"\x1f", std::nullopt, std::nullopt},
      {"\xff", std::nullopt, "\xff"},
      {"\"", std::nullopt, std::nullopt},  // ends the string early
  };
  for (const Case& c : kCases) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      const std::string text = "[\"" + before + c.mark + after + "\"]";
      SCOPED_TRACE(::testing::Message() << c.mark << " at " << at);
      for (const bool strict : {true, false}) {
        auto v = ParseJson(text, {.strict = strict});
        const auto& want = strict ? c.strict : c.lenient;
        ASSERT_EQ(v.has_value(), want.has_value()) << strict;
        if (want) {
          EXPECT_EQ(v->Items()[0].StringView(), before + *want + after);
        }
      }
    }
  }
}

// A big text's values come from an arena; they are the values a small
// text of the same items gives.
TEST(Json, BigTextsReadAsSmallOnes) {
  const std::string item =
      R"({"name":"a","v":[1,2.50,"x\u00e9",null,true,{},[]],"name":"b","l":")" +
      std::string(40, 'l') + R"("})";
  std::string big = "[";
  for (int i = 0; i < 10000; ++i) big += (i ? "," : "") + item;
  big += "]";
  ASSERT_GE(big.size(), size_t(1 << 20));
  const auto one = ParseJson(item, {.strict = true});
  bool repeated = false;
  const auto all = ParseJson(big, {.strict = true, .repeated_keys = &repeated});
  ASSERT_TRUE(one && all);
  EXPECT_TRUE(repeated);
  ASSERT_EQ(all->Items().size(), 10000u);
  for (const Value& v : all->Items()) ASSERT_EQ(v.ToString(), one->ToString());
}

// A text read on several threads gives the one-thread reader's value, error
// and repeated-name flag, wherever the parts' edges fall: in strings and
// their escapes, in nested arrays, in objects, past the error.
TEST(Json, SpreadReadingMatchesOneThread) {
  const auto sbom = [](size_t n, std::string_view odd_item) {
    std::string out =
        R"({"bomFormat":"CycloneDX","metadata":{"tools":[{"name":"t"}]},"components":[)";
    for (size_t i = 0; i < n; ++i) {
      if (i) out += i % 3 ? ", " : ",\n  ";
      if (i == n / 2 && !odd_item.empty()) {
        out += odd_item;
        continue;
      }
      out += fmt::format(
          R"({{"type":"library","name":"p{}","hashes":[{{"alg":"SHA-1","content":"{:x}"}},)"
          R"({{"alg":"MD5","content":"x"}}],"licenses":[{{"license":{{"id":"{}"}}}}],)"
          R"("description":"a \"quoted\" [text], {{with}} \\ and \u00e9 \\\"","n":{}}})",
          i, i * 2654435761u, i % 5 ? "MIT" : "GPL-2.0", i * 1.5);
    }
    return out + R"(],"dependencies":[{"ref":"a","dependsOn":["b","c"]},{"ref":"b"}]})";
  };
  const auto strings = [](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
      out += i ? "," : "";
      out += i % 4 == 0   ? R"("\\")"
             : i % 4 == 1 ? R"("\"],[{\"")"
             : i % 4 == 2 ? R"(",\\\"")"
                          : R"("x")";
    }
    return out + "]";
  };
  const auto nested = [](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i)
      out += fmt::format("{}[{},[{},[\"{}\"]],{{}}]", i ? "," : "", i, i, i);
    return out + "]";
  };
  const auto object = [](size_t n) {
    std::string out = "{";
    for (size_t i = 0; i < n; ++i) out += fmt::format("{}\"k{}\":[{},{}]", i ? "," : "", i, i, i);
    return out + "}";
  };
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::string full = sbom(400, "");
  struct Case {
    std::string name, text;
    JsonReadOptions options;
  };
  const Case kCases[] = {
      {"bill", full, {.strict = true}},
      {"bill past the arena's size", sbom(4000, ""), {.strict = true}},
      {"bill, lenient", full, {}},
      {"bill with trailing text", full + " x", {.allow_trailing = true}},
      {"bill with trailing text refused", full + " x", {.strict = true}},
      {"bill cut short", full.substr(0, full.size() - 40), {.strict = true}},
      {"repeated names in one item", sbom(400, R"({"a":1,"a":2})"), {.strict = true}},
      {"a bad byte in one item", sbom(400, "{\"a\":\"\x01\"}"), {.strict = true}},
      {"a bad literal in one item", sbom(400, "{\"a\":nul}"), {.strict = true}},
      {"a missing comma in one item", sbom(400, R"({"a":1 "b":2})"), {.strict = true}},
      {"an item too deep for the cap", sbom(400, "[[[[1]]]]"), {.strict = true, .max_depth = 5}},
      {"an item past 1000 levels", sbom(400, deep), {}},
      {"an unpaired quote in one item", sbom(400, R"({"a":"b})"), {.strict = true}},
      {"strings of quotes, brackets and backslashes", strings(3000), {.strict = true}},
      {"nested arrays", nested(2000), {}},
      {"one object of many members", object(3000), {}},
      {"arrays after arrays",
       "{\"a\":" + nested(500) + ",\"b\":" + strings(800) + ",\"c\":{\"d\":" + nested(300) + "}}",
       {.strict = true}},
      {"not JSON", std::string(5000, '"') + "[,]" + std::string(5000, ','), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool repeated_one = false;
    JsonReadOptions one_options = c.options;
    one_options.repeated_keys = &repeated_one;
    const auto one = ParseJson(c.text, one_options);
    for (const int parts : {2, 3, 5, 8, 31}) {
      SCOPED_TRACE(parts);
      bool repeated = false;
      JsonReadOptions options = c.options;
      options.repeated_keys = &repeated;
      const auto spread = detail::ParseJsonSpread(c.text, options, parts);
      ASSERT_EQ(spread.has_value(), one.has_value());
      if (one) {
        EXPECT_EQ(spread->ToString(), one->ToString());
        EXPECT_EQ(repeated, repeated_one);
      } else {
        EXPECT_EQ(spread.error().Message(), one.error().Message());
      }
    }
  }
}

// Texts changed a byte at a time, so that the parts' structure scans see
// quotes and brackets where the reader finds none, read as on one thread.
TEST(Json, SpreadReadingOfMangledTextsMatchesOneThread) {
  std::string base = "[";
  for (int i = 0; i < 200; ++i) {
    base += fmt::format(R"({}{{"n":"a\"{}","v":[{},"]",{{"k":"\\"}}]}})", i ? "," : "", i, i);
  }
  base += "]";
  uint64_t state = 0x243F6A8885A308D3ULL;
  const auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  const char kBytes[] = "\"\\[]{},: x1";
  for (int round = 0; round < 300; ++round) {
    std::string text = base;
    for (int edits = 1 + int(next(3)); edits > 0; --edits) {
      text[next(text.size())] = kBytes[next(sizeof(kBytes) - 1)];
    }
    const auto one = ParseJson(text, {.strict = true});
    const auto spread = detail::ParseJsonSpread(text, {.strict = true}, 2 + int(next(6)));
    ASSERT_EQ(spread.has_value(), one.has_value()) << text;
    if (one) {
      ASSERT_EQ(spread->ToString(), one->ToString()) << text;
    } else {
      ASSERT_EQ(spread.error().Message(), one.error().Message()) << text;
    }
  }
}

// A comma before an array's end, wherever a thread's part of the text
// starts: the threads' items must not close the array there.
TEST(Json, SpreadReadingRefusesATrailingComma) {
  for (int n = 1; n < 40; ++n) {
    std::string text = "{\"a\":[";
    for (int i = 0; i < n; ++i) text += "[0],";
    text += "],\"b\":1}";
    const auto one = ParseJson(text, {.strict = true});
    ASSERT_FALSE(one);
    for (int parts = 2; parts <= 7; ++parts) {
      const auto spread = detail::ParseJsonSpread(text, {.strict = true}, parts);
      ASSERT_FALSE(spread) << text << " in " << parts << " parts";
      EXPECT_EQ(spread.error().Message(), one.error().Message()) << text << " in " << parts;
    }
  }
}

// Objects repeat their names in the same or another order, with names given
// twice, small and nested; each reads as nlohmann's tree of the same text
// (the last of equal names kept), in a small text and in one past the
// arena's size.
TEST(Json, ObjectsOfRepeatedNamesReadAsTheTree) {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  const char* const kNames[] = {"a", "b", "c", "bom-ref", "name", "x"};
  const auto object = [&](auto& self, int depth) -> std::string {
    std::string out = "{";
    const uint64_t members = next(7);
    for (uint64_t i = 0; i < members; ++i) {
      if (i) out += ",";
      out += fmt::format("\"{}\":", kNames[next(std::size(kNames))]);
      out += depth < 2 && next(4) == 0 ? self(self, depth + 1) : std::to_string(next(100));
    }
    return out + "}";
  };
  for (const size_t items : {200, 50000}) {
    std::string text = "[";
    for (size_t i = 0; i < items; ++i) text += (i ? "," : "") + object(object, 0);
    text += "]";
    SCOPED_TRACE(text.size());
    const auto v = ParseJson(text, {.strict = true});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ToString(), FromJson(nlohmann::json::parse(text)).ToString());
  }
}

TEST(Json, RoundTripsNlohmann) {
  nlohmann::json j = nlohmann::json::parse(R"({"a": [1, 2.5, "x", null, true], "b": {}})");
  Value v = FromJson(j);
  EXPECT_EQ(ToJson(v), j);
  EXPECT_EQ(ToJson(Value::Set({Value::Int(2), Value::Int(1)})), nlohmann::json::parse("[1, 2]"));
}

// Strings from base64.decode or raw JSON bytes need not be UTF-8; the tree
// handed to printers must still print.
TEST(Json, InvalidUtf8PrintsAsReplacementCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xbc", "\xef\xbf\xbd"},
      {"a\xc3", "a\xef\xbf\xbd"},                                // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoerceUtf8(c.in), c.want) << c.in;
  auto v = ParseJson("{\"\xbc\": [\"x\xff\"]}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(ToJson(*v).dump(), "{\"\xef\xbf\xbd\":[\"x\xef\xbf\xbd\"]}");
}

}  // namespace
}  // namespace rego
