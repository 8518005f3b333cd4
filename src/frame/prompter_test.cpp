#include "frame/prompter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

namespace qb::frame {
namespace {

// Scripted answers on a pipe and the drawn text in a file.
class LineSession {
 public:
  explicit LineSession(const std::string& input) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(p[1]);
    in_ = p[0];
    out_file_ = std::tmpfile();
  }
  ~LineSession() {
    ::close(in_);
    std::fclose(out_file_);
  }
  Prompter Make(bool accessible) const { return Prompter(accessible, in_, ::fileno(out_file_)); }
  std::string Output() const {
    std::string text;
    ::lseek(::fileno(out_file_), 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(::fileno(out_file_), buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  int in_ = -1;
  std::FILE* out_file_ = nullptr;
};

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(Prompter, AccessibleModeFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"ACCESSIBLE", "0"}}, false},
      {{{"ACCESSIBLE", "false"}}, false},
      {{{"ACCESSIBLE", ""}}, false},
      {{{"ACCESSIBLE", "FALSE"}}, true},
      {{{"ACCESSIBLE", "no"}}, true},
      {{{"ACCESSIBLE", "1"}}, true},
      {{{"QUILLBEAM_ACCESSIBLE", "true"}}, true},
      {{{"QUILLBEAM_ACCESSIBLE", "0"}, {"ACCESSIBLE", "1"}}, true},
      {{{"QUILLBEAM_ACCESSIBLE", "yes"}, {"ACCESSIBLE", "0"}}, true},
      {{{"QUILLBEAM_ACCESSIBLE", "false"}, {"ACCESSIBLE", "false"}}, false},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(AccessibleFromEnv(env), c.want) << shown;
  }
}

TEST(Prompter, MultiSelectHeight) {
  struct Case {
    size_t options, rows;
  } cases[] = {{1, 2}, {9, 10}, {10, 11}, {11, 11}, {30, 11}};
  for (const auto& c : cases) EXPECT_EQ(MultiSelectHeight(c.options), c.rows) << c.options;
}

TEST(Prompter, SelectLineMode) {
  const std::vector<std::string> options = {"alpha", "beta", "gamma"};
  PromptValidator no_beta = [](const std::string& v) -> base::Status {
    if (v == "beta") return base::Fail("beta is taken");
    return base::Ok();
  };
  struct Case {
    const char* name;
    bool accessible;
    std::string input;
    std::string default_value;
    PromptValidator validate;
    std::string want;  // empty: aborted
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {"accessible title carries the description",
       true,
       "2\n",
       "",
       nullptr,
       "beta",
       {"Project (pick one)\n", "  1. alpha\n", "  3. gamma\n"},
       {"\npick one\n"}},
      {"description apart otherwise",
       false,
       "2\n",
       "",
       nullptr,
       "beta",
       {"Project\npick one\n"},
       {"(pick one)"}},
      {"enter keeps the default", false, "\n", "gamma", nullptr, "gamma", {"[3]"}, {}},
      {"unknown default starts on the first", false, "\n", "zeta", nullptr, "alpha", {"[1]"}, {}},
      {"out of range asks again",
       false,
       "9\nx\n3\n",
       "",
       nullptr,
       "gamma",
       {"Please enter a number between 1 and 3."},
       {}},
      {"validation keeps the field open",
       false,
       "2\r\n1\n",
       "",
       no_beta,
       "alpha",
       {"Error: beta is taken\n"},
       {}},
      {"end of input aborts", false, "", "", nullptr, "", {}, {}},
      {"end of input after a refusal aborts", false, "2\n", "", no_beta, "", {}, {}},
  };
  for (const auto& c : cases) {
    LineSession s(c.input);
    auto r =
        s.Make(c.accessible).Select("Project", "pick one", options, c.default_value, c.validate);
    std::string out = s.Output();
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrAborted())) << c.name;
      EXPECT_EQ(r.error().Message(), "aborted");
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
    for (const auto& t : c.shown)
      EXPECT_TRUE(Contains(out, t)) << c.name << " lacks " << t << "\n" << out;
    for (const auto& t : c.not_shown) EXPECT_FALSE(Contains(out, t)) << c.name << " has " << t;
  }
}

