/*
 * Checks the NATS cache backend from its helpers up to a live bucket. Key encoding, error
 * classification, the retry loop and the reconnect signals run without a server, the loop on a
 * fake clock that lets thirty seconds pass at once. The remaining tests share a fixture that
 * starts a real nats-server, connects to it and skips the test where no binary is found. Several
 * of them act through the cache and then look at the bucket or its backing stream with the client
 * library, because the cache reads server faults as misses and its answers alone would prove
 * little.
 */
#include "policies/cache/nats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "policies/cache/recording_logger_for_test.h"
#include "policies/verifier/loaders.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the server
// inherits the environment of the test.
extern char** environ;

namespace qb::policies::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(NatsKeyTest, UrlSafeBase64WithoutPadding) {
  struct Case {
    std::string key;
    std::string want;
  };
  // One, two and three input bytes cover each length of the last group, where padding would
  // otherwise appear: "a" is 0x61, giving the six-bit values 24 and 16, hence "YQ" with no "==".
  // The last case gives 62, 63 and 60, and the first two of these are the values whose characters
  // differ between the two alphabets.
  const Case kCases[] = {
      {"", ""},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"abc", "YWJj"},
      {"quillbeam://prov:org/p", "cXVpbGxiZWFtOi8vcHJvdjpvcmcvcA"},
      {"quillbeam://prov:org/p@sha256:ab", "cXVpbGxiZWFtOi8vcHJvdjpvcmcvcEBzaGEyNTY6YWI"},
      {"\xfb\xff", "-_8"},  // "+/8=" in the standard alphabet
  };
  for (const auto& c : kCases) EXPECT_EQ(EncodeKey(c.key), c.want) << c.key;
}

TEST(NatsErrorTest, RetryableStatuses) {
  struct Case {
    natsStatus status;
    bool want;
  };
  const Case kCases[] = {
      {NATS_CONNECTION_CLOSED, true},
      {NATS_DRAINING, true},
      {NATS_NO_SERVER, true},
      {NATS_TIMEOUT, true},
      {NATS_CONNECTION_DISCONNECTED, true},
      {NATS_NOT_FOUND, false},
      {NATS_ERR, false},
      {NATS_NO_RESPONDERS, false},
  };
  for (const auto& c : kCases) {
    // The status is wrapped before it is classified, since IsRetryable has to find the NatsFailure
    // beneath the context that callers add.
    auto wrapped = base::Wrap("cache: creating or updating bucket b", NatsError(c.status));
    EXPECT_EQ(IsRetryable(wrapped), c.want) << natsStatus_GetText(c.status);
  }
  // The text of an error does not count: without a NatsFailure inside, even one that says
  // "timeout" is not retryable.
  EXPECT_FALSE(IsRetryable(base::Error::New("timeout")));
}

TEST(NatsErrorTest, ReadsTheClientsOwnText) {
  // Finds a port that refuses connections: sin_port is zero, so the kernel picks a free one,
  // getsockname reads it back, and the socket is closed without ever listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);  // nothing listens there now
  natsConnection* nc = nullptr;
  auto url = "nats://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto s = natsConnection_ConnectTo(&nc, url.c_str());
  ASSERT_EQ(s, NATS_NO_SERVER);
  auto err = NatsError(s);
  EXPECT_EQ(err.Message(), "nats: No server available for connection");
  EXPECT_EQ(base::As<NatsFailure>(err)->status, NATS_NO_SERVER);
  // The last client call failed with NATS_NO_SERVER, yet the text must follow the status passed
  // in. The JetStream code is appended only when it is not zero, as the shorter message above
  // shows.
  EXPECT_EQ(NatsError(NATS_NOT_FOUND, 10059).Message(), "nats: Not Found (jetstream error 10059)");
}

// Time moves only when the retry loop pauses or an attempt runs.
struct NatsFakeTime {
  Clock::TimePoint now = std::chrono::steady_clock::now();
  // The callbacks capture `this`, so the NatsFakeTime must stay in place and outlive every Clock
  // and Config made from it. The sleep moves `now` forward and returns without blocking.
  Clock clock() {
    Clock c;
    c.now = [this] { return now; };
    c.sleep = [this](Duration d, std::stop_token) {
      now += d;
      return true;
    };
    return c;
  }
};

