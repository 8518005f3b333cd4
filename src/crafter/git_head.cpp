#include "crafter/git_head.h"

#include <git2.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/gotext.h"
#include "base/url_credentials.h"
#include "crafter/runners/url.h"

namespace qb::crafter {
namespace {

using Verification = ::attestation::v1::Commit::CommitVerification;
using runners::RunnerType;

void InitLibgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Checkouts in CI containers often belong to another user. We only read
    // the head and the remotes and never run anything the repository's
    // configuration names, so the ownership check would only lose the head.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  });
}

std::string LastGitMessage() {
  const git_error* e = git_error_last();
  return e && e->message ? std::string(e->message) : std::string("unknown error");
}

base::Error GitError(int code) { return base::Errorf("{} (code {})", LastGitMessage(), code); }

struct RepoFree {
  void operator()(git_repository* r) const { git_repository_free(r); }
};
struct RefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
struct CommitFree {
  void operator()(git_commit* c) const { git_commit_free(c); }
};
struct RemoteFree {
  void operator()(git_remote* r) const { git_remote_free(r); }
};
struct ConfigFree {
  void operator()(git_config* c) const { git_config_free(c); }
};
// Freeing the repository closes its object storage and with it every open
// pack file, on each way out.
using Repo = std::unique_ptr<git_repository, RepoFree>;
using Ref = std::unique_ptr<git_reference, RefFree>;
using Commit = std::unique_ptr<git_commit, CommitFree>;
using GitRemote = std::unique_ptr<git_remote, RemoteFree>;
using Config = std::unique_ptr<git_config, ConfigFree>;

enum class OpenOutcome { kOpened, kNoRepository, kFailed };

struct Opened {
  OpenOutcome outcome = OpenOutcome::kFailed;
  Repo repo;
  std::optional<base::Error> error;
};

// A format version 0 repository may not declare extensions; one that does
// was written by a tool whose layout we cannot vouch for.
bool DeclaresExtensionsWithoutVersion(git_repository* repo) {
  git_config* raw_cfg = nullptr;
  git_config* local = nullptr;
  if (git_repository_config(&raw_cfg, repo) != 0) return false;
  Config cfg(raw_cfg);
  if (git_config_open_level(&local, cfg.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) return false;
  Config local_cfg(local);
  int32_t version = 0;
  if (git_config_get_int32(&version, local_cfg.get(), "core.repositoryformatversion") != 0) {
    version = 0;
  }
  if (version != 0) return false;
  git_config_iterator* it = nullptr;
  if (git_config_iterator_glob_new(&it, local_cfg.get(), "^extensions\\.") != 0) return false;
  git_config_entry* entry = nullptr;
  bool any = git_config_next(&entry, it) == 0;
  git_config_iterator_free(it);
  return any;
}

Opened OpenRepository(const std::filesystem::path& folder) {
  InitLibgit2();
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, folder.c_str(), 0, nullptr);
  if (rc == GIT_ENOTFOUND) return {OpenOutcome::kNoRepository, nullptr, std::nullopt};
  if (rc != 0) {
    std::string msg = LastGitMessage();
    if (msg.starts_with("unsupported repository version") ||
        msg.starts_with("unsupported extension name")) {
      return {OpenOutcome::kNoRepository, nullptr, std::nullopt};
    }
    return {OpenOutcome::kFailed, nullptr, base::Errorf("{} (code {})", msg, rc)};
  }
  Repo repo(raw);
  if (DeclaresExtensionsWithoutVersion(repo.get())) {
    return {OpenOutcome::kNoRepository, nullptr, std::nullopt};
  }
  return {OpenOutcome::kOpened, std::move(repo), std::nullopt};
}

std::string OidText(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return buf;
}

// Fills the commit's own fields (everything but the remotes and verdict).
void FillFromCommit(HeadCommit& head, git_repository* repo, git_commit* commit) {
  const git_oid* oid = git_commit_id(commit);
  head.hash = OidText(oid);
  const git_signature* author = git_commit_author(commit);
  head.author_email = author && author->email ? author->email : "";
  head.author_name = author && author->name ? author->name : "";
  head.date =
      std::chrono::system_clock::time_point(std::chrono::seconds(author ? author->when.time : 0));
  const char* msg = git_commit_message_raw(commit);
  head.message = msg ? msg : "";
  head.signature.clear();
  git_buf sig = GIT_BUF_INIT;
  git_buf signed_data = GIT_BUF_INIT;
  git_oid id = *oid;
  if (git_commit_extract_signature(&sig, &signed_data, repo, &id, nullptr) == 0) {
    head.signature.assign(sig.ptr, sig.size);
  }
  git_buf_dispose(&sig);
  git_buf_dispose(&signed_data);
}

}  // namespace

