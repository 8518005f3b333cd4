// Helpers for tests and benchmarks of the signing code: running a program without a
// shell, scratch folders, and issuing test certificates.
#pragma once

#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sigstore/keys.h"
#include "sigstore/x509.h"

// POSIX leaves this declaration to the program; RunProgram passes it on so that the child inherits
// the environment.
extern char** environ;

namespace sigstore::testutil {

struct RunResult {
  // Stays -1 when the program could not be started or did not exit normally, for example when a
  // signal ended it.
  int exit_code = -1;
  std::string out;  // standard output and error together
};

// Runs argv[0] found on PATH with the arguments as given; no shell.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "") {
  RunResult result;
  // Output goes to a file and not a pipe, so a child that writes a lot cannot block while the
  // parent waits for it.
  char tmpl[] = "/tmp/sigstore-run-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both descriptors share one file offset, so output and error text follow each other without
  // overwriting.
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  // A program that prompts for input gets end of file at once and does not hang.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. argv must not be empty,
  // since args[0] names the program, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(fd);
  // A new stream starts at offset 0, whereas fd shares the offset that the child's writes moved.
  std::ifstream in(tmpl, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  result.out = ss.str();
  unlink(tmpl);
  return result;
}

inline bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty entries, which a shell reads as the current directory, are skipped.
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Creates a directory of its own and removes it with its contents at the end of its life. Pass it
// by reference, as the destructor of a copy would remove the same directory.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/sigstore-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Replaces earlier content and returns the full path, ready for use as a program argument.
  std::string Write(const std::string& name, std::string_view data) const {
    std::ofstream(File(name), std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return File(name);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct IssueOptions {
  std::string common_name = "test";
  std::vector<std::string> organizations;
  // Subject alternative names, as OpenSSL writes them ("URI:https://...").
  std::vector<std::string> alt_names;
  bool is_ca = false;
  // Extended key usages as OpenSSL names ("codeSigning", "timeStamping").
  std::vector<std::string> eku;
  bool eku_critical = false;
  bool subject_key_id = true;
  bool authority_key_id = true;
  // Negative offsets lie in the past: the defaults make a certificate valid from one hour ago
  // until 24 hours ahead.
  std::chrono::seconds not_before_offset{-3600};  // relative to now
  std::chrono::seconds not_after_offset{24 * 3600};
  long serial = 1;
};

// Issues a certificate for `subject_key` signed by `issuer_key`; `issuer`
// absent makes it self-signed.
inline Certificate Issue(const PublicKey& subject_key, const PrivateKey& issuer_key,
                         const Certificate* issuer, const IssueOptions& o) {
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), o.serial);
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  X509_time_adj_ex(X509_getm_notBefore(x), 0, long(o.not_before_offset.count()), &now);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, long(o.not_after_offset.count()), &now);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1,
                             0);
  for (const auto& org : o.organizations) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  }
  // The name is copied, so a self-signed certificate must have its subject entries complete before
  // this line.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->get()) : name);
  X509_set_pubkey(x, subject_key.get());
  X509V3_CTX ctx;
  // The context supplies the issuer for the key identifiers. When self-signed that is x itself, so
  // the public key must be set already and subjectKeyIdentifier must be added before
  // authorityKeyIdentifier, which looks it up there.
  X509V3_set_ctx(&ctx, issuer ? issuer->get() : x, x, nullptr, nullptr, 0);
  auto add = [&](const char* ext, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext, value.c_str());
    if (e) {
      // X509_add_ext stores a copy, so e is still ours to free; -1 appends it after the others.
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
  };
  add("basicConstraints", o.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add("keyUsage", o.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (o.subject_key_id) add("subjectKeyIdentifier", "hash");
  if (o.authority_key_id) add("authorityKeyIdentifier", "keyid:always");
  if (!o.alt_names.empty()) {
    std::string v;
    // {"URI:a", "DNS:b"} becomes "URI:a,DNS:b".
    for (const auto& n : o.alt_names) v += (v.empty() ? "" : ",") + n;
    add("subjectAltName", v);
  }
  if (!o.eku.empty()) {
    // Starting with "critical" makes the loop put a comma before the first usage, giving
    // "critical,codeSigning".
    std::string v = o.eku_critical ? "critical" : "";
    for (const auto& u : o.eku) v += (v.empty() ? "" : ",") + u;
    add("extendedKeyUsage", v);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // Ed25519 does its own hashing, so OpenSSL requires a null digest for it.
  X509_sign(x, issuer_key.get(),
            EVP_PKEY_get_base_id(issuer_key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  // The shared pointer takes over x and frees it with X509_free.
  return Certificate(std::shared_ptr<X509>(x, X509_free));
}

}  // namespace sigstore::testutil
