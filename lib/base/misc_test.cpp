#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "base/backoff.h"
#include "base/context.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text_arena.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Cancelling a context reaches every context made from it, however deep,
// through the one flag evaluators poll.
TEST(Context, CancelReachesEveryDescendant) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child.WithTimeout(std::chrono::hours(1)));
  auto sibling = Context::WithCancel(root);
  ASSERT_NE(grandchild.CancelFlag(), nullptr);
  EXPECT_FALSE(grandchild.CancelFlag()->load());
  child.Cancel();
  EXPECT_TRUE(grandchild.CancelFlag()->load());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  root.Cancel();
  EXPECT_TRUE(sibling.CancelFlag()->load());
  // Made from a cancelled context: cancelled from the start.
  EXPECT_TRUE(Context::WithCancel(root).CancelFlag()->load());
  EXPECT_EQ(Context::Background().CancelFlag(), nullptr);
}

TEST(Json, ThreeSpacesAndHtmlSafe) {
  Json j = {{"a", {{"b", "x<y&z>"}}}, {"l", Json::array()}};
  EXPECT_EQ(EncodeJSON(j),
            "{\n   \"a\": {\n      \"b\": \"x\\u003cy\\u0026z\\u003e\"\n   },\n   \"l\": []\n}\n");
  EXPECT_EQ(EncodeJSON(Json(nullptr)), "null\n");
  EXPECT_EQ(EncodeJSON(Json("\xe2\x80\xa8")), "\"\\u2028\"\n");
  EXPECT_EQ(EncodeJSON(Json("\xe2\x82\xac<\xe2\x80\xa9>")),
            "\"\xe2\x82\xac\\u003c\\u2029\\u003e\"\n");
}

TEST(Json, NestingDepthIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(1000, '[') + std::string(1000, ']'), true},
      {std::string(1001, '[') + std::string(1001, ']'), false},
      {std::string(200000, '{'), false},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", true},
      {std::string(500, '[') + std::string(600, ']') + std::string(900, '['), true},
  };
  for (const auto& c : cases) {
    auto st = base::CheckJSONDepth(c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), "JSON document exceeds the maximum nesting depth of 1000");
    }
  }
  auto deep = base::ParseJSON(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "JSON document exceeds the maximum nesting depth of 1000");
}

// ParseJSON builds its tree itself; it must read every document as the
// library's own parser does, errors included.
TEST(ParseJSON, ReadsAsTheLibraryParser) {
  const char* kDocs[] = {
      R"({"b": 1, "a": [true, null, {"z": {}, "y": []}], "c": "t\u00e9xt", "d": -0.5e3})",
      R"([[], {}, [[{"k": [1, 2, {"x": 18446744073709551615}]}]], -9223372036854775808])",
      R"({"dup": 1, "other": 2, "dup": {"last": true}})",
      R"("just text")",
      R"(  42  )",
  };
  for (const char* doc : kDocs) {
    auto ours = base::ParseJSON(doc);
    ASSERT_TRUE(ours) << doc;
    EXPECT_EQ(*ours, base::Json::parse(doc)) << doc;
    EXPECT_EQ(ours->dump(), base::Json::parse(doc).dump()) << doc;
  }
  for (const char* bad : {"{\"a\": }", "[1, 2", "{} {}", "", "[\"\\ud800\"]"}) {
    std::string want;
    try {
      [[maybe_unused]] auto parsed = base::Json::parse(bad);
    } catch (const std::exception& e) {
      // The library's sentence, without its own tag.
      want = std::string("invalid JSON: ") + base::JsonExceptionText(e);
    }
    auto ours = base::ParseJSON(bad);
    ASSERT_FALSE(ours) << bad;
    EXPECT_EQ(ours.error().Message(), want) << bad;
    EXPECT_EQ(ours.error().Message().find("json.exception"), std::string::npos) << bad;
  }
}

TEST(Files, AtomicWriteReplacesWithMode) {
  auto dir = TempDir::Create("qb-test");
  ASSERT_TRUE(dir.has_value());
  struct stat st;
  ASSERT_EQ(stat(dir->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto p = dir->path() / "f.toml";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600).has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "two");
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(WriteFileAtomic(dir->path() / "missing" / "f", "x").has_value());
  std::filesystem::create_symlink(p, dir->path() / "link");
  EXPECT_FALSE(ReadFileNoFollow(dir->path() / "link").has_value());
}

