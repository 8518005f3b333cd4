/*
 * Finds the command that a list of words names, parses the remaining words into its flags and
 * positional arguments, checks them and runs its hooks. Execute drives this: Resolve walks down
 * the tree, ParseFlags writes into the Flag objects, and the checks then ask those objects what
 * was given. A parent owns its children, while parent_ links let flags, streams and persistent
 * hooks be found by walking up. A lazy child is a placeholder until BuildAt swaps in the real
 * command, so a pointer to the placeholder must not be used after that. Errors are returned as
 * values, and the first one ends the run.
 */
#include "cli/command.h"

#include <new>
#include <stdexcept>

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <ostream>
#include <utility>

#include "cli/flag_groups.h"
#include "cli/internal.h"
#include "cli/quote.h"

namespace cli {
namespace {

// substr stops at the end of s, so an s shorter than p compares unequal and needs no length check.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// How a word on the command line reads.
bool IsFlagWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

}  // namespace

namespace internal {

// Tells Resolve whether the next word is this flag's value and so must not be read as a subcommand
// name. It has to agree with the way ParseFlags consumes words. The word must start with a dash
// and have something after it.
bool TakesNextWord(const Command& cmd, std::string_view word) {
  // An unknown flag is taken to have a value, so that the words after it
  // still find the command that will report it as unknown.
  if (StartsWith(word, "--")) {
    std::string_view name = word.substr(2);
    // The value is already inside the word, as in --out=dir.
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* f = cmd.LookupFlag(name);
    return f == nullptr || !f->IsBool();
  }
  std::string_view shorts = word.substr(1);
  for (size_t i = 0; i < shorts.size(); ++i) {
    const Flag* f = cmd.LookupShorthand(shorts.substr(i, 1));
    // An unknown letter on its own is taken to need a value. With more letters behind it, those
    // may be the value, so the next word is left alone.
    if (f == nullptr) return shorts.size() == 1;
    if (i + 1 < shorts.size() && shorts[i + 1] == '=') return false;
    // A flag that is not a bool takes the rest of the word as its value. If v is a bool and o is
    // not, -vo needs the next word and -vofile does not.
    if (!f->IsBool()) return i + 1 == shorts.size();
  }
  return false;
}

}  // namespace internal

namespace {

using internal::TakesNextWord;

std::string FlagTitle(const Flag& f) {
  if (f.Shorthand().empty()) return "--" + f.Name();
  return "-" + f.Shorthand() + ", --" + f.Name();
}

// Wraps the flag's own error with the value and the flag's title, so long and short spellings
// report a bad value alike.
base::Status SetFlag(Flag& f, std::string_view value) {
  auto st = f.Set(value);
  if (!st) {
    return base::Failf("invalid argument {} for {} flag: {}", Quote(value), Quote(FlagTitle(f)),
                       st.error().Message());
  }
  return base::Ok();
}

// Shorthands are looked up byte by byte, so c may be one byte of a longer UTF-8 character; such a
// byte is shown as hex, for example '\xc3'. The casts matter where char is signed and that byte
// would be negative.
std::string QuoteChar(char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
      }
      return std::string("'") + c + "'";
  }
}

