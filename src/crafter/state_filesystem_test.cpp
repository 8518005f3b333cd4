/*
 * Exercises the file-backed state store against real files, forked processes and, in one case,
 * files given to another user. The fixture supplies a fresh temporary folder and one path, and
 * each store built on that path stands in for a separate command, since the remembered digest
 * lives in the store object and the content on disk. The order of reads and writes on each store
 * therefore decides which writes are accepted. The last test leaves the fixture and steers the
 * default path through TMPDIR.
 */
#include "crafter/state_filesystem.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "api/error_reason.h"
#include "base/files.h"

namespace qb::crafter {
namespace {

using google::protobuf::util::MessageDifferencer;
using R = workflowcontract::v1::CraftingSchema::Runner;

::attestation::v1::CraftingState SampleState(const std::string& marker = "v1") {
  ::attestation::v1::CraftingState s;
  // The sample sets a bool, strings, an enum, a map entry, a repeated field and nested messages,
  // so a round trip covers each of these forms. The env value carries quotes, a backslash and JSON
  // punctuation, which must come back unchanged through the escaping.
  s.set_dry_run(true);
  s.set_ui_dashboard_url("https://app.example.com");
  auto* spec = s.mutable_schema_v2()->mutable_spec();
  spec->add_env_allow_list("PATH");
  auto* att = s.mutable_attestation();
  att->mutable_initialized_at()->set_seconds(1700000000);
  att->mutable_workflow()->set_name("build");
  att->mutable_workflow()->set_workflow_run_id(marker);
  att->set_runner_type(R::JENKINS_JOB);
  (*att->mutable_env_vars())["A"] = "1 \"quoted\" \\ {}[],:";
  att->mutable_head()->set_hash("abc");
  att->mutable_head()->add_remotes()->set_url("https://h/x");
  return s;
}

// Tests share the path but not the store: one that needs a store to remember its last read or
// write must keep the pointer from Store() instead of calling it again.
class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<base::TempDir>(std::move(*base::TempDir::Create("qb-state")));
    path_ = dir_->path() / "state.json";
  }
  // Each call gives a store with no remembered digest, so its first write has no earlier content
  // to compare with. The result is dereferenced unchecked because the fixture's path is not empty.
  std::unique_ptr<Filesystem> Store() { return std::move(*Filesystem::New(path_)); }

  std::unique_ptr<base::TempDir> dir_;
  std::filesystem::path path_;
};

