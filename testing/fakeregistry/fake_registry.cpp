/*
 * Gives tests two OCI registries: an in-process fake that answers from memory, and a real
 * docker-registry run as a child process. Requests to the fake go through Impl::Handle, which logs
 * them, offers them to the hook, serves tokens, checks authorization and then looks up manifests
 * or referrers. Test threads and server threads share the fake's manifests, logs, hook and release
 * flag under one mutex. For the real registry, Start must succeed before PutBlob and PutManifest,
 * which reuse its port and login.
 */
#include "fakeregistry/fake_registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/hash.h"
#include "base/process.h"
#include "localserver/running.h"

extern char** environ;

namespace qb::fakeregistry {
namespace {

std::string Sha(const std::string& b) { return "sha256:" + base::Sha256Hex(b); }

std::string B64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // `bits` is the number of bits not yet written, minus six, so a character is due whenever it
  // reaches zero or more. For "a" (97), bits goes to 2, 97 >> 2 = 24 writes "Y", and bits ends at
  // -4.
  int val = 0, bits = -6;
  for (unsigned char c : s) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Writes the two or four bits left over, filled with zeros on the right. For "a" that is (97 <<
  // 8) >> 4, whose low six bits are 16, or "Q"; padding then makes "YQ==".
  if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

}  // namespace

// Binds to port 0 so that the kernel picks a port, then reads the choice back with getsockname.
// The socket is closed before returning so that the caller can bind the port; nothing reserves it
// in between.
base::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    close(fd);
    return base::Fail(base::ErrnoError("bind", e));
  }
  close(fd);
  return int(ntohs(a.sin_port));
}

std::string ImageManifest(const std::string& config_type, const std::string& config_digest,
                          const std::string& artifact_type, const std::string& subject_digest,
                          long long subject_size) {
  // The ordered type writes keys in the order they are added. The digest is taken over these exact
  // bytes, so reordering the lines below changes the digest.
  nlohmann::ordered_json m;
  m["schemaVersion"] = 2;
  m["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  if (!artifact_type.empty()) m["artifactType"] = artifact_type;
  m["config"] = {{"mediaType", config_type}, {"size", 2}, {"digest", config_digest}};
  m["layers"] = nlohmann::ordered_json::array();
  // Without a subject digest the field is left out and subject_size is ignored. Such a manifest is
  // not listed as a referrer of anything.
  if (!subject_digest.empty()) {
    m["subject"] = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                    {"size", subject_size},
                    {"digest", subject_digest}};
  }
  return m.dump();
}

// opts is filled before the server starts, so handlers read it without the lock; repos, requests,
// authorizations, hook and released need mu.
struct FakeRegistry::Impl {
  Options opts;
  httplib::Server server;
  std::optional<localserver::Running> running;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  struct Stored {
    std::string bytes, media_type;
  };
  // A tagged manifest is stored twice, under its digest and under its tag, so one lookup serves
  // both kinds of reference.
  std::map<std::string, std::map<std::string, Stored>> repos;  // repo -> ref -> manifest
  std::vector<std::string> requests;
  std::vector<std::string> authorizations;
  Hook hook;
  std::string token = "tok-" + std::to_string(::getpid());

  // Compares the whole header, scheme included, so "basic" in lower case does not match. With an
  // auth setting other than "basic" or "bearer", every request is let in.
  bool Authorized(const httplib::Request& req) const {
    const std::string got = req.get_header_value("Authorization");
    if (opts.auth == "basic") return got == "Basic " + B64(opts.user + ":" + opts.password);
    if (opts.auth == "bearer") return got == "Bearer " + token;
    return true;
  }

