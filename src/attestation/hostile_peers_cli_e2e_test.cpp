// The attestation road against control planes and artifact stores that stop
// answering: every call fails as DeadlineExceeded once it has gone too long
// without progress (QUILLBEAM_API_TIMEOUT, short here), the commands' retry
// takes over (QUILLBEAM_API_RETRY_TIMEOUT, short here), standard error says
// what is waited for, and a download stops once the store sends more than
// it described.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "attestation/cli_test_fixture.h"
#include "cas/v1/resource.grpc.pb.h"
#include "cas/v1/status.grpc.pb.h"
#include "google/bytestream/bytestream.grpc.pb.h"
#include "harness/command_line.h"

namespace qb::attestation {
namespace {

using cli_test::Outcome;
namespace bs = google::bytestream;

using harness::Has;

// Takes every connection on 127.0.0.1 and never sends a byte.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        held_.push_back(c);
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
};

// An artifact store that misbehaves in one way. Every blob is described as
// six bytes (1 GiB when its download stalls); its status check answers.
enum class StoreFault { kStallUpload, kStallDownload, kEndlessDownload };

class HostileStore final : public bs::ByteStream::Service,
                           public cas::v1::ResourceService::Service,
                           public cas::v1::StatusService::Service {
 public:
  explicit HostileStore(StoreFault fault) : fault_(fault) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(static_cast<bs::ByteStream::Service*>(this));
    b.RegisterService(static_cast<cas::v1::ResourceService::Service*>(this));
    b.RegisterService(static_cast<cas::v1::StatusService::Service*>(this));
    server_ = b.BuildAndStart();
  }
  ~HostileStore() override {
    stop_ = true;
    server_->Shutdown(std::chrono::system_clock::now());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status Statusz(grpc::ServerContext*, const cas::v1::StatuszRequest*,
                       cas::v1::StatuszResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status Describe(grpc::ServerContext*, const cas::v1::ResourceServiceDescribeRequest* req,
                        cas::v1::ResourceServiceDescribeResponse* resp) override {
    resp->mutable_result()->set_digest(req->digest());
    resp->mutable_result()->set_file_name("blob.txt");
    resp->mutable_result()->set_size(fault_ == StoreFault::kStallDownload ? int64_t(1) << 30 : 6);
    return grpc::Status::OK;
  }
  grpc::Status Write(grpc::ServerContext* ctx, grpc::ServerReader<bs::WriteRequest>* in,
                     bs::WriteResponse*) override {
    bs::WriteRequest msg;
    if (fault_ == StoreFault::kStallUpload) {
      in->Read(&msg);  // one chunk, then nothing more is read
      WaitForCancel(ctx);
      return grpc::Status::CANCELLED;
    }
    while (in->Read(&msg)) {
    }
    return grpc::Status::OK;
  }
  grpc::Status Read(grpc::ServerContext* ctx, const bs::ReadRequest*,
                    grpc::ServerWriter<bs::ReadResponse>* out) override {
    bs::ReadResponse msg;
    msg.set_data(std::string(1 << 16, 'x'));
    if (fault_ == StoreFault::kStallDownload) {
      out->Write(msg);
      WaitForCancel(ctx);
      return grpc::Status::CANCELLED;
    }
    // Without end: only the client's cancel stops it.
    while (!ctx->IsCancelled() && !stop_) {
      if (!out->Write(msg)) break;
      sent_ += static_cast<int64_t>(msg.data().size());
    }
    return grpc::Status::CANCELLED;
  }

  int64_t Sent() const { return sent_; }

 private:
  void WaitForCancel(grpc::ServerContext* ctx) {
    while (!ctx->IsCancelled() && !stop_)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  StoreFault fault_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
};

// Short limits, so the verdicts come fast; the outcome decides, not the
// time taken.
const std::vector<std::string> kShortLimits = {"QUILLBEAM_API_TIMEOUT=1s",
                                               "QUILLBEAM_API_RETRY_TIMEOUT=2s"};

class HostilePeers : public cli_test::CLIFixture {
 protected:
  // The global flags with one server's address replaced.
  std::vector<std::string> FlagsWith(const std::string& flag, const std::string& address) {
    std::vector<std::string> flags = platform_.Flags();
    for (size_t i = 0; i + 1 < flags.size(); ++i)
      if (flags[i] == flag) flags[i + 1] = address;
    return flags;
  }

  Outcome RunAgainst(const std::string& flag, const std::string& address,
                     const std::vector<std::string>& args) {
    std::vector<std::string> saved = cli_.args;
    cli_.args = FlagsWith(flag, address);
    Outcome r = Exec(args, kShortLimits);
    cli_.args = saved;
    return r;
  }

  void ExpectGaveUpWaiting(const Outcome& r, const std::string& peer, const std::string& what,
                           const std::string& label) {
    EXPECT_FALSE(r.timed_out) << label;
    EXPECT_NE(r.code, 0) << label << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "waiting for " + peer)) << label << ": " << r.err;
    EXPECT_TRUE(Has(r.err, what)) << label << ": " << r.err;
    EXPECT_TRUE(Has(r.err, "DeadlineExceeded")) << label << ": " << r.err;
  }
};

TEST_F(HostilePeers, SilentControlPlaneFailsEveryCommandAfterItsRetries) {
  ASSERT_EQ(Init().code, 0);
  std::string file = WriteFile("notes.txt", "hello");
  SilentPeer silent;
  const std::string peer = "the control plane at " + silent.Address();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"init",
       {"attestation", "init", "--local-state-path", cli_.Path("other.json"), "--workflow", "build",
        "--project", "demo"}},
      {"add",
       {"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--value", file}},
      {"push", {"attestation", "push", "--local-state-path", state_, "--key", Key()}},
      {"discover", {"discover", "--digest", "sha256:" + std::string(64, '0')}},
  };
  for (const auto& c : kCases) {
    Outcome r = RunAgainst("--control-plane", silent.Address(), c.args);
    ExpectGaveUpWaiting(r, peer, "no answer from " + peer + " within 1s", c.name);
    if (std::string(c.name) == "init" || std::string(c.name) == "push") {
      EXPECT_TRUE(Has(r.err, "retrying for up to 2s")) << c.name << ": " << r.err;
    }
  }
  // The state is still there for a run that can reach the control plane.
  EXPECT_EQ(Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()}).code, 0);
}

