/*
 * Runs the client over real HTTP against registries started on this machine, and checks manifest
 * layouts and descriptor JSON without a network. Most tests put a manifest into a FakeRegistry,
 * point a Client at its host and compare both the result and what the registry recorded. A hook
 * can replace the fake's answers: it returns true when it has answered and false to leave the
 * request to the fake. OneLogin supplies credentials for a single host, which lets the tests see
 * where they are sent.
 */
#include "oci/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "fakeregistry/fake_registry.h"
#include "oci/layout.h"

namespace oci {
namespace {

using qb::fakeregistry::FakeRegistry;
using qb::fakeregistry::ImageManifest;
using qb::fakeregistry::RealRegistry;
using namespace std::chrono_literals;

// Well formed but backed by no blob; the client fetches manifests only, so nothing looks it up.
const std::string kConfigDigest = "sha256:" + std::string(64, 'c');

// A keychain that knows one registry and answers anonymously for the rest. The name must match
// exactly, as `host()` gives it.
class OneLogin : public Keychain {
 public:
  OneLogin(std::string registry, AuthConfig cfg)
      : registry_(std::move(registry)), cfg_(std::move(cfg)) {}
  base::Result<std::shared_ptr<const Authenticator>> Resolve(
      std::string_view registry) const override {
    if (registry != registry_) return Anonymous();
    struct Fixed : Authenticator {
      AuthConfig c;
      base::Result<AuthConfig> Authorization() const override { return c; }
    };
    // A struct with virtual functions is no aggregate, so the credentials are filled in after
    // construction.
    auto f = std::make_shared<Fixed>();
    f->c = cfg_;
    return std::shared_ptr<const Authenticator>(f);
  }

