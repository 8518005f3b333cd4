#include "cli/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "cli/quote.h"

namespace cli {
namespace {

// Holds the value in the caller's variable, or in its own when given none.
template <class T>
class TypedValue : public detail::FlagValue {
 public:
  TypedValue(T* target, T def) : target_(target ? target : &own_) { *target_ = std::move(def); }
  const std::type_info& ValueType() const override { return typeid(T); }
  const void* Raw() const override { return target_; }

 protected:
  T own_{};
  T* target_;
};

class StringValue : public TypedValue<std::string> {
 public:
  using TypedValue::TypedValue;
  base::Status Set(std::string_view text, bool) override {
    *target_ = std::string(text);
    return base::Ok();
  }
  std::string Text() const override { return *target_; }
  std::string_view Type() const override { return "string"; }
};

base::Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return base::Fail("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

class BoolValue : public TypedValue<bool> {
 public:
  using TypedValue::TypedValue;
  base::Status Set(std::string_view text, bool) override {
    *target_ = TRY(ParseBool(text));
    return base::Ok();
  }
  std::string Text() const override { return *target_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
};

// Integers as Go reads them with base 0: a sign, then decimal, 0x hex, 0o or
// leading-0 octal, 0b binary; underscores between digits only after a prefix.
base::Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
  auto syntax = [&] {
    return base::Fail("strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax");
  };
  std::string_view s = text;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    prefixed = true;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  if (s.empty()) return syntax();
  uint64_t v = 0;
  bool overflow = false;
  bool any_digit = false;
  // The base prefix counts as a digit for the underscore rule ("0x_1f").
  char last = prefixed ? '0' : '_';
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last == '_') return syntax();
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return syntax();
    }
    if (d >= base) return syntax();
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      overflow = true;
    } else {
      v = v * base + static_cast<uint64_t>(d);
    }
    last = c;
    any_digit = true;
  }
  if (last == '_' || !any_digit) return syntax();
  auto range = [&] {
    return base::Fail("strconv.ParseInt: parsing " + Quote(text) + ": value out of range");
  };
  if (overflow) return range();
  if (neg) {
    uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    if (v > limit) return range();
    return v == 0 ? int64_t{0} : -static_cast<int64_t>(v - 1) - 1;
  }
  if (v > static_cast<uint64_t>(max)) return range();
  return static_cast<int64_t>(v);
}

