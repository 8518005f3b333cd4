#include "crafter/git_head.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"

namespace qb::crafter {
namespace {

using R = workflowcontract::v1::CraftingSchema::Runner;

// A repository built in a temporary folder with libgit2.
class TestRepo {
 public:
  TestRepo() : dir_(std::move(*base::TempDir::Create("qb-git-head"))) {
    git_libgit2_init();
    EXPECT_EQ(git_repository_init(&repo_, dir_.path().c_str(), 0), 0) << Err();
  }
  ~TestRepo() {
    git_repository_free(repo_);
    git_libgit2_shutdown();
  }

  const std::filesystem::path& path() const { return dir_.path(); }

  // A commit of one file; moves HEAD when `update_head`.
  std::string Commit(const std::string& message, const std::string& author, int64_t when,
                     bool update_head = true, const std::vector<std::string>& parents = {}) {
    std::ofstream(dir_.path() / "f.txt") << message;
    git_index* idx = nullptr;
    EXPECT_EQ(git_repository_index(&idx, repo_), 0) << Err();
    EXPECT_EQ(git_index_add_bypath(idx, "f.txt"), 0) << Err();
    git_oid tree_id;
    EXPECT_EQ(git_index_write_tree(&tree_id, idx), 0) << Err();
    git_index_write(idx);
    git_index_free(idx);
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, repo_, &tree_id), 0) << Err();
    git_signature* sig = nullptr;
    EXPECT_EQ(git_signature_new(&sig, author.c_str(), (author + "@example.com").c_str(), when, 60),
              0);
    std::vector<git_commit*> parent_objs;
    for (const auto& p : parents) {
      git_oid poid;
      git_oid_fromstr(&poid, p.c_str());
      git_commit* c = nullptr;
      EXPECT_EQ(git_commit_lookup(&c, repo_, &poid), 0) << Err();
      parent_objs.push_back(c);
    }
    std::vector<const git_commit*> cparents(parent_objs.begin(), parent_objs.end());
    git_oid oid;
    EXPECT_EQ(git_commit_create(&oid, repo_, update_head ? "HEAD" : nullptr, sig, sig, nullptr,
                                message.c_str(), tree, cparents.size(), cparents.data()),
              0)
        << Err();
    for (auto* c : parent_objs) git_commit_free(c);
    git_signature_free(sig);
    git_tree_free(tree);
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &oid);
    return buf;
  }

  // A commit carrying a signature block, made the head of "main".
  std::string SignedCommit(const std::string& message, const std::string& signature) {
    std::string unsigned_id = Commit(message, "Signer", 1700000000, /*update_head=*/false);
    git_oid oid;
    git_oid_fromstr(&oid, unsigned_id.c_str());
    git_odb* odb = nullptr;
    git_repository_odb(&odb, repo_);
    git_odb_object* obj = nullptr;
    EXPECT_EQ(git_odb_read(&obj, odb, &oid), 0) << Err();
    std::string content(static_cast<const char*>(git_odb_object_data(obj)),
                        git_odb_object_size(obj));
    git_odb_object_free(obj);
    git_odb_free(odb);
    git_oid signed_oid;
    EXPECT_EQ(git_commit_create_with_signature(&signed_oid, repo_, content.c_str(),
                                               signature.c_str(), "gpgsig"),
              0)
        << Err();
    git_reference* ref = nullptr;
    EXPECT_EQ(git_reference_create(&ref, repo_, "refs/heads/master", &signed_oid, 1, nullptr), 0)
        << Err();
    git_reference_free(ref);
    git_repository_set_head(repo_, "refs/heads/master");
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &signed_oid);
    return buf;
  }

  void AddRemote(const std::string& name, const std::string& url) {
    git_remote* r = nullptr;
    EXPECT_EQ(git_remote_create(&r, repo_, name.c_str(), url.c_str()), 0) << Err();
    git_remote_free(r);
  }

  void SetConfig(const std::string& key, const std::string& value) {
    git_config* cfg = nullptr;
    EXPECT_EQ(git_repository_config(&cfg, repo_), 0);
    EXPECT_EQ(git_config_set_string(cfg, key.c_str(), value.c_str()), 0) << Err();
    git_config_free(cfg);
  }

 private:
  static std::string Err() {
    const git_error* e = git_error_last();
    return e ? e->message : "";
  }
  base::TempDir dir_;
  git_repository* repo_ = nullptr;
};

std::map<std::string, std::string> RemotesOf(const HeadCommit& head) {
  std::map<std::string, std::string> out;
  for (const auto& r : head.remotes) out[r.name] = r.url;
  return out;
}

