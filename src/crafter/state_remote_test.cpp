/*
 * Drives the Remote state store over a loopback gRPC connection against an in-process fake of the
 * attestation state service. The fixture starts a new server for each test and builds the store on
 * a channel to it; between calls the tests read what the fake recorded or flip its switches to
 * force unusual answers. The thread through the save cases is the digest: the service hands one
 * out when it accepts a save, the store puts it into update_check_sum, and the next save sends it
 * back as its base. TokenChannel then puts a connection with its own contexts and error wording
 * under the same store.
 */
#include "crafter/state_remote.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "api/error_reason.h"

namespace qb::crafter {
namespace {

namespace cp = controlplane::v1;

// An attestation state service that keeps one state per run and a digest
// counter, refuses saves from a stale base, and records what it was sent.
class FakeStateService final : public cp::AttestationStateService::Service {
 public:
  grpc::Status Initialized(grpc::ServerContext*,
                           const cp::AttestationStateServiceInitializedRequest* req,
                           cp::AttestationStateServiceInitializedResponse* resp) override {
    // The handlers run on gRPC's threads, so each takes the lock first. The tests touch the same
    // fields without it, which relies on no call being in flight at that moment.
    std::lock_guard lock(mu_);
    // An OK answer with the result left unset is a different message from one that says false; the
    // client has to cope with both.
    if (no_result_) return grpc::Status::OK;
    // Counting does not add an entry for an unknown run, which operator[] would do and so make the
    // run look initialised on the next call.
    resp->mutable_result()->set_initialized(states_.count(req->workflow_run_id()) > 0);
    return grpc::Status::OK;
  }
  grpc::Status Save(grpc::ServerContext* sctx, const cp::AttestationStateServiceSaveRequest* req,
                    cp::AttestationStateServiceSaveResponse* resp) override {
    std::lock_guard lock(mu_);
    // Recorded before the base is checked, so a refused save is listed too, while a call that
    // never arrives leaves no trace.
    base_digests_.push_back(req->base_digest());
    // Metadata values are not null-terminated, hence the copy by pointer and length. A call
    // without the header is recorded as an empty string, which keeps this list in step with
    // base_digests_.
    auto auth = sctx->client_metadata().find("authorization");
    authorizations_.push_back(auth == sctx->client_metadata().end()
                                  ? std::string()
                                  : std::string(auth->second.data(), auth->second.size()));
    // The first save of a run creates its entry, and since the entry has no digest yet, whatever
    // base came along is accepted. After that the base must equal the stored digest: with "d1"
    // stored, a base of "" is refused.
    auto& stored = states_[req->workflow_run_id()];
    if (!stored.digest.empty() && req->base_digest() != stored.digest) {
      return api::StatusWithReason(grpc::StatusCode::ABORTED, "saved state has changed",
                                   "ATTESTATION_STATE_ERROR_CONFLICT");
    }
    stored.state = req->attestation_state();
    // With the switch on, the state is replaced but the stored digest stays, so a client that
    // keeps its old digest still has the right base for the next save.
    if (!empty_digest_) {
      stored.digest = "d" + std::to_string(++counter_);
      resp->set_digest(stored.digest);
    }
    return grpc::Status::OK;
  }
  grpc::Status Read(grpc::ServerContext*, const cp::AttestationStateServiceReadRequest* req,
                    cp::AttestationStateServiceReadResponse* resp) override {
    std::lock_guard lock(mu_);
    auto it = states_.find(req->workflow_run_id());
    if (it == states_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no state");
    if (!it->second.omit_state)
      *resp->mutable_result()->mutable_attestation_state() = it->second.state;
    // Creates the result even when the state was omitted above, so the client sees a result that
    // carries only a digest.
    resp->mutable_result()->set_digest(it->second.digest);
    return grpc::Status::OK;
  }
  grpc::Status Reset(grpc::ServerContext*, const cp::AttestationStateServiceResetRequest* req,
                     cp::AttestationStateServiceResetResponse*) override {
    std::lock_guard lock(mu_);
    // erase returns the number of entries removed, so zero means the run was unknown.
    if (states_.erase(req->workflow_run_id()) == 0) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no state");
    }
    return grpc::Status::OK;
  }

  struct Stored {
    ::attestation::v1::CraftingState state;
    std::string digest;
    bool omit_state = false;
  };
  std::mutex mu_;
  std::map<std::string, Stored> states_;
  std::vector<std::string> base_digests_;
  std::vector<std::string> authorizations_;
  int counter_ = 0;
  bool empty_digest_ = false;
  bool no_result_ = false;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. The number is filled in when the server starts,
    // so the channel can only be made after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    store_ = std::move(*Remote::New(channel_));
  }
  void TearDown() override { server_->Shutdown(); }