// Parses the flags among `words` into cmd's flags; returns the positional
// arguments.
base::Result<Args> ParseFlags(Command& cmd, const Args& words) {
  // Flags and arguments may be mixed: "a --force b" with a bool force gives the arguments a and b.
  // Flags are set as they are met, so an error in a later word leaves the earlier ones set.
  Args positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // The "--" itself is dropped, and what follows is positional even if it starts with a dash.
      positional.insert(positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    // A lone "-" and an empty word count as positional too.
    if (!IsFlagWord(word)) {
      positional.push_back(word);
      continue;
    }
    if (StartsWith(word, "--")) {
      std::string_view body = std::string_view(word).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return base::Fail("bad flag syntax: " + word);
      }
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = cmd.LookupFlag(name);
      if (f == nullptr) return base::Fail("unknown flag: --" + std::string(name));
      if (eq != std::string_view::npos) {
        // Splits at the first "=" alone: --define=a=b sets "a=b", and --name= sets the empty
        // string.
        if (auto st = SetFlag(*f, body.substr(eq + 1)); !st) return base::Fail(st.error());
      } else if (f->IsBool()) {
        // A bool never takes the next word: in "--force false" the word false becomes an argument.
        // Turning it off needs --force=false.
        if (auto st = SetFlag(*f, "true"); !st) return base::Fail(st.error());
      } else if (i + 1 < words.size()) {
        // The next word is taken whatever it looks like, so "--out --force" sets out to "--force".
        if (auto st = SetFlag(*f, words[++i]); !st) return base::Fail(st.error());
      } else {
        return base::Fail("flag needs an argument: --" + std::string(name));
      }
      continue;
    }
    std::string_view shorts = std::string_view(word).substr(1);
    // Reads a cluster letter by letter. With v a bool and o not, -vofile sets v to true, drops
    // that letter, then gives "file" to o and ends the word.
    while (!shorts.empty()) {
      Flag* f = cmd.LookupShorthand(shorts.substr(0, 1));
      if (f == nullptr) {
        return base::Fail("unknown shorthand flag: " + QuoteChar(shorts[0]) + " in " + word);
      }
      // Needs at least one character after the "=". The two-character rest of "-o=" goes on to the
      // branches below, where an o that is not a bool gets "=" as its value.
      if (shorts.size() > 2 && shorts[1] == '=') {
        if (auto st = SetFlag(*f, shorts.substr(2)); !st) return base::Fail(st.error());
        shorts = {};
      } else if (f->IsBool()) {
        if (auto st = SetFlag(*f, "true"); !st) return base::Fail(st.error());
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        if (auto st = SetFlag(*f, shorts.substr(1)); !st) return base::Fail(st.error());
        shorts = {};
      } else if (i + 1 < words.size()) {
        if (auto st = SetFlag(*f, words[++i]); !st) return base::Fail(st.error());
        shorts = {};
      } else {
        return base::Fail("flag needs an argument: " + QuoteChar(shorts[0]) + " in " + word);
      }
    }
  }
  return positional;
}

// Inherited flags are checked as well, so a required persistent flag of an ancestor binds this
// command. What counts is whether the flag was changed, not what value it holds. The missing names
// are sorted and reported together, so the message does not depend on the order of definition.
base::Status CheckRequiredFlags(const Command& cmd) {
  std::vector<std::string> missing;
  for (const Flag* f : cmd.LocalFlags()) {
    if (f->IsRequired() && !f->Changed()) missing.push_back(f->Name());
  }
  for (const Flag* f : cmd.InheritedFlags()) {
    if (f->IsRequired() && !f->Changed()) missing.push_back(f->Name());
  }
  if (missing.empty()) return base::Ok();
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    // The format supplies the outer quotes, so each separator closes one name and opens the next:
    // a and b read "a", "b".
    if (i) names += "\", \"";
    names += missing[i];
  }
  return base::Failf("required flag(s) \"{}\" not set", names);
}

// Flag groups live as text in the command's annotations under these keys, so the keys must differ
// from one another and from those a program sets itself.
constexpr const char* kTogether = "cli.flags.together";
constexpr const char* kOneRequired = "cli.flags.one-required";
constexpr const char* kExclusive = "cli.flags.exclusive";
constexpr const char* kAfterPreRun = "cli.flags.after-pre-run";

// Groups of a kind are kept one per line, names blank-separated.
void AddGroup(Command& cmd, const char* key, const std::vector<std::string>& names) {
  // Indexing creates the entry on first use, and later calls add a line: {a, b} and then {c, d}
  // are stored as "a b\nc d". A name must therefore hold no blank and no newline.
  std::string& v = cmd.GetAnnotations()[key];
  if (!v.empty()) v += '\n';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) v += ' ';
    v += names[i];
  }
}

