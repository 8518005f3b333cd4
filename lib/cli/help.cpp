// The help text, in the layout people know from Go command-line tools.
#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/internal.h"
#include "cli/quote.h"

namespace cli {
namespace {

constexpr size_t kMinNamePadding = 11;

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

bool IsAvailable(const Command& c);

bool HasAvailableSubCommands(const Command& c) {
  for (const Command* sub : c.Entries()) {
    if (IsAvailable(*sub)) return true;
  }
  return false;
}

bool IsAvailable(const Command& c) {
  if (!c.Deprecated().empty() || c.IsHidden()) return false;
  // A placeholder is listed as the command it stands for would be.
  if (c.IsLazy()) return true;
  return c.Runnable() || HasAvailableSubCommands(c);
}

bool IsZeroDefault(const Flag& f) {
  const std::string& d = f.DefaultText();
  std::string_view type = f.TypeName();
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "int" || type == "int64") return d == "0";
  if (type == "string") return d.empty();
  if (type == "stringSlice" || type == "stringArray" || type == "stringToString") return d == "[]";
  return d.empty() || d == "0" || d == "false";
}

// The placeholder shown after the flag's name, and the usage text without
// the backquotes that may have named the placeholder.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  std::string usage = f.Usage();
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, usage};
    }
  }
  std::string_view type = f.TypeName();
  std::string name(type);
  if (type == "bool")
    name.clear();
  else if (type == "int64")
    name = "int";
  else if (type == "stringSlice")
    name = "strings";
  return {name, usage};
}

std::string FlagUsages(const std::vector<Flag*>& flags, bool sort = true) {
  std::vector<Flag*> sorted;
  for (Flag* f : flags) {
    if (!f->IsHidden()) sorted.push_back(f);
  }
  if (sort)
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : sorted) {
    std::string left = f->Shorthand().empty() ? "      --" + f->Name()
                                              : "  -" + f->Shorthand() + ", --" + f->Name();
    auto [var, usage] = UnquoteUsage(*f);
    if (!var.empty()) left += " " + var;
    width = std::max(width, left.size());
    if (!IsZeroDefault(*f)) {
      usage += f->TypeName() == "string" ? " (default " + Quote(f->DefaultText()) + ")"
                                         : " (default " + f->DefaultText() + ")";
    }
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // Continuation lines of a multi-line usage line up under its first line.
    std::string indent = "\n" + std::string(width + 3, ' ');
    std::string body;
    for (char c : usage) {
      if (c == '\n')
        body += indent;
      else
        body += c;
    }
    out += left + std::string(width - left.size() + 3, ' ') + body + "\n";
  }
  return out;
}

std::string UsageText(Command& cmd) {
  std::string out = "Usage:";
  bool subs = HasAvailableSubCommands(cmd);
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (subs) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.Aliases().empty()) {
    out += "\n\nAliases:\n  " + cmd.Name();
    for (const std::string& a : cmd.Aliases()) out += ", " + a;
  }
  if (!cmd.Example().empty()) out += "\n\nExamples:\n" + cmd.Example();
  if (subs) {
    out += "\n\nAvailable Commands:";
    std::vector<Command*> children = cmd.Entries();
    size_t pad = kMinNamePadding;
    for (const Command* c : children) pad = std::max(pad, c->Name().size());
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* c : children) {
      if (!IsAvailable(*c)) continue;
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->Short();
    }
  }
  std::string local = FlagUsages(cmd.LocalFlags(), cmd.Flags().SortedInHelp());
  if (!local.empty()) out += "\n\nFlags:\n" + TrimTrailingSpace(local);
  std::string global = FlagUsages(cmd.InheritedFlags());
  if (!global.empty()) out += "\n\nGlobal Flags:\n" + TrimTrailingSpace(global);
  if (subs) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

}  // namespace

std::string Command::HelpText() {
  if (!FlagParsingDisabled()) internal::EnsureHelpFlag(*this);
  std::string out;
  const std::string& text = Long().empty() ? Short() : Long();
  if (!text.empty()) out += TrimTrailingSpace(text) + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageText(*this);
  return out;
}

}  // namespace cli