  // Handles every HTTP method alike: routing looks at the path only, and manifests enter the store
  // through FakeRegistry::Put, not through an HTTP PUT.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Hook h;
    {
      std::lock_guard lock(mu);
      std::string line = req.method + " " + req.path;
      if (!req.params.empty()) {
        line += "?";
        bool first = true;
        // httplib keeps the parameters decoded and sorted by name, so the logged line can differ
        // from what was sent: "?b=2&a=1" is logged as "?a=1&b=2".
        for (const auto& [k, v] : req.params) {
          line += (first ? "" : "&") + k + "=" + v;
          first = false;
        }
      }
      requests.push_back(line);
      // Requests without the header add nothing here, so this list can be shorter than `requests`
      // and its indexes need not match.
      if (req.has_header("Authorization")) {
        authorizations.push_back(req.get_header_value("Authorization"));
      }
      h = hook;
    }
    // Runs on a copy and outside the lock, so a hook may call Put() or Requests(). Returning true
    // means it has filled in the response; false continues with the normal handling.
    if (h && h(req, res)) return;
    // Comes before the Authorized check because a client has no bearer token yet when it asks for
    // one; this path takes the user and password instead.
    if (req.path == "/token") {
      if (!req.has_header("Authorization") || req.get_header_value("Authorization") !=
                                                  "Basic " + B64(opts.user + ":" + opts.password)) {
        res.status = 401;
        return;
      }
      res.set_content(
          fmt::format(R"({{"token":"{}","expires_in":{}}})", token, opts.token_expires_in),
          "application/json");
      return;
    }
    if (!Authorized(req)) {
      res.status = 401;
      if (opts.auth == "basic") {
        res.set_header("WWW-Authenticate", R"(Basic realm="fake")");
      } else {
        res.set_header(
            "WWW-Authenticate",
            fmt::format(R"(Bearer realm="http://127.0.0.1:{}/token",service="fake,registry")",
                        port));
      }
      res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})",
                      "application/json");
      return;
    }
    const std::string& p = req.path;
    auto man = p.find("/manifests/");
    auto refs = p.find("/referrers/");
    if (p.rfind("/v2/", 0) != 0) {
      res.status = 404;
      return;
    }
    if (man != std::string::npos) {
      // Searching for the marker allows slashes in repository names. In "/v2/a/b/manifests/v1" the
      // marker is at 7, so repo is the 3 characters from 4, "a/b", and ref starts at 7 + 11 = 18,
      // "v1".
      std::string repo = p.substr(4, man - 4), ref = p.substr(man + 11);
      std::lock_guard lock(mu);
      auto r = repos.find(repo);
      if (r == repos.end() || !r->second.contains(ref)) {
        res.status = 404;
        res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})",
                        "application/json");
        return;
      }
      const Stored& s = r->second.at(ref);
      res.set_header("Docker-Content-Digest", Sha(s.bytes));
      res.set_content(s.bytes, s.media_type.c_str());
      return;
    }
    if (refs != std::string::npos) {
      if (!opts.referrers_api) {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
        return;
      }
      {
        // Holds the answer back until Release() or until the stall time is over, then continues
        // either way. The wait gives up mu, so other requests proceed meanwhile. This scope must
        // end before mu is locked again below, as the mutex is not recursive.
        std::unique_lock lock(mu);
        cv.wait_for(lock, opts.referrers_stall, [&] { return released; });
      }
      std::string repo = p.substr(4, refs - 4), digest = p.substr(refs + 11);
      nlohmann::ordered_json idx;
      idx["schemaVersion"] = 2;
      idx["mediaType"] = "application/vnd.oci.image.index.v1+json";
      idx["manifests"] = nlohmann::ordered_json::array();
      std::lock_guard lock(mu);
      // An unknown repository gives an empty index with status 200, not a 404.
      if (auto r = repos.find(repo); r != repos.end()) {
        for (const auto& [ref, s] : r->second) {
          // Skips tag entries; otherwise a tagged manifest would be listed twice.
          if (ref.rfind("sha256:", 0) != 0) continue;
          // With exceptions turned off, bytes that are not JSON give a discarded value, which
          // fails is_object() and is skipped.
          auto m = nlohmann::json::parse(s.bytes, nullptr, false);
          if (!m.is_object() || !m.contains("subject") ||
              m["subject"].value("digest", "") != digest)
            continue;
          // A manifest without an artifactType is listed under its config's media type.
          std::string type = m.value("artifactType", "");
          if (type.empty() && m.contains("config")) type = m["config"].value("mediaType", "");
          idx["manifests"].push_back({{"mediaType", s.media_type},
                                      {"size", s.bytes.size()},
                                      {"digest", ref},
                                      {"artifactType", type}});
        }
      }
      res.set_content(idx.dump(), "application/vnd.oci.image.index.v1+json");
      return;
    }
    res.status = 404;
  }
};

FakeRegistry::FakeRegistry(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  impl_->server.Get(".*", h);
  impl_->server.Put(".*", h);
  impl_->server.Post(".*", h);
  impl_->server.Delete(".*", h);
  impl_->server.Options(".*", h);
  // The routes are registered before this starts the server, so no request arrives without a
  // handler.
  impl_->running.emplace(impl_->server);
  impl_->port = impl_->running->port();
}

FakeRegistry::~FakeRegistry() {
  // Wakes a referrers request that is still stalled, so that it need not sleep out its time while
  // the server is being stopped.
  Release();
  impl_->running->Stop();
}

std::string FakeRegistry::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Stores the bytes unparsed, so a test can serve a malformed manifest. Putting other bytes under
// an existing tag moves the tag, while the old manifest stays reachable by digest.
std::string FakeRegistry::Put(const std::string& repo, const std::string& bytes,
                              const std::string& media_type, const std::string& tag) {
  std::lock_guard lock(impl_->mu);
  const std::string d = Sha(bytes);
  impl_->repos[repo][d] = {bytes, media_type};
  if (!tag.empty()) impl_->repos[repo][tag] = {bytes, media_type};
  return d;
}