TEST_F(FilesystemTest, Construction) {
  auto empty = Filesystem::New("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "state path cannot be empty");
  EXPECT_EQ(Store()->Info(kNoDeadline, "any-key"), "file://" + path_.string());
}

TEST_F(FilesystemTest, WriteThenReadRoundTrip) {
  auto store = Store();
  VersionedCraftingState in{.crafting_state = SampleState(), .update_check_sum = ""};
  ASSERT_TRUE(store->Write(kNoDeadline, "k1", &in).has_value());

  // Another store of the same path reads what the first wrote; the key is ignored.
  VersionedCraftingState out;
  auto st = Store()->Read(kNoDeadline, "other-key", &out);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(out.crafting_state.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*out.crafting_state, *in.crafting_state));
  // The file store does not touch the base digest, so it keeps the empty default.
  EXPECT_EQ(out.update_check_sum, "");

  struct stat sb {};
  ASSERT_EQ(::stat(path_.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permission bits to
  // compare with 0600.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  std::string text = *base::ReadFile(path_);
  EXPECT_TRUE(text.starts_with("{\n  \"")) << text;
  // The spacing pins the nesting at two spaces a level: "workflow" sits inside "attestation" at
  // four, and its "name" at six.
  EXPECT_NE(text.find("\n    \"workflow\": {\n      \"name\": \"build\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"runnerType\": \"JENKINS_JOB\""), std::string::npos);
  EXPECT_NE(text.find("\"dryRun\": true"), std::string::npos);
  EXPECT_NE(text.find("\"schemaV2\""), std::string::npos);
  EXPECT_EQ(text.find("inputSchema"), std::string::npos);
  EXPECT_EQ(text.find("finishedAt"), std::string::npos);  // defaults left out
}

TEST_F(FilesystemTest, ReadRefusals) {
  struct Case {
    const char* name;
    const char* content;
    const char* want_prefix;
  };
  // Valid JSON with an unknown key must fail like broken JSON. If such a key were dropped on read,
  // the next write would erase it from the file.
  const Case kCases[] = {
      {"unknown top-level key (a newer version)", R"({"attestation": {}, "futureField": 1})",
       "failed to unmarshal state: "},
      {"unknown nested key", R"({"attestation": {"workflow": {"shiny": "x"}}})",
       "failed to unmarshal state: "},
      {"not JSON", "{\"attestation\": ", "failed to unmarshal state: "},
      {"half a file", "", "failed to unmarshal state: "},
  };
  for (const auto& c : kCases) {
    // The temporary stream truncates the file left by the previous case, then flushes and closes
    // at the end of this statement, so the read below sees exactly this content.
    std::ofstream(path_) << c.content;
    VersionedCraftingState vs{.crafting_state = SampleState("kept")};
    auto st = Store()->Read(kNoDeadline, "", &vs);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.want_prefix)) << st.error().Message();
    // The file stays for the version that wrote it.
    EXPECT_EQ(*base::ReadFile(path_), c.content) << c.name;
  }
  // The schema's own field names are accepted beside the JSON names.
  std::ofstream(path_) << R"({"dry_run": true, "uiDashboardUrl": "u"})";
  // The text above mixes dry_run, the schema spelling, with uiDashboardUrl, the JSON spelling; one
  // file may hold both.
  VersionedCraftingState vs;
  ASSERT_TRUE(Store()->Read(kNoDeadline, "", &vs).has_value());
  EXPECT_TRUE(vs.crafting_state->dry_run());
}

// What another user could leave at the path is never continued: a file of
// theirs, a link to one, or a FIFO that would keep the command waiting.
TEST_F(FilesystemTest, PlantedStateIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    const char* want_suffix;
    bool needs_root;
  };
  // Declared before the table because the link case captures it by reference and uses it when the
  // loop runs the plant.
  const std::filesystem::path elsewhere = dir_->path() / "elsewhere.json";
  const Case kCases[] = {
      {"another user's file",
       [](const std::filesystem::path& p) {
         // The content is a valid state, so ownership is the reason left for refusing it. Passing
         // -1 as the group leaves the group unchanged.
         std::ofstream(p) << R"({"dryRun": true})";
         ASSERT_EQ(::chown(p.c_str(), 4242, -1), 0);
       },
       " belongs to another user", true},
      {"a link",
       [&](const std::filesystem::path& p) {
         // The target is a regular file of the caller's with valid content, so the refusal must
         // come from the link itself and not from what it points to.
         std::ofstream(elsewhere) << R"({"dryRun": true})";
         std::filesystem::create_symlink(elsewhere, p);
       },
       " is a symbolic link", false},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file", false},
  };
  for (const auto& c : kCases) {
    // Giving a file to another user needs privilege, so this case is passed over for ordinary
    // users while the others still run.
    if (c.needs_root && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped without root (giving a file away): " << c.name;
      continue;
    }
    // Clears what the previous case planted, since neither a link nor a FIFO can be created over
    // an existing entry. Removing a link leaves its target in place, and removing a missing path
    // is no error here.
    std::filesystem::remove(path_);
    c.plant(path_);
    VersionedCraftingState vs;
    auto st = Store()->Read(kNoDeadline, "", &vs);
    ASSERT_FALSE(st.has_value()) << c.name;
    // Read puts its own prefix before the message of ReadStateFileText, which is checked bare
    // below. Both must refuse the same entry for the same reason.
    EXPECT_EQ(st.error().Message(),
              "failed to open state file: state file " + path_.string() + c.want_suffix);
    auto text = ReadStateFileText(path_);
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error().Message(), "state file " + path_.string() + c.want_suffix);
  }
  // A missing file is a success holding no text at this level, unlike the refusals above; Read is
  // what reports it as not found.
  std::filesystem::remove(path_);
  auto missing = ReadStateFileText(path_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(FilesystemTest, MissingFileAndReset) {
  auto store = Store();
  VersionedCraftingState vs;
  auto read = store->Read(kNoDeadline, "", &vs);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "state not found: " + path_.string());
  // Callers tell a missing state from other failures by this payload, not by matching the message.
  const ErrNotFound* nf = base::As<ErrNotFound>(read.error());
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->path, path_.string());

  // The fallback is the opposite of the expected value: an error would yield true here and fail
  // the comparison, so it cannot pass as "not initialized". The check after the write does the
  // same with false.
  EXPECT_EQ(store->Initialized(kNoDeadline, "").value_or(!false), false);
  VersionedCraftingState in{.crafting_state = SampleState()};
  ASSERT_TRUE(store->Write(kNoDeadline, "", &in).has_value());
  EXPECT_EQ(store->Initialized(kNoDeadline, "").value_or(!true), true);

  ASSERT_TRUE(store->Reset(kNoDeadline, "").has_value());
  EXPECT_FALSE(base::PathExists(path_));
  auto again = store->Reset(kNoDeadline, "");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(base::As<ErrNotFound>(again.error()), nullptr);

  EXPECT_EQ(store->Read(kNoDeadline, "", nullptr).error().Message(), "state cannot be nil");
  EXPECT_EQ(store->Write(kNoDeadline, "", nullptr).error().Message(), "state cannot be nil");
}