// Reads back what AddGroup stored, one inner list per line; a missing annotation gives no groups.
std::vector<std::vector<std::string>> Groups(const Command& cmd, const char* key) {
  std::vector<std::vector<std::string>> out;
  std::string v = cmd.Annotation(key);
  size_t start = 0;
  while (start < v.size()) {
    size_t end = v.find('\n', start);
    if (end == std::string::npos) end = v.size();
    std::vector<std::string> group;
    size_t w = start;
    while (w < end) {
      size_t sp = v.find(' ', w);
      // The next blank may lie on a later line. In "a b\nc d" the search from b finds the blank at
      // 5, past the line's end at 3, and is cut back to 3 so that the name is just "b".
      if (sp == std::string::npos || sp > end) sp = end;
      if (sp > w) group.push_back(v.substr(w, sp - w));
      w = sp + 1;
    }
    out.push_back(std::move(group));
    start = end + 1;
  }
  return out;
}

// "[a b c]": the names blank-separated in brackets.
std::string Bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

// The groups in the order the parser has always judged them: required
// together, one required, mutually exclusive.
base::Status CheckFlagGroups(const Command& cmd) {
  const auto together = Groups(cmd, kTogether);
  const auto one_required = Groups(cmd, kOneRequired);
  const auto exclusive = Groups(cmd, kExclusive);
  // Divides a group into flags that were given and flags that were not. A name that finds no flag
  // counts as not given. Both halves are sorted for the messages, while the group itself keeps its
  // declared order.
  auto split = [&](const std::vector<std::string>& group) {
    std::vector<std::string> given, missing;
    for (const std::string& name : group) {
      const Flag* f = cmd.LookupFlag(name);
      (f != nullptr && f->Changed() ? given : missing).push_back(name);
    }
    std::sort(given.begin(), given.end());
    std::sort(missing.begin(), missing.end());
    return std::pair(given, missing);
  };
  for (const auto& group : together) {
    auto [given, missing] = split(group);
    // None given is fine and all given is fine; a mixture is refused.
    if (!given.empty() && !missing.empty()) {
      return base::Failf("if any flags in the group {} are set they must all be set; missing {}",
                         Bracketed(group), Bracketed(missing));
    }
  }
  for (const auto& group : one_required) {
    if (split(group).first.empty()) {
      return base::Failf("at least one of the flags in the group {} is required", Bracketed(group));
    }
  }
  for (const auto& group : exclusive) {
    auto given = split(group).first;
    // With the group a, b, c and the flags c and a given, the message lists [a c].
    if (given.size() > 1) {
      return base::Failf(
          "if any flags in the group {} are set none of the others can be; {} were all set",
          Bracketed(group), Bracketed(given));
    }
  }
  return base::Ok();
}

// The resolved command with its words, and the first word that named no
// subcommand (empty when none stopped the walk).
struct Resolution {
  Command* cmd;
  // The words without the command names, in their original order and with flags still unparsed.
  Args rest;
  std::string stray;
  // Needed beside stray because the word that stopped the walk can itself be the empty string.
  bool has_stray = false;
};

// Walks down from the root while words name subcommands. For "--config x remote add origin", where
// config takes a value, x is skipped, remote and add are descended into, and origin stops the
// walk; rest is then "--config x origin".
Resolution Resolve(Command& root, const Args& args) {
  Resolution r{&root, {}, {}, false};
  // Marks positions and not names, so a later argument spelled like a command stays in rest.
  std::vector<bool> taken(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Such a command gets its words raw, so even one that names a subcommand is not followed.
    if (r.cmd->FlagParsingDisabled()) break;
    if (word == "--") break;
    if (IsFlagWord(word)) {
      // The flag is looked up from the command reached so far, and its value is stepped over.
      if (TakesNextWord(*r.cmd, word)) ++i;
      continue;
    }
    Command* next = nullptr;
    // Names are compared on the entries, and just the matching one is passed on to be built; its
    // siblings can stay placeholders.
    for (Command* c : r.cmd->Entries()) {
      if (c->HasName(word)) {
        next = r.cmd->Built(c);
        break;
      }
    }
    if (next == nullptr) {
      // The first word that matches nothing ends the walk, so later words are never tried as
      // commands.
      r.stray = word;
      r.has_stray = true;
      break;
    }
    taken[i] = true;
    r.cmd = next;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (!taken[i]) r.rest.push_back(args[i]);
  }
  return r;
}

