/*
 * Runs the spec capture code on real files in a temporary work tree, then its text parsers on
 * literal strings. The folder tests write entries below the session's spec folder, often with a
 * set modification time, call ReadAll and compare the captures and notes that come back. An entry
 * ends up as a capture, as a note saying why it was not recorded, or is passed over without
 * either, and the tests tell these three apart. Captures are checked by index, so files are given
 * times or listed as recorded to fix their order. The parser tests need no fixture and touch no
 * files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "trace/pointer/digest.h"
#include "trace/spec/capture.h"
#include "trace/spec/folder.h"
#include "trace/spec/frontmatter.h"
#include "trace/state/store.h"

namespace qb::trace::spec {
namespace {

namespace fs = std::filesystem;

// The length of 16 is given because the literal holds NUL bytes: built from the bare literal, the
// string would end after the first 8 bytes.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(20, '\0');
// The bytes after the second percent sign are not valid UTF-8, so this sample cannot pass as text.
const std::string kPDF = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
const std::string kSVG = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n";
// A body that is just the placeholder has no content of its own, so whether the entry is captured
// depends on its uri's source.
const std::string kPlaceholderBody = std::string(kPlaceholder) + "\n";

// Makes missing parent folders and replaces an existing file. The stream is a temporary, closed
// and flushed when the statement ends, so a SetTime on the next line is not undone by a late
// write.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Sets access and modification time to a whole second. Call it after Write, since writing again
// gives the file the current time.
void SetTime(const fs::path& p, int64_t secs) {
  // AT_SYMLINK_NOFOLLOW makes the call change a link itself and not the file it points to.
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

class SpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-trace-spec");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // The canonical path has no links in it, so a system temp folder that is itself a link cannot
    // affect path comparisons or the verdicts on what lies inside the work tree.
    tmp_ = fs::canonical(dir_->path());
    root_ = tmp_ / "repo";
    // An empty .git folder stands in for a repository; no git command is run.
    fs::create_directories(root_ / ".git");
    // This is just a path. The folder is not made here, so a test starts without one until its
    // first Write below it.
    session_ = SessionDir(root_, "sess-1");
  }
  // Reads the session and turns a failed ReadAll into a test failure with its message. It then
  // returns an empty result, so the caller's checks go on without touching a missing value. Names
  // in `recorded` come first in the captures, in the order given.
  ReadResult Read(const std::vector<std::string>& recorded = {}) {
    auto r = ReadAll(root_, "sess-1", recorded);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : ReadResult{};
  }
  // Empty until SetUp, because creating the folder can fail and the failure has to be reported
  // from there.
  std::optional<base::TempDir> dir_;
  fs::path tmp_, root_, session_;
};

TEST_F(SpecTest, FolderHousekeeping) {
  EXPECT_EQ(session_, root_ / ".quillbeam/specs/sess-1");
  EXPECT_FALSE(Exists(root_, "sess-1"));
  // A session without a folder reads as an empty result, not as an error.
  auto none = Read();
  EXPECT_TRUE(none.captures.empty());
  EXPECT_TRUE(none.notes.empty());

  ASSERT_TRUE(EnsureDir(root_));
  struct stat st;
  ASSERT_EQ(::stat((root_ / ".quillbeam/specs").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((root_ / ".quillbeam/specs/.gitignore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(root_ / ".quillbeam/specs/.gitignore").value(), "*\n");
  // A second EnsureDir must leave an existing .gitignore alone, so a user's own rules survive.
  Write(root_ / ".quillbeam/specs/.gitignore", "custom\n");
  ASSERT_TRUE(EnsureDir(root_));
  EXPECT_EQ(base::ReadFile(root_ / ".quillbeam/specs/.gitignore").value(), "custom\n");

  // Neither a subfolder nor a dot file counts as a spec entry, so the session still does not exist
  // although its folder does.
  fs::create_directories(session_ / "sub");
  Write(session_ / ".hidden", "x");
  EXPECT_FALSE(Exists(root_, "sess-1"));
  // A companion file on its own is enough for the session to exist, even with no image beside it.
  Write(session_ / "a.png.meta.yaml", "title: t\n");
  EXPECT_TRUE(Exists(root_, "sess-1"));

  ASSERT_TRUE(Remove(root_, "sess-1"));
  EXPECT_FALSE(fs::exists(session_));
  // RemoveDir takes the specs folder but removes .quillbeam only once it is empty: other.txt keeps
  // it here, and after that file is gone the next call removes it too.
  Write(root_ / ".quillbeam/other.txt", "keep");
  ASSERT_TRUE(RemoveDir(root_));
  EXPECT_FALSE(fs::exists(root_ / ".quillbeam/specs"));
  EXPECT_TRUE(fs::exists(root_ / ".quillbeam/other.txt"));
  fs::remove(root_ / ".quillbeam/other.txt");
  ASSERT_TRUE(EnsureDir(root_));
  ASSERT_TRUE(RemoveDir(root_));
  EXPECT_FALSE(fs::exists(root_ / ".quillbeam"));
  // With nothing left to remove, the call still succeeds.
  ASSERT_TRUE(RemoveDir(root_));
}

TEST_F(SpecTest, RemovalNeverGoesThroughALinkOutOfTheWorkTree) {
  struct Case {
    // `target` is relative to the folder that holds the link, as symlinks resolve. From
    // .quillbeam, "../../victim/specs" climbs out of the repo, while "../kept/specs" stays in it.
    std::string name, link, target;  // `link` below the root, to `target`
    bool removed;
  } cases[] = {
      {"specs linked out", ".quillbeam/specs", "../../victim/specs", false},
      {"whole folder linked out", ".quillbeam", "../victim", false},
      {"linked inside", ".quillbeam/specs", "../kept/specs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "victim");
    // The link of the case before may still be here; remove_all deletes the link itself and leaves
    // what it points to.
    fs::remove_all(root_ / ".quillbeam");
    fs::remove_all(root_ / "kept");
    // The session's folder at the link's far end.
    fs::path far = (root_ / c.link).parent_path() / c.target;
    // Where .quillbeam is the link, its far end must hold the specs level as well; otherwise the
    // far end already is the specs folder.
    Write(far / (c.link == ".quillbeam" ? "specs/sess-1/plan.md" : "sess-1/plan.md"), "mine");
    fs::create_directories((root_ / c.link).parent_path());
    fs::create_symlink(c.target, root_ / c.link);
    auto st = Remove(root_, "sess-1");
    // exists follows links, so this looks at the plan at the far end through the session's usual
    // path.
    EXPECT_EQ(fs::exists(session_ / "plan.md"), !c.removed);
    if (c.removed) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    // The message names the link and the work tree's root, not the place the link leads to.
    EXPECT_EQ(st.error().Message(), "remove spec directory: " + (root_ / c.link).string() +
                                        " is a link that leads out of the work tree " +
                                        root_.string());
  }
}

TEST_F(SpecTest, TextSpecs) {
  // Longer than the title limit: 150 characters go in and 120 are expected back.
  std::string title(150, 'T');
  Write(session_ / "ticket.md", "---\nkind: Ticket\ntitle: " + title + "\nrole: PLAN\n---\nbody\n");
  // One second before open.md, which fixes the order of the two captures checked below.
  SetTime(session_ / "ticket.md", 1714555800);  // 2024-05-01T09:30:00Z
  Write(session_ / "empty.md", "");
  // A body of nothing but spaces counts as empty. Like empty.md, this entry gives neither a
  // capture nor a note, which is why five files lead to two captures and one note.
  Write(session_ / "empty-body.md", "---\ntitle: x\n---\n  \n");
  // Without a closing line there is no frontmatter: the text stays whole as the body, its title
  // line is not read, and the kind falls back to "text".
  Write(session_ / "open.md", "---\ntitle: x\nno closing line\n");
  SetTime(session_ / "open.md", 1714555801);
  Write(session_ / "web.md", "---\nuri: https://example.com/spec\n---\n" + kPlaceholderBody);
  auto r = Read();
  ASSERT_EQ(r.captures.size(), 2u);
  const Capture& t = r.captures[0];
  EXPECT_EQ(t.file_name, "ticket.md");
  EXPECT_EQ(t.kind, "ticket");
  EXPECT_EQ(t.meta.title, std::string(120, 'T'));
  EXPECT_EQ(t.meta.role, "plan");
  EXPECT_EQ(t.captured_at, "2024-05-01T09:30:00Z");
  EXPECT_FALSE(t.verbatim);
  EXPECT_EQ(r.captures[1].file_name, "open.md");
  EXPECT_EQ(r.captures[1].kind, "text");
  EXPECT_EQ(r.captures[1].raw, "---\ntitle: x\nno closing line\n");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0],
            "spec file \"web.md\" was not recorded: it holds only the placeholder, and its source "
            "is not a local file");
}

TEST_F(SpecTest, LocalSources) {
  Write(root_ / "docs/plan.md", "# The plan\n");
  // The capture takes its time from the source, not from the spec file, which was written just
  // now. 1700000000 is the 2023-11-14T22:13:20Z expected below.
  SetTime(root_ / "docs/plan.md", 1700000000);
  Write(session_ / "plan.md", "---\nuri: docs/plan.md\nkind: document\n---\n" + kPlaceholderBody);
  // This entry has a body of its own, yet a readable source wins over it.
  Write(session_ / "stale.md", "---\nuri: ./docs/plan.md\n---\nold copy\n");
  Write(session_ / "missing.md", "---\nuri: docs/gone.md\n---\n" + kPlaceholderBody);
  // When the source cannot be read, a real body is kept and the digest stays empty. The
  // placeholder in missing.md has nothing to fall back on and gives a note.
  Write(session_ / "missing-with-body.md", "---\nuri: docs/gone.md\n---\nkept body\n");
  // The two recorded names take the first two places, which leaves the unlisted capture at index
  // 2.
  auto r = Read({"plan.md", "stale.md"});
  ASSERT_EQ(r.captures.size(), 3u);
  const Capture& p = r.captures[0];
  // The header stays exactly as written and just the body is replaced by the source's text.
  EXPECT_EQ(p.raw, "---\nuri: docs/plan.md\nkind: document\n---\n# The plan\n");
  // The digest covers the source's bytes alone, without the header.
  EXPECT_EQ(p.source_digest, pointer::Digest("# The plan\n"));
  EXPECT_EQ(p.captured_at, "2023-11-14T22:13:20Z");
  EXPECT_EQ(p.kind, "document");
  EXPECT_EQ(r.captures[1].raw, "---\nuri: ./docs/plan.md\n---\n# The plan\n");
  EXPECT_EQ(r.captures[2].file_name, "missing-with-body.md");
  EXPECT_EQ(r.captures[2].raw, "---\nuri: docs/gone.md\n---\nkept body\n");
  EXPECT_TRUE(r.captures[2].source_digest.empty());
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0],
            "spec file \"missing.md\" was not recorded: its source file could not be read");
}

TEST_F(SpecTest, SourcesOutsideTheWorkTreeAreNotRead) {
  Write(tmp_ / "out.txt", "outside\n");
  // A real file below the folder HOME is set to, so "~/secret.txt" is refused for its place and
  // not because it is missing.
  Write(tmp_ / "home/secret.txt", "home secret\n");
  Write(root_ / ".env", "TOKEN=1\n");
  Write(root_ / ".git/config", "[core]\n");
  Write(root_ / "sub/.ssh/id", "key\n");
  fs::create_symlink(tmp_ / "out.txt", root_ / "link-out.txt");
  ::setenv("HOME", (tmp_ / "home").c_str(), 1);
  const std::string uris[] = {"../out.txt",
                              "~/secret.txt",
                              "/etc/hostname",
                              "file:///etc/hostname",
                              ".env",
                              "link-out.txt",
                              ".git/config",
                              "sub/.ssh/id",
                              (tmp_ / "out.txt").string(),
                              "file://otherhost/etc/hostname"};
  int i = 0;
  // The entries are s0.md to s9.md, written in that order and with one digit each, so order by
  // time and order by name agree and note k belongs to uris[k].
  for (const std::string& uri : uris)
    Write(session_ / ("s" + std::to_string(i++) + ".md"),
          "---\nuri: " + uri + "\n---\n" + kPlaceholderBody);
  auto r = Read();
  EXPECT_TRUE(r.captures.empty());
  ASSERT_EQ(r.notes.size(), std::size(uris));
  for (size_t k = 0; k < r.notes.size(); ++k)
    EXPECT_EQ(r.notes[k], "spec file \"s" + std::to_string(k) +
                              ".md\" was not recorded: it holds only the placeholder, and its "
                              "source is not a local file")
        << uris[k];
  // An absolute path inside the work tree is a local source.
  Write(root_ / "in.txt", "inside\n");
  // The host "localhost" is accepted in a file URI, while "otherhost" above is not.
  Write(session_ / "abs.md",
        "---\nuri: file://localhost" + (root_ / "in.txt").string() + "\n---\n" + kPlaceholderBody);
  // The ten refused entries are still in the folder, so the single capture must be abs.md.
  auto r2 = Read();
  ASSERT_EQ(r2.captures.size(), 1u);
  EXPECT_EQ(r2.captures[0].source_digest, pointer::Digest("inside\n"));
}

// Links inside the work tree, "." and ".." elements, absolute paths and a
// root named through a link: a source counts only where, links resolved, it
// is a file of the work tree outside its dot folders.
TEST_F(SpecTest, SourceVerdicts) {
  Write(root_ / "docs/plan.md", "plan\n");
  Write(root_ / ".env", "TOKEN=1\n");
  Write(tmp_ / "out.txt", "outside\n");
  // An absolute link target here and a relative one on the next line: both must resolve to the
  // same plan.
  fs::create_symlink(root_ / "docs/plan.md", root_ / "link-in.md");
  fs::create_symlink("docs/plan.md", root_ / "rel-link.md");
  fs::create_symlink(root_ / "docs", root_ / "docs-link");
  fs::create_symlink(root_ / ".env", root_ / "env-link.txt");
  fs::create_symlink(root_ / ".git", root_ / "git-link");
  Write(root_ / ".git/config", "[core]\n");
  fs::create_symlink(tmp_, root_ / "out-link");
  fs::create_directories(root_ / ".hidden");
  Write(root_ / ".hidden/x.md", "hidden\n");
  fs::create_symlink(root_ / ".hidden", root_ / "hidden-link");
  // A second name for the work tree, outside it, used below both as the root and as the start of
  // an absolute uri.
  fs::create_symlink(root_, tmp_ / "alias");
  struct Case {
    std::string uri;
    bool local;  // read from the source; else the placeholder's note
  };
  // The table runs twice, with the root given by its real path and then through the alias. An
  // absolute uri counts only when it starts with the root as it was passed in, so `root` and
  // `other` swap roles.
  for (auto [root, other] : {std::pair{root_, tmp_ / "alias"}, {tmp_ / "alias", root_}}) {
    const Case cases[] = {
        {"docs/plan.md", true},
        {"link-in.md", true},
        {"rel-link.md", true},
        {"docs-link/plan.md", true},
        {"docs/../docs/plan.md", true},
        {"docs/./plan.md", true},
        {"docs//plan.md", true},
        {(root / "docs/plan.md").string(), true},
        {(other / "docs/plan.md").string(), false},  // outside the root as written
        {"env-link.txt", false},
        {"git-link/config", false},
        {"out-link/out.txt", false},
        {"hidden-link/x.md", false},
        {"sub/../.env", false},
        {"docs/../../out.txt", false},
    };
    for (const auto& c : cases) {
      // Starts each case from an empty session, so that one capture or one note is the whole
      // result.
      fs::remove_all(session_);
      Write(session_ / "s.md", "---\nuri: " + c.uri + "\n---\n" + kPlaceholderBody);
      // Calls ReadAll directly, because Read would pass the real root in both rounds.
      auto r = ReadAll(root, "sess-1", {});
      ASSERT_TRUE(r) << r.error().Message();
      if (c.local) {
        ASSERT_EQ(r->captures.size(), 1u) << root << " " << c.uri;
        // The local cases are different spellings of docs/plan.md, so they share one digest.
        EXPECT_EQ(r->captures[0].source_digest, pointer::Digest("plan\n")) << c.uri;
        EXPECT_TRUE(r->notes.empty()) << c.uri;
      } else {
        EXPECT_TRUE(r->captures.empty()) << root << " " << c.uri;
        ASSERT_EQ(r->notes.size(), 1u) << root << " " << c.uri;
        EXPECT_EQ(r->notes[0],
                  "spec file \"s.md\" was not recorded: it holds only the placeholder, and its "
                  "source is not a local file")
            << c.uri;
      }
    }
  }
}

TEST_F(SpecTest, SourceLimits) {
  // One byte over the limit is refused, while ok.txt with exactly kMaxSource bytes is read: the
  // limit itself is allowed.
  Write(root_ / "big.txt", std::string(kMaxSource + 1, 'a'));
  // The length of 3 keeps the NUL in the string; a source with a NUL is not text.
  Write(root_ / "bin.dat", std::string("a\0b", 3));
  Write(root_ / "ok.txt", std::string(kMaxSource, 'a'));
  ::mkfifo((root_ / "fifo").c_str(), 0600);
  Write(session_ / "a.md", "---\nuri: big.txt\n---\n" + kPlaceholderBody);
  Write(session_ / "b.md", "---\nuri: bin.dat\n---\n" + kPlaceholderBody);
  Write(session_ / "c.md", "---\nuri: ok.txt\n---\n" + kPlaceholderBody);
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so a reader that
  // did not rule it out first would hang the test.
  Write(session_ / "d.md", "---\nuri: fifo\n---\n" + kPlaceholderBody);
  auto r = Read({"a.md", "b.md", "c.md", "d.md"});
  ASSERT_EQ(r.captures.size(), 1u);
  EXPECT_EQ(r.captures[0].file_name, "c.md");
  EXPECT_EQ(r.notes.size(), 3u);
}

TEST_F(SpecTest, VerbatimAndSpecialEntries) {
  Write(session_ / "shot.png", kPNG);
  // A companion's text goes unparsed into meta_raw of the image it is named after and makes no
  // capture of its own.
  Write(session_ / "shot.png.meta.yaml", "title: Screen\n");
  // The extension matches in any letter case, and the file is kept as an image although its
  // content is readable text.
  Write(session_ / "diagram.SVG", kSVG);
  Write(session_ / "doc.pdf", kPDF);
  ::mkfifo((session_ / "pipe.md").c_str(), 0600);
  Write(tmp_ / "elsewhere.md", "linked body\n");
  fs::create_symlink(tmp_ / "elsewhere.md", session_ / "link.md");
  fs::create_directories(session_ / "folder.md");
  // Six entries and a companion give three captures and no notes: the FIFO, the link and the
  // folder are passed over in silence, even with names ending in .md.
  auto r = Read({"shot.png", "diagram.SVG", "doc.pdf"});
  ASSERT_EQ(r.captures.size(), 3u);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(r.captures[0].kind, "image");
  EXPECT_TRUE(r.captures[0].verbatim);
  EXPECT_EQ(r.captures[0].raw, kPNG);
  EXPECT_EQ(r.captures[0].meta_raw, "title: Screen\n");
  EXPECT_EQ(r.captures[1].kind, "image");
  EXPECT_EQ(r.captures[1].raw, kSVG);
  EXPECT_EQ(r.captures[2].kind, "document");
  EXPECT_TRUE(r.captures[2].meta_raw.empty());
}

// A regular file that cannot be opened is noted with its reason, and the read as a whole still
// succeeds.
TEST_F(SpecTest, UnreadableFileNoted) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Write(session_ / "locked.md", "body\n");
  ::chmod((session_ / "locked.md").c_str(), 0);
  auto r = Read();
  EXPECT_TRUE(r.captures.empty());
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0], "spec file \"locked.md\" was not recorded: permission denied");
}

TEST_F(SpecTest, OrderAndLimit) {
  for (int i = 0; i < 30; ++i) {
    fs::path p = session_ / ("f" + std::to_string(i) + ".md");
    Write(p, "body " + std::to_string(i) + "\n");
    // Ten time slots with three files each, so slot 0 is f0, f10 and f20.
    SetTime(p, 1700000000 + (i % 10) * 10);  // equal times broken by name
  }
  // The name given twice must take one place, not two.
  auto r = Read({"f29.md", "f3.md", "f29.md"});
  ASSERT_EQ(r.captures.size(), kMaxCaptures);
  EXPECT_EQ(r.captures[0].file_name, "f29.md");
  EXPECT_EQ(r.captures[1].file_name, "f3.md");
  // then by age: time slot 0 holds f0, f10, f20 in name order
  EXPECT_EQ(r.captures[2].file_name, "f0.md");
  EXPECT_EQ(r.captures[3].file_name, "f10.md");
  EXPECT_EQ(r.captures[4].file_name, "f20.md");
  EXPECT_EQ(r.captures[5].file_name, "f1.md");
  ASSERT_EQ(r.notes.size(), 1u);
  // 30 files less the 25 kept. After f29 and f3 the slots 0 to 7 fill the other 23 places, so the
  // five dropped are f8, f18 and f28 of slot 8 and f9 and f19 of slot 9, the newest.
  EXPECT_EQ(r.notes[0], "5 spec entries beyond the first 25 were dropped");
}

// A session's end moves its captures into the store, where the pushes to
// come read them beside what a resumed session writes anew.
TEST_F(SpecTest, KeptCapturesOutliveTheSpecFolder) {
  state::Store store(root_ / ".git", true);
  const fs::path kept = store.KeptSpecDir("sess-1");
  // Nothing to keep: nothing made.
  ASSERT_TRUE(Keep(root_, "sess-1", store));
  EXPECT_FALSE(fs::exists(kept));

  Write(session_ / "plan.md", "the plan\n");
  SetTime(session_ / "plan.md", 1700000000);
  Write(session_ / "shot.png", kPNG);
  SetTime(session_ / "shot.png", 1700000010);
  // A subfolder must not stop Keep from clearing the session's folder.
  fs::create_directories(session_ / "sub");
  ASSERT_TRUE(Keep(root_, "sess-1", store));
  EXPECT_FALSE(fs::exists(session_));
  EXPECT_TRUE(fs::exists(kept / "plan.md"));
  // The kept folder is open to its owner alone.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
  // The session's folder is gone by now, so both captures come from `kept`, passed as the last
  // argument.
  auto r = ReadAll(root_, "sess-1", {}, base::Logger(), kept);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->captures.size(), 2u);
  EXPECT_EQ(r->captures[0].file_name, "plan.md");  // older first, times kept
  EXPECT_EQ(r->captures[1].file_name, "shot.png");
  EXPECT_EQ(r->captures[1].kind, "image");

  // Resumed: a new file and a new version of the plan, which replaces the
  // kept one, in the read and at the next end.
  Write(session_ / "plan.md", "the plan, revised\n");
  // Newer than the other files, so the place of plan.md shows which version was read: the kept
  // one, at 1700000000, would come first.
  SetTime(session_ / "plan.md", 1700000020);
  Write(session_ / "more.md", "more\n");
  SetTime(session_ / "more.md", 1700000005);
  r = ReadAll(root_, "sess-1", {}, base::Logger(), kept);
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& c : r->captures) names.push_back(c.file_name);
  // By time: more.md at second 5, shot.png at 10, the revised plan at 20. The plan appears once,
  // although both folders hold it.
  EXPECT_EQ(names, (std::vector<std::string>{"more.md", "shot.png", "plan.md"}));
  EXPECT_NE(r->captures[2].raw.find("revised"), std::string::npos);
  ASSERT_TRUE(Keep(root_, "sess-1", store));
  // The second Keep moved the session's files over the kept ones, so the revised text now comes
  // from the store.
  auto again = ReadAll(root_, "sess-1", {}, base::Logger(), kept);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->captures.size(), 3u);
  EXPECT_NE(again->captures[2].raw.find("revised"), std::string::npos);
}

TEST(SpecText, SplitAndHeader) {
  // Blank lines before the opening line, spaces or tabs after the dashes and CRLF endings are
  // accepted. The frontmatter comes back without its last line break.
  auto s = Split("\n \r\n---  \r\nkind: x\n---\t\nbody\nmore");
  EXPECT_EQ(s.frontmatter, "kind: x");
  EXPECT_EQ(s.body, "body\nmore");
  // No closing line, so the whole text is the body and nothing is lost.
  auto none = Split("---\nkind: x\n");
  EXPECT_EQ(none.frontmatter, "");
  EXPECT_EQ(none.body, "---\nkind: x\n");
  // A line that merely starts with the dashes does not open a frontmatter.
  EXPECT_EQ(Split("---x\n---\nb").body, "---x\n---\nb");
  EXPECT_EQ(Split("---\n---\n").body, "");

  Frontmatter fm = ParseHeader(
      "kind: ticket\n"
      "description: |\n  line one\n\n  line two\n"
      "title: plain\n  continued\n  # dropped\n    more\n"
      "unknown: x\n  swallowed\n"
      "uri: \"a\\tb\" # note\n"
      "role: 'it''s'\n"
      "# comment: no\n"
      " indented: no\n"
      "kind: document\n");
  // The key appears twice and the last one wins.
  EXPECT_EQ(fm.kind, "document");
  EXPECT_EQ(fm.meta.description, "line one\n\nline two\n");
  // Indented lines continue a plain value and are joined by single spaces whatever their indent;
  // the comment line among them is left out.
  EXPECT_EQ(fm.meta.title, "plain continued more");
  // Double quotes decode escapes, so \t becomes a tab, and a comment after the closing quote is
  // dropped.
  EXPECT_EQ(fm.uri, "a\tb");
  // In single quotes a doubled quote stands for one.
  EXPECT_EQ(fm.meta.role, "it's");

  // A value that is not a well-formed quoted scalar is kept as written, quotes included: one lacks
  // its closing quote, the other has text after it.
  Frontmatter bad = ParseHeader("title: \"unterminated\ntitle2: x\nuri: 'a' trailing\n");
  EXPECT_EQ(bad.meta.title, "\"unterminated");
  EXPECT_EQ(bad.uri, "'a' trailing");

  Meta m = ParseMeta("role: Reference\ntitle: " + std::string(130, 'x') + "\ndescription:   é" +
                     std::string(400, 'y') + "\n");
  EXPECT_EQ(m.role, "reference");
  EXPECT_EQ(m.title.size(), 120u);
  // The limit counts characters, not bytes: é takes two bytes, so the 300 characters kept are 301
  // bytes long.
  EXPECT_EQ(m.description, "é" + std::string(299, 'y'));
  // A role outside the known ones is dropped, not passed on.
  EXPECT_EQ(ParseMeta("role: boss\n").role, "");
}

// Block and quoted values are the YAML reader's scalars; a value it refuses
// is kept as written, its lines joined.
TEST(SpecText, ScalarStyles) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"|-\n  a\n  b", "a\nb"},
      {"|+\n  a\n\n  b", "a\n\nb\n"},
      {"|\n  a\n", "a\n"},
      {">\n  a\n  b\n\n  c", "a b\nc\n"},
      {">-\n  a\n    b\n  c", "a\n  b\nc"},
      {"|2\n   x\n  y", " x\ny\n"},
      {"|", ""},
      {"\"a\n  b\\u00e9\\x41\"", "a b\u00e9A"},
      {"'a\n\n  b'", "a\nb"},
      {"\"\"", ""},
      {"'x' # c", "x"},
      {"|x\n  a", "|x a"},       // no block header
      {"\"a\\q\"", "\"a\\q\""},  // no such escape
  };
  for (const auto& c : cases) {
    // The key after the value ends it, as in a real header. For the folded case, "a" and "b" join
    // with a space and the blank line before "c" becomes one line break, which gives "a b\nc\n".
    EXPECT_EQ(ParseHeader("title: " + c.value + "\nkind: k\n").meta.title, c.want) << c.value;
  }
}

// The block forms read without the YAML reader give its scalars; any other
// block is left to it.
TEST(SpecText, SimpleBlocksAreTheYAMLReadersScalars) {
  struct Case {
    std::string indicator;
    std::vector<std::string_view> lines;
    // Whether ReadSimpleBlock must take the block itself. Refusing is no error, since the YAML
    // reader then handles it, so even valid YAML such as "|+" may be marked false.
    bool simple;
  } cases[] = {
      {"|", {"  one"}, true},
      {"|", {"  what to build", "  and why"}, true},
      {">", {"    a", "    b: c # d", "    - e"}, true},
      {"|-", {"  ---", "  ...", "  \"q\" 'r' \\s"}, true},
      {">-", {" é — ü", " x"}, true},
      {"|", {"  #!/bin/sh", "  {a: [b]}"}, true},
      {"|", {"  a", "    b"}, false},  // indented more: kept with its spaces
      {">", {"    a", "  b"}, false},  // indented less: the scalar ends
      {"|", {"  a", "", "  b"}, false},
      {"|", {"  a", "  "}, false},
      {"|", {"  a\tb"}, false},
      {"|", {"\ta"}, false},
      {"|", {"  a "}, false},
      {"|", {"  a\rb"}, false},
      {"|", {"  \xff"}, false},
      {"|", {"  \xc3"}, false},
      {"|", {"a"}, false},
      {"|", {}, false},
      {"|+", {"  a"}, false},
      {"|2", {"  a"}, false},
      {">+", {"  a"}, false},
      {"| # c", {"  a"}, false},
      {"|x", {"  a"}, false},
  };
  for (const auto& c : cases) {
    // Puts the indicator and the lines back together as the YAML text they came from, which is the
    // form the YAML reader takes.
    std::string doc = c.indicator;
    for (std::string_view l : c.lines) {
      doc += '\n';
      doc.append(l);
    }
    doc += '\n';
    auto simple = ReadSimpleBlock(c.indicator, c.lines);
    EXPECT_EQ(simple.has_value(), c.simple) << doc;
    if (simple) {
      // The shortcut's value is held against the YAML reader's own result, not a literal, so the
      // two cannot drift apart unnoticed.
      EXPECT_EQ(simple, YAMLRootScalar(doc)) << doc;
    }
  }
}

TEST(SpecText, ParseAndHTML) {
  EXPECT_FALSE(Parse("", {}));
  // Spaces around the placeholder do not make it content. Parse gives nothing here despite the
  // uri, as it is handed text and does not fetch the source.
  EXPECT_FALSE(Parse("---\nuri: x\n---\n  " + std::string(kPlaceholder) + " \n", {}));
  // The kind is lower-cased and the uri loses the spaces around it.
  auto c = Parse("---\nkind: IMAGE\nuri:  u \n---\nb", {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, "image");
  EXPECT_EQ(c->uri, "u");

  struct Case {
    std::string text;
    bool html;
  } cases[] = {
      {"\xEF\xBB\xBF\n <!DOCTYPE HTML>\n<p>x", true},
      {"---\ntitle: t\n---\n<html lang=en>", true},
      {"<html", true},
      {"<htmlx>", false},
      {"<!doctype htmlx", false},
      {"text <html>", false},
  };
  // A byte order mark, white space and a frontmatter may come before the tag, and letter case is
  // ignored. The name must end where "html" ends: "<html" at the end of the text passes, "<htmlx>"
  // does not.
  for (const auto& k : cases) EXPECT_EQ(HTMLBody(k.text).has_value(), k.html) << k.text;
  // The body is returned from just after the frontmatter, with its leading white space kept.
  EXPECT_EQ(HTMLBody("---\nt: 1\n---\n \t<html>x").value(), " \t<html>x");
}

TEST(SpecText, Sniffing) {
  // An image extension is enough whatever the content, and image bytes are enough without an
  // extension.
  EXPECT_TRUE(IsImage("a/b.Svg", "plain text"));
  EXPECT_TRUE(IsImage("x", kPNG));
  EXPECT_FALSE(IsImage("x.txt", "hello"));
  EXPECT_TRUE(IsText("x.md", "héllo"));
  // The length of 2 keeps the NUL, which alone rules the content out as text.
  EXPECT_FALSE(IsText("x.md", std::string("a\0", 2)));
  EXPECT_FALSE(IsText("x.md", "\xff\xfe"));
  // Valid UTF-8, yet not text: an SVG is handled as an image.
  EXPECT_FALSE(IsText("x.svg", kSVG));
  EXPECT_FALSE(IsText("x", kPDF));
}

}  // namespace
}  // namespace qb::trace::spec
