#include "trace/git/trailers.h"

#include <array>

namespace qb::trace::git {

namespace {

constexpr char kComment = '#';
// Lines git writes itself: one of them makes a block of mostly other text a
// trailer block.
constexpr std::array<std::string_view, 2> kGitGenerated = {"Signed-off-by: ",
                                                           "(cherry picked from commit "};

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The line starting at `bol`, without its line feed.
std::string_view LineAt(std::string_view s, size_t bol) {
  size_t nl = s.find('\n', bol);
  return s.substr(bol, nl == std::string_view::npos ? std::string_view::npos : nl - bol);
}
size_t NextLine(std::string_view s, size_t bol) {
  size_t nl = s.find('\n', bol);
  return nl == std::string_view::npos ? s.size() : nl + 1;
}
// The start of the line before `len` (a final line feed belongs to its line).
size_t LastLine(std::string_view s, size_t len) {
  if (len <= 1) return 0;
  size_t nl = s.rfind('\n', len - 2);
  return nl == std::string_view::npos ? 0 : nl + 1;
}
bool Blank(std::string_view line) {
  for (char c : line)
    if (!Space(c)) return false;
  return true;
}

// Where the ":" of a "Token: value" line is, or npos: a token of letters,
// digits and "-", optionally followed by white space.
size_t Separator(std::string_view line) {
  bool space_seen = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ':') return i;
    if (!space_seen && TokenChar(c)) continue;
    if (i != 0 && (c == ' ' || c == '\t')) {
      space_seen = true;
      continue;
    }
    break;
  }
  return std::string_view::npos;
}

// Length of the message proper: the trailing run of comment lines, empty
// lines and an old "Conflicts:" list is not part of it.
size_t EndOfMessage(std::string_view s) {
  size_t run = std::string_view::npos;  // start of the trailing run
  bool conflicts = false;
  for (size_t bol = 0; bol < s.size(); bol = NextLine(s, bol)) {
    if (s[bol] == kComment || s[bol] == '\n') {
      if (run == std::string_view::npos) run = bol;
    } else if (s.substr(bol).starts_with("Conflicts:\n")) {
      conflicts = true;
      if (run == std::string_view::npos) run = bol;
    } else if (conflicts && s[bol] == '\t') {
      // a path of the conflicts list
    } else if (run != std::string_view::npos) {
      run = std::string_view::npos;
      conflicts = false;
    }
  }
  return run == std::string_view::npos ? s.size() : run;
}

}  // namespace

MessageTrailers FindTrailers(std::string_view message) {
  const size_t len = EndOfMessage(message);
  MessageTrailers none{.start = len, .end = len};
  std::string_view s = message.substr(0, len);
  // The first paragraph is the title and holds no trailers.
  size_t end_of_title = 0;
  while (end_of_title < s.size()) {
    std::string_view line = LineAt(s, end_of_title);
    if (!line.starts_with(kComment) && Blank(line)) break;
    end_of_title = NextLine(s, end_of_title);
  }
  // From the end up to a blank line: a block of trailers only, or one that
  // holds a line git writes and is at least a quarter trailers.
  bool only_spaces = true, recognized = false;
  int trailers = 0, others = 0, continuations = 0;
  if (s.empty()) return none;
  for (size_t l = LastLine(s, s.size());; l = LastLine(s, l)) {
    if (l < end_of_title) break;
    std::string_view line = LineAt(s, l);
    if (line.starts_with(kComment)) {
      others += continuations;
      continuations = 0;
    } else if (Blank(line)) {
      if (!only_spaces) {
        others += continuations;
        size_t start = NextLine(s, l);
        if ((recognized && trailers * 3 >= others) || (trailers > 0 && others == 0))
          return {.start = start, .end = len};
        return none;
      }
    } else {
      only_spaces = false;
      bool generated = false;
      for (std::string_view p : kGitGenerated) generated = generated || line.starts_with(p);
      if (generated) {
        ++trailers;
        continuations = 0;
        recognized = true;
      } else if (size_t sep = Separator(line);
                 sep != std::string_view::npos && sep >= 1 && !Space(line[0])) {
        ++trailers;
        continuations = 0;
      } else if (Space(line[0])) {
        ++continuations;
      } else {
        others += 1 + continuations;
        continuations = 0;
      }
    }
    if (l == 0) break;
  }
  return none;
}

}  // namespace qb::trace::git
