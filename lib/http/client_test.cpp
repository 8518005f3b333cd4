#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/process.h"
#include "base/sent_secrets.h"
#include "localserver/running.h"

namespace http {
namespace {

using namespace std::chrono_literals;

void ClearProxyVars() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
}

// An httplib server on 127.0.0.1 run on its own thread.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> srv = std::make_unique<httplib::Server>(),
                      bool tls = false)
      : srv_(std::move(srv)), tls_(tls) {}
  ~TestServer() {
    stopping = true;
    if (running_) running_->Stop();
  }
  httplib::Server& operator*() { return *srv_; }
  httplib::Server* operator->() { return srv_.get(); }
  void Start() {
    running_.emplace(*srv_);
    port_ = running_->port();
  }
  std::string Url(std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, port_);
  }
  int port() const { return port_; }
  std::atomic<bool> stopping{false};

 private:
  std::unique_ptr<httplib::Server> srv_;
  bool tls_;
  int port_ = 0;
  std::optional<localserver::Running> running_;
};

const base::Context kBg = base::Context::Background();

TEST(HttpClient, AnswersAndHeaders) {
  ClearProxyVars();
  TestServer s;
  s->Get("/a", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Seen", req.get_header_value("X-Mine"));
    res.set_content("nothing here", "text/plain");
  });
  s->Post("/p", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  s.Start();
  Client c;
  auto r = c.Do(kBg, {.url = s.Url() + "/a", .headers = {{"X-Mine", "v1"}}}, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->status_line, "404 Not Found");
  EXPECT_EQ(r->Header("x-seen"), "v1");
  EXPECT_EQ(r->Header("X-SEEN"), "v1");
  EXPECT_EQ(r->body, "nothing here");
  auto p = c.Do(kBg, {.method = "POST", .url = s.Url() + "/p", .body = "hello"}, {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->body, "POST:hello");
}

// Whatever credential a request carries is remembered as sent, so that a
// server quoting it back is logged without it.
TEST(HttpClient, CredentialsSentAreRemembered) {
  ClearProxyVars();
  TestServer s;
  s->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content("refused: " + req.get_header_value("Authorization") + " " +
                        req.get_header_value("PRIVATE-TOKEN") + " " +
                        req.get_header_value("X-Harmless"),
                    "text/plain");
  });
  s.Start();
  base::ForgetSentSecretsForTest();
  Client c;
  auto r = c.Do(kBg,
                {.url = s.Url() + "/echo",
                 .headers = {{"authorization", "Basic " + base::Base64Encode("u:REGPW-3344")},
                             {"PRIVATE-TOKEN", "glpat-planted-77"},
                             {"X-Harmless", "visible-value"}}},
                {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::ScrubSentSecrets(r->body), "refused: Basic [REDACTED] [REDACTED] visible-value");
  base::ForgetSentSecretsForTest();
}

TEST(HttpClient, ConnectionsAreReused) {
  ClearProxyVars();
  TestServer s;
  std::set<int> ports;
  std::mutex mu;
  s->Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  s.Start();
  Client c;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Do(kBg, {.url = s.Url() + "/"}, {}));
  EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpClient, BodyCaps) {
  ClearProxyVars();
  TestServer s;
  s->Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'x'), "application/octet-stream");
  });
  s->Get("/err", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(1000, 'e'), "application/octet-stream");
  });
  // No announced length: the cap is counted as the bytes come.
  s->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       std::string part(300, 'c');
                                       for (int i = 0; i < 4; ++i) sink.write(part.data(), 300);
                                       sink.done();
                                       return true;
                                     });
  });
  s.Start();
  struct Case {
    const char* path;
    Options opts;
    bool ok;
    size_t body_size;
  } cases[] = {
      {"/big", {.max_body = 100}, false, 0},
      {"/big", {.max_body = 1000}, true, 1000},
      {"/chunked", {.max_body = 1000}, false, 0},
      {"/chunked", {.max_body = 100, .truncate_body = true}, true, 100},
      {"/err", {.max_body = 2000, .max_error_body = 100}, false, 0},
      {"/err", {.max_body = 2000}, true, 1000},
  };
  Client c;
  for (const Case& k : cases) {
    auto r = c.Do(kBg, {.url = s.Url() + k.path}, k.opts);
    ASSERT_EQ(r.has_value(), k.ok) << k.path << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->body.size(), k.body_size) << k.path;
    } else {
      const Failure* f = FailureOf(base::Wrap("fetching", r.error()));
      ASSERT_TRUE(f) << k.path;
      EXPECT_EQ(f->kind, ErrorKind::kTooLarge) << k.path;
      EXPECT_NE(r.error().Message().find("response body exceeds"), std::string::npos);
    }
  }
}

