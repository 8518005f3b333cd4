/*
 * Turns a command line into a list of folders in two passes. ShellLexer cuts the text into words
 * and simple commands, with a marker entry for each parenthesis. CommandCheckoutDirs then walks
 * that list in order with one piece of state, the current folder, which cd and pushd move and
 * parentheses save and restore. An empty current folder means unknown: relative paths then resolve
 * to nothing until an absolute or home path makes it known again.
 */
#include "tracecmd/hooks/shell_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/utf8.h"
#include "trace/skill/paths.h"

namespace qb::tracecmd::hooks {

namespace {

// One pass over the line, good for a single Run(), which moves the result out. It keeps a view, so
// the text must outlive it. word_ grows until FinishWord moves it to words_, and FinishCommand
// moves words_ to out_.
class ShellLexer {
 public:
  explicit ShellLexer(std::string_view line) : s_(line) {}

  std::vector<ShellCommand> Run() {
    while (pos_ < s_.size()) Step();
    FinishWord();
    skip_ = false;
    if (!words_.empty()) out_.push_back({.words = std::move(words_)});
    return std::move(out_);
  }

 private:
  // Tests in_word_, not the text, so that '' still counts as an empty argument. With skip_ set the
  // finished word is a redirection's target and is dropped: in "echo hi > sub" only echo and hi
  // remain.
  void FinishWord() {
    if (in_word_) {
      if (skip_)
        skip_ = false;
      else
        words_.push_back({.text = std::move(word_), .dynamic = dynamic_});
    }
    word_.clear();
    in_word_ = dynamic_ = false;
  }
  void FinishCommand() {
    // A redirection without a target must not swallow the first word of the next command.
    skip_ = false;
    if (!words_.empty()) out_.push_back({.words = std::move(words_)});
    words_.clear();
  }

  void Step() {
    char c = s_[pos_++];
    switch (c) {
      case ' ':
      case '\t':
        FinishWord();
        return;
      case '(':
      case ')':
        FinishWord();
        FinishCommand();
        // The marker goes out after the command before it is closed, so the list keeps the order
        // of the line. In "cd $(x)" the word "$" ends here already marked dynamic, which makes the
        // cd target unknown.
        out_.push_back({.subshell = c});
        return;
      case '\n':
      case ';':
      case '&':
      case '|':
        FinishWord();
        FinishCommand();
        return;
      case '<':
      case '>':
        Redirection();
        return;
      case '#':
        // A # opens a comment only where a word could start; "a#b" stays one word. The newline is
        // left unread so that Step still ends the command there.
        if (!in_word_) {
          while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
          return;
        }
        break;
      case '\\':
        Escape();
        return;
      case '\'':
        SingleQuoted();
        return;
      case '"':
        DoubleQuoted();
        return;
      default:
        break;
    }
    if (c == '$' || c == '`') dynamic_ = true;
    word_ += c;
    in_word_ = true;
  }

  // Digits directly before the operator are a descriptor, not an argument. For "2>&1" the 2 is
  // discarded, ">&" is consumed and the 1 is skipped as the target. In "a>f" the word a is kept.
  void Redirection() {
    bool fd_number =
        in_word_ && !word_.empty() &&
        std::all_of(word_.begin(), word_.end(), [](char d) { return d >= '0' && d <= '9'; });
    if (fd_number) {
      word_.clear();
      in_word_ = dynamic_ = false;
    } else {
      FinishWord();
    }
    while (pos_ < s_.size() && (s_[pos_] == '>' || s_[pos_] == '&' || s_[pos_] == '|')) ++pos_;
    skip_ = true;
  }

  void Escape() {
    if (pos_ >= s_.size()) return;
    char n = s_[pos_++];
    // An escaped newline joins two lines, so "sub\", newline, "/x" gives "sub/x". Elsewhere the
    // escaped character is taken literally and never sets dynamic_.
    if (n == '\n') return;
    word_ += n;
    in_word_ = true;
  }

  void SingleQuoted() {
    in_word_ = true;
    size_t end = s_.find('\'', pos_);
    // An unclosed quote runs to the end of the line. $ and ` are plain text in here, so dynamic_
    // is left alone.
    if (end == std::string_view::npos) end = s_.size();
    word_.append(s_.substr(pos_, end - pos_));
    pos_ = end < s_.size() ? end + 1 : end;
  }