TEST(InitWithRetriesTest, CountsAttemptsUntilTheDeadline) {
  NatsFakeTime t;
  auto logger = std::make_shared<RecordingLogger>();
  auto cfg = *BuildConfig({WithTTL(seconds(300)), WithClock(t.clock()), WithLogger(logger)});
  int attempts = 0;
  auto st = InitWithRetries("policies", cfg, [&]() -> base::Status {
    ++attempts;
    // Without this millisecond, attempts would end exactly on multiples of the pause, and the
    // count would hang on how the loop treats a tie with the limit.
    t.now += milliseconds(1);  // an attempt takes a moment
    return base::Fail(NatsError(NATS_TIMEOUT));
  });
  ASSERT_FALSE(st);
  // The numbers fit a pause of 2 s and a limit of 30 s: attempt 15 ends at 14 pauses plus 15 ms,
  // or 28.015 s, and is retried; attempt 16 ends at 30.016 s and is the last.
  EXPECT_EQ(attempts, 16);
  EXPECT_EQ(st.error().Message().rfind(
                "cache: bucket \"policies\" init failed after 30s (16 attempts): nats: ", 0),
            0u)
      << st.error().Message();
  // The deadline failure still carries the last attempt's NatsFailure, so callers can classify it
  // like the plain error.
  EXPECT_TRUE(IsRetryable(st.error()));
  auto lines = logger->Lines();
  // One warning for each attempt that is followed by another; the sixteenth is reported through
  // the returned error instead.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0].rfind("WARN cache: bucket init failed, retrying bucket=policies attempt=1 "
                           "error=nats: ",
                           0),
            0u)
      << lines[0];
}

TEST(InitWithRetriesTest, StopsAtSuccessOrLastingFailure) {
  struct Case {
    const char* name;
    std::vector<natsStatus> results;  // one per attempt, the last repeats
    int want_attempts;
    bool want_ok;
  };
  const Case kCases[] = {
      {"first try", {NATS_OK}, 1, true},
      {"after two time-outs", {NATS_TIMEOUT, NATS_NO_SERVER, NATS_OK}, 3, true},
      {"not retryable", {NATS_ERR}, 1, false},
      {"not retryable after a time-out", {NATS_TIMEOUT, NATS_NOT_FOUND}, 2, false},
  };
  for (const auto& c : kCases) {
    NatsFakeTime t;
    auto cfg = *BuildConfig({WithTTL(seconds(300)), WithClock(t.clock())});
    int attempts = 0;
    auto st = InitWithRetries("b", cfg, [&]() -> base::Status {
      // The index is clamped to the last element, so a loop that ran on too long would show up as
      // a wrong attempt count and not as a read past the end.
      auto s = c.results[std::min<size_t>(attempts, c.results.size() - 1)];
      ++attempts;
      if (s == NATS_OK) return base::Ok();
      return base::Fail(NatsError(s));
    });
    EXPECT_EQ(attempts, c.want_attempts) << c.name;
    EXPECT_EQ(st.has_value(), c.want_ok) << c.name;
    if (!st && !c.want_ok) {
      // A lasting failure comes back as it was, not as a deadline failure.
      EXPECT_EQ(st.error().Message().rfind("nats: ", 0), 0u) << c.name;
    }
  }
}

TEST(ReconnectSignalsTest, DeliversEachSignalThenEndsWhenClosed) {
  ReconnectSignals s;
  s.Send();
  // The connection pointer may be null here, because only the closure is needed to reach the
  // signals.
  ReconnectSignals::OnReconnected(nullptr, &s);
  s.Close();
  s.Send();  // after Close: dropped
  // Signals are counted, not merged: two were sent before Close, so two calls return true although
  // the object is already closed, and the third returns false.
  EXPECT_TRUE(s.Receive({}));
  EXPECT_TRUE(s.Receive({}));
  EXPECT_FALSE(s.Receive({}));

  ReconnectSignals open;
  std::stop_source stop;
  // The stop request may come before the thread enters Receive or while it waits there. Both
  // orders have to end in false, or the join would hang.
  std::thread waiter([&] { EXPECT_FALSE(open.Receive(stop.get_token())); });
  stop.request_stop();
  waiter.join();
}

