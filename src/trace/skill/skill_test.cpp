#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/hash.h"
#include "base/process.h"
#include "trace/skill/copy.h"
#include "trace/skill/listing.h"
#include "trace/skill/package.h"
#include "trace/skill/paths.h"
#include "trace/skill/source.h"
#include "trace/state/fixture_test.h"

namespace qb::trace::skill {
namespace {

namespace fs = std::filesystem;
using state::testing::ModeOf;
using state::testing::ReadText;
using state::testing::WriteText;

base::Result<std::string> Identity(std::string_view s) { return std::string(s); }

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

class SkillTest : public state::testing::TempFolder {
 protected:
  fs::path MakeSkill(const std::string& name) {
    fs::path d = root() / name;
    WriteText(d / "SKILL.md", "# " + name + "\n");
    return d;
  }
};

TEST_F(SkillTest, ListingRules) {
  fs::path d = MakeSkill("s");
  WriteText(d / "scripts/run.sh", "#!/bin/sh\n");
  fs::permissions(d / "scripts/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  WriteText(d / ".git/config", "[core]\n");
  WriteText(d / "sub/.hg", "a file named like a VCS folder\n");
  WriteText(root() / "outside.txt", "secret\n");
  fs::create_symlink(d / "scripts/run.sh", d / "inside-link");
  fs::create_symlink(root() / "outside.txt", d / "outside-link");
  fs::create_symlink(d / "scripts", d / "folder-link");
  fs::create_symlink(d / "loop-b", d / "loop-a");
  fs::create_symlink(d / "loop-a", d / "loop-b");
  fs::create_symlink(d, d / "scripts/self");  // a loop through the root itself
  ::mkfifo((d / "pipe").c_str(), 0600);

  auto l = ListFiles(d);
  ASSERT_TRUE(l) << l.error().Message();
  std::vector<std::string> rels;
  for (const auto& f : l->files) rels.push_back(f.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"SKILL.md", "inside-link", "scripts/run.sh"}));
  // outside, folder, two loop links, the link to the root
  EXPECT_EQ(l->skipped_links, 5);
  EXPECT_TRUE(l->files[1].executable);
  EXPECT_EQ(l->files[1].path, d / "scripts/run.sh");
  EXPECT_FALSE(l->files[0].executable);
}

TEST_F(SkillTest, NoSkillFile) {
  fs::path bare = root() / "bare";
  fs::create_directories(bare);
  fs::path linked = root() / "linked";
  fs::create_directories(linked);
  WriteText(root() / "real.md", "x");
  fs::create_symlink(root() / "real.md", linked / "SKILL.md");
  fs::path folder = root() / "folder";
  fs::create_directories(folder / "SKILL.md");
  for (const auto& p : {bare, linked, folder}) {
    auto l = ListFiles(p);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "the folder holds no SKILL.md");
    EXPECT_FALSE(Copy(p, root() / "copies" / p.filename()));
  }
  EXPECT_FALSE(fs::exists(root() / "copies" / "bare"));
  auto missing = ListFiles(root() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("resolve skill folder: "))
      << missing.error().Message();
}

