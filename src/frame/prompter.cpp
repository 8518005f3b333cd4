#include "frame/prompter.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>

namespace qb::frame {

const base::Error& ErrAborted() {
  static const base::Error* e = new base::Error(base::Error::New("aborted"));
  return *e;
}

bool AccessibleFromEnv(const EnvLookup& env) {
  for (const char* name : {"QUILLBEAM_ACCESSIBLE", "ACCESSIBLE"}) {
    std::optional<std::string> v = env(name);
    if (v && !v->empty() && *v != "0" && *v != "false") return true;
  }
  return false;
}

size_t MultiSelectHeight(size_t option_count) { return std::min<size_t>(option_count + 1, 11); }

namespace {

base::Error SysError(int err) { return base::Error::New(std::strerror(err)); }

base::Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap("write", SysError(errno)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// One byte, or -1 at the end of input. Reads byte by byte so that nothing
// after the answer is taken from a shared standard input.
base::Result<int> ReadByte(int fd) {
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return base::Fail(base::Wrap("read", SysError(errno)));
  }
}

// One line without its end ("\n" or "\r\n"); none at the end of input.
base::Result<std::optional<std::string>> ReadLine(int fd) {
  std::string line;
  for (;;) {
    int c = TRY(ReadByte(fd));
    if (c < 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<size_t> ParseChoice(std::string_view word, size_t count) {
  size_t n = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || p != word.data() + word.size() || n < 1 || n > count)
    return std::nullopt;
  return n - 1;
}

// Accessible mode reads titles only, so the description joins the title.
std::string TitleFor(bool accessible, const std::string& title, const std::string& description) {
  if (accessible && !description.empty()) return fmt::format("{} ({})", title, description);
  return title;
}

// ---- The interactive terminal layer.

// Raw input (no echo, no line editing, no signals from keys) for the
// lifetime of the object; the old mode comes back in every case.
class RawMode {
 public:
  static base::Result<RawMode> Enter(int fd) {
    termios old{};
    if (::tcgetattr(fd, &old) != 0) return base::Fail(base::Wrap("terminal", SysError(errno)));
    termios raw = old;
    raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
    raw.c_lflag &= ~(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0)
      return base::Fail(base::Wrap("terminal", SysError(errno)));
    return RawMode(fd, old);
  }
  RawMode(RawMode&& o) noexcept : fd_(o.fd_), old_(o.old_) { o.fd_ = -1; }
  RawMode(const RawMode&) = delete;
  ~RawMode() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSAFLUSH, &old_);
  }

 private:
  RawMode(int fd, termios old) : fd_(fd), old_(old) {}
  int fd_;
  termios old_;
};

enum class Key { kUp, kDown, kEnter, kSpace, kBackspace, kClear, kAbort, kChar, kOther };
struct KeyPress {
  Key key;
  std::string text;  // the character of kChar (one UTF-8 sequence)
};

bool ReadyWithin(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, millis) > 0;
}

base::Result<KeyPress> ReadKey(int fd) {
  int c = TRY(ReadByte(fd));
  if (c < 0 || c == 3 || c == 4) return KeyPress{Key::kAbort, ""};  // end, Ctrl-C, Ctrl-D
  if (c == '\r' || c == '\n') return KeyPress{Key::kEnter, ""};
  if (c == 0x7f || c == 0x08) return KeyPress{Key::kBackspace, ""};
  if (c == 0x15) return KeyPress{Key::kClear, ""};  // Ctrl-U
  if (c == 0x10) return KeyPress{Key::kUp, ""};     // Ctrl-P
  if (c == 0x0e) return KeyPress{Key::kDown, ""};   // Ctrl-N
  if (c == ' ') return KeyPress{Key::kSpace, " "};
  if (c == 0x1b) {
    // A lone Esc aborts; an escape sequence arrives at once.
    if (!ReadyWithin(fd, 30)) return KeyPress{Key::kAbort, ""};
    int next = TRY(ReadByte(fd));
    if (next != '[' && next != 'O') return KeyPress{Key::kOther, ""};
    int final_byte = 0;
    do {
      final_byte = TRY(ReadByte(fd));
      if (final_byte < 0) return KeyPress{Key::kAbort, ""};
    } while (final_byte < 0x40 || final_byte > 0x7e);
    if (final_byte == 'A') return KeyPress{Key::kUp, ""};
    if (final_byte == 'B') return KeyPress{Key::kDown, ""};
    return KeyPress{Key::kOther, ""};
  }
  if (c < 0x20) return KeyPress{Key::kOther, ""};
  std::string text(1, static_cast<char>(c));
  int more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
  for (int i = 0; i < more; ++i) {
    int b = TRY(ReadByte(fd));
    if (b < 0) break;
    text.push_back(static_cast<char>(b));
  }
  return KeyPress{Key::kChar, text};
}

size_t TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The rows a line takes on a terminal `width` columns wide: its characters
// (escape sequences take none) wrapped at the width. The redraw counts rows,
// so a long question is shown whole instead of cut at the edge.
size_t Rows(const std::string& line, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
      continue;
    }
    if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) continue;
    ++chars;
  }
  if (width == 0 || chars == 0) return 1;
  return (chars + width - 1) / width;
}

