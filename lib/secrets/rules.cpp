// The rule-set format: a TOML document of [[rule]] tables (each with its own
// [[rule.allow]] and [[rule.component]] tables), top-level [[allow]] tables
// and the `extend_defaults` flag. Unknown keys are refused so that a typo
// does not silently turn a rule off.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <set>

#include "base/gotext.h"
#include "secrets/internal.h"

namespace secrets {

// Logging is off because Compile hands RE2's error text back to the caller.
re2::RE2::Options RegexOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  // Rules with bounded repeats need room for their programs and for a DFA
  // that does not fall back to the slower NFA on large fragments.
  o.set_max_mem(int64_t{32} << 20);
  return o;
}

namespace {

using base::Fail;
using base::Result;

std::string Lower(std::string s) {
  // The cast keeps bytes above 0x7F from reaching std::tolower as negative values, which would be
  // undefined behaviour.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Where(const toml::node& n) {
  const auto& src = n.source();
  return fmt::format("line {}", src.begin.line);
}

// Stops at the first key outside `allowed` and reports the line of its value. Value types are left
// to the getters below.
base::Status CheckKeys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                       std::string_view what) {
  for (const auto& [k, v] : t) {
    if (std::find(allowed.begin(), allowed.end(), k.str()) == allowed.end()) {
      return base::Failf("{} ({}): unknown key {}", what, Where(v), base::Quote(k.str()));
    }
  }
  return base::Ok();
}

// An absent optional key reads as an empty string, the same as one written empty. `required` only
// demands that the key is present, which is why ParseRule tests the id for emptiness itself.
Result<std::string> GetString(const toml::table& t, std::string_view key, std::string_view what,
                              bool required) {
  const toml::node* n = t.get(key);
  if (!n) {
    if (required) return base::Failf("{}: missing {}", what, key);
    return std::string();
  }
  auto s = n->value<std::string>();
  if (!s) return base::Failf("{} ({}): {} must be a string", what, Where(*n), key);
  return *s;
}

// An absent key gives an empty list. A wrong element is reported with its own line, not the line
// of the list.
Result<std::vector<std::string>> GetStrings(const toml::table& t, std::string_view key,
                                            std::string_view what) {
  std::vector<std::string> out;
  const toml::node* n = t.get(key);
  if (!n) return out;
  const toml::array* a = n->as_array();
  if (!a) return base::Failf("{} ({}): {} must be a list of strings", what, Where(*n), key);
  for (const auto& e : *a) {
    auto s = e.value<std::string>();
    if (!s) return base::Failf("{} ({}): {} must be a list of strings", what, Where(e), key);
    out.push_back(*s);
  }
  return out;
}

Result<int64_t> GetInt(const toml::table& t, std::string_view key, std::string_view what,
                       int64_t def, int64_t lo, int64_t hi) {
  const toml::node* n = t.get(key);
  if (!n) return def;
  // value_exact does no conversion, so a float such as 1.0 is refused even though it is a whole
  // number. The bounds are inclusive, and `def` is returned without being checked against them.
  auto v = n->value_exact<int64_t>();
  if (!v || *v < lo || *v > hi) {
    return base::Failf("{} ({}): {} must be an integer from {} to {}", what, Where(*n), key, lo,
                       hi);
  }
  return *v;
}

// An absent key reads as false, so `optional` and `extend_defaults` are off unless a file turns
// them on.
Result<bool> GetBool(const toml::table& t, std::string_view key, std::string_view what) {
  const toml::node* n = t.get(key);
  if (!n) return false;
  auto v = n->value_exact<bool>();
  if (!v) return base::Failf("{} ({}): {} must be true or false", what, Where(*n), key);
  return *v;
}

Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& text, std::string_view what) {
  auto re = std::make_shared<const re2::RE2>(text, RegexOptions());
  // RE2 does not throw on a bad pattern; ok() has to be tested before the expression is used.
  if (!re->ok()) return base::Failf("{}: compiling regex: {}", what, re->error());
  return re;
}

// Calls `f` on the tables in file order and stops at the first error, either from `f` or from an
// element that is not a table. An absent key is the same as an empty list.
template <class F>
base::Status ForEachTable(const toml::table& t, std::string_view key, std::string_view what,
                          F&& f) {
  const toml::node* n = t.get(key);
  if (!n) return base::Ok();
  const toml::array* a = n->as_array();
  if (!a) return base::Failf("{} ({}): {} must be a list of tables", what, Where(*n), key);
  for (const auto& e : *a) {
    const toml::table* et = e.as_table();
    if (!et) return base::Failf("{} ({}): {} must be a list of tables", what, Where(e), key);
    TRY(f(*et));
  }
  return base::Ok();
}