TEST_F(SkillTest, DigestChangesWithContentNameAndMode) {
  fs::path d = MakeSkill("s");
  WriteText(d / "a.txt", "hello");
  std::string first = ContentDigest(d).value();
  EXPECT_EQ(ContentDigest(d).value(), first);
  EXPECT_EQ(first.size(), 7u + 64u);
  EXPECT_TRUE(first.starts_with("sha256:"));

  // The digest is of the lines, so it can be checked independently.
  std::string lines = "8:SKILL.md:false:" + base::Sha256Hex("# s\n") + "\n" +
                      "5:a.txt:false:" + base::Sha256Hex("hello") + "\n";
  EXPECT_EQ(first, "sha256:" + base::Sha256Hex(lines));

  WriteText(d / "a.txt", "hellp");
  std::string changed_byte = ContentDigest(d).value();
  EXPECT_NE(changed_byte, first);
  fs::rename(d / "a.txt", d / "b.txt");
  std::string renamed = ContentDigest(d).value();
  EXPECT_NE(renamed, changed_byte);
  fs::permissions(d / "b.txt", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_NE(ContentDigest(d).value(), renamed);
}

TEST_F(SkillTest, CopyAndLoad) {
  fs::path d = MakeSkill("s");
  WriteText(d / "tools/x.py", "print(1)\n");
  fs::permissions(d / "tools/x.py", fs::perms::owner_exec, fs::perm_options::add);
  WriteText(d / ".git/HEAD", "ref\n");
  WriteText(root() / "out.txt", "o");
  fs::create_symlink(root() / "out.txt", d / "out");
  fs::create_symlink(d / "tools", d / "tools-link");
  fs::create_symlink(d / "tools/x.py", d / "x-link");
  fs::path c = root() / "store/copies/abc";

  auto info = Copy(d, c);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->digest, ContentDigest(d).value());
  EXPECT_FALSE(info->truncated);
  EXPECT_EQ(info->skipped_links, 2);
  EXPECT_EQ(ReadText(c / "info.json"), R"({"digest":")" + info->digest + R"(","skipped_links":2})");
  EXPECT_EQ(ModeOf(c / "info.json"), 0600);
  EXPECT_EQ(ModeOf(c / "files/tools/x.py"), 0700);
  EXPECT_EQ(ModeOf(c / "files/SKILL.md"), 0600);
  EXPECT_EQ(ModeOf(c / "files/tools"), 0700);
  EXPECT_EQ(ModeOf(c.parent_path()), 0700);
  EXPECT_EQ(fs::symlink_status(c / "files/x-link").type(), fs::file_type::regular);
  EXPECT_EQ(ReadText(c / "files/x-link"), "print(1)\n");
  EXPECT_FALSE(fs::exists(c / "files/.git"));
  EXPECT_FALSE(fs::exists(c / "files/out"));
  EXPECT_FALSE(fs::exists(c / "files/tools-link"));

  EXPECT_EQ(Load(c).value(), *info);
  ASSERT_TRUE(MarkChanged(c));
  EXPECT_TRUE(Load(c).value().changed);
  // "changed" is never written into info.json.
  EXPECT_EQ(ReadText(c / "info.json").find("changed"), std::string::npos);

  // A second copy over an existing one returns the stored copy, leaving no
  // temporary folder behind.
  WriteText(d / "new.txt", "n");
  auto again = Copy(d, c);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->digest, info->digest);
  for (const auto& e : fs::directory_iterator(c.parent_path()))
    EXPECT_EQ(e.path().filename(), "abc");

  WriteText(root() / "bad/info.json", "{\"digest\":3}");
  auto bad = Load(root() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse skill copy info: "));
  EXPECT_FALSE(Load(root() / "none"));
}

TEST_F(SkillTest, LargeFolderCopiesOnlySkillFile) {
  fs::path d = MakeSkill("big");
  std::string chunk = RandomBytes(20 << 20, 1);
  for (int i = 0; i < 3; ++i) WriteText(d / ("blob" + std::to_string(i)), chunk);
  fs::path c = root() / "copy";
  auto info = Copy(d, c);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->truncated);
  EXPECT_EQ(info->digest, ContentDigest(d).value());
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(c / "files"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"SKILL.md"});

  int scans = 0;
  auto pkg = MakePackage(c, [&](std::string_view s) -> base::Result<std::string> {
    ++scans;
    return std::string(s);
  });
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_TRUE(pkg->truncated);
  EXPECT_FALSE(pkg->archive);
  EXPECT_EQ(pkg->skill_md, "# big\n");
  EXPECT_TRUE(fs::exists(c / "package/oversize"));
  EXPECT_EQ(ReadText(c / "package/SKILL.md"), "# big\n");
}