std::string Gzip(size_t zeros) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  std::string in(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (size_t done = 0; done < zeros;) {
    size_t n = std::min(in.size(), zeros - done);
    done += n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    bool last = done >= zeros;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

TEST(HttpClient, GzipBombEndsAtTheCap) {
  ClearProxyVars();
  std::string bomb = Gzip(size_t{256} << 20);  // a few hundred KiB on the wire
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  TestServer s;
  s->Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  s->Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(5000), "application/octet-stream");
  });
  s.Start();
  Client c;
  auto r = c.Do(kBg, {.url = s.Url() + "/bomb"}, {.max_body = 4 << 20, .decompress = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), ErrorKind::kTooLarge)) << r.error().Message();
  auto ok = c.Do(kBg, {.url = s.Url() + "/small"}, {.max_body = 5000, .decompress = true});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, std::string(5000, '\0'));
}

// Answers one byte a second, for as long as the client listens.
void Drip(TestServer& s) {
  s->Get("/drip", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&s](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 60 && !s.stopping; ++i) {
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(1s);
      }
      sink.done();
      return true;
    });
  });
}

TEST(HttpClient, DripEndsAtTheTotalTimeout) {
  ClearProxyVars();
  TestServer s;
  Drip(s);
  s.Start();
  Client c;
  auto start = std::chrono::steady_clock::now();
  auto r = c.Do(kBg, {.url = s.Url() + "/drip"}, {.timeout = 1500ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), ErrorKind::kTimeout)) << r.error().Message();
  EXPECT_LT(took, 10s);

  // The context's deadline is a total time-out too, with the context's text.
  auto d = c.Do(kBg.WithTimeout(1200ms), {.url = s.Url() + "/drip"}, {});
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsKind(d.error(), ErrorKind::kTimeout));
  EXPECT_EQ(d.error().Message(), "context deadline exceeded");
}