// A command without subcommands passes here: its stray word is an ordinary argument, left to the
// validator.
base::Status CheckUnknownCommand(const Command& cmd, const Resolution& r) {
  // A group refuses a word that names none of its commands, unless it runs
  // and says itself which arguments it takes.
  if (r.has_stray && cmd.HasSubCommands() && (!cmd.Runnable() || !cmd.HasArgsValidator())) {
    return base::Failf("unknown command {} for {}", Quote(r.stray), Quote(cmd.CommandPath()));
  }
  return base::Ok();
}

}  // namespace

Command::Command(CommandSpec spec)
    : spec_(std::move(spec)),
      flags_(std::make_unique<FlagSet>()),
      persistent_flags_(std::make_unique<FlagSet>()) {}

Command::~Command() = default;

std::unique_ptr<Command> Command::New(CommandSpec spec) {
  return std::make_unique<Command>(std::move(spec));
}

// The placeholder holds what listing and matching need, so neither has to call the builder. Once
// built, the new command replaces it whole, and its own spec then supplies the name, aliases and
// help.
std::unique_ptr<Command> Command::Lazy(LazySpec spec) {
  auto cmd = New({
      .use = std::move(spec.use),
      .aliases = std::move(spec.aliases),
      .short_help = std::move(spec.short_help),
      .hidden = spec.hidden,
  });
  cmd->build_ = std::move(spec.build);
  return cmd;
}

// The name is the usage text up to its first blank: "verify file-or-url" gives "verify". Without a
// blank the whole text is the name.
std::string Command::Name() const {
  std::string_view use = spec_.use;
  size_t sp = use.find(' ');
  return std::string(use.substr(0, sp));
}

bool Command::HasName(std::string_view word) const {
  // Keeps an empty argument from matching a command whose usage text is empty.
  if (word.empty()) return false;
  if (Name() == word) return true;
  return std::find(spec_.aliases.begin(), spec_.aliases.end(), word) != spec_.aliases.end();
}

void Command::AddInitializer(InitFunc f) { initializers_.push_back(std::move(f)); }

// A missing key and an empty value both give an empty string.
std::string Command::Annotation(std::string_view key) const {
  auto it = spec_.annotations.find(std::string(key));
  return it == spec_.annotations.end() ? std::string() : it->second;
}

void Command::SetAnnotation(std::string key, std::string value) {
  spec_.annotations[std::move(key)] = std::move(value);
}

// Looks in the command's own flags first, then in persistent flags from this command up to the
// root, so the nearest definition of a name wins.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_->Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_->Lookup(name)) return f;
  }
  return nullptr;
}

// When a match turns out to be hidden the walk goes on upward, so an outer flag with the same
// letter and a different name can still be found.
Flag* Command::LookupShorthand(std::string_view shorthand) const {
  if (Flag* f = flags_->LookupShorthand(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    Flag* f = c->persistent_flags_->LookupShorthand(shorthand);
    // A nearer flag of the same name hides this one, letter included.
    if (f != nullptr && LookupFlag(f->Name()) == f) return f;
  }
  return nullptr;
}

// The group is stored on cmd alone and judged when cmd itself runs; subcommands do not inherit it.
void MarkFlagsRequiredTogether(Command& cmd, const std::vector<std::string>& names) {
  AddGroup(cmd, kTogether, names);
}
void MarkFlagsOneRequired(Command& cmd, const std::vector<std::string>& names) {
  AddGroup(cmd, kOneRequired, names);
}
void MarkFlagsMutuallyExclusive(Command& cmd, const std::vector<std::string>& names) {
  AddGroup(cmd, kExclusive, names);
}
// Moves the required-flag check and the group checks behind pre_run, so hooks can still set flags
// before they are judged.
void SetFlagChecksAfterPreRun(Command& cmd, bool on) {
  if (on)
    cmd.SetAnnotation(kAfterPreRun, "true");
  else
    cmd.GetAnnotations().erase(kAfterPreRun);
}
bool FlagChecksAfterPreRun(const Command& cmd) { return cmd.Annotation(kAfterPreRun) == "true"; }

// When both sets define a name, the command's own flag is listed and the persistent one left out,
// as in LookupFlag.
std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out = flags_->All();
  for (Flag* f : persistent_flags_->All()) {
    if (flags_->Lookup(f->Name()) == nullptr) out.push_back(f);
  }
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->persistent_flags_->All()) {
      // Only the nearest definition of a name counts.
      if (LookupFlag(f->Name()) == f) out.push_back(f);
    }
  }
  return out;
}