template <class T>
class IntValue : public TypedValue<T> {
 public:
  using TypedValue<T>::TypedValue;
  base::Status Set(std::string_view text, bool) override {
    *this->target_ = static_cast<T>(
        TRY(ParseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
    return base::Ok();
  }
  std::string Text() const override { return std::to_string(*this->target_); }
  std::string_view Type() const override { return sizeof(T) == 8 ? "int64" : "int"; }
};

class DurationValue : public TypedValue<Duration> {
 public:
  using TypedValue::TypedValue;
  base::Status Set(std::string_view text, bool) override {
    *target_ = TRY(ParseDuration(text));
    return base::Ok();
  }
  std::string Text() const override { return FormatDuration(*target_); }
  std::string_view Type() const override { return "duration"; }
};

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// "[a,b]".
std::string ListText(const cli::StringList& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out + "]";
}

class StringListValue : public TypedValue<cli::StringList> {
 public:
  using TypedValue::TypedValue;
  base::Status Set(std::string_view text, bool first) override {
    auto items = SplitComma(text);
    if (first) target_->clear();
    target_->insert(target_->end(), items.begin(), items.end());
    return base::Ok();
  }
  std::string Text() const override { return ListText(*target_); }
  std::string_view Type() const override { return "stringSlice"; }
};

// Every occurrence is one element, commas and all.
class StringArrayValue : public TypedValue<cli::StringList> {
 public:
  using TypedValue::TypedValue;
  base::Status Set(std::string_view text, bool first) override {
    if (first) target_->clear();
    target_->emplace_back(text);
    return base::Ok();
  }
  std::string Text() const override { return ListText(*target_); }
  std::string_view Type() const override { return "stringArray"; }
};

class StringMapValue : public TypedValue<cli::StringMap> {
 public:
  using TypedValue::TypedValue;
  base::Status Set(std::string_view text, bool first) override {
    std::vector<std::string> pairs;
    size_t equals = std::count(text.begin(), text.end(), '=');
    if (equals == 0) return base::Fail(std::string(text) + " must be formatted as key=value");
    // A single pair keeps its commas: "--label k=a,b" is {k: "a,b"}.
    if (equals == 1)
      pairs.emplace_back(text);
    else
      pairs = SplitComma(text);
    cli::StringMap parsed;
    for (const std::string& pair : pairs) {
      size_t eq = pair.find('=');
      if (eq == std::string::npos) return base::Fail(pair + " must be formatted as key=value");
      parsed[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (first) target_->clear();
    for (auto& [k, v] : parsed) (*target_)[k] = std::move(v);
    return base::Ok();
  }
  std::string Text() const override {
    std::string out = "[";
    bool sep = false;
    for (const auto& [k, v] : *target_) {
      if (sep) out += ',';
      out += k + "=" + v;
      sep = true;
    }
    return out + "]";
  }
  std::string_view Type() const override { return "stringToString"; }
};

template <class V, class T>
std::unique_ptr<Flag> Make(T* target, std::string name, std::string shorthand, T def,
                           std::string usage) {
  return std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage),
                                std::make_unique<V>(target, std::move(def)));
}

}  // namespace

Flag::Flag(std::string name, std::string shorthand, std::string usage,
           std::unique_ptr<detail::FlagValue> value)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      default_text_(value->Text()),
      value_(std::move(value)) {}

const std::string& Flag::Usage() const {
  if (make_usage_) {
    usage_ = make_usage_();
    make_usage_ = nullptr;
  }
  return usage_;
}

bool Flag::IsBool() const { return value_->Type() == "bool"; }

base::Status Flag::Set(std::string_view text) {
  if (auto st = value_->Set(text, !changed_); !st) return st;
  changed_ = true;
  return base::Ok();
}

FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  // Two definitions of one name would make lookups depend on order; like a
  // duplicate symbol, this is a bug in the program, not in its input.
  if (Lookup(flag->Name()) != nullptr) {
    std::fprintf(stderr, "flag redefined: %s\n", flag->Name().c_str());
    std::abort();
  }
  if (flag->Shorthand().size() > 1) {
    std::fprintf(stderr, "flag shorthand is more than one letter: %s\n", flag->Shorthand().c_str());
    std::abort();
  }
  if (!flag->Shorthand().empty() && LookupShorthand(flag->Shorthand()) != nullptr) {
    std::fprintf(stderr, "flag shorthand redefined: %s\n", flag->Shorthand().c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(std::string_view shorthand) const {
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->Shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

Flag& FlagSet::StringVar(std::string* target, std::string name, std::string shorthand,
                         std::string def, std::string usage) {
  return Add(Make<StringValue>(target, std::move(name), std::move(shorthand), std::move(def),
                               std::move(usage)));
}
Flag& FlagSet::BoolVar(bool* target, std::string name, std::string shorthand, bool def,
                       std::string usage) {
  return Add(Make<BoolValue>(target, std::move(name), std::move(shorthand), def, std::move(usage)));
}
Flag& FlagSet::IntVar(int* target, std::string name, std::string shorthand, int def,
                      std::string usage) {
  return Add(
      Make<IntValue<int>>(target, std::move(name), std::move(shorthand), def, std::move(usage)));
}
Flag& FlagSet::Int64Var(int64_t* target, std::string name, std::string shorthand, int64_t def,
                        std::string usage) {
  return Add(Make<IntValue<int64_t>>(target, std::move(name), std::move(shorthand), def,
                                     std::move(usage)));
}
Flag& FlagSet::DurationVar(cli::Duration* target, std::string name, std::string shorthand,
                           cli::Duration def, std::string usage) {
  return Add(
      Make<DurationValue>(target, std::move(name), std::move(shorthand), def, std::move(usage)));
}
Flag& FlagSet::StringListVar(cli::StringList* target, std::string name, std::string shorthand,
                             cli::StringList def, std::string usage) {
  return Add(Make<StringListValue>(target, std::move(name), std::move(shorthand), std::move(def),
                                   std::move(usage)));
}
Flag& FlagSet::StringArrayVar(cli::StringList* target, std::string name, std::string shorthand,
                              cli::StringList def, std::string usage) {
  return Add(Make<StringArrayValue>(target, std::move(name), std::move(shorthand), std::move(def),
                                    std::move(usage)));
}
Flag& FlagSet::StringMapVar(cli::StringMap* target, std::string name, std::string shorthand,
                            cli::StringMap def, std::string usage) {
  return Add(Make<StringMapValue>(target, std::move(name), std::move(shorthand), std::move(def),
                                  std::move(usage)));
}

Flag& FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage) {
  return StringVar(nullptr, std::move(name), std::move(shorthand), std::move(def),
                   std::move(usage));
}
Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  return BoolVar(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}
Flag& FlagSet::Int(std::string name, std::string shorthand, int def, std::string usage) {
  return IntVar(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}
Flag& FlagSet::Int64(std::string name, std::string shorthand, int64_t def, std::string usage) {
  return Int64Var(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}
Flag& FlagSet::Duration(std::string name, std::string shorthand, cli::Duration def,
                        std::string usage) {
  return DurationVar(nullptr, std::move(name), std::move(shorthand), def, std::move(usage));
}
Flag& FlagSet::StringList(std::string name, std::string shorthand, cli::StringList def,
                          std::string usage) {
  return StringListVar(nullptr, std::move(name), std::move(shorthand), std::move(def),
                       std::move(usage));
}
Flag& FlagSet::StringMap(std::string name, std::string shorthand, cli::StringMap def,
                         std::string usage) {
  return StringMapVar(nullptr, std::move(name), std::move(shorthand), std::move(def),
                      std::move(usage));
}

}  // namespace cli
