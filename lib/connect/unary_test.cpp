#include "connect/unary.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/rpc_status.h"
#include "connect/error_body.h"
#include "connect/gzip.h"
#include "connecttest/v1/echo.pb.h"
#include "localserver/running.h"

namespace connectproto {
namespace {

using namespace std::chrono_literals;
using connecttest::v1::EchoRequest;
using connecttest::v1::EchoResponse;

void NoProxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
}

// A Connect peer written for the tests: Echo answers the request back in
// the request's codec; the request text "throw:<code>" answers that error,
// "sleep:<ms>" sleeps first, "raw:<name>" answers one of the fixed raw
// answers below; every request's headers are kept.
class EchoServer {
 public:
  EchoServer() {
    srv_.set_keep_alive_max_count(1 << 20);
    srv_.set_tcp_nodelay(true);
    srv_.Post(R"(/connecttest\.v1\.EchoService/(\w+))",
              [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    running_.emplace(srv_);
    port_ = running_->port();
  }
  ~EchoServer() { running_->Stop(); }
  std::string Url(const std::string& method = "Echo") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/connecttest.v1.EchoService/" + method;
  }
  httplib::Headers LastHeaders() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::set<int> RemotePorts() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      last_ = req.headers;
      ports_.insert(req.remote_port);
    }
    bool json = req.get_header_value("Content-Type") == "application/json";
    EchoRequest in;
    if (json ? !google::protobuf::util::JsonStringToMessage(req.body, &in).ok()
             : !in.ParseFromString(req.body)) {
      res.status = 400;
      res.set_content(R"({"code":"invalid_argument","message":"bad request"})", "application/json");
      return;
    }
    std::string t = in.text();
    if (t.starts_with("sleep:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(t.substr(6))));
    } else if (t.starts_with("throw:")) {
      int code = std::stoi(t.substr(6));
      res.status = HttpStatusOfCode(code);
      res.set_content(fmt::format(R"({{"code":"{}","message":"thrown {}"}})",
                                  base::ConnectCodeName(code), code),
                      "application/json");
      return;
    } else if (t.starts_with("raw:")) {
      Raw(t.substr(4), res);
      return;
    }
    EchoResponse out;
    out.set_text(t);
    out.set_number(in.number());
    std::string body;
    if (json)
      (void)google::protobuf::util::MessageToJsonString(out, &body);
    else
      out.SerializeToString(&body);
    res.set_content(body, json ? "application/json" : "application/proto");
  }

  static void Raw(const std::string& name, httplib::Response& res) {
    EchoResponse ok;
    ok.set_text("zipped");
    if (name == "plain503") {
      res.status = 503;
      res.set_content("upstream down", "text/plain");
    } else if (name == "bare404") {
      res.status = 404;
    } else if (name == "bare400") {
      res.status = 400;
    } else if (name == "bare418") {
      res.status = 418;
    } else if (name == "redirect") {
      res.status = 307;
      res.set_header("Location", "/connecttest.v1.EchoService/Other");
    } else if (name == "unknowncode") {
      res.status = 500;
      res.set_content(R"({"code":"no_such_code","message":"odd"})", "application/json");
    } else if (name == "nomessage") {
      res.status = 404;
      res.set_content(R"({"code":"not_found"})", "application/json");
    } else if (name == "badutf8") {
      res.status = 500;
      res.set_content("{\"code\":\"internal\",\"message\":\"caf\xe9 \xff\"}", "application/json");
    } else if (name == "longmessage") {
      res.status = 500;
      res.set_content(R"({"code":"internal","message":")" + std::string(10000, 'm') + "\"}",
                      "application/json");
    } else if (name == "hugeerror") {
      res.status = 503;
      res.set_content(R"({"code":"internal","message":")" + std::string(100000, 'm') + "\"}",
                      "application/json");
    } else if (name == "wrongtype") {
      res.set_content("<html></html>", "text/html");
    } else if (name == "garbage") {
      res.set_content("\xff\xff\xff\xff", "application/proto");
    } else if (name == "huge") {
      res.set_content(std::string(40u << 20, 'x'), "application/proto");
    } else if (name == "gzip") {
      std::string body;
      ok.SerializeToString(&body);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(body), "application/proto");
    } else if (name == "bomb") {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(std::string(64u << 20, '\0')), "application/proto");
    } else if (name == "drip") {
      res.set_chunked_content_provider("application/proto", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 30; i++) {
          if (!sink.write("\x0a", 1)) return false;
          std::this_thread::sleep_for(100ms);
        }
        sink.done();
        return true;
      });
    } else if (name == "stall") {
      // The headers and a piece of the message, then nothing.
      res.set_chunked_content_provider("application/proto", [](size_t, httplib::DataSink& sink) {
        if (!sink.write("\x0a", 1)) return false;
        std::this_thread::sleep_for(1500ms);
        return false;
      });
    } else if (name == "gziperror") {
      res.status = 404;
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(R"({"code":"not_found","message":"zipped error"})"), "application/json");
    }
  }

  httplib::Server srv_;
  int port_ = 0;
  std::optional<localserver::Running> running_;
  std::mutex mu_;
  httplib::Headers last_;
  std::set<int> ports_;
};