TEST(Prompter, MultiSelectLineMode) {
  const std::vector<std::string> options = {"a", "b", "c", "d"};
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> defaults;
    std::vector<std::string> want;
    bool aborted;
    std::vector<std::string> shown;
  } cases[] = {
      {"defaults come back unchanged", "\n", {"c", "a"}, {"c", "a"}, false, {"  1. [x] a\n"}},
      {"unknown defaults are dropped", "\n", {"zz", "b"}, {"b"}, false, {"  1. [ ] a\n"}},
      {"toggles, then confirm", "1 3\n3,4\n\n", {}, {"a", "d"}, false, {"  4. [x] d\n"}},
      {"unselecting a default", "2\n\n", {"b", "c"}, {"c"}, false, {}},
      {"empty selection refused",
       "\n2\n\n",
       {},
       {"b"},
       false,
       {"Error: pick at least one, with space\n"}},
      {"bad numbers change nothing",
       "1 9\n2\n\n",
       {},
       {"b"},
       false,
       {"Please enter numbers between 1 and 4."}},
      {"end of input aborts", "1\n", {}, {}, true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> defaults = c.defaults;
    LineSession s(c.input);
    auto r = s.Make(false).MultiSelect("Agents", options, defaults);
    EXPECT_EQ(defaults, c.defaults) << c.name << ": defaults changed";
    if (c.aborted) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrAborted())) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
    std::string out = s.Output();
    for (const auto& t : c.shown)
      EXPECT_TRUE(Contains(out, t)) << c.name << " lacks " << t << "\n" << out;
  }
}

TEST(Prompter, InputLineMode) {
  PromptValidator not_empty = [](const std::string& v) -> base::Status {
    if (v.empty()) return base::Fail("a name is required");
    return base::Ok();
  };
  auto describe = [](const std::string& v) { return "will create " + (v.empty() ? "?" : v); };
  struct Case {
    const char* name;
    bool accessible;
    std::string input;
    InputOpts opts;
    std::string want;
    bool aborted;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {"typed value",
       false,
       "web\n",
       {.title = "Name", .description = "project name"},
       "web",
       false,
       {"Name\nproject name\n"},
       {}},
      {"accessible title carries the description",
       true,
       "web\n",
       {.title = "Name", .description = "project name"},
       "web",
       false,
       {"Name (project name)\n"},
       {"\nproject name\n"}},
      {"enter keeps the default",
       false,
       "\n",
       {.title = "Name", .default_value = "api"},
       "api",
       false,
       {"Enter a value [api]: "},
       {}},
      {"validation asks again",
       false,
       "\n\nok\n",
       {.title = "Name", .validate = not_empty},
       "ok",
       false,
       {"Error: a name is required\n"},
       {}},
      {"describe follows the value",
       false,
       "x\n",
       {.title = "Name", .describe = describe},
       "x",
       false,
       {"will create ?\n"},
       {}},
      {"describe after a refused value",
       false,
       "bad\nfine\n",
       {.title = "Name",
        .validate = [](const std::string& v) -> base::Status {
          if (v == "bad") return base::Fail("no");
          return base::Ok();
        },
        .describe = describe},
       "fine",
       false,
       {"will create ?\n", "will create bad\n"},
       {}},
      {"end of input aborts", false, "", {.title = "Name"}, "", true, {}, {}},
  };
  for (const auto& c : cases) {
    LineSession s(c.input);
    auto r = s.Make(c.accessible).Input(c.opts);
    std::string out = s.Output();
    if (c.aborted) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrAborted())) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
    for (const auto& t : c.shown)
      EXPECT_TRUE(Contains(out, t)) << c.name << " lacks " << t << "\n" << out;
    for (const auto& t : c.not_shown) EXPECT_FALSE(Contains(out, t)) << c.name << " has " << t;
  }
}

// A pseudo-terminal: the code under test gets the terminal end, the test
// types on the other end once the terminal has left line mode.
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int slave() const { return slave_; }

  // Waits until the terminal's local flags lack `flag`.
  bool WaitFlagOff(tcflag_t flag) {
    for (int i = 0; i < 500; ++i) {
      termios t{};
      if (::tcgetattr(slave_, &t) == 0 && (t.c_lflag & flag) == 0) return true;
      Drain(10);
    }
    return false;
  }
  void Type(const std::string& keys) {
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Collects what the terminal shows.
  void Drain(int millis) {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, millis) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, n);
      millis = 0;
    }
  }
  // Collects until `text` shows up, for five seconds at most.
  bool WaitShown(const std::string& text) {
    for (int i = 0; i < 500 && shown_.find(text) == std::string::npos; ++i) Drain(10);
    return shown_.find(text) != std::string::npos;
  }
  const std::string& Shown() const { return shown_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string shown_;
};

base::Result<std::string> YesNo(const Prompter& p) {
  bool yes = TRY(p.Confirm("Revoke?"));
  return std::string(yes ? "yes" : "no");
}

TEST(Prompter, ConfirmOutsideATerminal) {
  {
    LineSession s("y\n");
    auto r = s.Make(false).Confirm("Revoke?");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrNoTerminal())) << r.error().Message();
    EXPECT_EQ(s.Output(), "");
  }
  struct Case {
    std::string input;
    std::optional<bool> want;  // none: aborted
  } cases[] = {{"\n", false}, {"Y\n", true}, {"maybe\nyes\n", true}, {"no\n", false}, {"", {}}};
  for (const auto& c : cases) {
    LineSession s(c.input);
    auto r = s.Make(true).Confirm("Revoke?");
    if (!c.want) {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_TRUE(base::Is(r.error(), ErrAborted()));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.input << r.error().Message();
    EXPECT_EQ(*r, *c.want) << c.input;
    EXPECT_TRUE(Contains(s.Output(), "Revoke? [y/N]: ")) << s.Output();
  }
}