// `global` marks a top-level allowlist. Only there is "rules" an accepted key; inside a rule,
// CheckKeys refuses it as unknown.
Result<CompiledAllowlist> ParseAllowlist(const toml::table& t, std::string_view what, bool global) {
  if (global) {
    TRY(CheckKeys(t, {"description", "rules", "target", "regexes", "stop_words", "unless_match"},
                  what));
  } else {
    TRY(CheckKeys(t, {"description", "target", "regexes", "stop_words", "unless_match"}, what));
  }
  CompiledAllowlist a;
  a.description = TRY(GetString(t, "description", what, false));
  if (global) a.rule_ids = TRY(GetStrings(t, "rules", what));
  std::string target = TRY(GetString(t, "target", what, false));
  // An absent target is treated like "secret": both leave target_match as it was.
  if (target == "match") {
    a.target_match = true;
  } else if (!target.empty() && target != "secret") {
    return base::Failf("{}: target must be \"secret\" or \"match\", not {}", what,
                       base::Quote(target));
  }
  for (const std::string& r : TRY(GetStrings(t, "regexes", what))) {
    a.regexes.push_back(TRY(Compile(r, what)));
  }
  for (const std::string& w : TRY(GetStrings(t, "stop_words", what))) {
    // The empty string occurs in every text, so an empty stop word is dropped. A list holding
    // nothing else then counts as empty in the check below.
    if (!w.empty()) a.stop_words.push_back(Lower(w));
  }
  for (const std::string& r : TRY(GetStrings(t, "unless_match", what))) {
    a.unless_match.push_back(TRY(Compile(r, what)));
  }
  // `unless_match` and `rules` do not count here, since an allowlist with only those has nothing
  // to match with.
  if (a.regexes.empty() && a.stop_words.empty()) {
    return base::Failf("{}: an allowlist needs regexes or stop_words", what);
  }
  return a;
}

base::Status CheckGroup(const re2::RE2& re, int64_t group, std::string_view what) {
  // RE2 does not count the whole match as a group, so '(a)' has 1: groups 0 and 1 pass and 2 is
  // refused. Negative values were already refused by GetInt.
  if (group > re.NumberOfCapturingGroups()) {
    return base::Failf("{}: secret_group {} but the regex has {} groups", what, group,
                       re.NumberOfCapturingGroups());
  }
  return base::Ok();
}

// Reads one [[rule]] table and returns at the first error. The regex is compiled before its group
// number is checked, because CheckGroup needs the compiled expression.
Result<CompiledRule> ParseRule(const toml::table& t, size_t index) {
  std::string what = fmt::format("rule {}", index + 1);
  TRY(CheckKeys(t,
                {"id", "description", "regex", "secret_group", "min_entropy", "keywords", "allow",
                 "component"},
                what));
  CompiledRule r;
  r.id = TRY(GetString(t, "id", what, true));
  if (r.id.empty()) return base::Failf("{}: empty id", what);
  // Messages use the 1-based position until the id is known, and the id from here on.
  what = fmt::format("rule {}", base::Quote(r.id));
  r.description = TRY(GetString(t, "description", what, false));
  r.regex_text = TRY(GetString(t, "regex", what, true));
  r.regex = TRY(Compile(r.regex_text, what));
  r.secret_group = static_cast<int>(TRY(GetInt(t, "secret_group", what, 0, 0, 100)));
  TRY(CheckGroup(*r.regex, r.secret_group, what));
  if (const toml::node* n = t.get("min_entropy")) {
    auto v = n->value<double>();
    // Written as a negated range so that nan, which TOML allows, is refused too: both comparisons
    // are false for it. Entropy is in bits per byte, so 8 is the highest possible value. Unlike
    // GetInt, value<double> also takes an integer such as 3.
    if (!v || !(*v >= 0 && *v <= 8)) {
      return base::Failf("{} ({}): min_entropy must be a number from 0 to 8", what, Where(*n));
    }
    r.min_entropy = *v;
  }
  for (std::string& k : TRY(GetStrings(t, "keywords", what))) {
    // An empty keyword is an error, where an empty stop word is merely skipped.
    if (k.empty()) return base::Failf("{}: empty keyword", what);
    r.keywords.push_back(Lower(std::move(k)));
  }
  // TRY returns from the lambda, not from ParseRule, so the lambda yields a Status that
  // ForEachTable passes on and the outer TRY returns.
  TRY(ForEachTable(t, "allow", what, [&](const toml::table& at) -> base::Status {
    r.allowlists.push_back(TRY(ParseAllowlist(at, what + " allowlist", false)));
    return base::Ok();
  }));
  TRY(ForEachTable(t, "component", what, [&](const toml::table& ct) -> base::Status {
    std::string cw = what + " component";
    TRY(CheckKeys(ct, {"id", "regex", "secret_group", "within_lines", "optional"}, cw));
    CompiledComponent c;
    c.id = TRY(GetString(ct, "id", cw, true));
    c.regex_text = TRY(GetString(ct, "regex", cw, true));
    c.regex = TRY(Compile(c.regex_text, cw));
    c.secret_group = static_cast<int>(TRY(GetInt(ct, "secret_group", cw, 0, 0, 100)));
    TRY(CheckGroup(*c.regex, c.secret_group, cw));
    // -1 is both the default and the lowest value accepted, so writing it is the same as leaving
    // the key out.
    c.within_lines = static_cast<int>(TRY(GetInt(ct, "within_lines", cw, -1, -1, 1000000)));
    c.optional = TRY(GetBool(ct, "optional", cw));
    r.components.push_back(std::move(c));
    return base::Ok();
  }));
  return r;
}

