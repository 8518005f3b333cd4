/*
 * Drives the discover built-in against in-process gRPC servers on loopback ports, so paging,
 * status mapping and JSON conversion are checked over real calls. A handler supplies the answers
 * while the fake service records the requests, which lets a test compare calls made with
 * references kept. The service class and the plug-in form are called directly; the last test goes
 * through a Rego policy instead. Registration is process-wide, so that test registers again each
 * time it changes the server behind the built-in.
 */
#include "policies/engine/builtins/discover.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "controlplane/v1/referrer.grpc.pb.h"
#include "policies/engine/rego/boilerplate.h"
#include "policies/engine/rego/engine.h"

namespace qb::policies::engine::builtins {
namespace {

using Handler = std::function<grpc::Status(const pb::ReferrerServiceDiscoverPrivateRequest&,
                                           pb::ReferrerServiceDiscoverPrivateResponse*)>;

// A referrer service on 127.0.0.1 that answers through a handler and keeps
// the requests it saw.
class FakeReferrerService final : public pb::ReferrerService::Service {
 public:
  // The member initialisers have run before the body starts the server, so a call that arrives at
  // once finds the handler, mutex and request list ready.
  explicit FakeReferrerService(Handler h) : handler_(std::move(h)) {
    grpc::ServerBuilder b;
    // Port 0 asks the system for a free port, so servers can live side by side; BuildAndStart
    // writes the chosen number to port_, which Channel() then reads.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // Shutdown waits for running calls to end. Members are destroyed in reverse order, so without it
  // requests_ and mu_ would go while the server could still use them.
  ~FakeReferrerService() override { server_->Shutdown(); }

  grpc::Status DiscoverPrivate(grpc::ServerContext*,
                               const pb::ReferrerServiceDiscoverPrivateRequest* req,
                               pb::ReferrerServiceDiscoverPrivateResponse* resp) override {
    {
      // gRPC may run calls on several threads. The lock covers just the recording, so a handler
      // runs unlocked and must not rely on calls being serialised.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(*req);
    }
    return handler_(*req, resp);
  }

  ControlPlaneConnection Channel() const {
    return grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_),
                               grpc::InsecureChannelCredentials());
  }
  // Returns a copy made under the lock, so a caller can walk it while further calls are recorded.
  std::vector<pb::ReferrerServiceDiscoverPrivateRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<pb::ReferrerServiceDiscoverPrivateRequest> requests_;
};

pb::ReferrerItem Ref(const std::string& digest) {
  pb::ReferrerItem r;
  r.set_digest(digest);
  r.set_kind("ATTESTATION");
  return r;
}

// Pages of one reference each: page n answers "ref-n" and the cursor "c<n+1>",
// up to `last` pages, or for ever when `last` is 0.
Handler Pages(int last, bool repeat_cursor = false) {
  return [=](const pb::ReferrerServiceDiscoverPrivateRequest& req,
             pb::ReferrerServiceDiscoverPrivateResponse* resp) {
    // An empty cursor asks for page 1; otherwise the number follows the letter, so "c3" is page 3.
    int page =
        req.pagination().cursor().empty() ? 1 : std::stoi(req.pagination().cursor().substr(1));
    auto* item = resp->mutable_result();
    // Later pages carry references but no digest or kind, so the merged item has to take its own
    // fields from page 1.
    if (page == 1) {
      item->set_digest(req.digest());
      item->set_kind("CONTAINER_IMAGE");
      item->set_downloadable(true);
      item->mutable_created_at()->set_seconds(1700000000);
      (*item->mutable_annotations())["a"] = "b";
    }
    *item->add_references() = Ref(fmt::format("ref-{}", page));
    // With `last` 3, pages 1 and 2 hand out "c2" and "c3", and page 3 leaves the cursor empty,
    // which ends the listing.
    if (last == 0 || page < last)
      resp->mutable_pagination()->set_next_cursor(
          repeat_cursor && page >= 3 ? req.pagination().cursor() : fmt::format("c{}", page + 1));
    return grpc::Status::OK;
  };
}

TEST(Discover, Paging) {
  struct Case {
    const char* name;
    Handler handler;
    size_t calls;
    size_t references;
    bool truncated;
  };
  // In the repeated case page 1 gives "c2", page 2 gives "c3", and page 3, asked with "c3", gives
  // "c3" again. That makes three calls, but page 3's reference is dropped, leaving two.
  const Case kCases[] = {
      {"one page", Pages(1), 1, 1, false},
      {"three pages", Pages(3), 3, 3, false},
      {"endless cursor stops after 10 pages", Pages(0), 10, 10, true},
      {"repeated cursor stops without that page", Pages(0, true), 3, 2, true},
  };
  for (const auto& c : kCases) {
    // A fresh server for each case starts the request count at zero.
    FakeReferrerService srv(c.handler);
    DiscoverService svc(std::make_shared<GrpcReferrerClient>(srv.Channel()));
    auto res = svc.Discover(Context::Background(), "sha256:abc", "");
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    // The outer result says whether the call failed, the inner optional whether there was a client
    // to ask; both are checked before `**res` unwraps them.
    ASSERT_TRUE(*res) << c.name;
    const DiscoverResult& r = **res;
    EXPECT_EQ(srv.Requests().size(), c.calls) << c.name;
    ASSERT_TRUE(r.item);
    EXPECT_EQ(static_cast<size_t>(r.item->references_size()), c.references) << c.name;
    EXPECT_EQ(r.truncated, c.truncated) << c.name;
    EXPECT_EQ(r.item->kind(), "CONTAINER_IMAGE");
    // Follow-up requests must repeat the digest and the page limit, not send the cursor alone.
    for (const auto& req : srv.Requests()) {
      EXPECT_EQ(req.digest(), "sha256:abc");
      EXPECT_EQ(req.pagination().limit(), 100);
      EXPECT_TRUE(req.project_name().empty());
    }
  }
}

TEST(Discover, NotFoundAndFailures) {
  FakeReferrerService missing([](const auto&, auto*) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such digest");
  });
  DiscoverService svc(std::make_shared<GrpcReferrerClient>(missing.Channel()));
  // NotFound counts as an answer, so the item is built from the arguments: the digest and the kind
  // "SBOM" come back although the server sent neither.
  auto res = svc.Discover(Context::Background(), "sha256:zzz", "SBOM");
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(*res);
  EXPECT_EQ(ToJson(**res), (nlohmann::ordered_json{{"digest", "sha256:zzz"},
                                                   {"kind", "SBOM"},
                                                   {"references", nlohmann::ordered_json::array()},
                                                   {"truncated", false}}));