base::Result<std::string> SanitizeRemoteURL(std::string_view url) {
  auto parsed = runners::Url::Parse(url);
  if (parsed) {
    parsed->user.reset();
    return parsed->String();
  }
  // The scp-like short form ("[user@]host:path": a colon before any slash)
  // is no URL. The conventional user "git" names nobody and stays, as
  // recorded attestations hold it; any other user (an organisation, a
  // person) is dropped as from a URL.
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    size_t at = url.rfind('@', colon);
    if (at != std::string_view::npos && at + 1 < colon) {
      if (url.substr(0, at) == "git") return std::string(url);
      return std::string(url.substr(at + 1));
    }
  }
  // The error quotes the URL: it is told without its user information,
  // which may hold a password (a URL that fails to parse is still a
  // configured remote).
  std::string shown = base::StripUrlUserinfo(url);
  if (shown == url) return base::Fail(base::Wrap("parsing remote url", parsed.error()));
  auto reparsed = runners::Url::Parse(shown);
  if (!reparsed) return base::Fail(base::Wrap("parsing remote url", reparsed.error()));
  return base::Failf("parsing remote url: parse {}: net/url: invalid userinfo", base::Quote(shown));
}

base::Result<std::optional<HeadCommit>> ReadGitHead(const std::filesystem::path& folder,
                                                    const base::Logger& logger) {
  (void)logger;
  Opened opened = OpenRepository(folder);
  if (opened.outcome == OpenOutcome::kNoRepository) return std::optional<HeadCommit>();
  if (opened.outcome == OpenOutcome::kFailed) {
    return base::Fail(base::Wrap("opening repository", *opened.error));
  }
  git_repository* repo = opened.repo.get();

  git_reference* raw_ref = nullptr;
  int rc = git_repository_head(&raw_ref, repo);
  if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) return std::optional<HeadCommit>();
  if (rc != 0) return base::Fail(base::Wrap("finding repo head", GitError(rc)));
  Ref ref(raw_ref);

  const git_oid* target = git_reference_target(ref.get());
  if (target == nullptr) {
    return base::Fail(base::Wrap("finding head commit", base::Error::New("HEAD has no target")));
  }
  git_commit* raw_commit = nullptr;
  rc = git_commit_lookup(&raw_commit, repo, target);
  if (rc != 0) return base::Fail(base::Wrap("finding head commit", GitError(rc)));
  Commit commit(raw_commit);

  HeadCommit head;
  FillFromCommit(head, repo, commit.get());

  git_strarray names{};
  rc = git_remote_list(&names, repo);
  if (rc != 0) return base::Fail(base::Wrap("getting remotes", GitError(rc)));
  std::unique_ptr<git_strarray, void (*)(git_strarray*)> names_guard(&names, git_strarray_dispose);
  for (size_t i = 0; i < names.count; ++i) {
    git_remote* raw_remote = nullptr;
    // A remote whose configuration does not load (bad fetch rules, no URL)
    // is no remote we can name.
    if (git_remote_lookup(&raw_remote, repo, names.strings[i]) != 0) continue;
    GitRemote remote(raw_remote);
    const char* u = git_remote_url(remote.get());
    if (u == nullptr || *u == '\0') continue;
    auto clean = SanitizeRemoteURL(u);
    if (!clean) return base::Fail(base::Wrap("sanitizing remote url", clean.error()));
    head.remotes.push_back(CommitRemote{names.strings[i], std::move(*clean)});
  }
  return std::optional<HeadCommit>(std::move(head));
}

::attestation::v1::Commit ToCommitRecord(const HeadCommit& head) {
  ::attestation::v1::Commit c;
  c.set_hash(head.hash);
  c.set_author_email(head.author_email);
  c.set_author_name(head.author_name);
  auto since_epoch = head.date.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  c.mutable_date()->set_seconds(secs.count());
  c.mutable_date()->set_nanos(static_cast<int32_t>(nanos.count()));
  c.set_message(head.message);
  c.set_signature(head.signature);
  if (head.platform_verification) {
    *c.mutable_platform_verification() = *head.platform_verification;
  }
  for (const CommitRemote& r : head.remotes) {
    auto* out = c.add_remotes();
    out->set_name(r.name);
    out->set_url(r.url);
  }
  return c;
}

