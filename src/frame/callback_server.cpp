// CallbackServer (auth_cmd.h): the login's one HTTP request on loopback.
//
// Our own small HTTP/1.1 responder rather than a library's server: the
// browser sends one GET to 127.0.0.1, and the HTTP library we would link
// for it initialises OpenSSL and loads its compression libraries when the
// executable starts, on every run of every command. Each connection carries
// one request, is answered on a thread of its own and closed after the
// answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/gotext.h"
#include "frame/auth_cmd.h"
#include "frame/root.h"

namespace qb::frame {
namespace callback_http {

constexpr int kReadTimeoutMs = 1000;  // a slow client cannot hold the login open
constexpr int kWriteTimeoutSec = 5;
constexpr size_t kMaxHead = 16 * 1024;
// Requests answered at once: a second callback is refused while the first
// is still being handled.
constexpr int kMaxConnections = 8;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query, '+' is a space as forms write it.
std::string Decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// "a=1&b=2&a=3": every pair with a key, in order; a pair repeated exactly
// counts once.
QueryValues ParseQuery(std::string_view q) {
  QueryValues out;
  std::set<std::string_view> seen;
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view pair = q.substr(i, amp - i);
    i = amp + 1;
    if (pair.empty() || !seen.insert(pair).second) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (key.empty()) continue;
    out.emplace(Decode(key, true), Decode(value, true));
  }
  return out;
}

// The request head up to its blank line; nullopt when the client stops,
// waits too long between packets or sends more than kMaxHead first.
std::optional<std::string> ReadHead(int fd, bool* too_large) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) {
      *too_large = true;
      return std::nullopt;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = poll(&p, 1, kReadTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    head.append(buf, static_cast<size_t>(got));
  }
  return head;
}

void Respond(int fd, int status, std::string_view reason, std::string_view body,
             std::string_view extra_headers = "") {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n",
                                 status, reason, extra_headers, body.size());
  if (!body.empty()) text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "\r\n";
  text += body;
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the write time-out or a gone client
    sent += static_cast<size_t>(n);
  }
}

// Closes after the answer without resetting the connection: what the client
// still sends (a body we never read) is drained for a moment first, so it
// reads the answer instead of a reset.
void Finish(int fd) {
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (size_t drained = 0; drained < 64 * 1024;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace callback_http

CallbackRequest ParseCallbackRequest(std::string_view head) {
  using callback_http::Decode;
  // "GET /auth/callback?t=... HTTP/1.1"
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return {.refuse = 400};
  if (line.substr(0, sp1) != "GET") return {.refuse = 405};
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  if (Decode(target.substr(0, q), false) != CallbackServer::kPath) return {.refuse = 404};
  if (q == std::string_view::npos) return {};
  return {.query = callback_http::ParseQuery(target.substr(q + 1))};
}

struct CallbackServer::Impl {
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once to stop the accept loop
  int port = 0;
  std::string callback_url;
  Handler handle;
  std::thread thread;
  // Connections being answered, and whether each is done.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;
  std::atomic<int> active{0};
  std::atomic<bool> claimed{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> outcome;

  ~Impl() {
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) close(fd);
  }

  void Publish(base::Status st) {
    std::lock_guard<std::mutex> lock(mu);
    if (!outcome) outcome = std::move(st);
    cv.notify_all();
  }

  // Joins the connections that are done (all of them with `all`).
  void Reap(bool all) {
    std::erase_if(connections, [&](Connection& c) {
      if (!all && !c.done->load()) return false;
      c.thread.join();
      return true;
    });
  }

  void Loop() {
    Accept();
    Reap(true);  // the answers in flight finish first
  }

  void Accept() {
    while (true) {
      pollfd p[2] = {{.fd = listen_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake[0], .events = POLLIN, .revents = 0}};
      int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (p[1].revents) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        break;
      }
      Reap(false);
      if (active.load() >= callback_http::kMaxConnections) {
        close(fd);
        continue;
      }
      ++active;
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back({std::thread([this, fd, done] {
                               Answer(fd);
                               --active;
                               done->store(true);
                             }),
                             done});
    }
    Publish(base::Fail("the login callback server stopped unexpectedly"));
  }

  void Answer(int fd) {
    using namespace callback_http;
    timeval tv{.tv_sec = kWriteTimeoutSec, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool too_large = false;
    std::optional<std::string> head = ReadHead(fd, &too_large);
    if (!head) {
      if (too_large) Respond(fd, 431, "Request Header Fields Too Large", "");
      return Finish(fd);
    }
    CallbackRequest req = ParseCallbackRequest(*head);
    if (req.refuse) {
      if (req.refuse == 405) {
        Respond(fd, 405, "Method Not Allowed", "", "Allow: GET\r\n");
      } else if (req.refuse == 404) {
        Respond(fd, 404, "Not Found", "");
      } else {
        Respond(fd, 400, "Bad Request", "");
      }
      return Finish(fd);
    }
    if (claimed.exchange(true)) {
      Respond(fd, 409, "Conflict", "");  // one login, one callback
      return Finish(fd);
    }
    base::Status st = handle(req.query);
    if (st) {
      ProcessLogger().Info("login successful!");
      Respond(fd, 200, "OK",
              "login successful, you can now close this window and go back to the terminal\n");
    } else {
      Respond(fd, 417, "Expectation Failed", "login failed, please check the terminal\n");
    }
    Finish(fd);
    Publish(std::move(st));
  }
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() {
  // The loop joins the connections it answers before it returns, so the
  // browser always gets its page.
  if (!impl_->thread.joinable()) return;
  char byte = 1;
  while (write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
}

base::Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen() {
  auto impl = std::make_unique<Impl>();
  auto fail = [](int err) {
    return base::Fail(base::ErrnoError("listen tcp 127.0.0.1:0", err ? err : EADDRNOTAVAIL));
  };
  impl->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail(errno);
  // Loopback only: the callback carries a session token or a login code.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl->listen_fd, 8) != 0 ||
      getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(errno);
  if (pipe2(impl->wake, O_CLOEXEC) != 0) return fail(errno);
  impl->port = ntohs(addr.sin_port);
  impl->callback_url = fmt::format("http://127.0.0.1:{}{}", impl->port, kPath);
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

const std::string& CallbackServer::CallbackURL() const { return impl_->callback_url; }

void CallbackServer::Serve(Handler handle) {
  Impl* impl = impl_.get();
  impl->handle = std::move(handle);
  impl->thread = std::thread([impl] {
    ProcessLogger().Info(
        "waiting for the authentication to be completed, please check your browser");
    impl->Loop();
  });
}

base::Status CallbackServer::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->outcome.has_value(); }))
    return base::Failf("timed out waiting for the login callback after {}",
                       base::FormatDuration(timeout));
  return *impl_->outcome;
}

}  // namespace qb::frame