// Draws a block of lines and redraws it in place.
class Screen {
 public:
  explicit Screen(int fd) : fd_(fd), width_(TerminalWidth(fd)) {}
  base::Status Draw(const std::vector<std::string>& lines) {
    std::string out = Erase();
    drawn_ = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\r\n";
      out += lines[i];
      drawn_ += Rows(lines[i], width_);
    }
    return WriteAll(fd_, out);
  }
  // Leaves one summary line behind.
  base::Status Finish(const std::string& line) {
    std::string out = Erase() + line + "\r\n";
    drawn_ = 0;
    return WriteAll(fd_, out);
  }

 private:
  std::string Erase() const {
    if (drawn_ == 0) return "";
    std::string out = "\r";
    if (drawn_ > 1) out += fmt::format("\033[{}A", drawn_ - 1);
    return out + "\033[J";
  }
  int fd_;
  size_t width_;
  size_t drawn_ = 0;
};

constexpr const char* kBold = "\033[1m";
constexpr const char* kFaint = "\033[2m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

std::string TitleLine(const std::string& title) {
  return fmt::format("{}? {}{}", kBold, title, kReset);
}
std::string FaintLine(const std::string& text) {
  return fmt::format("  {}{}{}", kFaint, text, kReset);
}
std::string ErrorLine(const std::string& text) {
  return fmt::format("  {}{}{}", kRed, text, kReset);
}

// The first row of a window of `rows` rows that keeps `cursor` in view.
size_t WindowStart(size_t cursor, size_t count, size_t rows, size_t current) {
  if (count <= rows) return 0;
  if (cursor < current) return cursor;
  if (cursor >= current + rows) return cursor + 1 - rows;
  return current;
}

size_t IndexOf(const std::vector<std::string>& options, const std::string& v) {
  auto it = std::find(options.begin(), options.end(), v);
  return it == options.end() ? 0 : static_cast<size_t>(it - options.begin());
}

// What the person chose so far in a multiple choice: the defaults as given
// until the first change, then the options in their order.
class Selection {
 public:
  Selection(const std::vector<std::string>& options, const std::vector<std::string>& defaults)
      : options_(options) {
    for (const std::string& d : defaults) {
      if (std::find(options.begin(), options.end(), d) == options.end()) continue;
      if (std::find(initial_.begin(), initial_.end(), d) != initial_.end()) continue;
      initial_.push_back(d);
      on_.insert(IndexOf(options, d));
    }
  }
  bool On(size_t i) const { return on_.count(i) > 0; }
  void Toggle(size_t i) {
    changed_ = true;
    if (!on_.erase(i)) on_.insert(i);
  }
  bool Empty() const { return on_.empty(); }
  std::vector<std::string> Values() const {
    if (!changed_) return initial_;
    std::vector<std::string> v;
    for (size_t i : on_) v.push_back(options_[i]);
    return v;
  }

 private:
  const std::vector<std::string>& options_;
  std::vector<std::string> initial_;
  std::set<size_t> on_;
  bool changed_ = false;
};