  // A copy that was never saved: its update_check_sum is empty, so its first save goes out with an
  // empty base.
  static VersionedCraftingState State(const std::string& name) {
    VersionedCraftingState vs;
    vs.crafting_state->mutable_attestation()->mutable_workflow()->set_name(name);
    return vs;
  }
  // A deadline is a point in time, not a duration, so it is worked out anew for each call.
  Deadline Soon() const { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

  // Declared before the server so that it is destroyed after it: the server keeps a pointer to the
  // service.
  FakeStateService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Remote> store_;
};

TEST_F(RemoteTest, ConstructionAndArguments) {
  // The typed null pointers choose the overload under test; a bare nullptr would fit several.
  auto none = Remote::New(std::shared_ptr<Remote::Client>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "client cannot be nil");
  auto no_channel = Remote::New(std::shared_ptr<grpc::ChannelInterface>());
  EXPECT_EQ(no_channel.error().Message(), "client cannot be nil");

  EXPECT_EQ(store_->Info(kNoDeadline, "run-1"), "remote://run-1");
  VersionedCraftingState vs;
  struct Case {
    const char* name;
    base::Status got;
    const char* want;
  };
  // The calls run while the array is being filled; the loop only looks at the results. The last
  // two rows pass two bad arguments at once and so fix the order of the checks: the state is
  // looked at before the key.
  const Case kCases[] = {
      {"read empty key", store_->Read(Soon(), "", &vs), "key cannot be empty"},
      {"write empty key", store_->Write(Soon(), "", &vs), "key cannot be empty"},
      {"reset empty key", store_->Reset(Soon(), ""), "key cannot be empty"},
      {"read no state and no key", store_->Read(Soon(), "", nullptr), "state cannot be nil"},
      {"write no state and no key", store_->Write(Soon(), "", nullptr), "state cannot be nil"},
  };
  for (const auto& c : kCases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(store_->Initialized(Soon(), "").error().Message(), "key cannot be empty");
}

TEST_F(RemoteTest, BaseDigestTravelsWithTheState) {
  VersionedCraftingState vs = State("build");
  ASSERT_TRUE(store_->Write(Soon(), "run-1", &vs).has_value());
  EXPECT_EQ(vs.update_check_sum, "d1");
  // The same object is saved again, now carrying the "d1" that the first save put into it.
  ASSERT_TRUE(store_->Write(Soon(), "run-1", &vs).has_value());
  EXPECT_EQ(vs.update_check_sum, "d2");
  // The first save goes out with an empty base, the second with the first's digest.
  EXPECT_EQ(service_.base_digests_, (std::vector<std::string>{"", "d1"}));

  VersionedCraftingState read;
  ASSERT_TRUE(store_->Read(Soon(), "run-1", &read).has_value());
  EXPECT_EQ(read.update_check_sum, "d2");
  EXPECT_EQ(read.crafting_state->attestation().workflow().name(), "build");
  // The fallback is the opposite of the expected answer, so a failed call fails the check instead
  // of passing for a real answer.
  EXPECT_EQ(store_->Initialized(Soon(), "run-1").value_or(false), true);
  EXPECT_EQ(store_->Initialized(Soon(), "run-2").value_or(true), false);

  // An answer without a digest keeps the old one.
  service_.empty_digest_ = true;
  ASSERT_TRUE(store_->Write(Soon(), "run-1", &read).has_value());
  EXPECT_EQ(read.update_check_sum, "d2");
}

TEST_F(RemoteTest, ConflictStaysRecognisable) {
  VersionedCraftingState first = State("a");
  ASSERT_TRUE(store_->Write(Soon(), "run-1", &first).has_value());

  // Two commands start from the same copy; the second save is stale.
  VersionedCraftingState one, two;
  ASSERT_TRUE(store_->Read(Soon(), "run-1", &one).has_value());
  ASSERT_TRUE(store_->Read(Soon(), "run-1", &two).has_value());
  // Both copies hold "d1". This save moves the stored digest to "d2", so the next one, still based
  // on "d1", is refused.
  ASSERT_TRUE(store_->Write(Soon(), "run-1", &one).has_value());
  auto st = store_->Write(Soon(), "run-1", &two);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to save state: ")) << st.error().Message();
  EXPECT_TRUE(api::IsAttestationStateErrorConflict(st.error()));
  // If the refusal handed over the new digest, a plain retry would overwrite the other command's
  // state.
  EXPECT_EQ(two.update_check_sum, "d1");  // unchanged by the refusal

  // Other failures are no conflict.
  service_.states_.clear();
  auto reset = store_->Reset(Soon(), "run-1");
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().Message().starts_with("failed to reset state: "));
  EXPECT_FALSE(api::IsAttestationStateErrorConflict(reset.error()));
}

TEST_F(RemoteTest, ReadResults) {
  VersionedCraftingState vs = State("x");
  ASSERT_TRUE(store_->Write(Soon(), "run-1", &vs).has_value());

  // A result without a state leaves the caller's state absent but takes the digest.
  service_.states_["run-1"].omit_state = true;
  // Starting with a state in place shows that the read removes it and does not just leave the
  // field alone.
  VersionedCraftingState read = State("before");
  ASSERT_TRUE(store_->Read(Soon(), "run-1", &read).has_value());
  EXPECT_FALSE(read.crafting_state.has_value());
  EXPECT_EQ(read.update_check_sum, "d1");

  // A failed read changes nothing.
  VersionedCraftingState kept = State("kept");
  kept.update_check_sum = "old";
  auto st = store_->Read(Soon(), "missing", &kept);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to read state: ")) << st.error().Message();
  EXPECT_EQ(kept.crafting_state->attestation().workflow().name(), "kept");
  EXPECT_EQ(kept.update_check_sum, "old");

  // An answer without a result reads as not initialised.
  service_.no_result_ = true;
  // The run is stored, so only the missing result can make this false; an error would give the
  // fallback, true.
  EXPECT_EQ(store_->Initialized(Soon(), "run-1").value_or(true), false);

  ASSERT_TRUE(store_->Reset(Soon(), "run-1").has_value());
  EXPECT_TRUE(service_.states_.empty());
}

// A connection that signs every call and words failures its own way.
class TokenChannel : public api::CallChannel {
 public:
  explicit TokenChannel(std::shared_ptr<grpc::Channel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<grpc::Channel> Channel() const override { return ch_; }
  // A ClientContext serves a single call, so each call gets its own. A failure here comes before
  // anything is sent.
  base::Result<std::unique_ptr<grpc::ClientContext>> NewContext(
      const api::CallContext& cctx) const override {
    if (fail_token) return base::Fail("getting auth token: expired");
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", "Bearer t0k");
    if (cctx.deadline) ctx->set_deadline(*cctx.deadline);
    return ctx;
  }
  base::Error CallError(const grpc::Status& st) const override {
    return base::Wrap("via connection", api::FromGrpcStatus(st));
  }
  // Public so that the test can change it through its own pointer while the store holds the same
  // object as const.
  bool fail_token = false;

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

TEST_F(RemoteTest, OverTheConnection) {
  auto conn = std::make_shared<TokenChannel>(channel_);
  auto store = Remote::New(std::shared_ptr<const api::CallChannel>(conn));
  ASSERT_TRUE(store.has_value());
  VersionedCraftingState vs = State("x");
  ASSERT_TRUE((*store)->Write(Soon(), "run-1", &vs).has_value());
  EXPECT_EQ(service_.authorizations_, (std::vector<std::string>{"Bearer t0k"}));

  // A stale save through the connection is still a conflict.
  VersionedCraftingState stale = State("y");
  // The new copy has an empty base while "d1" is stored, which the service refuses.
  auto st = (*store)->Write(Soon(), "run-1", &stale);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to save state: via connection: "));
  EXPECT_TRUE(api::IsAttestationStateErrorConflict(st.error()));

  conn->fail_token = true;
  auto no_token = (*store)->Write(Soon(), "run-1", &vs);
  ASSERT_FALSE(no_token.has_value());
  // There is no "via connection" here: the error comes from NewContext and does not pass through
  // CallError.
  EXPECT_EQ(no_token.error().Message(), "failed to save state: getting auth token: expired");
  EXPECT_EQ(service_.base_digests_.size(), 2u);  // never sent

  EXPECT_FALSE(Remote::New(std::shared_ptr<const api::CallChannel>()).has_value());
}

TEST_F(RemoteTest, UnreachableControlPlane) {
  server_->Shutdown();
  VersionedCraftingState vs = State("x");
  // The short deadline bounds the wait if the client keeps trying to connect. Only the prefix is
  // compared, as the cause may be a refused connection or an expired deadline.
  auto st = store_->Write(std::chrono::system_clock::now() + std::chrono::milliseconds(500),
                          "run-1", &vs);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("failed to save state: ")) << st.error().Message();
  auto init = store_->Initialized(std::chrono::system_clock::now() + std::chrono::milliseconds(500),
                                  "run-1");
  ASSERT_FALSE(init.has_value());
  EXPECT_TRUE(init.error().Message().starts_with("failed to check state: "));
}

}  // namespace
}  // namespace qb::crafter
