// Test repositories with really signed commits, made with the git CLI: a
// GPG signature from a key in a temporary GNUPGHOME, an SSH signature
// (gpg.format=ssh), and a pull-request merge commit over a signed feature
// commit. Tests skip themselves when git, gpg or ssh-keygen is absent.
//
//   auto repo = SignedRepo::Create(dir);   // std::nullopt: tools missing
//   repo->Commit("ssh", "feature");        // returns the new hash
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

extern char** environ;

namespace qb::crafter {

class SignedRepo {
 public:
  static std::optional<SignedRepo> Create(const std::filesystem::path& dir) {
    for (const char* tool : {"git", "gpg", "ssh-keygen"}) {
      if (base::LookPath(tool).empty()) return std::nullopt;
    }
    SignedRepo r;
    r.dir_ = dir;
    std::filesystem::create_directories(dir / "repo");
    std::filesystem::create_directories(dir / "gnupg");
    std::filesystem::permissions(dir / "gnupg", std::filesystem::perms::owner_all);
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("GNUPGHOME=") && !kv.starts_with("GIT_")) r.env_.push_back(kv);
    }
    r.env_.push_back("GNUPGHOME=" + (dir / "gnupg").string());
    r.env_.push_back("GIT_CONFIG_NOSYSTEM=1");
    r.env_.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    if (!r.Run({"gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                "Test Signer <signer@example.com>", "ed25519", "sign", "never"})) {
      return std::nullopt;
    }
    if (!r.Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "ssh_key").string()})) {
      return std::nullopt;
    }
    if (!r.Git({"init", "-q", "-b", "main"})) return std::nullopt;
    return r;
  }

  // A commit signed "gpg", "ssh" or unsigned (""); returns its hash.
  std::string Commit(const std::string& how, const std::string& message) {
    base::WriteFileAtomic(dir_ / "repo" / "file.txt", message + "\n");
    Git({"add", "file.txt"});
    std::vector<std::string> args = Identity();
    if (how == "ssh") {
      args.insert(args.end(), {"-c", "gpg.format=ssh", "-c",
                               "user.signingkey=" + (dir_ / "ssh_key.pub").string()});
    } else if (how == "gpg") {
      args.insert(args.end(), {"-c", "user.signingkey=signer@example.com"});
    }
    args.insert(args.end(), {"commit", "-q", "-m", message});
    if (!how.empty()) args.push_back("-S");
    Git(args);
    return Head();
  }

  // A merge commit of `feature_hash` into main, unsigned, as a platform
  // checks out a pull request.
  std::string MergeCommit(const std::string& feature_hash) {
    std::vector<std::string> args = Identity();
    args.insert(args.end(), {"merge", "-q", "--no-ff", "-m", "Merge pull request", feature_hash});
    Git(args);
    return Head();
  }

  bool Git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", (dir_ / "repo").string()});
    return Run(std::move(args));
  }

  std::string Head() {
    auto r = base::RunProcess(
        {.argv = {"git", "-C", (dir_ / "repo").string(), "rev-parse", "HEAD"}, .env = env_});
    std::string out = r ? r->stdout_text : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::filesystem::path path() const { return dir_ / "repo"; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  std::vector<std::string> Identity() const {
    return {"-c", "user.name=Test Signer", "-c", "user.email=signer@example.com"};
  }
  bool Run(std::vector<std::string> argv) {
    auto r = base::RunProcess(
        {.argv = std::move(argv), .env = env_, .timeout = std::chrono::seconds(60)});
    return r && r->exit_code == 0;
  }

  std::filesystem::path dir_;
  std::vector<std::string> env_;
};

}  // namespace qb::crafter