// Initialized looks at whether something exists, not at its type, so even a folder that could not
// be read as a state counts.
TEST_F(FilesystemTest, FolderAtThePathCountsAsInitialized) {
  std::filesystem::create_directory(path_);
  EXPECT_EQ(Store()->Initialized(kNoDeadline, "").value_or(!true), true);
}

TEST_F(FilesystemTest, ConcurrentWritersDoNotLoseChanges) {
  auto init = Store();
  VersionedCraftingState first{.crafting_state = SampleState("init")};
  ASSERT_TRUE(init->Write(kNoDeadline, "", &first).has_value());

  // Two commands load the same state, then both save.
  auto a = Store();
  auto b = Store();
  VersionedCraftingState va, vb;
  // Both stores now remember the digest of the "init" content, which is what makes the second save
  // below detectable.
  ASSERT_TRUE(a->Read(kNoDeadline, "", &va).has_value());
  ASSERT_TRUE(b->Read(kNoDeadline, "", &vb).has_value());
  va.crafting_state->mutable_attestation()->mutable_workflow()->set_workflow_run_id("from-a");
  vb.crafting_state->mutable_attestation()->mutable_workflow()->set_workflow_run_id("from-b");
  // This write moves a's digest on to the new content, while b still remembers "init". The digest
  // b compares therefore no longer matches the file, and its write must fail.
  ASSERT_TRUE(a->Write(kNoDeadline, "", &va).has_value());
  auto lost = b->Write(kNoDeadline, "", &vb);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().Message().starts_with("failed to write state file: "))
      << lost.error().Message();
  // Recognised like a control-plane conflict, so the commands retry from a fresh read.
  EXPECT_TRUE(api::IsAttestationStateErrorConflict(lost.error()));

  VersionedCraftingState now;
  ASSERT_TRUE(Store()->Read(kNoDeadline, "", &now).has_value());
  EXPECT_EQ(now.crafting_state->attestation().workflow().workflow_run_id(), "from-a");

  // A's own next write goes through; B after a fresh read does too.
  ASSERT_TRUE(a->Write(kNoDeadline, "", &va).has_value());
  // The read renews b's digest and also replaces the state in vb, so the change has to be applied
  // again before saving.
  ASSERT_TRUE(b->Read(kNoDeadline, "", &vb).has_value());
  vb.crafting_state->mutable_attestation()->mutable_workflow()->set_workflow_run_id("from-b");
  ASSERT_TRUE(b->Write(kNoDeadline, "", &vb).has_value());

  // A state reset by another command is not brought back.
  ASSERT_TRUE(Store()->Reset(kNoDeadline, "").has_value());
  // A missing file also counts as a change for a store that remembers content. A store without a
  // remembered digest may create the file, as the first write of this test did.
  auto resurrect = b->Write(kNoDeadline, "", &vb);
  ASSERT_FALSE(resurrect.has_value());
  EXPECT_TRUE(api::IsAttestationStateErrorConflict(resurrect.error()));
  EXPECT_FALSE(base::PathExists(path_));
}