 private:
  std::string registry_;
  AuthConfig cfg_;
};

Reference Ref(const std::string& text) {
  auto r = Reference::Parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

// Reads one manifest by tag and by digest, then asks for a tag that does not exist.
TEST(Client, GetAndHeadAnonymous) {
  FakeRegistry reg;
  const std::string body = ImageManifest("application/vnd.oci.image.config.v1+json", kConfigDigest);
  const std::string digest = reg.Put("app", body, std::string(kOCIManifest), "1.0");
  Client client;
  // The two forms are verified differently: by digest the bytes must hash to the digest asked for,
  // by tag they are held against the registry's header if it sends one.
  for (const std::string& text : {reg.host() + "/app:1.0", reg.host() + "/app@" + digest}) {
    auto got = client.Get(Ref(text));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->descriptor.digest, digest);
    EXPECT_EQ(got->descriptor.media_type, kOCIManifest);
    EXPECT_EQ(got->bytes, body);
    auto head = client.Head(Ref(text));
    ASSERT_TRUE(head.has_value()) << head.error().Message();
    EXPECT_EQ(head->digest, digest);
  }
  // The manifest was built without an artifact type, so the config's media type is reported
  // instead.
  EXPECT_EQ(ArtifactType(body), "application/vnd.oci.image.config.v1+json");

  auto missing = client.Get(Ref(reg.host() + "/app:2.0"));
  ASSERT_FALSE(missing.has_value());
  // The whole text is compared: method, URL, then code and message from the answer's error list.
  // The URL has plain http because the fake is a loopback host.
  EXPECT_EQ(
      missing.error().Message(),
      "GET http://" + reg.host() + "/v2/app/manifests/2.0: MANIFEST_UNKNOWN: manifest unknown");
  const auto* re = base::As<RegistryError>(missing.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->status, 404);
}

// Each scheme is tried with and without credentials, and each case gets a fresh registry so that
// its recorded requests are its own.
TEST(Client, Logins) {
  struct Case {
    const char* auth;
    bool with_credentials;
    bool ok;
  };
  const Case kCases[] = {
      {"basic", true, true},
      {"basic", false, false},
      {"bearer", true, true},
      {"bearer", false, false},
  };
  for (const auto& c : kCases) {
    FakeRegistry reg({.auth = c.auth});
    reg.Put("app", ImageManifest("x", kConfigDigest), std::string(kOCIManifest), "1.0");
    ClientOptions opts;
    if (c.with_credentials) {
      opts.keychain = std::make_shared<OneLogin>(reg.host(), AuthConfig{"alice", "s3cret"});
    }
    Client client(opts);
    // In the second round a successful login comes from the client's cache. A failed one was never
    // stored, so it must fail the same way again.
    for (int round = 0; round < 2; ++round) {
      auto got = client.Get(Ref(reg.host() + "/app:1.0"));
      EXPECT_EQ(got.has_value(), c.ok) << c.auth << " " << c.with_credentials;
      if (!got) {
        // The status must be reachable through the payload whether the registry or its token
        // service refused, and the password must not show in the text.
        EXPECT_EQ(base::As<RegistryError>(got.error())->status, 401);
        EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos);
      }
    }
    if (std::string(c.auth) == "bearer" && c.ok) {
      // The token is fetched once with the login, then reused until it expires.
      int token_requests = 0;
      for (const auto& r : reg.Requests()) token_requests += r.starts_with("GET /token?") ? 1 : 0;
      EXPECT_EQ(token_requests, 1);
      bool scoped = false;
      for (const auto& r : reg.Requests()) {
        // The client sends the service first and escapes both values; the fake records them
        // decoded and in name order. The comma inside the service name also shows that a quoted
        // challenge parameter is not split there.
        scoped |= r == "GET /token?scope=repository:app:pull&service=fake,registry";
      }
      EXPECT_TRUE(scoped);
    }
  }
}

// The keychain has a login, but for another registry. Basic without credentials ends at the first
// 401, so the fake must have seen no Authorization header at all.
TEST(Client, OtherRegistriesGetNoCredentials) {
  FakeRegistry reg({.auth = "basic"});
  reg.Put("app", ImageManifest("x", kConfigDigest), std::string(kOCIManifest), "1.0");
  Client client({.keychain = std::make_shared<OneLogin>("ghcr.io", AuthConfig{"alice", "s3cret"})});
  auto got = client.Get(Ref(reg.host() + "/app:1.0"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(reg.Authorizations().empty());
}

// Each case answers in a way a registry should not, and the client must stop with a specific error
// after few requests.
TEST(Client, HostileAnswers) {
  FakeRegistry elsewhere;
  const std::string other_digest = "sha256:" + std::string(64, 'd');
  struct Case {
    const char* name;
    FakeRegistry::Hook hook;
    std::string ref_suffix;
    const char* want;  // part of the error text
  };
  // 5 MiB, or 5242880 bytes, which is past the 4194304 allowed for a manifest.
  const std::string big(5 << 20, ' ');
  const Case kCases[] = {
      {"oversized manifest",
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_content(big, "application/json");
         return true;
       },
       "/app:1.0", "response body exceeds 4194304 bytes"},
      {"oversized refusal",
       [&](const httplib::Request&, httplib::Response& res) {
         res.status = 500;
         // 102400 bytes would fit the manifest limit; the 65536 in the expected text shows that a
         // refusal is held to a smaller one.
         res.set_content(std::string(100 << 10, ' '), "application/json");
         return true;
       },
       "/app:1.0", "response body exceeds 65536 bytes"},
      {"body of another digest",
       [](const httplib::Request&, httplib::Response& res) {
         // Valid JSON, but its hash is not the digest asked for.
         res.set_content("{}", "application/json");
         return true;
       },
       "/app@" + other_digest, "does not match requested digest"},
      {"digest header that lies",
       [&](const httplib::Request&, httplib::Response& res) {
         // Here the tag gives nothing to compare with, so it is the header that must match the
         // bytes.
         res.set_header("Docker-Content-Digest", other_digest);
         res.set_content("{}", "application/json");
         return true;
       },
       "/app:1.0", "does not match Docker-Content-Digest"},
      {"endless 401",
       [](const httplib::Request& req, httplib::Response& res) {
         if (req.path == "/token") return false;
         res.status = 401;
         // The client has credentials, logs in once and is refused again; that second 401 must be
         // reported, not answered with another login.
         res.set_header("WWW-Authenticate", "Basic realm=x");
         return true;
       },
       "/app:1.0", "401"},
      {"token realm over plain HTTP elsewhere",
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 401;
         // The host is not loopback, so the realm is refused before anything is sent to it. Only
         // its origin appears in the error, not the path.
         res.set_header("WWW-Authenticate", R"(Bearer realm="http://example.com/token")");
         return true;
       },
       "/app:1.0", "refusing token realm http://example.com"},
      {"too many redirects",
       [](const httplib::Request& req, httplib::Response& res) {
         // Redirects to itself without end.
         res.set_redirect(req.path);
         return true;
       },
       "/app:1.0", "stopped after 5 redirects"},
  };
  for (const auto& c : kCases) {
    FakeRegistry reg;
    reg.SetHook(c.hook);
    Client client(
        {.keychain = std::make_shared<OneLogin>(reg.host(), AuthConfig{"alice", "s3cret"})});
    auto got = client.Get(Ref(reg.host() + c.ref_suffix));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Message();
    // The redirect case is the longest: the first request and five redirects make six. The
    // repeated 401 takes two.
    EXPECT_LE(reg.Requests().size(), 6u) << c.name;
  }
}

// The registry asks for a login and then redirects the authorized request to a second registry
// that needs none. The fetch must succeed there without the credentials.
TEST(Client, RedirectElsewhereDropsCredentials) {
  FakeRegistry target;
  const std::string body = ImageManifest("x", kConfigDigest);
  target.Put("app", body, std::string(kOCIManifest), "1.0");
  FakeRegistry reg({.auth = "basic"});
  reg.SetHook([&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Authorization")) return false;  // the login challenge first
    res.set_redirect("http://" + target.host() + req.path);
    return true;
  });
  Client client(
      {.keychain = std::make_shared<OneLogin>(reg.host(), AuthConfig{"alice", "s3cret"})});
  auto got = client.Get(Ref(reg.host() + "/app:1.0"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->bytes, body);
  // Proves that the login was really sent to the first registry; without this, the empty list of
  // the second would show nothing.
  EXPECT_FALSE(reg.Authorizations().empty());
  EXPECT_TRUE(target.Authorizations().empty());
}

TEST(Client, SilenceAndCancel) {
  FakeRegistry reg;
  reg.SetHook([](const httplib::Request&, httplib::Response& res) {
    // Longer than both the 300 ms time-out and the 200 ms before the stop below, so either must
    // take effect while the answer is still pending.
    std::this_thread::sleep_for(1500ms);
    res.status = 404;
    return true;
  });
  {
    Client client({.request_timeout = 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto got = client.Get(Ref(reg.host() + "/app:1.0"));
    ASSERT_FALSE(got.has_value());
    // The time-out ended it, not the registry's late 404.
    EXPECT_NE(got.error().Message().find("Timeout"), std::string::npos) << got.error().Message();
    // A wide bound, so that a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // never a hang
  }
  {
    Client client;
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = client.Get(Ref(reg.host() + "/app:1.0"), stop.get_token());
    // Joined before the assertion: ASSERT returns from the test on failure, and destroying a
    // thread that is still joinable ends the program.
    stopper.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), kErrCanceled)) << got.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // never a hang
  }
}

// Runs the same steps with the referrers API and without it, where the client falls back to the
// tag; both must give the same list.
TEST(Client, Referrers) {
  const std::string image =
      ImageManifest("application/vnd.oci.image.config.v1+json", kConfigDigest);
  for (bool api : {true, false}) {
    FakeRegistry reg({.referrers_api = api});
    const std::string digest = reg.Put("app", image, std::string(kOCIManifest), "1.0");
    Client client;
    // Nothing refers to the image yet. Without the API neither the endpoint nor the tag exists,
    // and the client makes up the empty index itself.
    auto none = client.Referrers(Ref(reg.host() + "/app"), digest);
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    EXPECT_TRUE(ParseManifest(*none)->manifests.empty());

    // The image's digest passed here ties the signature to the image.
    const std::string sig = ImageManifest(std::string(kOCIEmpty), kConfigDigest,
                                          "application/vnd.cncf.notary.signature", digest, 10);
    const std::string sig_digest = reg.Put("app", sig, std::string(kOCIManifest));
    // Without the API the referrers live in an index under the digest's tag.
    const std::string tag_index =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","size":1,"digest":")" +
        sig_digest + R"(","artifactType":"application/vnd.cncf.notary.signature"}]})";
    // Cutting the 7 characters of "sha256:" leaves the hex part, so the tag is "sha256-<hex>", the
    // name that Client::Referrers builds.
    if (!api) reg.Put("app", tag_index, std::string(kOCIIndex), "sha256-" + digest.substr(7));
    auto got = client.Referrers(Ref(reg.host() + "/app"), digest);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto idx = ParseManifest(*got);
    ASSERT_TRUE(idx.has_value());
    ASSERT_EQ(idx->manifests.size(), 1u) << api;
    EXPECT_EQ(idx->manifests[0].digest, sig_digest);
    EXPECT_EQ(idx->manifests[0].artifact_type, "application/vnd.cncf.notary.signature");
  }
}