namespace {
// Keeps an undefined flag and a flag of another type apart as two errors. The type text is used
// just in the message, so each caller must pass the one that fits T.
template <class T>
base::Result<T> GetTyped(const Command& cmd, std::string_view name, std::string_view type) {
  const Flag* f = cmd.LookupFlag(name);
  if (f == nullptr) return base::Failf("flag accessed but not defined: {}", name);
  const T* v = f->Get<T>();
  if (v == nullptr) {
    return base::Failf("trying to get {} value of flag of type {}", type, f->TypeName());
  }
  return *v;
}
}  // namespace

base::Result<std::string> Command::GetString(std::string_view name) const {
  return GetTyped<std::string>(*this, name, "string");
}
base::Result<bool> Command::GetBool(std::string_view name) const {
  return GetTyped<bool>(*this, name, "bool");
}
base::Result<int> Command::GetInt(std::string_view name) const {
  return GetTyped<int>(*this, name, "int");
}
base::Result<int64_t> Command::GetInt64(std::string_view name) const {
  return GetTyped<int64_t>(*this, name, "int64");
}
base::Result<Duration> Command::GetDuration(std::string_view name) const {
  return GetTyped<Duration>(*this, name, "duration");
}
base::Result<cli::StringList> Command::GetStringList(std::string_view name) const {
  return GetTyped<cli::StringList>(*this, name, "stringSlice");
}
base::Result<cli::StringMap> Command::GetStringMap(std::string_view name) const {
  return GetTyped<cli::StringMap>(*this, name, "stringToString");
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Hidden flags alone do not add "[flags]", and a usage text that already places it is left as it
// is. "verify file" below app becomes "app verify file [flags]" when a visible flag exists.
std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? spec_.use : parent_->CommandPath() + " " + spec_.use;
  bool has_flags = false;
  for (const Flag* f : LocalFlags()) has_flags = has_flags || !f->IsHidden();
  for (const Flag* f : InheritedFlags()) has_flags = has_flags || !f->IsHidden();
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Builds nothing, so the result may hold placeholders, and those pointers end when BuildAt
// replaces them.
std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

// Returns the command in a slot, building it first if it is still a placeholder. This happens even
// on a const command, and the swap destroys the placeholder.
Command* Command::BuildAt(size_t index) const {
  Command* c = children_[index].get();
  if (!c->build_) return c;
  // The root's hook runs ahead of each build, wherever in the tree the slot is.
  if (const auto& before = Root().before_build_) before();
  CommandBuilder build = std::move(c->build_);
  // Cleared before the builder runs, since a moved-from function need not be empty. A lookup made
  // during the build then sees a plain command and does not build again, and a builder that gives
  // nothing is not called twice.
  c->build_ = nullptr;
  std::unique_ptr<Command> built = build();
  // A builder that gives nothing leaves the placeholder as an empty command.
  if (!built) return c;
  // The edits are held by the placeholder, so they must be moved out before the slot is
  // overwritten.
  std::vector<CommandEdit> edits = std::move(c->edits_);
  // The parent is set before the edits run, so they can already see inherited flags and streams.
  built->parent_ = const_cast<Command*>(this);
  children_[index] = std::move(built);
  Command* out = children_[index].get();
  for (CommandEdit& edit : edits) {
    // A builder may return another lazy command; the edits then wait on that one for its own
    // build.
    if (out->build_)
      out->edits_.push_back(std::move(edit));
    else
      edit(*out);
  }
  return out;
}

// Builds each child that is still lazy; Children gives the list without that cost.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (size_t i = 0; i < children_.size(); ++i) out.push_back(BuildAt(i));
  return out;
}

// Compares addresses, so entry must be a current child. The address of a placeholder already
// replaced is not found and gives null.
Command* Command::Built(Command* entry) {
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i].get() == entry) return BuildAt(i);
  return nullptr;
}

