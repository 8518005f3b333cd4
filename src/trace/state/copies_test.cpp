#include <gtest/gtest.h>
#include <sys/stat.h>

#include "trace/state/fixture_test.h"
#include "trace/state/fsio.h"
#include "trace/state/store.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

class CopiesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    src_ = root() / "project";
  }
  fs::path src_;
};

TEST_F(CopiesTest, CopySessionJSONL) {
  WriteText(src_ / "s1.jsonl", "{\"a\":1}\n");
  ASSERT_TRUE(store_->CopySessionJSONL("s1", src_));  // no sub-agents: fine
  fs::path raw = store_->RawSessionDir();
  EXPECT_EQ(ReadText(RawSessionPath(raw, "s1")), "{\"a\":1}\n");
  EXPECT_EQ(ModeOf(RawSessionPath(raw, "s1")), 0600);
  EXPECT_FALSE(fs::exists(RawSubagentDir(raw, "s1")));

  WriteText(src_ / "s1" / "subagents" / "agent-1.jsonl", "sub\n");
  WriteText(src_ / "s1" / "subagents" / "deep" / "agent-2.jsonl", "deep\n");
  WriteText(root() / "private" / "id_rsa", "secret");
  fs::create_symlink(root() / "private" / "id_rsa", src_ / "s1" / "subagents" / "out.jsonl");
  fs::create_symlink(src_ / "s1" / "subagents" / "agent-1.jsonl",
                     src_ / "s1" / "subagents" / "in.jsonl");
  fs::create_directory_symlink(root() / "private", src_ / "s1" / "subagents" / "linked");
  ASSERT_TRUE(store_->CopySessionJSONL("s1", src_));
  fs::path sub = RawSubagentDir(raw, "s1");
  EXPECT_EQ(ReadText(sub / "agent-1.jsonl"), "sub\n");
  EXPECT_EQ(ReadText(sub / "deep" / "agent-2.jsonl"), "deep\n");
  EXPECT_EQ(ReadText(sub / "in.jsonl"), "sub\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub / "out.jsonl")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub / "linked")));
  for (const auto& e : fs::recursive_directory_iterator(raw))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporary left: " << e.path();

  for (const char* bad : {"a/b", "", ".", ".."}) {
    auto r = store_->CopySessionJSONL(bad, src_);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "session ID " + base::Quote(bad) + " cannot name a transcript file");
  }
  // A linked sub-agent folder is never entered.
  WriteText(src_ / "s3.jsonl", "x\n");
  fs::create_directories(src_ / "s3");
  fs::create_directory_symlink(root() / "private", src_ / "s3" / "subagents");
  ASSERT_TRUE(store_->CopySessionJSONL("s3", src_));
  EXPECT_FALSE(fs::exists(RawSubagentDir(raw, "s3")));

  auto missing = store_->CopySessionJSONL("s2", src_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("copy session JSONL: "));
}

// A transcript that is no regular file is refused at once: a FIFO would
// hang the hook, a device would never end. The previous copy stays.
TEST_F(CopiesTest, CopiesOnlyRegularFiles) {
  fs::path raw = store_->RawSessionDir();
  WriteText(src_ / "s4.jsonl", "{\"a\":1}\n");
  ASSERT_TRUE(store_->CopySessionJSONL("s4", src_));
  fs::remove(src_ / "s4.jsonl");
  ASSERT_EQ(::mkfifo((src_ / "s4.jsonl").c_str(), 0600), 0);
  struct Case {
    const char* device;  // linked as the transcript; null: the FIFO
  } cases[] = {{nullptr}, {"/dev/zero"}, {"/dev/urandom"}};
  for (const auto& c : cases) {
    if (c.device) {
      fs::remove(src_ / "s4.jsonl");
      fs::create_symlink(c.device, src_ / "s4.jsonl");
    }
    auto r = store_->CopySessionJSONL("s4", src_);
    ASSERT_FALSE(r) << (c.device ? c.device : "fifo");
    EXPECT_NE(r.error().Message().find("not a regular file"), std::string::npos)
        << r.error().Message();
    EXPECT_EQ(ReadText(RawSessionPath(raw, "s4")), "{\"a\":1}\n");
  }
  // A sub-agent FIFO, or a link from the sub-agents to a device, is
  // passed over.
  WriteText(src_ / "s5.jsonl", "x\n");
  fs::create_directories(src_ / "s5" / "subagents");
  ASSERT_EQ(::mkfifo((src_ / "s5" / "subagents" / "agent-1.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", src_ / "s5" / "subagents" / "agent-2.jsonl");
  ASSERT_TRUE(store_->CopySessionJSONL("s5", src_));
  EXPECT_FALSE(fs::exists(RawSubagentDir(raw, "s5") / "agent-1.jsonl"));
  EXPECT_FALSE(fs::exists(RawSubagentDir(raw, "s5") / "agent-2.jsonl"));
}

TEST_F(CopiesTest, RawFileAndLookup) {
  fs::path raw = store_->RawSessionDir();
  auto none = FindRawSessionFile(raw, "c/1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotExist(none.error()));
  WriteText(root() / "t.jsonl", "x\n");
  ASSERT_TRUE(store_->CopyRawSessionFile("c/1", root() / "t.jsonl"));
  auto found = FindRawSessionFile(raw, "c/1");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, raw / (SanitizeID("c/1") + ".jsonl"));
}

TEST_F(CopiesTest, SkillBookkeeping) {
  fs::path want = store_->SkillCopyDir("s", "/home/u/.skills/pdf");
  EXPECT_EQ(want.filename().string().size(), 32u);
  for (const char* same : {"/home/u/.skills/pdf/", "/home/u//.skills/pdf", "/home/u/./.skills/pdf",
                           "/home/u/x/../.skills/pdf"})
    EXPECT_EQ(store_->SkillCopyDir("s", same), want) << same;
  EXPECT_NE(store_->SkillCopyDir("t", "/home/u/.skills/pdf"), want);

  auto empty = store_->SkillScanOffsets("s");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(store_->SetSkillScanOffsets("s", {{"main", 12}, {"pi-bytes", 4096}}));
  fs::path scan = store_->TraceDir() / "skills" / "s" / "scan.json";
  EXPECT_EQ(ReadText(scan), R"({"main":12,"pi-bytes":4096})");
  EXPECT_EQ(ModeOf(scan.parent_path()), 0700);
  EXPECT_EQ(store_->SkillScanOffsets("s")->at("pi-bytes"), 4096);
  WriteText(scan, R"({"main":"x"})");
  auto bad = store_->SkillScanOffsets("s");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse skill scan offsets: "));
}

}  // namespace
}  // namespace qb::trace::state
