#include "tracecmd/hooks/worktree_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/files.h"

namespace qb::tracecmd::hooks {
namespace {

namespace fs = std::filesystem;

// An entry of a walk is read as git stores it: a file's bytes, a link's own
// text whatever it points to (a file, a folder, a FIFO, nothing), and
// nothing for a path that is gone; a FIFO or a folder fails at once.
TEST(ReadWorktreeEntryTest, FileBytesOrLinkText) {
  auto dir = base::TempDir::Create("qb-worktree-entry");
  ASSERT_TRUE(dir) << dir.error().Message();
  const fs::path root = dir->path();
  std::ofstream(root / "file", std::ios::binary) << "file bytes\n";
  fs::create_directory(root / "folder");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  auto no_link = [](const fs::path&) {};
  struct EntryCase {
    const char* name;
    const char* path;  // of the entries above; else a link `link` makes
    std::function<void(const fs::path&)> link;
    std::optional<std::string> want;  // none: no such entry
    bool fails = false;
  };
  const EntryCase kCases[] = {
      {"a regular file", "file", no_link, "file bytes\n"},
      {"a link to a file", nullptr, [](const fs::path& p) { fs::create_symlink("file", p); },
       "file"},
      {"a link to a folder outside", nullptr, [](const fs::path& p) { fs::create_symlink("/", p); },
       "/"},
      {"a link to a FIFO", nullptr,
       [&](const fs::path& p) { fs::create_symlink(root / "fifo", p); }, (root / "fifo").string()},
      {"a dangling link", nullptr, [](const fs::path& p) { fs::create_symlink("gone/x", p); },
       "gone/x"},
      {"nothing there", nullptr, no_link, std::nullopt},
      {"a FIFO", "fifo", no_link, std::nullopt, true},
      {"a folder", "folder", no_link, std::nullopt, true},
  };
  int n = 0;
  for (const EntryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path p = c.path ? root / c.path : root / ("entry" + std::to_string(++n));
    c.link(p);
    auto got = ReadWorktreeEntry(p);
    ASSERT_EQ(got.has_value(), !c.fails) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace qb::tracecmd::hooks