TEST(HttpClient, StallEndsAnAnswerThatStopsComing) {
  ClearProxyVars();
  TestServer s;
  Drip(s);  // a byte a second: slow, but never silent for 1.5 s
  s->Get("/stall", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&s](size_t, httplib::DataSink& sink) {
      if (!sink.write("headers and a first piece", 25)) return false;
      for (int i = 0; i < 600 && !s.stopping; ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  s->Get("/silent", [&s](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 600 && !s.stopping; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("late", "text/plain");
  });
  s.Start();
  Client c;
  for (const char* path : {"/stall", "/silent"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = c.Do(kBg, {.url = s.Url() + path}, {.stall_timeout = 300ms});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(IsKind(r.error(), ErrorKind::kTimeout)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "no data from the server for 300ms") << path;
    EXPECT_LT(took, 3s) << path;
  }
  // Streamed bodies stall the same way.
  size_t got = 0;
  auto streamed = c.Do(kBg,
                       {.url = s.Url() + "/stall",
                        .on_body = [&](std::string_view piece) -> base::Status {
                          got += piece.size();
                          return base::Ok();
                        }},
                       {.stall_timeout = 300ms});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(got, 25u);
  // A slow answer whose bytes keep coming is not a stall.
  auto slow = c.Do(kBg, {.url = s.Url() + "/drip"}, {.timeout = 2500ms, .stall_timeout = 1500ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message().find("no data"), std::string::npos) << slow.error().Message();
}

TEST(HttpClient, CancelledThroughTheContext) {
  ClearProxyVars();
  TestServer s;
  Drip(s);
  s.Start();
  auto ctx = base::Context::WithCancel(kBg);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  Client c;
  auto r = c.Do(ctx, {.url = s.Url() + "/drip"}, {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(r.error(), ErrorKind::kCancelled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "context canceled");
  // A context already done sends nothing.
  auto again = c.Do(ctx, {.url = s.Url() + "/drip"}, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsKind(again.error(), ErrorKind::kCancelled));
}

TEST(HttpClient, RefusedConnection) {
  ClearProxyVars();
  int port;
  {
    TestServer s;
    s.Start();
    port = s.port();
  }
  auto r = Fetch(kBg, {.url = fmt::format("http://127.0.0.1:{}/", port)}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind(base::Wrap("a", base::Wrap("b", r.error())), ErrorKind::kRefused))
      << r.error().Message();
  EXPECT_EQ(ShortText(r.error()), "Couldn't connect to server");
}

TEST(HttpClient, StreamingWithProgress) {
  ClearProxyVars();
  TestServer s;
  std::string payload(3 << 20, 'p');
  s->Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  s->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  s.Start();
  Client c;
  size_t got = 0;
  uint64_t last_received = 0, last_total = 0;
  Request req{.url = s.Url() + "/f",
              .on_body =
                  [&](std::string_view piece) {
                    got += piece.size();
                    return base::Ok();
                  },
              .on_progress =
                  [&](uint64_t received, uint64_t total) {
                    last_received = received;
                    last_total = total;
                  }};
  auto r = c.Do(kBg, req, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(got, payload.size());
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(last_total, payload.size());
  EXPECT_GT(last_received, 0u);

  // An error answer is collected, not streamed.
  got = 0;
  req.url = s.Url() + "/missing";
  auto m = c.Do(kBg, req, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "no such file");
  EXPECT_EQ(got, 0u);

  // The handler's failure ends the transfer with its error.
  req.url = s.Url() + "/f";
  req.on_body = [](std::string_view) { return base::Status(base::Fail("disk full")); };
  auto f = c.Do(kBg, req, {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "disk full");
}

TEST(HttpClient, Redirects) {
  ClearProxyVars();
  TestServer other;
  std::string seen_auth = "unset";
  other->Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    seen_auth = req.get_header_value("Authorization");
    res.set_content("landed", "text/plain");
  });
  other.Start();
  TestServer s;
  s->Get("/loop",
         [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  s->Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0)
      return res.set_content("end of chain:" + req.get_header_value("Authorization"), "text/plain");
    res.set_redirect(fmt::format("/chain/{}", n - 1), 307);
  });
  s->Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  s->Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    // Same address, another host name: credentials must not follow.
    res.set_redirect(other.Url("localhost") + "/landing");
  });
  s->Post("/post", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/chain/0", 303);
  });
  s.Start();
  Headers auth = {{"Authorization", "Bearer secret"}};
  Client c;

  auto none = c.Do(kBg, {.url = s.Url() + "/chain/2"}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 307);
  EXPECT_EQ(none->Header("location"), "/chain/1");

  auto chain = c.Do(kBg, {.url = s.Url() + "/chain/3", .headers = auth}, {.max_redirects = 3});
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(chain->body, "end of chain:Bearer secret");  // same host: kept
  EXPECT_EQ(chain->url, s.Url() + "/chain/0");

  auto over = c.Do(kBg, {.url = s.Url() + "/chain/4"}, {.max_redirects = 3});
  ASSERT_FALSE(over);
  EXPECT_TRUE(IsKind(over.error(), ErrorKind::kRedirect));
  EXPECT_EQ(over.error().Message(), "stopped after 3 redirects");

  auto loop = c.Do(kBg, {.url = s.Url() + "/loop"}, {.max_redirects = 10});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "stopped after 10 redirects");

  auto file = c.Do(kBg, {.url = s.Url() + "/file"}, {.max_redirects = 5});
  ASSERT_FALSE(file);
  EXPECT_TRUE(IsKind(file.error(), ErrorKind::kRedirect));
  EXPECT_EQ(file.error().Message(),
            R"(refusing redirect to "file:///etc/passwd": only http and https are followed)");

  auto away = c.Do(kBg, {.url = s.Url() + "/away", .headers = auth}, {.max_redirects = 5});
  ASSERT_TRUE(away) << away.error().Message();
  EXPECT_EQ(away->body, "landed");
  EXPECT_EQ(seen_auth, "");

  auto post =
      c.Do(kBg, {.method = "POST", .url = s.Url() + "/post", .body = "b"}, {.max_redirects = 5});
  ASSERT_TRUE(post) << post.error().Message();
  EXPECT_EQ(post->body, "end of chain:");

  // Every hop passes the caller's check.
  std::vector<std::string> checked;
  auto checked_run = c.Do(kBg, {.url = s.Url() + "/chain/1"},
                          {.max_redirects = 5, .check_url = [&](const std::string& u) {
                             checked.push_back(u);
                             return base::Ok();
                           }});
  ASSERT_TRUE(checked_run);
  EXPECT_EQ(checked.size(), 2u);
}

// The caller's own addresses for a name nothing resolves; the user agent
// asked for goes with it.
TEST(HttpClient, CallersAddressesAndUserAgent) {
  ClearProxyVars();
  TestServer s;
  s->Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host") + " " + req.get_header_value("User-Agent"),
                    "text/plain");
  });
  s.Start();
  std::vector<std::string> asked;
  std::vector<std::string> answer = {"127.0.0.1"};
  Options o{.user_agent = "qb-test/1",
            .resolve = [&](const base::Context&, const std::string& host,
                           int port) -> base::Result<std::vector<std::string>> {
              asked.push_back(fmt::format("{}:{}", host, port));
              return answer;
            }};
  std::string url = fmt::format("http://service.test:{}/", s.port());
  Client c;
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(kBg, {.url = url}, o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, fmt::format("service.test:{} qb-test/1", s.port()));
  }
  EXPECT_EQ(asked.size(), 2u);
  // A refusal of the caller is the request's failure, as it is.
  o.resolve = [](const base::Context&, const std::string&,
                 int) -> base::Result<std::vector<std::string>> {
    return base::Fail("blocked outbound request");
  };
  auto blocked = c.Do(kBg, {.url = url}, o);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "blocked outbound request");
}