// A nats-server with JetStream on a free port of 127.0.0.1, killed when the
// test ends however it ends.
class NatsServer {
 public:
  static std::string Binary() {
    for (const char* p : {"/usr/bin/nats-server", "/usr/sbin/nats-server"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return "";
  }

  // Spawns the server with its store and log inside a fresh temporary directory. Success means
  // only that the process was started; it may not listen yet, which is why Connect has to follow.
  base::Status Start() {
    dir_ = TRY(base::TempDir::Create("qb-nats"));
    port_ = TRY(FreePort());
    std::string bin = Binary();
    std::string store = (dir_->path() / "js").string();
    std::string log = (dir_->path() / "server.log").string();
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {bin,         "-js", "-sd", store, "-a",
                                     "127.0.0.1", "-p",  port,  "-l",  log};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so that vector must be complete before this
    // loop and stay unchanged until posix_spawn returns. The null pointer ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number and need not set errno, hence `rc` is passed on.
    if (rc != 0) return base::Fail(base::ErrnoError("starting nats-server", rc));
    return base::Ok();
  }

  // Connects, retrying while the server starts; gives up if it exits.
  base::Result<natsConnection*> Connect() {
    // The caller owns the connection returned. With 1000 tries and 20 ms between them, the pauses
    // alone add up to 20 s before this gives up.
    const std::string url = "nats://127.0.0.1:" + std::to_string(port_);
    // Bounded so a server that never listens fails the test instead of hanging it.
    for (int tries = 0; tries < 1000; ++tries) {
      natsConnection* nc = nullptr;
      if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK) return nc;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child, so its number may be reused by another process. Clearing
        // pid_ keeps the destructor from killing that one.
        pid_ = -1;
        return base::Fail("nats-server exited before accepting connections");
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return base::Fail("nats-server did not accept connections");
  }

  ~NatsServer() {
    // Runs before dir_ is destroyed, so the server is dead and reaped by the time its store
    // directory goes away.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // Binds to port 0 to let the kernel choose, then releases the port, because the server takes a
  // number on its command line and not an open socket.
  static base::Result<int> FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      return base::Fail(base::ErrnoError("bind", e));
    }
    close(fd);
    return ntohs(a.sin_port);
  }

  std::optional<base::TempDir> dir_;
  int port_ = 0;
  // Positive only while there is a child that still has to be killed and waited for.
  pid_t pid_ = -1;
};

// Owns the connection. It stays null when SetUp skips or fails before connecting, and
// natsConnection_Close does not free it, so a test may close it and still leave the release to
// this destructor.
struct Conn {
  natsConnection* nc = nullptr;
  ~Conn() {
    if (nc) natsConnection_Destroy(nc);
  }
};

struct StreamConfig {
  jsStorageType storage;
  int64_t max_age;
  int64_t max_bytes;
  jsDiscardPolicy discard;
  std::string description;
};

// Reads the settings of the stream behind a bucket, which JetStream names "KV_" plus the bucket
// name. The fields are copied out before the stream info is destroyed. The checks are EXPECT
// because ASSERT needs a function returning void; on failure the result is zeroed.
StreamConfig BackingStream(natsConnection* nc, const std::string& bucket) {
  jsCtx* js = nullptr;
  EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr{};
  EXPECT_EQ(js_GetStreamInfo(&si, js, ("KV_" + bucket).c_str(), nullptr, &jerr), NATS_OK);
  StreamConfig out{};
  if (si) {
    out = {si->Config->Storage, si->Config->MaxAge, si->Config->MaxBytes, si->Config->Discard,
           si->Config->Description ? si->Config->Description : ""};
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  return out;
}

class NatsBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies can rely
    // on a connected conn_.
    if (NatsServer::Binary().empty()) GTEST_SKIP() << "nats-server is not installed";
    auto st = server_.Start();
    ASSERT_TRUE(st) << st.error().Message();
    auto nc = server_.Connect();
    ASSERT_TRUE(nc) << nc.error().Message();
    conn_.nc = *nc;
  }

  // The order matters: members are destroyed in reverse, so the connection is released before the
  // server is killed.
  NatsServer server_;
  Conn conn_;
  Context ctx_ = Context::Background();
};

