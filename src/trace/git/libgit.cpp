#include "trace/git/libgit.h"

#include <mutex>

namespace qb::trace::git {

base::Error LibError(int rc) {
  const git_error* e = git_error_last();
  if (e && e->message) return base::Error::New(e->message);
  return base::Errorf("libgit2 error {}", rc);
}

base::Result<RepoPtr> OpenRepository(const std::string& dir) {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
  git_repository* repo = nullptr;
  int rc = git_repository_open_ext(&repo, dir.c_str(), 0, nullptr);
  if (rc < 0) return base::Fail(LibError(rc));
  return RepoPtr(repo);
}

bool ParseOID(const std::string& hex, git_oid& out) {
  if (hex.size() != GIT_OID_HEXSZ) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return git_oid_fromstr(&out, hex.c_str()) == 0;
}

std::string OIDHex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

}  // namespace qb::trace::git