  FakeReferrerService broken(
      [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::INTERNAL, "boom"); });
  DiscoverService bad(std::make_shared<GrpcReferrerClient>(broken.Channel()));
  auto err = bad.Discover(Context::Background(), "sha256:zzz", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "rpc error: code = Internal desc = boom");

  // A null client needs no server: the result is a success that holds nothing, unlike the failure
  // above.
  DiscoverService none(nullptr);
  auto nothing = none.Discover(Context::Background(), "sha256:zzz", "");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // The plug-in form answers nothing (its 0) on failure or without a client.
  EXPECT_FALSE(DiscoverHostAnswer(Context::Background(), bad, "d", ""));
  EXPECT_FALSE(DiscoverHostAnswer(Context::Background(), none, "d", ""));
  // The same missing digest with an empty kind leaves the "kind" key out.
  EXPECT_EQ(DiscoverHostAnswer(Context::Background(), svc, "d", ""),
            R"({"digest":"d","references":[],"truncated":false})");
}

TEST(Discover, JsonForm) {
  // Without an item only the two keys that are always written remain.
  DiscoverResult empty;
  EXPECT_EQ(ToJson(empty).dump(), R"({"references":[],"truncated":false})");
  DiscoverResult r;
  r.item = Ref("sha256:1");
  // Seconds stay unset, so "created_at" must hold "nanos" alone and not a zero for "seconds".
  r.item->mutable_created_at()->set_nanos(5);
  (*r.item->mutable_metadata())["m"] = "n";
  *r.item->add_references() = Ref("sha256:2");
  r.truncated = true;
  // Comparing the dumped text also pins the key order. The nested reference has no "references" or
  // "truncated" of its own.
  EXPECT_EQ(
      ToJson(r).dump(),
      R"({"digest":"sha256:1","kind":"ATTESTATION","created_at":{"nanos":5},"metadata":{"m":"n"},)"
      R"("references":[{"digest":"sha256:2","kind":"ATTESTATION"}],"truncated":true})");
}

// Marshalling the answer inside the policy turns any result, null included, into a violation text
// that the tests can compare or parse.
base::Result<std::vector<std::string>> EvalDiscover(const std::string& input) {
  auto src = rego::InjectBoilerplate(
      "package quillbeam.discover\n\nimport rego.v1\n\n"
      "violations contains json.marshal(r) if {\n"
      "  r := quillbeam.discover(input.digest, input.kind)\n"
      "}\n",
      "discover-policy");
  auto eng = rego::NewEngine({});
  auto res =
      TRY(eng->Verify(Context::Background(), {*src, "discover-policy"}, input, std::nullopt));
  std::vector<std::string> out;
  for (const auto& v : res.violations) out.push_back(v.violation);
  return out;
}

TEST(Discover, RegoBuiltin) {
  FakeReferrerService srv(Pages(2));
  // The built-in calls this server until another registration replaces it, so `srv` has to outlive
  // the evaluations that follow.
  ASSERT_TRUE(RegisterDiscoverBuiltin(srv.Channel()));
  auto got = EvalDiscover(R"({"digest": "sha256:abc", "kind": ""})");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  auto j = nlohmann::json::parse((*got)[0]);
  EXPECT_EQ(j["digest"], "sha256:abc");
  EXPECT_EQ(j["references"].size(), 2u);
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(j["created_at"]["seconds"], 1700000000);

  auto bad = EvalDiscover(R"({"digest": 1, "kind": ""})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("quillbeam.discover: digest must be a string"),
            std::string::npos)
      << bad.error().Message();
  // The digest is valid here, so the kind is the only operand that can be refused.
  bad = EvalDiscover(R"({"digest": "d", "kind": false})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("quillbeam.discover: kind must be a string"),
            std::string::npos);

  FakeReferrerService broken(
      [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"); });
  ASSERT_TRUE(RegisterDiscoverBuiltin(broken.Channel()));
  bad = EvalDiscover(R"({"digest": "d", "kind": ""})");
  ASSERT_FALSE(bad);
  // Searching for a part of the message leaves room for whatever the evaluator puts around it.
  EXPECT_NE(bad.error().Message().find("quillbeam.discover: failed to call discover endpoint: rpc "
                                       "error: code = Unavailable desc = down"),
            std::string::npos)
      << bad.error().Message();

  // Without a connection the built-in answers null.
  ASSERT_TRUE(RegisterDiscoverBuiltin(ControlPlaneConnection()));
  // Null is a defined value in Rego, so the rule body still succeeds and yields one violation,
  // "null", rather than none.
  got = EvalDiscover(R"({"digest": "d", "kind": ""})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<std::string>{"null"});
}

}  // namespace
}  // namespace qb::policies::engine::builtins