const google::protobuf::MethodDescriptor* EchoMethod(const std::string& name = "Echo") {
  return connecttest::v1::EchoRequest::descriptor()
      ->file()
      ->FindServiceByName("EchoService")
      ->FindMethodByName(name);
}

struct Outcome {
  int code = 0;
  std::string text;
  std::string message;
};

Outcome CallText(const Unary<EchoRequest, EchoResponse>& m, const std::string& text,
                 const base::Context& ctx = base::Context::Background()) {
  EchoRequest req;
  req.set_text(text);
  auto r = m.Call(ctx, req);
  if (r) return {0, r->text(), ""};
  const base::RpcStatus* s = base::RpcStatusOf(r.error());
  if (!s) return {-1, r.error().Message(), ""};
  EXPECT_EQ(s->protocol, base::RpcProtocol::kConnect);
  return {s->code, r.error().Message(), s->message};
}

TEST(ConnectUnary, RoundTripsInBothCodecsWithProtocolHeaders) {
  NoProxies();
  EchoServer srv;
  HttpClient http;
  for (Codec codec : {Codec::kProto, Codec::kJson}) {
    Unary<EchoRequest, EchoResponse> echo(http, srv.Url(),
                                          {WithSchema(EchoMethod()), WithCodec(codec)});
    EchoRequest req;
    req.set_text("hello");
    req.set_number(42);
    auto r = echo.Call(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->text(), "hello");
    EXPECT_EQ(r->number(), 42);
    auto h = srv.LastHeaders();
    EXPECT_EQ(h.find("Content-Type")->second,
              codec == Codec::kJson ? "application/json" : "application/proto");
    EXPECT_EQ(h.find("Connect-Protocol-Version")->second, "1");
    EXPECT_EQ(h.find("Accept-Encoding")->second, "gzip");
    EXPECT_EQ(h.count("Connect-Timeout-Ms"), 0u);
  }
}

TEST(ConnectUnary, EveryThrownCodeArrivesWithNumberAndMessage) {
  NoProxies();
  EchoServer srv;
  HttpClient http;
  for (Codec codec : {Codec::kProto, Codec::kJson}) {
    Unary<EchoRequest, EchoResponse> echo(http, srv.Url(), {WithCodec(codec)});
    for (int code = 1; code <= 16; code++) {
      Outcome o = CallText(echo, "throw:" + std::to_string(code));
      EXPECT_EQ(o.code, code);
      EXPECT_EQ(o.message, "thrown " + std::to_string(code));
      EXPECT_EQ(o.text, base::ConnectCodeName(code) + ": thrown " + std::to_string(code));
    }
  }
}