TEST_F(FilesystemTest, KilledWriterLeavesAWholeState) {
  VersionedCraftingState big{.crafting_state = SampleState("big")};
  // The 20000 values of 64 bytes come to 1.28 MB before names and punctuation, which lengthens
  // each write and makes it likelier that the kill lands inside one.
  for (int i = 0; i < 20000; ++i) {
    (*big.crafting_state->mutable_attestation()->mutable_env_vars())["VAR_" + std::to_string(i)] =
        std::string(64, 'x');
  }
  // A complete file exists before the fork, so the final read has a state to find even if the
  // child is killed before finishing a write.
  ASSERT_TRUE(Store()->Write(kNoDeadline, "", &big).has_value());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Store();
    // The child loops until it is killed and so does not return into the test runner. The changing
    // run id gives each round different content.
    for (int i = 0;; ++i) {
      big.crafting_state->mutable_attestation()->mutable_workflow()->set_workflow_run_id(
          std::to_string(i));
      // A fresh store each time: this writer does not guard against itself.
      (void)Store()->Write(kNoDeadline, "", &big);
    }
  }
  ::usleep(300 * 1000);
  ::kill(child, SIGKILL);
  // Waiting for the child's end reaps it and ensures that no write is still running when the file
  // is read.
  int status = 0;
  ::waitpid(child, &status, 0);

  VersionedCraftingState out;
  auto st = Store()->Read(kNoDeadline, "", &out);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The 20000 generated variables plus "A" from the sample make 20001; a shorter count would mean
  // a partial state.
  EXPECT_EQ(out.crafting_state->attestation().env_vars_size(), 20001);
}

TEST(DefaultLocalStatePath, PrivateFolderInTheTemporaryFolder) {
  auto tmp = base::TempDir::Create("qb-tmpdir");
  ASSERT_TRUE(tmp.has_value());
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv. From then on the pointer
  // serves just to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp->path().c_str(), 1);
  auto dir = tmp->path() / ("quillbeam-" + std::to_string(::geteuid()));

  auto p = DefaultLocalStatePath();
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(*p, dir / "quillbeam-attestation.tmp.json");
  struct stat sb {};
  // lstat examines the entry itself, so a link in the folder's place would not pass for the
  // folder.
  ASSERT_EQ(::lstat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  // A folder left open to others is closed again.
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(DefaultLocalStatePath().has_value());
  ASSERT_EQ(::lstat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  // Someone else's link in its place is refused.
  std::filesystem::remove_all(dir);
  // The link's target is a real folder of the caller's, so the refusal rests on the link alone.
  std::filesystem::create_directory(tmp->path() / "elsewhere");
  std::filesystem::create_directory_symlink(tmp->path() / "elsewhere", dir);
  auto refused = DefaultLocalStatePath();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("is not a folder"), std::string::npos);

  // An unset variable is removed again instead of being set to the empty string, since the two
  // differ for later code in this process.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace qb::crafter