// Repeats the basic calls against an actual registry server, to check that the client does not
// merely agree with the fake. It is skipped where the program is not installed.
TEST(Client, RealRegistry) {
  if (RealRegistry::Binary().empty()) GTEST_SKIP() << "docker-registry is not installed";
  RealRegistry reg;
  ASSERT_TRUE(reg.Start().has_value());
  // The config goes first, since a registry may refuse a manifest that names a blob it does not
  // have.
  auto config = reg.PutBlob("app", "{}");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  const std::string body = ImageManifest("application/vnd.oci.image.config.v1+json", *config);
  auto digest = reg.PutManifest("app", "1.0", body, std::string(kOCIManifest));
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();

  Client client;
  auto got = client.Get(Ref(reg.host() + "/app:1.0"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->descriptor.digest, *digest);
  auto head = client.Head(Ref(reg.host() + "/app:1.0"));
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->digest, *digest);
  // This server has no referrers API; the tag scheme finds nothing either.
  auto refs = client.Referrers(Ref(reg.host() + "/app"), *digest);
  ASSERT_TRUE(refs.has_value()) << refs.error().Message();
  EXPECT_TRUE(ParseManifest(*refs)->manifests.empty());
}

// A layout directory on disk must give out only blobs that lie under it and match their digest.
TEST(Layout, RefusesEscapingDigests) {
  auto dir = base::TempDir::Create("qb-layout");
  ASSERT_TRUE(dir.has_value());
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Layout::Open reads it.
  std::ofstream(dir->path() / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream(dir->path() / "index.json") << R"({"schemaVersion":2,"manifests":[]})";
  std::filesystem::create_directories(dir->path() / "blobs" / "sha256");
  // The file is named for a digest that its content does not have.
  std::ofstream(dir->path() / "blobs" / "sha256" / std::string(64, 'a')) << "not that digest";
  auto layout = Layout::Open(dir->path());
  ASSERT_TRUE(layout.has_value()) << layout.error().Message();
  EXPECT_TRUE(layout->Index().has_value());
  // As a path this would lead out of the blob directory.
  EXPECT_FALSE(layout->Blob("sha256:../../x").has_value());
  auto wrong = layout->Blob("sha256:" + std::string(64, 'a'));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Message().find("does not match its digest"), std::string::npos);

  // Overwrites the version marker; a layout version other than the supported one must keep the
  // directory from opening.
  std::ofstream(dir->path() / "oci-layout") << R"({"imageLayoutVersion":"2.0.0"})";
  EXPECT_FALSE(Layout::Open(dir->path()).has_value());
}

// Compares the exact text, since the order of members matters wherever the JSON is hashed or
// compared as bytes. The annotations are given as z, a and come out sorted by key.
TEST(DescriptorJson, MemberOrder) {
  Descriptor d;
  d.media_type = std::string(kOCIManifest);
  d.size = 7;
  d.digest = "sha256:" + std::string(64, 'b');
  d.annotations = {{"z", "1"}, {"a", "2"}};
  d.artifact_type = "t";
  EXPECT_EQ(
      DescriptorJson(d),
      R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","size":7,"digest":"sha256:)" +
          std::string(64, 'b') + R"(","annotations":{"a":"2","z":"1"},"artifactType":"t"})");
}

}  // namespace
}  // namespace oci