TEST(ConnectUnary, AnswersWithoutAnErrorBodyAndBadAnswers) {
  NoProxies();
  EchoServer srv;
  HttpClient http;
  Unary<EchoRequest, EchoResponse> echo(http, srv.Url(), {});
  struct Case {
    std::string raw;
    int code;
    std::string message;  // empty: not checked
  };
  const Case kCases[] = {
      {"plain503", 14, "HTTP status 503 Service Unavailable"},
      {"bare404", 12, ""},
      {"bare400", 13, ""},
      {"bare418", 2, ""},
      {"redirect", 2, ""},  // not followed
      {"unknowncode", 2, "odd"},
      {"nomessage", 5, ""},
      {"badutf8", 13, "caf\xe9 \xff"},
      {"longmessage", 13, std::string(kMaxMessageBytes, 'm')},
      {"hugeerror", 14, ""},  // cut at the error body cap: the status decides
      {"wrongtype", 13, ""},
      {"garbage", 13, ""},
      {"huge", 8, ""},
      {"gzip", 0, ""},
      {"bomb", 8, ""},
      {"gziperror", 5, "zipped error"},
  };
  for (const auto& c : kCases) {
    Outcome o = CallText(echo, "raw:" + c.raw);
    EXPECT_EQ(o.code, c.code) << c.raw << ": " << o.text.substr(0, 200);
    if (!c.message.empty()) {
      EXPECT_EQ(o.message, c.message) << c.raw;
    }
    if (c.code == 0) {
      EXPECT_EQ(o.text, "zipped");
    }
  }
  Outcome nomsg = CallText(echo, "raw:nomessage");
  EXPECT_EQ(nomsg.text, "not_found");
}