base::Result<std::optional<::attestation::v1::Commit>> GitRepoHead(
    const std::filesystem::path& folder, const base::Logger& logger) {
  std::optional<HeadCommit> head = TRY(ReadGitHead(folder, logger));
  if (!head) return std::optional<::attestation::v1::Commit>();
  return std::optional<::attestation::v1::Commit>(ToCommitRecord(*head));
}

std::string ResolveGitHubPRHeadSHA(const runners::EnvLookup& env) {
  if (env("GITHUB_EVENT_NAME") != "pull_request") return {};
  std::string path = env("GITHUB_EVENT_PATH");
  if (path.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text) return {};
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto pr = doc.find("pull_request");
  if (pr == doc.end() || !pr->is_object()) return {};
  auto head = pr->find("head");
  if (head == pr->end() || !head->is_object()) return {};
  auto sha = head->find("sha");
  if (sha == head->end() || !sha->is_string()) return {};
  return sha->get<std::string>();
}

void OverrideHeadWithPRCommit(HeadCommit& head, const std::filesystem::path& folder,
                              std::string_view sha, const base::Logger& logger) {
  Opened opened = OpenRepository(folder);
  if (opened.outcome != OpenOutcome::kOpened) {
    base::Error err = opened.error ? *opened.error : base::Error::New("repository does not exist");
    logger.Debug("could not open repo for PR head metadata, overriding hash only",
                 {{"error", err}, {"sha", sha}});
    head.hash = std::string(sha);
    return;
  }
  git_repository* repo = opened.repo.get();
  git_oid oid;
  git_commit* raw_commit = nullptr;
  std::string sha_text(sha);
  int rc = git_oid_fromstr(&oid, sha_text.c_str());
  if (rc == 0) rc = git_commit_lookup(&raw_commit, repo, &oid);
  if (rc != 0) {
    logger.Debug("PR head commit not in local store (shallow clone?), overriding hash only",
                 {{"error", GitError(rc)}, {"sha", sha}});
    head.hash = sha_text;
    return;
  }
  Commit commit(raw_commit);
  FillFromCommit(head, repo, commit.get());
  logger.Debug("resolved actual PR head commit instead of merge commit", {{"sha", sha}});
}

base::Result<std::optional<::attestation::v1::Commit>> HeadForNewState(
    const std::filesystem::path& folder, const runners::SupportedRunner& runner,
    const base::Logger& logger, const runners::EnvLookup& env) {
  std::optional<HeadCommit> head = TRY(ReadGitHead(folder, logger));
  if (!head) return std::optional<::attestation::v1::Commit>();

  if (runner.ID() == workflowcontract::v1::CraftingSchema::Runner::GITHUB_ACTION) {
    std::string pr_sha = ResolveGitHubPRHeadSHA(env);
    if (!pr_sha.empty() && pr_sha != head->hash) {
      OverrideHeadWithPRCommit(*head, folder, pr_sha, logger);
    }
  }

  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  if (auto verdict = runner.VerifyCommitSignature(deadline, head->hash)) {
    if (verdict->status == runners::VerificationStatus::kUnavailable) {
      logger.Warn("commit signature verification unavailable",
                  {{"platform", verdict->platform}, {"reason", verdict->reason}});
    }
    Verification v;
    v.set_attempted(verdict->attempted);
    switch (verdict->status) {
      case runners::VerificationStatus::kVerified:
        v.set_status(Verification::verified);
        break;
      case runners::VerificationStatus::kUnverified:
        v.set_status(Verification::unverified);
        break;
      case runners::VerificationStatus::kUnavailable:
        v.set_status(Verification::unavailable);
        break;
      case runners::VerificationStatus::kNotApplicable:
        v.set_status(Verification::not_applicable);
        break;
      default:
        v.set_status(Verification::unspecified);
    }
    v.set_reason(verdict->reason);
    v.set_platform(verdict->platform);
    v.set_key_id(verdict->key_id);
    v.set_signature_algorithm(verdict->signature_algorithm);
    head->platform_verification = std::move(v);
  }
  return std::optional<::attestation::v1::Commit>(ToCommitRecord(*head));
}

}  // namespace qb::crafter