TEST_F(NatsBackendTest, StoresReadsDeletesAndPurges) {
  auto logger = std::make_shared<RecordingLogger>();
  auto c = New<LoadedPolicy>({WithTTL(seconds(300)), WithNATS(conn_.nc, "policies"),
                              WithDescription("cached policies"), WithLogger(logger)});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(logger->Lines().at(0),
            "INFO cache: using NATS KV backend bucket=policies ttl=5m0s replicas=0");

  auto cfg = BackingStream(conn_.nc, "policies");
  EXPECT_EQ(cfg.storage, js_MemoryStorage);
  // JetStream keeps the age limit in nanoseconds, so 300 s must read back as 300,000,000,000.
  EXPECT_EQ(cfg.max_age, std::chrono::nanoseconds(seconds(300)).count());
  EXPECT_EQ(cfg.description, "cached policies");

  const std::string key = "quillbeam://prov:org/p";
  LoadedPolicy v;
  auto p = std::make_shared<workflowcontract::v1::Policy>();
  p->mutable_metadata()->set_name("p");
  v.policy = p;
  v.descriptor = PolicyDescriptor{
      .uri = "https://cp/p?org=org", .name = "p", .digest = "sha256:ab", .org_name = "org"};
  ASSERT_TRUE((*c)->Set(ctx_, key, v));

  // The entry sits under the Base64 form of the key.
  {
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, conn_.nc, nullptr), NATS_OK);
    ASSERT_EQ(js_KeyValue(&kv, js, "policies"), NATS_OK);
    kvEntry* e = nullptr;
    EXPECT_EQ(kvStore_Get(&e, kv, "cXVpbGxiZWFtOi8vcHJvdjpvcmcvcA"), NATS_OK);
    if (e) kvEntry_Destroy(e);
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
  }

  auto got = (*c)->Get(ctx_, key);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->found);
  ASSERT_TRUE(got->value.policy);
  EXPECT_EQ(got->value.policy->metadata().name(), "p");
  ASSERT_TRUE(got->value.descriptor);
  EXPECT_EQ(got->value.descriptor->uri, "https://cp/p?org=org");
  EXPECT_EQ(got->value.descriptor->digest, "sha256:ab");
  EXPECT_EQ(got->value.descriptor->org_name, "org");

  EXPECT_FALSE((*c)->Get(ctx_, "quillbeam://other")->found);

  ASSERT_TRUE((*c)->Delete(ctx_, key));
  ASSERT_TRUE((*c)->Delete(ctx_, key));  // a second delete is no failure
  EXPECT_FALSE((*c)->Get(ctx_, key)->found);

  ASSERT_TRUE((*c)->Set(ctx_, "a", v));
  ASSERT_TRUE((*c)->Set(ctx_, "b", v));
  ASSERT_TRUE((*c)->Purge(ctx_));
  EXPECT_FALSE((*c)->Get(ctx_, "a")->found);
  EXPECT_FALSE((*c)->Get(ctx_, "b")->found);
  ASSERT_TRUE((*c)->Purge(ctx_));  // an empty bucket purges quietly

  // Server faults are logged and read as misses or no-ops, so the results above could hide one; a
  // warning would give it away.
  for (const auto& line : logger->Lines())
    EXPECT_EQ(line.rfind("WARN", 0), std::string::npos) << line;
}

TEST_F(NatsBackendTest, CorruptedEntryIsDeletedOnFirstGet) {
  auto logger = std::make_shared<RecordingLogger>();
  auto c =
      New<LoadedPolicy>({WithTTL(seconds(300)), WithNATS(conn_.nc, "corrupt"), WithLogger(logger)});
  ASSERT_TRUE(c) << c.error().Message();
  const std::string key = "quillbeam://prov:org/p";
  const std::string bkey = EncodeKey(key);

  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, conn_.nc, nullptr), NATS_OK);
  ASSERT_EQ(js_KeyValue(&kv, js, "corrupt"), NATS_OK);
  // Written past the cache, so the bytes never go through its JSON encoding. The null first
  // argument means the revision is not wanted.
  ASSERT_EQ(kvStore_PutString(nullptr, kv, bkey.c_str(), "not json {"), NATS_OK);

  EXPECT_FALSE((*c)->Get(ctx_, key)->found);
  kvEntry* e = nullptr;
  // The bucket is asked directly, since the cache would report a miss whether the entry was
  // deleted or merely unreadable.
  EXPECT_EQ(kvStore_Get(&e, kv, bkey.c_str()), NATS_NOT_FOUND);
  if (e) kvEntry_Destroy(e);
  kvStore_Destroy(kv);
  jsCtx_Destroy(js);

  bool warned = false;
  for (const auto& line : logger->Lines()) {
    warned |=
        line.rfind("WARN cache get: unmarshal failed, deleting corrupted entry key=" + key, 0) == 0;
  }
  EXPECT_TRUE(warned);
  // Once deleted, the key is an ordinary miss.
  EXPECT_FALSE((*c)->Get(ctx_, key)->found);
  // The last line must come from the second Get, which proves that it ended as a plain miss
  // without another decoding failure.
  EXPECT_EQ(logger->Lines().back(), "DEBUG cache get key=" + key + " hit=false backend=nats");
}