TEST(ConnectUnary, DeadlineTravelsAndEndsTheTransfer) {
  NoProxies();
  EchoServer srv;
  HttpClient http;
  Unary<EchoRequest, EchoResponse> echo(http, srv.Url(), {});
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  Outcome o = CallText(echo, "sleep:2000", ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // The code tells the deadline ended the call; the time only that it did
  // not wait for the answer (the server sleeps 2 s, however loaded the
  // machine).
  EXPECT_EQ(o.code, 4) << o.text;
  EXPECT_LT(took, 2s);
  auto h = srv.LastHeaders();
  ASSERT_EQ(h.count("Connect-Timeout-Ms"), 1u);
  int ms = std::stoi(h.find("Connect-Timeout-Ms")->second);
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 300);

  // An answer that drips one byte at a time ends at the deadline too.
  ctx = base::Context::Background().WithTimeout(300ms);
  start = std::chrono::steady_clock::now();
  o = CallText(echo, "raw:drip", ctx);
  EXPECT_EQ(o.code, 4) << o.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  start = std::chrono::steady_clock::now();
  o = CallText(echo, "sleep:2000", cancel);
  t.join();
  EXPECT_EQ(o.code, 1) << o.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ConnectUnary, TheClientsDeadlineAndStallTimeOut) {
  NoProxies();
  EchoServer srv;
  // The stall time-out stays well past the deadline: were they equal, either
  // could end the silent call first.
  HttpClient http({.call_timeout = 300ms, .stall_timeout = 1500ms});
  Unary<EchoRequest, EchoResponse> echo(http, srv.Url(), {});
  // A caller without a deadline gets the client's, sent like its own.
  auto start = std::chrono::steady_clock::now();
  Outcome o = CallText(echo, "sleep:2000");
  EXPECT_EQ(o.code, 4) << o.text;
  EXPECT_EQ(o.message, "no answer within 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto h = srv.LastHeaders();
  ASSERT_EQ(h.count("Connect-Timeout-Ms"), 1u);
  EXPECT_LE(std::stoi(h.find("Connect-Timeout-Ms")->second), 300);
  // A caller's own deadline stands, a later one too.
  o = CallText(echo, "sleep:500", base::Context::Background().WithTimeout(1s));
  EXPECT_EQ(o.code, 0) << o.text;
  // An answer that stops in the middle of its body.
  HttpClient stalled({.stall_timeout = 300ms});
  Unary<EchoRequest, EchoResponse> stalling(stalled, srv.Url(), {});
  start = std::chrono::steady_clock::now();
  o = CallText(stalling, "raw:stall");
  EXPECT_EQ(o.code, 4) << o.text;
  EXPECT_EQ(o.message, "no data from the server for 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST(ConnectUnary, UnreachableAndUnusableURLs) {
  NoProxies();
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  HttpClient http;
  struct Case {
    std::string url;
    int code;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/connecttest.v1.EchoService/Echo", 14},
      {"/connecttest.v1.EchoService/Echo", 14},
      {"ftp://127.0.0.1/connecttest.v1.EchoService/Echo", 14},
  };
  for (const auto& c : kCases) {
    Unary<EchoRequest, EchoResponse> echo(http, c.url, {});
    EXPECT_EQ(CallText(echo, "x").code, c.code) << c.url;
  }
}

TEST(ConnectUnary, InterceptorsSeeTheMethodAndStayWithTheirClient) {
  NoProxies();
  EchoServer srv;
  HttpClient http;
  std::vector<std::string> seen;
  auto tag = [&](std::string name) {
    return WithInterceptor([&seen, name](const google::protobuf::MethodDescriptor* m,
                                         http::Headers& h) -> base::Status {
      seen.push_back(name + ":" + (m ? m->name() : "none"));
      h.emplace_back("X-Tag", name);
      return {};
    });
  };
  Unary<EchoRequest, EchoResponse> tagged(
      http, srv.Url(), {WithSchema(EchoMethod()), WithOptions({tag("a"), tag("b")})});
  Unary<EchoRequest, EchoResponse> plain(http, srv.Url("Other"), {WithSchema(EchoMethod("Other"))});
  EXPECT_EQ(CallText(tagged, "x").code, 0);
  auto h = srv.LastHeaders();
  auto range = h.equal_range("X-Tag");
  std::vector<std::string> tags;
  for (auto it = range.first; it != range.second; ++it) tags.push_back(it->second);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:Echo", "b:Echo"}));
  EXPECT_EQ(CallText(plain, "x").code, 0);
  EXPECT_EQ(srv.LastHeaders().count("X-Tag"), 0u);
  EXPECT_EQ(seen.size(), 2u);

  Unary<EchoRequest, EchoResponse> refusing(
      http, srv.Url(),
      {WithInterceptor([](const google::protobuf::MethodDescriptor*, http::Headers&)
                           -> base::Status { return base::Fail("no credentials"); })});
  EXPECT_EQ(CallText(refusing, "x").text, "no credentials");
}

TEST(ConnectUnary, SequentialCallsReuseOneConnection) {
  NoProxies();
  EchoServer srv;
  HttpClient http;
  Unary<EchoRequest, EchoResponse> echo(http, srv.Url(), {});
  Unary<EchoRequest, EchoResponse> other(http, srv.Url("Other"), {});
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(CallText(echo, "x").code, 0);
    ASSERT_EQ(CallText(other, "y").code, 0);
  }
  EXPECT_EQ(srv.RemotePorts().size(), 1u);
  EXPECT_EQ(http.PooledClients(), 1u);
}

TEST(ConnectUnary, ConcurrentCallsOnOneClient) {
  NoProxies();
  EchoServer srv;
  HttpClient http;
  Unary<EchoRequest, EchoResponse> echo(http, srv.Url(), {WithSchema(EchoMethod())});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) {
        EchoRequest req;
        req.set_text("t" + std::to_string(t));
        req.set_number(i);
        auto r = echo.Call(base::Context::Background(), req);
        if (!r || r->number() != i || r->text() != req.text()) failures++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(http.PooledClients(), 8u);
}

TEST(ConnectErrorBody, ReadsTolerantly) {
  struct Case {
    std::string body;
    bool ok;
    int code;
    std::string message, details;
  };
  const Case kCases[] = {
      {R"({"code":"not_found","message":"gone"})", true, 5, "gone", ""},
      {R"( { "message" : "a\"b\u00e9\ud83d\ude00", "code":"aborted" , "details":[{"type":"t","value":"AA"}]} )",
       true, 10, "a\"b\xc3\xa9\xf0\x9f\x98\x80", R"([{"type":"t","value":"AA"}])"},
      {R"({"code":"weird"})", true, 2, "", ""},
      {R"({"message":"no code"})", false, 0, "", ""},
      {R"({"code":5})", false, 0, "", ""},
      {R"({"code":"not_found"} trailing)", false, 0, "", ""},
      {R"({"code":"not_found")", false, 0, "", ""},
      {"not json", false, 0, "", ""},
      {std::string(10000, '['), false, 0, "", ""},
  };
  for (const auto& c : kCases) {
    auto e = ReadErrorBody(c.body);
    ASSERT_EQ(e.has_value(), c.ok) << c.body.substr(0, 80);
    if (!e) continue;
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->details, c.details);
  }
}

}  // namespace
}  // namespace connectproto