// Parses one text on its own. The extend flag is only reported through `extend`; Parse does the
// merging.
Result<std::shared_ptr<RuleSet::Impl>> ParseText(std::string_view text, bool* extend) {
  toml::table doc;
  // toml++ reports syntax errors by throwing; they become an ordinary error result here.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Failf("parsing the rule set: {} (line {}, column {})", e.description(),
                       e.source().begin.line, e.source().begin.column);
  }
  TRY(CheckKeys(doc, {"title", "extend_defaults", "rule", "allow"}, "rule set"));
  *extend = TRY(GetBool(doc, "extend_defaults", "rule set"));
  auto impl = std::make_shared<RuleSet::Impl>();
  std::set<std::string> ids;
  size_t i = 0;
  TRY(ForEachTable(doc, "rule", "rule set", [&](const toml::table& t) -> base::Status {
    CompiledRule r = TRY(ParseRule(t, i++));
    // This catches duplicates within one text only. An id shared with a built-in rule is dealt
    // with in Parse, where it means replacement.
    if (!ids.insert(r.id).second) return base::Failf("rule {}: defined twice", base::Quote(r.id));
    impl->rules.push_back(std::move(r));
    return base::Ok();
  }));
  TRY(ForEachTable(doc, "allow", "rule set", [&](const toml::table& t) -> base::Status {
    impl->allowlists.push_back(TRY(ParseAllowlist(t, "allowlist", true)));
    return base::Ok();
  }));
  return impl;
}

}  // namespace

Result<RuleSet> RuleSet::Defaults() {
  // Parsed once: compiling every expression is the costly part.
  static const Result<std::shared_ptr<RuleSet::Impl>> parsed = [] {
    bool extend = false;
    // The flag is read but ignored, as the built-in rules have nothing to extend. A failed parse
    // is kept like a good one, so later calls return the same error.
    return ParseText(DefaultText(), &extend);
  }();
  if (!parsed) return base::Fail(base::Wrap("loading the built-in rules", parsed.error()));
  return RuleSet(*parsed);
}

Result<RuleSet> RuleSet::Parse(std::string_view toml) {
  bool extend = false;
  std::shared_ptr<Impl> impl = TRY(ParseText(toml, &extend));
  if (!extend) return RuleSet(std::move(impl));
  RuleSet defaults = TRY(Defaults());
  // Merging works on a copy of the Impl, because the built-in one is shared by every RuleSet that
  // Defaults returns.
  auto merged = std::make_shared<Impl>(defaults.impl());
  for (CompiledRule& r : impl->rules) {
    // A replacement takes over the built-in rule's position, and new rules go to the end: built-in
    // a, b with b, c from the file gives a, the file's b, c. The whole rule is replaced, so
    // nothing of the old one, such as its keywords or allowlists, carries over.
    auto same = std::find_if(merged->rules.begin(), merged->rules.end(),
                             [&](const CompiledRule& d) { return d.id == r.id; });
    if (same != merged->rules.end()) {
      *same = std::move(r);
    } else {
      merged->rules.push_back(std::move(r));
    }
  }
  // Global allowlists have no id to match by, so they are only added; a file that extends the
  // defaults cannot remove a built-in one.
  for (CompiledAllowlist& a : impl->allowlists) merged->allowlists.push_back(std::move(a));
  return RuleSet(std::move(merged));
}

std::vector<RuleInfo> RuleSet::Rules() const {
  std::vector<RuleInfo> out;
  // The strings are copied, so the result stays valid after the rule set is gone.
  for (const CompiledRule& r : impl_->rules) out.push_back({r.id, r.description, r.regex_text});
  return out;
}

}  // namespace secrets