TEST_F(SkillTest, ConcurrentCopiesAgree) {
  fs::path d = MakeSkill("s");
  for (int i = 0; i < 200; ++i)
    WriteText(d / ("f" + std::to_string(i)), std::string(5000, 'a' + i % 26));
  fs::path c = root() / "copies/one";
  fs::path results = root() / "results";
  fs::create_directories(results);
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto info = Copy(d, c);
      std::ofstream(results / std::to_string(k))
          << (info ? EncodeInfo(*info) : "ERR " + info.error().Message());
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  std::string want = EncodeInfo(Load(c).value());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ReadText(results / std::to_string(k)), want);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(c.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"one"});
}

TEST_F(SkillTest, PackageReadsBackWithTar) {
  if (!base::RunProcess({.argv = {"tar", "--version"}})) GTEST_SKIP() << "tar is not installed";
  fs::path d = MakeSkill("s");
  WriteText(d / "bin/tool", "#!/bin/sh\necho token=SECRET\n");
  fs::permissions(d / "bin/tool", fs::perms::owner_exec, fs::perm_options::add);
  std::string binary = std::string("\x89PNG\r\n\x1a\n\0\0SECRET\xff", 17);
  WriteText(d / "img.png", binary);
  WriteText(d / "SKILL.md", "use SECRET here\n");
  fs::path c = root() / "copy";
  ASSERT_TRUE(Copy(d, c));

  int scans = 0;
  auto redact = [&](std::string_view s) -> base::Result<std::string> {
    ++scans;
    std::string out(s);
    for (size_t p; (p = out.find("SECRET")) != std::string::npos;) out.replace(p, 6, "[REDACTED]");
    return out;
  };
  auto pkg = MakePackage(c, redact);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_FALSE(pkg->truncated);
  ASSERT_TRUE(pkg->archive);
  EXPECT_EQ(pkg->skill_md, "use [REDACTED] here\n");
  EXPECT_EQ(scans, 2);  // the two text files, not the image

  fs::path tgz = root() / "p.tar.gz";
  WriteText(tgz, *pkg->archive);
  auto gz = base::RunProcess({.argv = {"gzip", "-t", tgz.string()}});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->exit_code, 0) << gz->stderr_text;
  // The gzip member ends the file: its trailer's last four bytes are the
  // tar's size, with no block padding after them.
  auto tar_bytes = base::RunProcess({.argv = {"gzip", "-dc", tgz.string()}});
  ASSERT_TRUE(tar_bytes);
  const std::string& a = *pkg->archive;
  ASSERT_GT(a.size(), 18u);
  uint32_t isize = 0;
  for (int i = 0; i < 4; ++i) isize |= uint32_t(uint8_t(a[a.size() - 4 + i])) << (8 * i);
  EXPECT_EQ(isize, uint32_t(tar_bytes->stdout_text.size())) << a.size();
  EXPECT_LT(a.size(), 10240u);
  auto list =
      base::RunProcess({.argv = {"tar", "--numeric-owner", "--utc", "-tvzf", tgz.string()}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->exit_code, 0) << list->stderr_text;
  // One line per file in rel order; no folder entries.
  std::istringstream lines(list->stdout_text);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << list->stdout_text;
  // Bytewise: upper case sorts first.
  const std::string mode_owner[] = {"-rw-r--r-- 0/0", "-rwxr-xr-x 0/0", "-rw-r--r-- 0/0"};
  const std::string names[] = {"SKILL.md", "bin/tool", "img.png"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(got[i].starts_with(mode_owner[i])) << got[i];
    EXPECT_NE(got[i].find("1970-01-01 00:00"), std::string::npos) << got[i];
    EXPECT_TRUE(got[i].ends_with(" " + names[i])) << got[i];
  }
  // Scanned sizes: the redacted text is longer than the copy.
  auto tool = base::RunProcess({.argv = {"tar", "-xzOf", tgz.string(), "bin/tool"}});
  EXPECT_EQ(tool->stdout_text, "#!/bin/sh\necho token=[REDACTED]\n");
  auto img = base::RunProcess({.argv = {"tar", "-xzOf", tgz.string(), "img.png"}});
  EXPECT_EQ(img->stdout_text, binary);

  // Stored and answered from the cache without a scan.
  EXPECT_EQ(ModeOf(c / "package/package.tar.gz"), 0600);
  EXPECT_EQ(ModeOf(c / "package"), 0700);
  scans = 0;
  auto cached = MakePackage(c, redact);
  ASSERT_TRUE(cached);
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(cached->archive, pkg->archive);
  EXPECT_EQ(cached->skill_md, pkg->skill_md);
}