  void DoubleQuoted() {
    in_word_ = true;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return;
      if (c == '\\' && pos_ < s_.size()) {
        char n = s_[pos_];
        // Before any other character the backslash stays in the word. An escaped $ is added
        // without reaching the dynamic_ test below, so "a\$b" is a known name.
        if (n == '"' || n == '\\' || n == '$' || n == '`' || n == '\n') {
          word_ += n;
          ++pos_;
          continue;
        }
      }
      if (c == '$' || c == '`') dynamic_ = true;
      word_ += c;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<ShellCommand> out_;
  std::vector<ShellWord> words_;
  std::string word_;
  bool in_word_ = false, dynamic_ = false, skip_ = false;
};

// An empty HOME counts as unset and falls through to the password database.
std::optional<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

// Yields nothing for a path that cannot be known: dynamic, empty, without a home folder, or
// relative to an unknown base. "~other/code" is not expanded but read as a relative path.
std::optional<std::string> ResolveShellPath(const std::string& base, const std::string& path,
                                            bool dynamic) {
  using trace::skill::CleanPath;
  if (dynamic || path.empty()) return std::nullopt;
  if (path == "~" || path.starts_with("~/")) {
    auto home = HomeDir();
    if (!home) return std::nullopt;
    // "~/code" leaves a doubled slash after the home folder, which CleanPath collapses.
    return CleanPath(*home + "/" + path.substr(1));
  }
  if (path.front() == '/') return CleanPath(path);
  if (base.empty()) return std::nullopt;
  return CleanPath(base + "/" + path);
}

// The first argument without a leading dash decides. A bare cd goes home, while a bare pushd, "cd
// -" and "cd -P" give nothing, and the caller then treats the folder as unknown.
std::optional<std::string> CdTarget(const std::string& cur, const std::vector<ShellWord>& args,
                                    bool is_cd) {
  if (args.empty()) {
    if (is_cd) return ResolveShellPath(cur, "~", false);
    return std::nullopt;
  }
  for (const ShellWord& a : args)
    if (!a.text.starts_with("-")) return ResolveShellPath(cur, a.text, a.dynamic);
  return std::nullopt;
}

// Options whose value is the next word. The match is exact: "--depth 1" skips two words, whereas
// "--depth=1" is not found here and is passed over as one dashed word.
const std::set<std::string, std::less<>>& CloneValueOptions() {
  static const std::set<std::string, std::less<>> k = {"-o",
                                                       "--origin",
                                                       "-b",
                                                       "--branch",
                                                       "-u",
                                                       "--upload-pack",
                                                       "--reference",
                                                       "--reference-if-able",
                                                       "--separate-git-dir",
                                                       "--depth",
                                                       "--shallow-since",
                                                       "--shallow-exclude",
                                                       "-c",
                                                       "--config",
                                                       "-j",
                                                       "--jobs",
                                                       "--template",
                                                       "--filter",
                                                       "--server-option",
                                                       "--bundle-uri",
                                                       "--ref-format"};
  return k;
}

// The second positional argument is the target folder; with only one, the name comes from the
// repository. A dynamic repository therefore matters only when no target is given. The pointers
// refer into args and must not outlive it.
std::optional<std::string> CloneDir(const std::string& dir, const std::vector<ShellWord>& args,
                                    const std::set<std::string, std::less<>>& value_options) {
  std::vector<const ShellWord*> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].text;
    if (a == "--") {
      for (size_t j = i + 1; j < args.size(); ++j) positional.push_back(&args[j]);
      break;
    }
    if (value_options.contains(a)) {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    positional.push_back(&args[i]);
  }
  if (positional.size() >= 2)
    return ResolveShellPath(dir, positional[1]->text, positional[1]->dynamic);
  if (positional.size() == 1 && !positional[0]->dynamic) {
    std::string name = RepositoryDirName(positional[0]->text);
    if (!name.empty()) return ResolveShellPath(dir, name, false);
  }
  return std::nullopt;
}

// Each -C is resolved against the one before: from /w/repo, "-C a -C b" gives /w/repo/a/b. One
// that cannot be resolved discards the whole command, as whatever follows would rest on an unknown
// folder.
std::vector<std::string> GitCommandDirs(const std::string& cur,
                                        const std::vector<ShellWord>& args) {
  static const std::set<std::string, std::less<>> kWithValue = {"-c", "--git-dir", "--work-tree",
                                                                "--namespace", "--config-env"};
  std::string base = cur;
  bool named = false;
  size_t i = 0;
  while (i < args.size() && args[i].text.starts_with("-")) {
    const std::string& a = args[i].text;
    if (a == "-C") {
      if (i + 1 >= args.size()) return {};
      auto next = ResolveShellPath(base, args[i + 1].text, args[i + 1].dynamic);
      if (!next) return {};
      base = *next;
      named = true;
      i += 2;
    } else if (kWithValue.contains(a)) {
      // A trailing option without its value takes i one past the end, hence the bounds checks
      // before each use of args[i].
      i += 2;
    } else {
      ++i;
    }
  }
  std::vector<std::string> out;
  // Without -C the command runs in the folder the caller already holds, so that one is not
  // reported.
  if (named) out.push_back(base);
  if (i < args.size() && args[i].text == "clone") {
    std::vector<ShellWord> rest(args.begin() + long(i) + 1, args.end());
    if (auto d = CloneDir(base, rest, CloneValueOptions())) out.push_back(*d);
  }
  return out;
}

// A letter or underscore, then letters, digits or underscores up to "=": "FOO=1" passes, "1A=x"
// and "--x=y" do not.
bool IsAssignment(const std::string& w) {
  if (w.empty() || !(std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_')) return false;
  for (size_t i = 1; i < w.size(); ++i) {
    auto c = static_cast<unsigned char>(w[i]);
    if (c == '=') return true;
    if (!std::isalnum(c) && c != '_') return false;
  }
  return false;
}

}  // namespace

std::vector<ShellCommand> SplitShellCommands(std::string_view line) {
  // A named local, because the lexer only views it. Invalid bytes become U+FFFD here, so such a
  // folder name no longer matches the one on disk.
  std::string valid = base::ToValidUtf8(line);
  return ShellLexer(valid).Run();
}

std::string RepositoryDirName(std::string_view repo) {
  while (!repo.empty() && repo.back() == '/') repo.remove_suffix(1);
  // Trailing slashes are already gone, so "name.git/" is cut too. "/.git" goes before ".git":
  // "/p/dir/.git" becomes "/p/dir" and then "dir".
  if (repo.ends_with("/.git")) repo.remove_suffix(5);
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  if (size_t cut = repo.find_last_of("/:"); cut != std::string_view::npos)
    repo = repo.substr(cut + 1);
  if (repo == "." || repo == "..") return "";
  return std::string(repo);
}

std::vector<std::string> CommandCheckoutDirs(std::string_view line, const std::string& start) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& d) {
    if (seen.insert(d).second) out.push_back(d);
  };
  std::string cur = start;
  std::vector<std::string> stack;
  for (const ShellCommand& cmd : SplitShellCommands(line)) {
    if (cmd.subshell == '(') {
      stack.push_back(cur);
      continue;
    }
    if (cmd.subshell == ')') {
      if (!stack.empty()) {
        // A cd inside parentheses ends with them: after "cd sub && (cd ../side)" the folder is sub
        // again. A ")" without its "(" changes nothing.
        cur = stack.back();
        stack.pop_back();
      }
      continue;
    }
    size_t first = 0;
    while (first < cmd.words.size() && IsAssignment(cmd.words[first].text)) ++first;
    // Only assignments, so there is no command to look at.
    if (first == cmd.words.size()) continue;
    const std::string& name = cmd.words[first].text;
    std::vector<ShellWord> args(cmd.words.begin() + long(first) + 1, cmd.words.end());
    if (name == "cd" || name == "pushd") {
      auto target = CdTarget(cur, args, name == "cd");
      if (target) {
        add(*target);
        cur = *target;
      } else {
        // Keeping the old folder would place later relative paths wrongly.
        cur.clear();
      }
    } else if (name == "git") {
      for (const std::string& d : GitCommandDirs(cur, args)) add(d);
    } else if (name == "gh" && args.size() >= 2 && args[0].text == "repo" &&
               args[1].text == "clone") {
      std::vector<ShellWord> rest;
      // What follows "--" is meant for git. Passed on, CloneDir would read it as positional, and
      // "owner/name -- --depth 1" would yield a folder called "--depth".
      for (size_t i = 2; i < args.size() && args[i].text != "--"; ++i) rest.push_back(args[i]);
      static const std::set<std::string, std::less<>> kGhValue = {"-u", "--upstream-remote-name"};
      if (auto d = CloneDir(cur, rest, kGhValue)) add(*d);
    }
  }
  return out;
}

}  // namespace qb::tracecmd::hooks