TEST(HttpClient, RefusesBadSchemesAndPlainHttp) {
  ClearProxyVars();
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    auto r = Fetch(kBg, {.url = url}, {});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(IsKind(r.error(), ErrorKind::kInvalid)) << url << r.error().Message();
  }
  auto plain = Fetch(kBg, {.url = "http://example.invalid/x"}, {.https_only = true});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "refusing plain http to example.invalid: https is required");
}

TEST(HttpClient, ProxyFromTheEnvironment) {
  TestServer proxy;
  std::vector<std::string> through;
  proxy->set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    through.push_back(req.target);
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();
  TestServer direct;
  direct->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  direct.Start();
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    ClearProxyVars();
    setenv(var, proxy.Url().c_str(), 1);
    auto r = Fetch(kBg, {.url = "http://service.test/x"}, {});
    ASSERT_TRUE(r) << var << ": " << r.error().Message();
    EXPECT_EQ(r->body, "via proxy") << var;
    // Loopback is never proxied.
    auto d = Fetch(kBg, {.url = direct.Url() + "/"}, {});
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->body, "direct") << var;
    // Nor is anything with the proxy switched off.
    auto off = Fetch(kBg, {.url = "http://service.test/x"}, {.proxy = Proxy::kNone});
    EXPECT_FALSE(off && off->body == "via proxy") << var;
  }
  EXPECT_EQ(through.size(), 3u);
  if (!through.empty()) {
    EXPECT_EQ(through[0], "http://service.test/x");
  }
  ClearProxyVars();
}

TEST(HttpClient, ProxySelection) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool proxied;
  } cases[] = {
      {"", "http://a.example/", true},
      {"a.example", "http://a.example/", false},
      {"example", "http://a.example/", false},
      {".example", "http://a.example/", false},
      {"*.example", "http://example/", false},
      {"b.example", "http://a.example/", true},
      {"xample", "http://a.example/", true},
      {"a.example:8080", "http://a.example:8080/", false},
      {"a.example:8080", "http://a.example/", true},
      {"10.0.0.0/8", "http://10.1.2.3/", false},
      {"10.0.0.0/8", "http://11.1.2.3/", true},
      {"[2001:db8::1]", "http://[2001:db8::1]/", false},
      {"*", "https://anything/", false},
      {"foo, a.example", "http://A.EXAMPLE/", false},
      {"", "http://127.0.0.5/", false},
      {"", "http://[::1]/", false},
      {"", "http://localhost:99/", false},
  };
  for (const Case& k : cases) {
    ClearProxyVars();
    setenv("HTTP_PROXY", "http://proxy.test:3128", 1);
    setenv("HTTPS_PROXY", "http://proxy.test:3128", 1);
    setenv("NO_PROXY", k.no_proxy, 1);
    EXPECT_EQ(!ProxyFor(k.url).empty(), k.proxied) << k.no_proxy << " " << k.url;
  }
  ClearProxyVars();
  setenv("https_proxy", "http://s.test", 1);
  setenv("http_proxy", "http://p.test", 1);
  EXPECT_EQ(ProxyFor("https://x.test/"), "http://s.test");
  EXPECT_EQ(ProxyFor("http://x.test/"), "http://p.test");
  ClearProxyVars();
}