constexpr const char* kPickAtLeastOne = "pick at least one, with space";
constexpr size_t kSelectRows = 10;

void PopCodePoint(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xc0) != 0x80) break;
  }
}

}  // namespace

Prompter::Prompter() : accessible_(AccessibleFromEnv()) {}

Prompter::Prompter(bool accessible, int in_fd, int out_fd)
    : accessible_(accessible), in_(in_fd), out_(out_fd) {}

bool Prompter::Interactive() const {
  return !accessible_ && ::isatty(in_) == 1 && ::isatty(out_) == 1;
}

base::Result<std::string> Prompter::Select(const std::string& title, const std::string& description,
                                           const std::vector<std::string>& options,
                                           const std::string& default_value,
                                           PromptValidator validate) const {
  if (options.empty()) return base::Fail("select: no options to choose from");
  size_t cursor = IndexOf(options, default_value);
  std::string shown_title = TitleFor(accessible_, title, description);
  std::string shown_description = accessible_ ? "" : description;

  if (!Interactive()) {
    std::string list = shown_title + "\n";
    if (!shown_description.empty()) list += shown_description + "\n";
    for (size_t i = 0; i < options.size(); ++i)
      list += fmt::format("  {}. {}\n", i + 1, options[i]);
    TRY(WriteAll(out_, list));
    for (;;) {
      TRY(WriteAll(out_, fmt::format("Choose a number (1-{}) [{}]: ", options.size(), cursor + 1)));
      auto line = TRY(ReadLine(in_));
      if (!line) return base::Fail(ErrAborted());
      std::string answer = Trim(*line);
      size_t chosen = cursor;
      if (!answer.empty()) {
        auto n = ParseChoice(answer, options.size());
        if (!n) {
          TRY(WriteAll(out_,
                       fmt::format("Please enter a number between 1 and {}.\n", options.size())));
          continue;
        }
        chosen = *n;
      }
      if (validate) {
        if (auto st = validate(options[chosen]); !st) {
          TRY(WriteAll(out_, "Error: " + st.error().Message() + "\n"));
          continue;
        }
      }
      return options[chosen];
    }
  }

  auto raw = TRY(RawMode::Enter(in_));
  Screen screen(out_);
  std::string error;
  size_t top = 0;
  for (;;) {
    std::vector<std::string> lines = {TitleLine(shown_title)};
    if (!shown_description.empty()) lines.push_back(FaintLine(shown_description));
    top = WindowStart(cursor, options.size(), kSelectRows, top);
    for (size_t i = top; i < std::min(options.size(), top + kSelectRows); ++i)
      lines.push_back((i == cursor ? "> " : "  ") + options[i]);
    if (!error.empty()) lines.push_back(ErrorLine(error));
    lines.push_back(FaintLine("up/down to move, enter to choose"));
    TRY(screen.Draw(lines));

    KeyPress k = TRY(ReadKey(in_));
    if (k.key == Key::kAbort) {
      TRY(screen.Finish(TitleLine(shown_title)));
      return base::Fail(ErrAborted());
    }
    if (k.key == Key::kUp || (k.key == Key::kChar && k.text == "k")) {
      if (cursor > 0) --cursor;
    } else if (k.key == Key::kDown || (k.key == Key::kChar && k.text == "j")) {
      if (cursor + 1 < options.size()) ++cursor;
    } else if (k.key == Key::kEnter) {
      error.clear();
      if (validate) {
        if (auto st = validate(options[cursor]); !st) {
          error = st.error().Message();
          continue;
        }
      }
      TRY(screen.Finish(TitleLine(shown_title) + " " + options[cursor]));
      return options[cursor];
    }
  }
}

