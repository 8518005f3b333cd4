// Command-line flags: typed values with a name, an optional one-letter
// shorthand, a default shown in help and a "changed" mark telling whether the
// value came from the command line.
//
//   std::string output;
//   cli::Flag& f = cmd->PersistentFlags().StringVar(&output, "output", "o", "table", "Output
//   format");
//   ... after parsing: output holds the value, f.Changed() says whether it was given.
//
// Each Var form writes its default into the target at once and keeps writing
// there; the forms without Var own their value (read it with Flag::Get<T>()
// or Command::GetString() and friends). Lists are comma-split and repeatable
// (`--f a,b --f c` is {a, b, c}); maps take `k=v,k2=v2` and are repeatable.
// The first value given replaces the default, later ones add to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "cli/duration.h"

namespace cli {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

namespace detail {
// The typed storage behind a flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // `first` is true for the first value given on the command line.
  virtual base::Status Set(std::string_view text, bool first) = 0;
  virtual std::string Text() const = 0;
  // "string", "bool", "int", "int64", "duration", "stringSlice", "stringToString".
  virtual std::string_view Type() const = 0;
  virtual const std::type_info& ValueType() const = 0;
  virtual const void* Raw() const = 0;
};
}  // namespace detail

class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage,
       std::unique_ptr<detail::FlagValue> value);

  const std::string& Name() const { return name_; }
  // One letter, or empty.
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const;
  // The default as text ("table", "false", "0", "1m0s", "[]").
  const std::string& DefaultText() const { return default_text_; }
  // The current value as text, in the same form as DefaultText().
  std::string ValueText() const { return value_->Text(); }
  std::string_view TypeName() const { return value_->Type(); }
  bool IsBool() const;
  // True once a value was given on the command line (or through Set()).
  bool Changed() const { return changed_; }
  bool IsRequired() const { return required_; }
  bool IsHidden() const { return hidden_; }

  // A required flag that is not given fails the command with
  // `required flag(s) "name" not set`.
  Flag& Required(bool on = true) {
    required_ = on;
    return *this;
  }
  // Hidden flags work but are left out of help and completion.
  Flag& Hidden(bool on = true) {
    hidden_ = on;
    return *this;
  }

  // The values the flag takes when they are a fixed set, offered by shell
  // completion (the flag still parses any text; checking is the command's);
  // `make` is called only when a completion asks.
  Flag& CompletionValues(std::function<std::vector<std::string>()> make) {
    completion_values_ = std::move(make);
    return *this;
  }
  Flag& CompletionValues(std::vector<std::string> values) {
    return CompletionValues([values = std::move(values)] { return values; });
  }
  std::vector<std::string> ValuesForCompletion() const {
    return completion_values_ ? completion_values_() : std::vector<std::string>{};
  }

  // Usage text built when help first shows it, for a text that costs
  // something to build (a list read from a descriptor pool): the command
  // tree is built on every run, its help rarely shown.
  Flag& LazyUsage(std::function<std::string()> make) {
    make_usage_ = std::move(make);
    return *this;
  }

  // Parses `text` as if given on the command line; marks the flag changed.
  base::Status Set(std::string_view text);

  // The typed value when T is the flag's type (std::string, bool, int,
  // int64_t, Duration, StringList, StringMap), else null.
  template <class T>
  const T* Get() const {
    if (value_->ValueType() != typeid(T)) return nullptr;
    return static_cast<const T*>(value_->Raw());
  }

 private:
  std::string name_;
  std::string shorthand_;
  mutable std::string usage_;
  mutable std::function<std::string()> make_usage_;
  std::function<std::vector<std::string>()> completion_values_;
  std::string default_text_;
  std::unique_ptr<detail::FlagValue> value_;
  bool changed_ = false;
  bool required_ = false;
  bool hidden_ = false;
};

// An ordered set of flags. Defining a name (or shorthand) twice in one set is
// a programming error and aborts.
class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& StringVar(std::string* target, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  Flag& BoolVar(bool* target, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& IntVar(int* target, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64Var(int64_t* target, std::string name, std::string shorthand, int64_t def,
                 std::string usage);
  Flag& DurationVar(cli::Duration* target, std::string name, std::string shorthand,
                    cli::Duration def, std::string usage);
  Flag& StringListVar(cli::StringList* target, std::string name, std::string shorthand,
                      cli::StringList def, std::string usage);
  // Repeatable like StringListVar, but each occurrence is one element: no
  // splitting at commas ("stringArray").
  Flag& StringArrayVar(cli::StringList* target, std::string name, std::string shorthand,
                       cli::StringList def, std::string usage);
  Flag& StringMapVar(cli::StringMap* target, std::string name, std::string shorthand,
                     cli::StringMap def, std::string usage);

  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& Int(std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64(std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& Duration(std::string name, std::string shorthand, cli::Duration def, std::string usage);
  Flag& StringList(std::string name, std::string shorthand, cli::StringList def, std::string usage);
  Flag& StringMap(std::string name, std::string shorthand, cli::StringMap def, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;
  // In definition order.
  std::vector<Flag*> All() const;
  bool Empty() const { return flags_.empty(); }
  // Help lists the flags by name unless told to keep the definition order.
  void SetSortedInHelp(bool on) { sorted_in_help_ = on; }
  bool SortedInHelp() const { return sorted_in_help_; }

 private:
  Flag& Add(std::unique_ptr<Flag> flag);
  std::vector<std::unique_ptr<Flag>> flags_;
  bool sorted_in_help_ = true;
};

}  // namespace cli