TEST(GitHead, NoHeadIsNoFailure) {
  auto outside = base::TempDir::Create("qb-no-repo");
  ASSERT_TRUE(outside.has_value());
  auto none = ReadGitHead(outside->path());
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  TestRepo fresh;
  auto empty = ReadGitHead(fresh.path());
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_FALSE(empty->has_value());
  auto record = GitRepoHead(fresh.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->has_value());
}

TEST(GitHead, UnsupportedFormatsGiveNoHead) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> config;
  };
  const Case kCases[] = {
      {"newer format version", {{"core.repositoryformatversion", "9"}}},
      {"unknown extension", {{"core.repositoryformatversion", "1"}, {"extensions.qbunknown", "x"}}},
      {"extension without version",
       {{"core.repositoryformatversion", "0"}, {"extensions.worktreeconfig", "true"}}},
  };
  for (const auto& c : kCases) {
    TestRepo repo;
    repo.Commit("one\n", "Alice", 1700000000);
    for (const auto& [k, v] : c.config) repo.SetConfig(k, v);
    auto got = ReadGitHead(repo.path());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_FALSE(got->has_value()) << c.name;
  }
}

TEST(GitHead, HeadCommitFromSubfolder) {
  TestRepo repo;
  std::string first = repo.Commit("first\n", "Alice", 1700000000);
  std::string head = repo.Commit("second line\n\nbody\n", "Bob", 1700000100, true, {first});
  std::filesystem::create_directories(repo.path() / "sub" / "dir");

  auto got = ReadGitHead(repo.path() / "sub" / "dir");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const HeadCommit& h = **got;
  EXPECT_EQ(h.hash, head);
  EXPECT_EQ(h.author_name, "Bob");
  EXPECT_EQ(h.author_email, "Bob@example.com");
  EXPECT_EQ(h.message, "second line\n\nbody\n");
  EXPECT_EQ(h.date, std::chrono::system_clock::time_point(std::chrono::seconds(1700000100)));
  EXPECT_EQ(h.signature, "");
  EXPECT_TRUE(h.remotes.empty());

  ::attestation::v1::Commit rec = ToCommitRecord(h);
  EXPECT_EQ(rec.hash(), head);
  EXPECT_EQ(rec.date().seconds(), 1700000100);
  EXPECT_FALSE(rec.has_platform_verification());
}

TEST(GitHead, SignatureBlock) {
  TestRepo repo;
  const std::string sig =
      "-----BEGIN PGP SIGNATURE-----\n\niQEzBAABCAAdFiEE\n=abcd\n-----END PGP SIGNATURE-----";
  std::string id = repo.SignedCommit("signed\n", sig);
  auto got = ReadGitHead(repo.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->hash, id);
  EXPECT_EQ((*got)->signature, sig);
}

TEST(GitHead, RemotesWithoutCredentials) {
  TestRepo repo;
  repo.Commit("one\n", "Alice", 1700000000);
  repo.AddRemote("origin", "https://user:secret@github.com/o/r.git");
  repo.AddRemote("useronly", "https://token@gitlab.example.com/o/r.git");
  repo.AddRemote("ssh", "ssh://git@host.example.com:2222/o/r.git");
  repo.AddRemote("scp", "git@github.com:o/r.git");
  repo.AddRemote("plain", "https://github.com/o/r");
  repo.AddRemote("local", "/srv/git/r.git");
  // A remote with fetch rules but no URL is left out.
  repo.SetConfig("remote.nourl.fetch", "+refs/heads/*:refs/remotes/nourl/*");

  auto got = ReadGitHead(repo.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  std::map<std::string, std::string> want = {
      {"origin", "https://github.com/o/r.git"},
      {"useronly", "https://gitlab.example.com/o/r.git"},
      {"ssh", "ssh://host.example.com:2222/o/r.git"},
      {"scp", "git@github.com:o/r.git"},
      {"plain", "https://github.com/o/r"},
      {"local", "/srv/git/r.git"},
  };
  EXPECT_EQ(RemotesOf(**got), want);
}

TEST(GitHead, UncleanableRemoteFailsTheReading) {
  TestRepo repo;
  repo.Commit("one\n", "Alice", 1700000000);
  // An scp-like remote with its own user is read without it.
  repo.AddRemote("deploy", "deploy@host.example.com:o/r.git");
  auto got = ReadGitHead(repo.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(RemotesOf(**got),
            (std::map<std::string, std::string>{{"deploy", "host.example.com:o/r.git"}}));
  repo.AddRemote("broken", "https://host.example.com:bad/o/r.git");
  got = ReadGitHead(repo.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().Message().starts_with("sanitizing remote url: parsing remote url: parse "
                                        "\"https://host.example.com:bad/o/r.git\": "))
      << got.error().Message();
}

TEST(SanitizeRemoteURL, Forms) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  };
  const Case kCases[] = {
      {"https://u:p@h/x", "https://h/x"},
      {"ssh://git@h/x", "ssh://h/x"},
      {"git@h:x/y.git", "git@h:x/y.git"},
      {"h:x", "h:x"},
      // Another user than git is an organisation or a person: dropped.
      {"alice@h:x", "h:x"},
      {"myorg@vs-ssh.visualstudio.com:v3/myorg/proj/repo",
       "vs-ssh.visualstudio.com:v3/myorg/proj/repo"},
      {"a@b@h:x", "h:x"},
      {"alice@:x", nullptr},
      {"https://h:bad/x", nullptr},
  };
  for (const auto& c : kCases) {
    auto got = SanitizeRemoteURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_TRUE(got.error().Message().starts_with("parsing remote url: ")) << c.in;
    }
  }
}