void FakeRegistry::SetHook(Hook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

std::vector<std::string> FakeRegistry::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> FakeRegistry::Authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

void FakeRegistry::Release() {
  {
    // Set under the mutex so that a waiter cannot test the flag, miss the change and then sleep
    // through the notification. The flag is not reset, so later referrers requests do not stall.
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

std::string RealRegistry::Binary() { return base::LookPath("docker-registry"); }

// Writes a config into a new temporary directory, starts the registry on a free port and polls
// until it answers. With `login`, clients must use that user and password.
base::Status RealRegistry::Start(std::optional<std::pair<std::string, std::string>> login) {
  const std::string bin = Binary();
  if (bin.empty()) return base::Fail("docker-registry is not installed");
  dir_ = TRY(base::TempDir::Create("qb-registry"));
  port_ = TRY(FreePort());
  login_ = login;
  std::string auth;
  if (login) {
    const std::string htpasswd = base::LookPath("htpasswd");
    if (htpasswd.empty()) return base::Fail("htpasswd is not installed");
    // -n prints the entry instead of writing a file, -b takes the password from the arguments and
    // -B selects bcrypt, the only hash docker-registry accepts.
    auto r = TRY(base::RunProcess({.argv = {htpasswd, "-Bbn", login->first, login->second}}));
    if (r.exit_code != 0) return base::Fail("htpasswd failed: " + r.stderr_text);
    TRY(base::WriteFileAtomic(dir_->path() / "htpasswd", r.stdout_text, 0600));
    auth = fmt::format("auth:\n  htpasswd:\n    realm: test\n    path: {}\n",
                       (dir_->path() / "htpasswd").string());
  }
  // Without a login `auth` is empty and the section is absent. The spaces in these strings are
  // YAML nesting and must be kept.
  const std::string config = fmt::format(
      "version: 0.1\n"
      "log:\n  level: error\n  accesslog:\n    disabled: true\n"
      "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
      "http:\n  addr: 127.0.0.1:{}\n{}",
      (dir_->path() / "data").string(), port_, auth);
  const std::string cfg_path = (dir_->path() / "config.yml").string();
  TRY(base::WriteFileAtomic(cfg_path, config, 0600));

  std::vector<std::string> args = {bin, "serve", cfg_path};
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must stay unchanged until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error code, so rc is reported instead of errno.
  if (rc != 0) return base::Fail(base::ErrnoError("starting docker-registry", rc));
  // Stored before polling, so the destructor also ends the child when Start fails later on.
  pid_ = pid;
  httplib::Client c("127.0.0.1", port_);
  for (int i = 0; i < 500; ++i) {
    // Any HTTP answer counts, including the 401 given when a login is set. The pauses add up to
    // 500 × 20 ms, about ten seconds, before giving up.
    if (auto r = c.Get("/v2/"); r) return base::Ok();
    int st = 0;
    // Zero means the child is still running. Once its pid is returned it has been reaped, and pid_
    // is cleared so that the destructor cannot kill an unrelated process that got the same number.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return base::Fail("docker-registry exited before listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail("docker-registry did not listen");
}

RealRegistry::~RealRegistry() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the child so that no zombie remains, and does so before the members, dir_ among them,
    // are destroyed.
    waitpid(pid_, nullptr, 0);
  }
}

// Uploads in two steps: a POST opens a session and answers 202 with its Location, then a PUT there
// with the bytes and their digest completes it with 201.
base::Result<std::string> RealRegistry::PutBlob(const std::string& repo, const std::string& bytes) {
  httplib::Client c("127.0.0.1", port_);
  if (login_) c.set_basic_auth(login_->first, login_->second);
  const std::string d = Sha(bytes);
  auto start = c.Post(fmt::format("/v2/{}/blobs/uploads/", repo));
  if (!start || start->status != 202) return base::Fail("starting blob upload");
  std::string loc = start->get_header_value("Location");
  if (auto scheme = loc.find("://"); scheme != std::string::npos) {
    loc = loc.substr(loc.find('/', scheme + 3));
  }
  // The Location may already carry a query with upload state, which must be kept, so the digest is
  // then added with "&".
  loc += (loc.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + d;
  auto put = c.Put(loc, bytes, "application/octet-stream");
  if (!put || put->status != 201) return base::Fail("finishing blob upload");
  return d;
}

base::Result<std::string> RealRegistry::PutManifest(const std::string& repo,
                                                    const std::string& reference,
                                                    const std::string& bytes,
                                                    const std::string& media_type) {
  httplib::Client c("127.0.0.1", port_);
  if (login_) c.set_basic_auth(login_->first, login_->second);
  auto put = c.Put(fmt::format("/v2/{}/manifests/{}", repo, reference), bytes, media_type);
  if (!put || put->status != 201) {
    return base::Failf("putting manifest: {}", put ? put->body : "no answer");
  }
  // Computed here from the bytes sent, so the caller gets the digest even when `reference` is a
  // tag.
  return Sha(bytes);
}

}  // namespace qb::fakeregistry