base::Result<std::vector<std::string>> Prompter::MultiSelect(
    const std::string& title, const std::vector<std::string>& options,
    const std::vector<std::string>& defaults) const {
  if (options.empty()) return base::Fail("multi-select: no options to choose from");
  Selection selection(options, defaults);

  if (!Interactive()) {
    TRY(WriteAll(out_, title + "\n"));
    for (;;) {
      std::string list;
      for (size_t i = 0; i < options.size(); ++i)
        list += fmt::format("  {}. [{}] {}\n", i + 1, selection.On(i) ? "x" : " ", options[i]);
      TRY(WriteAll(out_, list));
      TRY(WriteAll(out_,
                   "Type numbers to select or unselect (for example: 1 3), Enter to confirm: "));
      auto line = TRY(ReadLine(in_));
      if (!line) return base::Fail(ErrAborted());
      std::string answer = *line;
      std::replace(answer.begin(), answer.end(), ',', ' ');
      std::vector<size_t> picks;
      bool bad = false;
      for (size_t pos = 0; pos < answer.size();) {
        size_t start = answer.find_first_not_of(" \t\r", pos);
        if (start == std::string::npos) break;
        size_t end = answer.find_first_of(" \t\r", start);
        if (end == std::string::npos) end = answer.size();
        auto n = ParseChoice(std::string_view(answer).substr(start, end - start), options.size());
        if (!n)
          bad = true;
        else
          picks.push_back(*n);
        pos = end;
      }
      if (bad) {
        TRY(WriteAll(out_,
                     fmt::format("Please enter numbers between 1 and {}.\n", options.size())));
        continue;
      }
      if (picks.empty()) {
        if (selection.Empty()) {
          TRY(WriteAll(out_, std::string("Error: ") + kPickAtLeastOne + "\n"));
          continue;
        }
        return selection.Values();
      }
      for (size_t i : picks) selection.Toggle(i);
    }
  }

  auto raw = TRY(RawMode::Enter(in_));
  Screen screen(out_);
  const size_t rows = MultiSelectHeight(options.size()) - 1;  // one row is the title
  size_t cursor = 0, top = 0;
  std::string error;
  for (;;) {
    std::vector<std::string> lines = {TitleLine(title)};
    top = WindowStart(cursor, options.size(), rows, top);
    for (size_t i = top; i < std::min(options.size(), top + rows); ++i)
      lines.push_back(fmt::format("{}[{}] {}", i == cursor ? "> " : "  ",
                                  selection.On(i) ? "x" : " ", options[i]));
    if (!error.empty()) lines.push_back(ErrorLine(error));
    lines.push_back(FaintLine("up/down to move, space to select, enter to confirm"));
    TRY(screen.Draw(lines));

    KeyPress k = TRY(ReadKey(in_));
    if (k.key == Key::kAbort) {
      TRY(screen.Finish(TitleLine(title)));
      return base::Fail(ErrAborted());
    }
    if (k.key == Key::kUp || (k.key == Key::kChar && k.text == "k")) {
      if (cursor > 0) --cursor;
    } else if (k.key == Key::kDown || (k.key == Key::kChar && k.text == "j")) {
      if (cursor + 1 < options.size()) ++cursor;
    } else if (k.key == Key::kSpace || (k.key == Key::kChar && k.text == "x")) {
      selection.Toggle(cursor);
      error.clear();
    } else if (k.key == Key::kEnter) {
      if (selection.Empty()) {
        error = kPickAtLeastOne;
        continue;
      }
      std::vector<std::string> values = selection.Values();
      std::string joined;
      for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
      TRY(screen.Finish(TitleLine(title) + " " + joined));
      return values;
    }
  }
}