// Applies the edit at once to a built child and queues it on a lazy one, so true does not mean
// that it has run. It matches names and not aliases, and stops at the first hit.
bool Command::Amend(std::string_view name, CommandEdit edit) {
  for (auto& slot : children_) {
    if (slot->Name() != name) continue;
    if (slot->build_)
      slot->edits_.push_back(std::move(edit));
    else
      edit(*slot);
    return true;
  }
  return false;
}

// Takes ownership; child must not be null. Duplicate names are not refused, and lookups find the
// one added first.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Hands ownership back to the caller, or gives null if child is not a direct child. With its
// parent cleared, the removed command is the root of its own tree.
std::unique_ptr<Command> Command::RemoveCommand(Command* child) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == child) {
      std::unique_ptr<Command> out = std::move(*it);
      children_.erase(it);
      out->parent_ = nullptr;
      return out;
    }
  }
  return nullptr;
}

// The new command takes over the old one's position, and the old one is returned. If the name is
// not found, it is appended and the result is null.
std::unique_ptr<Command> Command::ReplaceCommand(std::string_view name,
                                                 std::unique_ptr<Command> with) {
  with->parent_ = this;
  for (auto& slot : children_) {
    if (slot->Name() == name) {
      std::unique_ptr<Command> old = std::move(slot);
      old->parent_ = nullptr;
      slot = std::move(with);
      return old;
    }
  }
  children_.push_back(std::move(with));
  return nullptr;
}