TEST_F(HostilePeers, SilentOrStallingArtifactStoreFailsTheTransfer) {
  ASSERT_EQ(Init().code, 0);
  std::string big = WriteFile("big.bin", std::string(8 << 20, 'b'));
  std::string digest = "sha256:" + std::string(64, 'a');
  SilentPeer silent;
  HostileStore stall_up(StoreFault::kStallUpload);
  HostileStore stall_down(StoreFault::kStallDownload);
  const std::vector<std::string> add = {
      "attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--value", big};
  const std::vector<std::string> download = {"artifact", "download", "--digest",
                                             digest,     "--path",   Home().string()};
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> args;
    std::string what;
  };
  const Case kCases[] = {
      {"upload to a silent store", silent.Address(), add,
       "no progress from the artifact store at " + silent.Address() + " for 1s"},
      {"upload stalls", stall_up.Address(), add,
       "no progress from the artifact store at " + stall_up.Address() + " for 1s"},
      {"download from a silent store", silent.Address(), download,
       "no answer from the artifact store at " + silent.Address() + " within 1s"},
      {"download stalls", stall_down.Address(), download,
       "no progress from the artifact store at " + stall_down.Address() + " for 1s"},
  };
  for (const auto& c : kCases) {
    Outcome r = RunAgainst("--artifact-cas", c.address, c.args);
    ExpectGaveUpWaiting(r, "the artifact store at", c.what, c.name);
  }
  // Nothing half-downloaded is left behind.
  for (const auto& e : std::filesystem::directory_iterator(Home()))
    EXPECT_FALSE(Has(e.path().filename().string(), ".download-")) << e.path();
}

TEST_F(HostilePeers, DownloadStopsOnceTheStoreSendsMoreThanItDescribed) {
  HostileStore endless(StoreFault::kEndlessDownload);
  std::string digest = "sha256:" + std::string(64, 'a');
  Outcome r = RunAgainst("--artifact-cas", endless.Address(),
                         {"artifact", "download", "--digest", digest, "--path", Home().string()});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "the artifact store sent more than the 6 bytes it described")) << r.err;
  // The stream was cancelled soon after the first message, far below what an
  // endless store sends in the time a test allows.
  EXPECT_LT(endless.Sent(), int64_t(256) << 20);
  for (const auto& e : std::filesystem::directory_iterator(Home()))
    EXPECT_FALSE(Has(e.path().filename().string(), ".download-")) << e.path();
}

}  // namespace
}  // namespace qb::attestation