// A link's own text, at any length, whatever it points to or whether it
// points anywhere; never what it points to.
TEST(Files, ReadLinkTextNeverFollows) {
  auto dir = TempDir::Create("qb-test");
  ASSERT_TRUE(dir.has_value());
  auto file = dir->path() / "f";
  ASSERT_TRUE(WriteFileAtomic(file, "content").has_value());
  struct Case {
    const char* name;
    std::string target;
  };
  const Case kCases[] = {
      {"to a file", file.string()},
      {"dangling, relative", "missing/../x y"},
      {"longer than the first buffer", std::string(300, 'a') + "/" + std::string(200, 'b')},
      {"to a folder", "/"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    auto link = dir->path() / ("l" + std::to_string(++n));
    std::filesystem::create_symlink(c.target, link);
    auto text = ReadLinkText(link);
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().Message();
    EXPECT_EQ(*text, c.target) << c.name;
  }
  auto not_link = ReadLinkText(file);
  ASSERT_FALSE(not_link.has_value());
  EXPECT_TRUE(not_link.error().Message().starts_with("read link " + file.string() + ": "));
  EXPECT_FALSE(ReadLinkText(dir->path() / "none").has_value());
}

TEST(Files, AtomicFileAppearsOnlyOnCommit) {
  auto dir = TempDir::Create("qb-test");
  ASSERT_TRUE(dir.has_value());
  auto p = dir->path() / "out.sarif";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644).has_value());
  auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(dir->path()),
                         std::filesystem::directory_iterator());
  };
  {
    auto f = AtomicFile::Create(p, 0600);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write("dropped").has_value());
  }
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(count(), 1);
  auto f = AtomicFile::Create(p, 0600);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->Write("new ").has_value());
  ASSERT_TRUE(f->Write("text").has_value());
  EXPECT_EQ(*ReadFile(p), "old");
  ASSERT_TRUE(f->Commit().has_value());
  EXPECT_EQ(*ReadFile(p), "new text");
  EXPECT_EQ(count(), 1);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(f->Write("late").has_value());
}

TEST(Files, MappedFileReadsWhatReadFileReads) {
  auto dir = TempDir::Create("qb-test");
  ASSERT_TRUE(dir.has_value());
  std::string big(300000, 'x');
  big[299999] = 'y';
  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"empty", ""}, {"big", big}}) {
    auto p = dir->path() / name;
    ASSERT_TRUE(WriteFileAtomic(p, content).has_value());
    auto f = MappedFile::Open(p);
    ASSERT_TRUE(f.has_value()) << name;
    MappedFile moved = std::move(*f);
    EXPECT_EQ(moved.bytes(), content) << name;
    auto read = ReadFile(p);
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ(*read, content) << name;
  }
  // Not a regular file: read to its end instead, past the first buffer's
  // size.
  auto fifo = dir->path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sent(200000, 'p');
  sent.back() = 'q';
  for (int round = 0; round < 2; ++round) {
    std::thread writer([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (size_t at = 0; at < sent.size();) {
        ssize_t n = ::write(fd, sent.data() + at, sent.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::close(fd);
    });
    std::string got;
    if (round == 0) {
      auto piped = MappedFile::Open(fifo);
      if (piped) got = std::string(piped->bytes());
    } else {
      got = ReadFile(fifo).value_or("");
    }
    writer.join();
    EXPECT_EQ(got.size(), sent.size()) << round;
    EXPECT_TRUE(got == sent) << round;
  }
  auto missing = MappedFile::Open(dir->path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir->path() / "missing").string() + ": No such file or directory");
}

// Views stay valid as the arena grows past its blocks, whatever the sizes,
// and an arena moved from keeps working on blocks of its own.
TEST(TextArena, ViewsOutliveGrowthAndMoves) {
  TextArena arena;
  std::vector<std::pair<std::string_view, std::string>> held;
  for (size_t n : {0, 1, 15, 300, 16 * 1024, 17 * 1024, 100 * 1024, 7, 64 * 1024, 3}) {
    for (int i = 0; i < 40; ++i) {
      std::string text(n, char('a' + (n + size_t(i)) % 26));
      held.emplace_back(i % 2 ? arena.Copy(text) : arena.Join(text, '/', "x"),
                        i % 2 ? text : text + "/x");
    }
  }
  TextArena moved = std::move(arena);
  std::string_view more = moved.Copy("more");
  std::string_view fresh = arena.Copy("fresh");  // used again after the move
  for (const auto& [view, text] : held) ASSERT_EQ(view, text);
  EXPECT_EQ(more, "more");
  EXPECT_EQ(fresh, "fresh");
  // An adopted arena's views live on in the one that took it, which keeps
  // filling its own block; the emptied one starts afresh.
  TextArena taker;
  std::string_view before = taker.Copy("before");
  moved.Adopt(std::move(arena));
  taker.Adopt(std::move(moved));
  std::string_view after = taker.Copy("after");
  std::string_view again = moved.Copy("again");
  for (const auto& [view, text] : held) ASSERT_EQ(view, text);
  EXPECT_EQ(more, "more");
  EXPECT_EQ(fresh, "fresh");
  EXPECT_EQ(before, "before");
  EXPECT_EQ(after, "after");
  EXPECT_EQ(again, "again");
}