base::Result<std::string> Prompter::Input(const InputOpts& opts) const {
  std::string shown_title = TitleFor(accessible_, opts.title, opts.description);
  std::string value = opts.default_value;
  auto description = [&](const std::string& v) {
    if (opts.describe) return opts.describe(v);
    return accessible_ ? std::string() : opts.description;
  };

  if (!Interactive()) {
    TRY(WriteAll(out_, shown_title + "\n"));
    for (;;) {
      std::string d = description(value);
      if (!d.empty()) TRY(WriteAll(out_, d + "\n"));
      TRY(WriteAll(out_, value.empty() ? std::string("Enter a value: ")
                                       : fmt::format("Enter a value [{}]: ", value)));
      auto line = TRY(ReadLine(in_));
      if (!line) return base::Fail(ErrAborted());
      if (!line->empty()) value = *line;
      if (opts.validate) {
        if (auto st = opts.validate(value); !st) {
          TRY(WriteAll(out_, "Error: " + st.error().Message() + "\n"));
          continue;
        }
      }
      return value;
    }
  }

  auto raw = TRY(RawMode::Enter(in_));
  Screen screen(out_);
  std::string error;
  for (;;) {
    std::vector<std::string> lines = {TitleLine(shown_title)};
    if (std::string d = description(value); !d.empty()) lines.push_back(FaintLine(d));
    if (!error.empty()) lines.push_back(ErrorLine(error));
    // The value goes last so that the cursor rests after it.
    lines.push_back("> " + value);
    TRY(screen.Draw(lines));

    KeyPress k = TRY(ReadKey(in_));
    switch (k.key) {
      case Key::kAbort:
        TRY(screen.Finish(TitleLine(shown_title)));
        return base::Fail(ErrAborted());
      case Key::kChar:
      case Key::kSpace:
        value += k.text;
        error.clear();
        break;
      case Key::kBackspace:
        PopCodePoint(value);
        error.clear();
        break;
      case Key::kClear:
        value.clear();
        error.clear();
        break;
      case Key::kEnter:
        if (opts.validate) {
          if (auto st = opts.validate(value); !st) {
            error = st.error().Message();
            break;
          }
        }
        TRY(screen.Finish(TitleLine(shown_title) + " " + value));
        return value;
      default:
        break;
    }
  }
}

const base::Error& ErrNoTerminal() {
  static const base::Error* e = new base::Error(base::Error::New(
      "no terminal available for the question: re-run in a terminal or answer it with the "
      "command's flag"));
  return *e;
}

base::Result<bool> Prompter::Confirm(const std::string& title) const {
  if (accessible_) {
    for (;;) {
      TRY(WriteAll(out_, title + " [y/N]: "));
      auto line = TRY(ReadLine(in_));
      if (!line) return base::Fail(ErrAborted());
      std::string answer = Trim(*line);
      for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (answer.empty() || answer == "n" || answer == "no") return false;
      if (answer == "y" || answer == "yes") return true;
      TRY(WriteAll(out_, "Please answer y or n.\n"));
    }
  }
  if (!Interactive()) return base::Fail(ErrNoTerminal());

  auto raw = TRY(RawMode::Enter(in_));
  Screen screen(out_);
  bool yes = false;
  for (;;) {
    std::string choice = yes ? fmt::format("{}> Yes{}   No ", kBold, kReset)
                             : fmt::format("  Yes {}> No{}", kBold, kReset);
    TRY(screen.Draw({TitleLine(title), "  " + choice,
                     FaintLine("left/right or y/n to choose, enter to answer")}));
    KeyPress k = TRY(ReadKey(in_));
    if (k.key == Key::kAbort) {
      TRY(screen.Finish(TitleLine(title)));
      return base::Fail(ErrAborted());
    }
    if (k.key == Key::kChar && (k.text == "y" || k.text == "Y")) {
      yes = true;
      break;
    }
    if (k.key == Key::kChar && (k.text == "n" || k.text == "N")) {
      yes = false;
      break;
    }
    if (k.key == Key::kEnter) break;
    if (k.key == Key::kUp || k.key == Key::kDown || k.key == Key::kOther ||
        (k.key == Key::kChar && (k.text == "h" || k.text == "l")) || k.key == Key::kSpace)
      yes = !yes;
  }
  TRY(screen.Finish(TitleLine(title) + (yes ? " Yes" : " No")));
  return yes;
}

base::Result<std::string> ReadPasswordFromTerminal(int fd) {
  auto fail = [](base::Error cause) {
    return base::Fail(base::Wrap("retrieving password from stdin", cause));
  };
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return fail(SysError(errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(SysError(errno));

  std::string secret;
  std::optional<base::Error> failure;
  for (;;) {
    auto c = ReadByte(fd);
    if (!c) {
      failure = c.error();
      break;
    }
    if (*c < 0) {
      if (secret.empty()) failure = base::Error::New("EOF");
      break;
    }
    if (*c == '\n') break;
    secret.push_back(static_cast<char>(*c));
  }
  ::tcsetattr(fd, TCSANOW, &old);
  if (failure) return fail(*failure);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

}  // namespace qb::frame