// Accepts aliases and builds lazy commands along the path. An empty path gives this command, and a
// word that matches nothing gives null.
Command* Command::FindCommand(const std::vector<std::string>& path) {
  Command* cur = this;
  for (const std::string& name : path) {
    Command* next = nullptr;
    for (size_t i = 0; i < cur->children_.size(); ++i) {
      if (cur->children_[i]->HasName(name)) {
        next = cur->BuildAt(i);
        break;
      }
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

Command* Command::FindCommand(std::initializer_list<std::string_view> path) {
  std::vector<std::string> words(path.begin(), path.end());
  return FindCommand(words);
}

// The nearest stream set on the way up wins, so setting one on the root redirects those commands
// that have none nearer.
std::ostream& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

namespace internal {

// Can be called repeatedly, since a help flag the command already has is returned as it is. The
// letter h is used when no visible flag holds it; otherwise help has its long form alone.
Flag& EnsureHelpFlag(Command& cmd) {
  if (Flag* f = cmd.Flags().Lookup("help")) return *f;
  std::string shorthand = cmd.LookupShorthand("h") == nullptr ? "h" : "";
  return cmd.Flags().Bool("help", shorthand, false, "help for " + cmd.Name());
}

// A program without subcommands gets none of these, so its arguments cannot collide with them. A
// command it already has under either name is kept.
void EnsureDefaultCommands(Command& root) {
  if (!root.HasSubCommands()) return;
  if (root.FindCommand({"completion"}) == nullptr)
    root.AddCommand(NewCompletionCommand(root.Name()));
  if (root.FindCommand({kCompleteCommandName}) == nullptr) root.AddCommand(NewCompleteCommand());
}

}  // namespace internal

// Resolves from the root, whichever command it is called on, and runs no hook. The default
// commands are added once per root, before the walk, so that they can be found too.
base::Result<FindResult> Command::Find(const Args& args) {
  Command& root = Root();
  if (!root.defaults_added_) {
    root.defaults_added_ = true;
    internal::EnsureDefaultCommands(root);
  }
  Resolution r = Resolve(root, args);
  if (auto st = CheckUnknownCommand(*r.cmd, r); !st) return base::Fail(st.error());
  return FindResult{r.cmd, std::move(r.rest)};
}

// Runs one command line from start to end. The result names the resolved command even on failure,
// so the caller can tell where the error arose. Once a hook fails the later ones are skipped, the
// post-run hooks included.
ExecuteResult Command::Execute(const Args& args) {
  Command& root = Root();
  if (!root.defaults_added_) {
    root.defaults_added_ = true;
    internal::EnsureDefaultCommands(root);
  }
  Resolution r = Resolve(root, args);
  Command& cmd = *r.cmd;
  auto fail = [&](base::Error e) { return ExecuteResult{&cmd, base::Fail(std::move(e))}; };
  if (auto st = CheckUnknownCommand(cmd, r); !st) return fail(st.error());

  // The notice goes to the error stream, so the command's output stays unmixed, and the run
  // continues.
  if (!cmd.spec_.deprecated.empty()) {
    cmd.Err() << "Command " << Quote(cmd.Name()) << " is deprecated, " << cmd.spec_.deprecated
              << "\n";
  }

  Args positional;
  bool help = false;
  if (cmd.spec_.disable_flag_parsing) {
    // Even --help reaches the command as a plain word here, because help stays false.
    positional = std::move(r.rest);
  } else {
    // Must come before parsing, or --help would be reported as an unknown flag.
    Flag& help_flag = internal::EnsureHelpFlag(cmd);
    auto parsed = ParseFlags(cmd, r.rest);
    if (!parsed) return fail(parsed.error());
    positional = std::move(*parsed);
    // Null when the command defines its own help flag with another type; that flag then never asks
    // for the help text.
    const bool* on = help_flag.Get<bool>();
    help = on != nullptr && *on;
  }
  // Comes before the validator and the flag checks, so --help works on an incomplete line. A
  // command that cannot run prints its help and succeeds.
  if (help || !cmd.Runnable()) {
    cmd.Out() << cmd.HelpText();
    return ExecuteResult{&cmd, base::Ok()};
  }

  // These run after parsing, so they can read flag values, and before the arguments and required
  // flags are judged.
  for (InitFunc& init : root.initializers_) {
    if (auto st = init(cmd); !st) return fail(st.error());
  }
  if (cmd.spec_.args) {
    if (auto st = cmd.spec_.args(cmd, positional); !st) return fail(st.error());
  }
  auto check_flags = [&]() -> base::Status {
    // A missing required flag is reported ahead of a broken group.
    TRY(CheckRequiredFlags(cmd));
    return CheckFlagGroups(cmd);
  };
  const bool after_pre_run = FlagChecksAfterPreRun(cmd);
  if (!after_pre_run) {
    if (auto st = check_flags(); !st) return fail(st.error());
  }

  // An absent hook counts as success. Standard containers throw length_error when asked to grow
  // past their maximum size, so it is reported like bad_alloc; other exceptions pass through to
  // the caller.
  auto run_hook = [&](const RunFunc& f) -> base::Status {
    if (!f) return base::Ok();
    // Memory running out is the command's failure, not the process's
    // abort: what the command held is released on the way out.
    try {
      return f(cmd, positional);
    } catch (const std::bad_alloc&) {
      return base::Fail("out of memory");
    } catch (const std::length_error&) {
      return base::Fail("out of memory");
    }
  };
  // Just the nearest persistent hook runs, starting from the command itself. One defined on a
  // subcommand therefore replaces the root's and does not add to it.
  Command* persistent_pre = nullptr;
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->spec_.persistent_pre_run) {
      persistent_pre = c;
      break;
    }
  }
  if (persistent_pre != nullptr) {
    // Copied: a hook may replace hooks while it runs.
    RunFunc f = persistent_pre->spec_.persistent_pre_run;
    if (auto st = run_hook(f); !st) return fail(st.error());
  }
  {
    RunFunc f = cmd.spec_.pre_run;
    if (auto st = run_hook(f); !st) return fail(st.error());
  }
  if (after_pre_run) {
    if (auto st = check_flags(); !st) return fail(st.error());
  }
  {
    RunFunc f = cmd.spec_.run;
    if (auto st = run_hook(f); !st) return fail(st.error());
  }
  {
    RunFunc f = cmd.spec_.post_run;
    if (auto st = run_hook(f); !st) return fail(st.error());
  }
  // Searched after the run, so a hook set by an earlier hook counts. Again the nearest one alone
  // is called.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->spec_.persistent_post_run) {
      RunFunc f = c->spec_.persistent_post_run;
      if (auto st = run_hook(f); !st) return fail(st.error());
      break;
    }
  }
  return ExecuteResult{&cmd, base::Ok()};
}

}  // namespace cli