TEST(Hash, WriteHex16) {
  for (uint64_t v :
       {uint64_t(0), uint64_t(1), uint64_t(0x0123456789abcdefull), uint64_t(0xfedcba9876543210ull),
        ~uint64_t(0), uint64_t(0xa09f00ff10e0c0b0ull)}) {
    char out[17] = {};
    base::WriteHex16(v, out);
    EXPECT_EQ(std::string(out), fmt::format("{:016x}", v));
  }
}

TEST(Hash, Sha256) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Texts that a hash padding its last block with zeros, or leaving out the
// length, would confuse.
TEST(Hash, KeyedHashTellsTextsApart) {
  auto h = *KeyedHash::New();
  const std::string block(16, 'a');
  const std::string kTexts[] = {"",
                                std::string(1, '\0'),
                                std::string(16, '\0'),
                                "abc",
                                std::string("abc\0", 4),
                                block,
                                block + "b",
                                block + block,
                                std::string(100000, 'x'),
                                std::string(99999, 'x') + "y"};
  std::set<KeyedHash::Value> tags;
  for (const std::string& t : kTexts) {
    SCOPED_TRACE(testing::PrintToString(t.substr(0, 20)));
    auto tag = h.Tag(t);
    ASSERT_TRUE(tag) << tag.error().Message();
    EXPECT_EQ(*tag, *h.Tag(std::string(t)));  // the bytes count, not where they are
    tags.insert(*tag);
  }
  EXPECT_EQ(tags.size(), std::size(kTexts));
  // Another object draws another key.
  EXPECT_NE(*KeyedHash::New()->Tag("abc"), *h.Tag("abc"));
  KeyedHash moved = std::move(h);
  EXPECT_TRUE(tags.contains(*moved.Tag("abc")));
}

TEST(Process, RunsWithoutShell) {
  auto r = RunProcess({.argv = {"sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_text = "hi"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "hi");
  EXPECT_EQ(r->stderr_text, "err\n");
  auto t = RunProcess({.argv = {"sleep", "5"}, .timeout = 100ms});
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->timed_out);
  EXPECT_FALSE(RunProcess({.argv = {"no-such-program-qb"}}).has_value());
}

// A detached child holds none of our descriptors: whoever reads our output
// sees its end as soon as we exit, while the child goes on.
TEST(Process, DetachedChildKeepsNoDescriptorOfOurs) {
  int out[2], extra[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(extra), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(extra[1], 7);  // inheritable, like a descriptor a caller handed us
    close(out[0]);
    close(extra[0]);
    _exit(SpawnDetached({"sleep", "3"}, "input") ? 0 : 1);
  }
  close(out[1]);
  close(extra[1]);
  auto start = std::chrono::steady_clock::now();
  char buf[16];
  for (int fd : {out[0], extra[0]}) {
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Log, LinesWithoutTimestamp) {
  std::vector<std::string> lines;
  Logger log([&](Level, std::string_view l) { lines.emplace_back(l); }, false, Level::kInfo);
  log.Debug("hidden");
  log.Info("shown", {{"path", "/a b"}, {"n", 3}});
  log.WithLevel(Level::kDebug).Debug("now");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INF shown path=\"/a b\" n=3");
  EXPECT_EQ(lines[1], "DBG now");
}

TEST(BackOff, WaitsGrowAndStopAtBudget) {
  auto now = std::chrono::steady_clock::time_point{};
  ExponentialBackOff b(
      {}, [&] { return now; }, [] { return 0.5; });
  std::vector<double> waits;
  while (auto w = b.Next()) {
    waits.push_back(std::chrono::duration<double>(*w).count());
    now += *w;
  }
  // Without randomisation the waits are 0.5, 0.75, 1.125, ... then 60s; the
  // thirteenth would end after 188.75s, so twelve waits happen.
  ASSERT_EQ(waits.size(), 12u);
  EXPECT_NEAR(waits[0], 0.5, 1e-6);
  EXPECT_NEAR(waits[1], 0.75, 1e-6);
  EXPECT_NEAR(waits[11], 43.25, 0.01);
}

}  // namespace
}  // namespace base