// A remote URL that does not parse is refused without its password (nor
// its user name) in the message, whatever part of it fails.
TEST(SanitizeRemoteURL, RefusalNeverShowsTheCredentials) {
  const std::string kPassword = "hunter2-planted-Pw9";
  struct Case {
    std::string in;
    std::string shown;  // the URL the message quotes
  };
  const Case kCases[] = {
      {"https://deploy:" + kPassword + "@host.example.com:bad/o/r.git",
       "\"https://host.example.com:bad/o/r.git\""},
      {"https://deploy:" + kPassword + "@host.example.com/o/%zz.git",
       "\"https://host.example.com/o/%zz.git\""},
      {"https://deploy:" + kPassword + "@host example.com/o/r.git",
       "\"https://host example.com/o/r.git\""},
      {"https://deploy:" + kPassword + "%zz@host.example.com/o/r.git",
       "\"https://host.example.com/o/r.git\": net/url: invalid userinfo"},
      {"https://deploy:" + kPassword + " x@host.example.com/o/r.git",
       "\"https://host.example.com/o/r.git\": net/url: invalid userinfo"},
      {"https://deploy:" + kPassword + "#x@host.example.com/o/r.git",
       "\"https://host.example.com/o/r.git\": net/url: invalid userinfo"},
      {"https://deploy:pa/" + kPassword + "@host.example.com:bad/o/r.git",
       "\"https://host.example.com:bad/o/r.git\""},
  };
  for (const auto& c : kCases) {
    auto got = SanitizeRemoteURL(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    const std::string msg = got.error().Message();
    EXPECT_EQ(msg.find(kPassword), std::string::npos) << msg;
    EXPECT_EQ(msg.find("deploy"), std::string::npos) << msg;
    EXPECT_TRUE(msg.starts_with("parsing remote url: parse " + c.shown)) << msg;
  }
}

// A runner with a chosen kind and verdict.
class FakeRunner : public runners::Generic {
 public:
  FakeRunner(runners::RunnerType kind, std::optional<runners::CommitVerification> verdict)
      : kind_(kind), verdict_(std::move(verdict)) {}
  runners::RunnerType ID() const override { return kind_; }
  std::optional<runners::CommitVerification> VerifyCommitSignature(
      runners::Deadline deadline, std::string_view hash) const override {
    asked_hash = std::string(hash);
    asked_deadline = deadline;
    return verdict_;
  }
  mutable std::string asked_hash;
  mutable runners::Deadline asked_deadline{};

 private:
  runners::RunnerType kind_;
  std::optional<runners::CommitVerification> verdict_;
};

TEST(HeadForNewState, PullRequestHeadOnGitHub) {
  TestRepo repo;
  std::string base = repo.Commit("base\n", "Alice", 1700000000);
  std::string pr = repo.Commit("pr change\n", "Carol", 1700000200, /*update_head=*/false, {base});
  std::string merge = repo.Commit("Merge pr into base\n", "GitHub", 1700000300, true, {base, pr});
  repo.AddRemote("origin", "https://x:y@github.com/o/r.git");
  const std::string missing = std::string(40, 'a');

  auto event_dir = base::TempDir::Create("qb-event");
  ASSERT_TRUE(event_dir.has_value());
  auto event_file = [&](const std::string& sha) {
    auto p = event_dir->path() / ("event-" + sha + ".json");
    std::ofstream(p) << R"({"pull_request": {"head": {"sha": ")" << sha << R"("}}})";
    return p.string();
  };

  struct Case {
    const char* name;
    runners::RunnerType kind;
    std::map<std::string, std::string> env;
    std::string want_hash;
    std::string want_author;
  };
  const Case kCases[] = {
      {"pull request head replaces the merge commit",
       R::GITHUB_ACTION,
       {{"GITHUB_EVENT_NAME", "pull_request"}, {"GITHUB_EVENT_PATH", event_file(pr)}},
       pr,
       "Carol"},
      {"pull_request_target keeps the checkout",
       R::GITHUB_ACTION,
       {{"GITHUB_EVENT_NAME", "pull_request_target"}, {"GITHUB_EVENT_PATH", event_file(pr)}},
       merge,
       "GitHub"},
      {"other runners keep the checkout",
       R::JENKINS_JOB,
       {{"GITHUB_EVENT_NAME", "pull_request"}, {"GITHUB_EVENT_PATH", event_file(pr)}},
       merge,
       "GitHub"},
      {"shallow clone: hash only",
       R::GITHUB_ACTION,
       {{"GITHUB_EVENT_NAME", "pull_request"}, {"GITHUB_EVENT_PATH", event_file(missing)}},
       missing,
       "GitHub"},
      {"unreadable event file",
       R::GITHUB_ACTION,
       {{"GITHUB_EVENT_NAME", "pull_request"}, {"GITHUB_EVENT_PATH", "/nonexistent/event.json"}},
       merge,
       "GitHub"},
  };
  for (const auto& c : kCases) {
    FakeRunner runner(c.kind, std::nullopt);
    auto got = HeadForNewState(repo.path(), runner, base::Logger(), runners::MapEnv(c.env));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    ASSERT_TRUE(got->has_value()) << c.name;
    const auto& commit = **got;
    EXPECT_EQ(commit.hash(), c.want_hash) << c.name;
    EXPECT_EQ(commit.author_name(), c.want_author) << c.name;
    ASSERT_EQ(commit.remotes_size(), 1) << c.name;
    EXPECT_EQ(commit.remotes(0).url(), "https://github.com/o/r.git") << c.name;
    EXPECT_FALSE(commit.has_platform_verification()) << c.name;
    EXPECT_EQ(runner.asked_hash, c.want_hash) << c.name;
  }
}

TEST(HeadForNewState, PlatformVerdict) {
  TestRepo repo;
  std::string head = repo.Commit("one\n", "Alice", 1700000000);
  using VS = runners::VerificationStatus;
  using CV = ::attestation::v1::Commit::CommitVerification;
  struct Case {
    const char* name;
    VS status;
    CV::VerificationStatus want;
    bool want_warning;
  };
  const Case kCases[] = {
      {"verified", VS::kVerified, CV::verified, false},
      {"unverified", VS::kUnverified, CV::unverified, false},
      {"unavailable", VS::kUnavailable, CV::unavailable, true},
      {"not applicable", VS::kNotApplicable, CV::not_applicable, false},
      {"unknown number", static_cast<VS>(9), CV::unspecified, false},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> lines;
    base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                     base::Level::kWarn);
    FakeRunner runner(R::JENKINS_JOB, runners::CommitVerification{.attempted = true,
                                                                  .status = c.status,
                                                                  .reason = "no token",
                                                                  .platform = "github",
                                                                  .key_id = "K1",
                                                                  .signature_algorithm = "gpg"});
    auto before = std::chrono::system_clock::now();
    auto got = HeadForNewState(repo.path(), runner, log, runners::MapEnv({}));
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.name;
    const auto& v = (*got)->platform_verification();
    EXPECT_TRUE((*got)->has_platform_verification()) << c.name;
    EXPECT_EQ(v.status(), c.want) << c.name;
    EXPECT_TRUE(v.attempted());
    EXPECT_EQ(v.reason(), "no token");
    EXPECT_EQ(v.platform(), "github");
    EXPECT_EQ(v.key_id(), "K1");
    EXPECT_EQ(v.signature_algorithm(), "gpg");
    EXPECT_EQ(runner.asked_hash, head);
    EXPECT_GE(runner.asked_deadline, before + std::chrono::seconds(9)) << c.name;
    EXPECT_LE(runner.asked_deadline, std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (c.want_warning) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(
          lines[0],
          "WRN commit signature verification unavailable platform=github reason=\"no token\"");
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST(OverrideHeadWithPRCommit, OutsideARepositoryOverridesTheHash) {
  auto outside = base::TempDir::Create("qb-no-repo");
  ASSERT_TRUE(outside.has_value());
  HeadCommit head{.hash = "old", .author_name = "Merge"};
  std::vector<std::string> lines;
  base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                   base::Level::kDebug);
  OverrideHeadWithPRCommit(head, outside->path(), "new", log);
  EXPECT_EQ(head.hash, "new");
  EXPECT_EQ(head.author_name, "Merge");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
                  "DBG \"could not open repo for PR head metadata, overriding hash only\"") ||
              lines[0].starts_with("DBG could not open repo for PR head metadata"))
      << lines[0];
}

}  // namespace
}  // namespace qb::crafter