TEST_F(SkillTest, PackageOverItsCap) {
  fs::path d = MakeSkill("s");
  WriteText(d / "noise.bin", RandomBytes(kPackageCap + 1000, 7));
  fs::path c = root() / "copy";
  ASSERT_TRUE(Copy(d, c));
  int scans = 0;
  auto scan = [&](std::string_view s) -> base::Result<std::string> {
    ++scans;
    return std::string(s);
  };
  auto pkg = MakePackage(c, scan);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_TRUE(pkg->truncated);
  EXPECT_FALSE(pkg->archive);
  EXPECT_EQ(pkg->skill_md, "# s\n");
  scans = 0;
  auto again = MakePackage(c, scan);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->truncated);
  EXPECT_EQ(scans, 0);

  auto failing = MakePackage(root() / "none", Identity);
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().Message().starts_with("read skill copy: "));
}

TEST_F(SkillTest, ScanFailureNamesTheFile) {
  fs::path d = MakeSkill("s");
  fs::path c = root() / "copy";
  ASSERT_TRUE(Copy(d, c));
  auto pkg = MakePackage(
      c, [](std::string_view) -> base::Result<std::string> { return base::Fail("scanner down"); });
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().Message(), "scanning \"SKILL.md\" for secrets: scanner down");
  EXPECT_FALSE(fs::exists(c / "package/SKILL.md"));
}

TEST(SkillPaths, BaseDirAndParseDir) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"Loading\nBase directory for this skill: file:///home/me/skills/./pdf/\n",
       "/home/me/skills/pdf"},
      {"  Base directory for this skill: /a//b/../c  ", "/a/c"},
      {"Base directory for this skill: file://host/x%20y", "/x y"},
      {"Base directory for this skill: file:///bad%zz", std::nullopt},
      {"Base directory for this skill: rel/path\nBase directory for this skill: /abs",
       std::nullopt},
      {"Base directory for this skill:", std::nullopt},
      {"no such line", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseDir(c.text), c.want) << c.text;
  EXPECT_EQ(ParseDir(" /x/ "), "/x");
  EXPECT_EQ(ParseDir("file://"), std::nullopt);
  EXPECT_EQ(ParseDir("file:///"), "/");
}

TEST(SkillPaths, Within) {
  struct Case {
    std::string path, root;
    bool want;
  } cases[] = {
      {"/a/b", "/a", true}, {"/a", "/a", true},       {"/a/", "/a", true},
      {"/ab", "/a", false}, {"/a/../b", "/a", false}, {"/a/..b", "/a", true},
      {"a/b", "/a", false}, {"a/b", "a", true},       {"../x", ".", false},
      {"x", ".", true},     {"../a/b", "../a", true}, {"../../x", "..", false},
      {"/", "/", true},     {"/anything", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Within(c.path, c.root), c.want) << c.path << " in " << c.root;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/../a/./b/"), "/a/b");
  EXPECT_EQ(CleanPath("a/../.."), "..");
}

TEST_F(SkillTest, Sources) {
  fs::path user = root() / "user-skills";
  fs::create_directories(user / "pdf");
  fs::create_symlink(user / "pdf", root() / "via-link");
  Roots roots{.plugin = {""}, .organization = {root() / "org"}, .user = {user}, .project = {}};
  EXPECT_EQ(Source("team:pdf", "/nowhere", roots), "plugin");
  EXPECT_EQ(Source("pdf", (root() / "via-link").string(), roots), "user");
  EXPECT_EQ(Source("pdf", (user / "pdf").string(), roots), "user");
  EXPECT_EQ(Source("pdf", "/elsewhere", roots), "unknown");
  EXPECT_EQ(Source("pdf", "", roots), "unknown");
}

}  // namespace
}  // namespace qb::trace::skill