// A certificate authority, a server certificate for 127.0.0.1 and a client
// certificate it signs, made by the openssl tool.
struct Pki {
  std::optional<base::TempDir> dir;
  std::string ca_cert, ca_key, cert, key, client_cert, client_key;
  bool ok = false;

  static bool Run(std::vector<std::string> argv) {
    auto r = base::RunProcess({.argv = std::move(argv)});
    return r && r->exit_code == 0;
  }
  Pki() {
    auto d = base::TempDir::Create("qb-http-tls");
    if (!d) return;
    dir.emplace(std::move(*d));
    auto p = [&](const char* n) { return (dir->path() / n).string(); };
    ca_cert = p("ca.pem"), ca_key = p("ca.key"), cert = p("srv.pem"), key = p("srv.key");
    client_cert = p("cli.pem"), client_key = p("cli.key");
    std::string ext = p("ext.cnf");
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
    ok =
        Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", ca_key, "-out", ca_cert, "-days", "1", "-subj", "/CN=test ca"}) &&
        Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", p("srv.csr"), "-subj", "/CN=127.0.0.1"}) &&
        Run({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", ca_cert, "-CAkey", ca_key,
             "-CAcreateserial", "-out", cert, "-days", "1", "-extfile", ext}) &&
        Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", client_key, "-out", p("cli.csr"), "-subj", "/CN=client"}) &&
        Run({"openssl", "x509", "-req", "-in", p("cli.csr"), "-CA", ca_cert, "-CAkey", ca_key,
             "-CAcreateserial", "-out", client_cert, "-days", "1"});
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HttpClient, TlsAuthorities) {
  ClearProxyVars();
  Pki pki;
  if (!pki.ok) GTEST_SKIP() << "openssl is not available";
  TestServer s(std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str()), true);
  s->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  s->Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:1/");
  });
  s.Start();
  std::string pem = ReadAll(pki.ca_cert);
  struct Case {
    const char* name;
    TlsOptions tls;
    bool ok;
  } cases[] = {
      {"system roots only", {}, false},
      {"file beside the system roots", {.ca_file = pki.ca_cert}, true},
      {"PEM beside the system roots", {.ca_pem = pem}, true},
      {"PEM instead of the system roots", {.ca_pem = pem, .replace_system_roots = true}, true},
      {"insecure", {.insecure = true}, true},
  };
  Client c;
  for (const Case& k : cases) {
    auto r = c.Do(kBg, {.url = s.Url() + "/"}, {.tls = k.tls});
    ASSERT_EQ(r.has_value(), k.ok) << k.name << ": " << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->body, "secure");
    } else {
      const Failure* f = FailureOf(r.error());
      ASSERT_TRUE(f);
      EXPECT_EQ(f->kind, ErrorKind::kTls) << k.name;
      EXPECT_TRUE(f->certificate) << k.name;
    }
  }
  auto missing = c.Do(kBg, {.url = s.Url() + "/"}, {.tls = {.ca_file = pki.ca_cert + ".none"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsKind(missing.error(), ErrorKind::kInvalid));

  auto down =
      c.Do(kBg, {.url = s.Url() + "/down"}, {.max_redirects = 5, .tls = {.insecure = true}});
  ASSERT_FALSE(down);
  EXPECT_TRUE(IsKind(down.error(), ErrorKind::kRedirect));
  EXPECT_EQ(down.error().Message(), "refusing redirect from https to http (http://127.0.0.1:1/)");
}

TEST(HttpClient, ClientCertificate) {
  ClearProxyVars();
  Pki pki;
  if (!pki.ok) GTEST_SKIP() << "openssl is not available";
  TestServer s(
      std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str(), pki.ca_cert.c_str()),
      true);
  s->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("you are known", "text/plain");
  });
  s.Start();
  struct Case {
    const char* name;
    TlsOptions tls;
    bool ok;
  } cases[] = {
      {"no certificate", {.ca_file = pki.ca_cert}, false},
      {"files",
       {.ca_file = pki.ca_cert, .cert_file = pki.client_cert, .key_file = pki.client_key},
       true},
      {"PEM text",
       {.ca_file = pki.ca_cert,
        .cert_pem = ReadAll(pki.client_cert),
        .key_pem = ReadAll(pki.client_key)},
       true},
  };
  for (const Case& k : cases) {
    Client c;
    auto r = c.Do(kBg, {.url = s.Url() + "/"}, {.tls = k.tls});
    EXPECT_EQ(r.has_value(), k.ok) << k.name << ": " << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->body, "you are known");
    }
  }
}

}  // namespace
}  // namespace http
