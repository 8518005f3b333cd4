// Text templates: literal text with actions between "{{" and "}}" that print
// values of the data, branch (if, with, range), declare variables, call
// functions in pipelines ("a | b c") and name sub-templates (define,
// template, block), with the predefined functions and the error texts of the
// text-template language that contracts, policies and their authors write in.
//
//   auto t = texttemplate::Template::Parse("t", "{{ if .ok }}yes{{ else }}no{{ end }}");
//   auto out = t->Execute(texttemplate::Value::Object({{"ok", true}}));   // "yes"
//
// Data is dynamic: nothing, nil, booleans, integers, floats, strings, lists
// and maps with string keys. A map may carry the value its missing keys
// read as (a map of strings reads "" under `MissingKey::kZero`). Strings,
// lists and maps are shared, never copied, when a value is copied: reading
// a variable, a field or an element costs the same whatever its size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace texttemplate {

class Value;
using List = std::vector<Value>;

struct Map {
  std::map<std::string, Value> items;
  // What a missing key reads as under `MissingKey::kZero`; none means nil.
  std::shared_ptr<const Value> zero;
  // The type name messages give ("map[string]string"); empty means the
  // map of any values.
  std::string type_name;
  // A record rather than a map: it has exactly these fields, and reading
  // another fails ("can't evaluate field X in type T") whatever the
  // missing-key option says.
  bool closed = false;
};

class Value {
 public:
  // No value at all (a missing key): prints "<no value>".
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  // The nil of the language: prints "<nil>" as an argument.
  struct Nil {
    bool operator==(const Nil&) const = default;
  };
  using StringPtr = std::shared_ptr<const std::string>;
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using Data = std::variant<Missing, Nil, bool, int64_t, double, StringPtr, ListPtr, MapPtr>;

  Value() = default;
  Value(Nil n) : data_(n) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(int64_t{v}) {}
  Value(int64_t v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(List l) : data_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : data_(std::make_shared<const Map>(std::move(m))) {}

  // A map of any values.
  static Value Object(std::map<std::string, Value> items);
  // A map of strings, whose missing keys read as "" under `MissingKey::kZero`.
  static Value StringMap(const std::map<std::string, std::string>& items);

  const Data& data() const { return data_; }
  // Is<std::string>() and As<std::string>() see the shared text itself.
  template <class T>
  bool Is() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::holds_alternative<StringPtr>(data_);
    } else {
      return std::holds_alternative<T>(data_);
    }
  }
  template <class T>
  const T& As() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return *std::get<StringPtr>(data_);
    } else {
      return std::get<T>(data_);
    }
  }

  // The language's type name ("string", "int", "float64", "[]interface {}").
  std::string TypeName() const;
  // Truth as if/with/and/or/not see it: false, 0, nil, empty texts,
  // lists and maps are false.
  bool Truth() const;

 private:
  Data data_;
};

// The default text of a value ("%v"): "[a b]", "map[k:v]", "<nil>".
std::string Print(const Value& v);

// A function the templates may call. `min_args`/`max_args` bound its
// argument count (max -1: any number more).
struct Function {
  int min_args = 0;
  int max_args = -1;
  std::function<base::Result<Value>(std::span<const Value>)> call;
};
using FuncMap = std::map<std::string, Function>;

enum class MissingKey {
  kDefault,  // a missing key is no value: "<no value>"
  kZero,     // a missing key is the map's zero value
  kError,    // a missing key fails the execution
};

struct Options {
  MissingKey missing_key = MissingKey::kDefault;
  // Functions besides the predefined ones, found by name at parse time.
  const FuncMap* funcs = nullptr;
  // Bounds that keep a hostile template from exhausting the process.
  size_t max_output_bytes = size_t{64} << 20;
  int max_depth = 1000;           // templates calling templates
  size_t max_steps = 10'000'000;  // nodes walked and range iterations
  // Bytes the rendering may hold at once on its thread (what it allocates,
  // its output included); past them it fails with "memory limit of N bytes
  // exceeded". 0: no bound of its own, as under a caller's own budget,
  // whose refusal then reaches the caller as std::bad_alloc.
  size_t max_memory_bytes = 0;
  // Past it, or once `cancel` is set, the rendering fails with "context
  // deadline exceeded" ("context canceled").
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;
};

struct Tree;

class Template {
 public:
  // Parses `text` as the template `name`, with its define/block sub-templates.
  // Failures read "template: NAME:LINE: ...".
  static base::Result<Template> Parse(std::string name, std::string_view text,
                                      Options options = {});

  // Runs the template on `data` ("."). Failures read
  // "template: NAME:LINE:COL: executing \"NAME\" at <...>: ...".
  base::Result<std::string> Execute(const Value& data) const;

 private:
  std::shared_ptr<const Tree> tree_;
};

}  // namespace texttemplate