TEST_F(NatsBackendTest, ExistingBucketIsUpdatedAndBoundedBucketsDropOldEntries) {
  {
    // `first` ends with this block, so the 7 read back at the end comes from the bucket, which was
    // updated in place and not recreated.
    auto first =
        New<int>({WithTTL(seconds(60)), WithNATS(conn_.nc, "shared"), WithDescription("first")});
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE((*first)->Set(ctx_, "k", 7));
  }
  auto second = New<int>({WithTTL(seconds(120)), WithNATS(conn_.nc, "shared"),
                          WithDescription("second"), WithMaxBytes(1 << 20)});
  ASSERT_TRUE(second) << second.error().Message();
  auto cfg = BackingStream(conn_.nc, "shared");
  EXPECT_EQ(cfg.description, "second");
  EXPECT_EQ(cfg.max_age, std::chrono::nanoseconds(seconds(120)).count());
  EXPECT_EQ(cfg.max_bytes, 1 << 20);
  // When full, the stream drops its oldest entries instead of refusing new ones. Only the setting
  // is checked; the test never fills the bucket.
  EXPECT_EQ(cfg.discard, js_DiscardOld);
  EXPECT_EQ(cfg.storage, js_MemoryStorage);
  EXPECT_EQ((*second)->Get(ctx_, "k")->value, 7);
}

TEST_F(NatsBackendTest, ClosedConnectionFailsNewAfterRetrying) {
  natsConnection_Close(conn_.nc);
  Clock::TimePoint now = std::chrono::steady_clock::now();
  Clock clock;
  clock.now = [&] { return now; };
  clock.sleep = [&](Duration d, std::stop_token) {
    // Only pauses move this clock, so the limit is reached through them alone, and the message is
    // matched just up to the attempt count.
    now += d;
    return true;
  };
  auto c = New<int>({WithTTL(seconds(300)), WithNATS(conn_.nc, "closed"), WithClock(clock)});
  ASSERT_FALSE(c);
  EXPECT_TRUE(IsRetryable(c.error()));
  EXPECT_EQ(c.error().Message().rfind("cache: bucket \"closed\" init failed after 30s (", 0), 0u)
      << c.error().Message();
  EXPECT_NE(c.error().Message().find("cache: creating or updating bucket closed: nats: "),
            std::string::npos)
      << c.error().Message();
}

TEST_F(NatsBackendTest, ReconnectSignalReinitialisesTheBucket) {
  auto logger = std::make_shared<RecordingLogger>();
  auto signals = std::make_shared<ReconnectSignals>();
  auto c = New<int>({WithTTL(seconds(300)), WithNATS(conn_.nc, "watched"), WithLogger(logger),
                     WithReconnectSignals(signals)});
  ASSERT_TRUE(c) << c.error().Message();
  signals->Send();
  // WaitFor also looks at lines logged earlier, so a watcher that is quicker than this thread is
  // not missed.
  logger->WaitFor("INFO cache: NATS reconnected, reinitializing bucket bucket=watched");
  ASSERT_TRUE((*c)->Set(ctx_, "k", 1));
  EXPECT_EQ((*c)->Get(ctx_, "k")->value, 1);
  signals->Close();
  c->reset();  // the watcher ends with the cache
}

}  // namespace
}  // namespace qb::policies::cache