TEST(Prompter, InteractiveFields) {
  const std::vector<std::string> options = {"one", "two", "three"};
  struct Case {
    const char* name;
    std::string keys;
    std::function<base::Result<std::string>(const Prompter&)> run;
    std::string want;  // empty: aborted
  } cases[] = {
      {"select moves with the arrows", "\033[B\033[B\033[A\r",
       [&](const Prompter& p) { return p.Select("Pick", "", options, "one"); }, "two"},
      {"select starts on the default", "\r",
       [&](const Prompter& p) { return p.Select("Pick", "", options, "three"); }, "three"},
      {"select aborted by Ctrl-C", "\x03",
       [&](const Prompter& p) { return p.Select("Pick", "", options, "one"); }, ""},
      {"multi-select with space, empty refused first", "\r \033[B\033[B \r",
       [&](const Prompter& p) -> base::Result<std::string> {
         auto v = TRY(p.MultiSelect("Pick", options, {}));
         std::string joined;
         for (auto& s : v) joined += s + ";";
         return joined;
       },
       "one;three;"},
      {"input with editing",
       "ab\x7f"
       "c d\r",
       [](const Prompter& p) { return p.Input({.title = "Name", .default_value = "x"}); }, "xac d"},
      {"input with UTF-8 and backspace", "\xc3\xa9\xc3\xa9\x7f\r",
       [](const Prompter& p) { return p.Input({.title = "Name"}); }, "\xc3\xa9"},
      {"input aborted by Esc", "\033", [](const Prompter& p) { return p.Input({.title = "Name"}); },
       ""},
      {"confirm defaults to no", "\r", YesNo, "no"},
      {"confirm answered with y", "y", YesNo, "yes"},
      {"confirm moved to yes with an arrow", "\033[D\r", YesNo, "yes"},
      {"confirm aborted by Ctrl-C", "\x03", YesNo, ""},
  };
  for (const auto& c : cases) {
    Pty pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
    Prompter p(false, pty.slave(), pty.slave());
    base::Result<std::string> r = base::Fail("not run");
    std::thread t([&] { r = c.run(p); });
    ASSERT_TRUE(pty.WaitFlagOff(ICANON)) << c.name;
    pty.Type(c.keys);
    t.join();
    pty.Drain(20);
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name << ": terminal mode not restored";
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), ErrAborted())) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(Prompter, LongQuestionIsShownWhole) {
  // Wider than the terminal's 80 columns, as a token revocation's question
  // with its token ID is.
  const std::string question =
      "Are you sure you want to revoke the API token 7f9c2d4e-1b3a-4c5d-8e6f-0a1b2c3d4e5f "
      "named ci-release-pipeline?";
  Pty pty;
  Prompter p(false, pty.slave(), pty.slave());
  base::Result<bool> r = base::Fail("not run");
  std::thread t([&] { r = p.Confirm(question); });
  ASSERT_TRUE(pty.WaitFlagOff(ICANON));
  pty.Type("\033[D");  // a redraw
  pty.Type("\r");
  t.join();
  pty.Drain(20);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(Contains(pty.Shown(), question)) << pty.Shown();
  // The redraw goes back up over the question's two rows and the two lines
  // below it.
  EXPECT_TRUE(Contains(pty.Shown(), "\033[3A")) << pty.Shown();
}

TEST(Prompter, InteractiveMultiSelectSaysWhyItStaysOpen) {
  Pty pty;
  Prompter p(false, pty.slave(), pty.slave());
  base::Result<std::vector<std::string>> r = base::Fail("not run");
  std::thread t([&] { r = p.MultiSelect("Pick", {"a", "b"}, {"b"}); });
  ASSERT_TRUE(pty.WaitFlagOff(ICANON));
  pty.Type("\033[B ");  // down to b, unselect it
  pty.Type("\r");
  EXPECT_TRUE(pty.WaitShown("pick at least one, with space")) << pty.Shown();
  pty.Type("\r");  // still empty
  pty.Type("\033[A ");
  pty.Type("\r");
  t.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, std::vector<std::string>{"a"});
}

TEST(Prompter, PasswordWithoutEcho) {
  Pty pty;
  base::Result<std::string> r = base::Fail("not run");
  std::thread t([&] { r = ReadPasswordFromTerminal(pty.slave()); });
  ASSERT_TRUE(pty.WaitFlagOff(ECHO));
  pty.Type("s3cret-token\r");
  t.join();
  pty.Drain(20);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "s3cret-token");
  EXPECT_FALSE(Contains(pty.Shown(), "s3cret")) << "echoed: " << pty.Shown();
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo not restored";
}

TEST(Prompter, PasswordNeedsAConsole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "token\n", 6), 6);
  auto r = ReadPasswordFromTerminal(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("retrieving password from stdin: "))
      << r.error().Message();
}

}  // namespace
}  // namespace qb::frame
