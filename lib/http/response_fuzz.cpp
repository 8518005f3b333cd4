// Fuzz target over what a server controls: the whole answer, status line,
// headers and body, written as it is by a raw server on 127.0.0.1. The first
// byte picks the client's options (decompression, redirects, a cap,
// truncation, streaming); the rest is the answer, given to every request
// the exchange makes, redirects included.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "http/client.h"

namespace {

class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  int port() const { return port_; }
  void Set(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Read the request head, then answer and close.
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      size_t off = 0;
      while (off < answer.size()) {
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RawServer* server = new RawServer();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  server->Set(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  http::Options o{.connect_timeout = std::chrono::milliseconds(2000),
                  .timeout = std::chrono::milliseconds(2000),
                  .max_body = (mode & 1) ? size_t{1} << 20 : 64,
                  .max_error_body = (mode & 2) ? size_t{16} : size_t{0},
                  .truncate_body = (mode & 4) != 0,
                  .max_redirects = (mode & 8) ? 3 : 0,
                  .proxy = http::Proxy::kNone,
                  .decompress = (mode & 16) != 0};
  http::Request req{.method = (mode & 32) ? "HEAD" : "GET",
                    .url = "http://127.0.0.1:" + std::to_string(server->port()) + "/f",
                    .headers = {{"Authorization", "Bearer fuzz"}}};
  if (mode & 64) {
    req.on_body = [](std::string_view) { return base::Ok(); };
    req.on_progress = [](uint64_t, uint64_t) {};
  }
  static http::Client client;
  auto r = client.Do(base::Context::Background(), req, o);
  if (r) {
    (void)r->Header("location");
    (void)r->HeaderValues("set-cookie");
  }
  return 0;
}
