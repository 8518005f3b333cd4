#include "localserver/running.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>

namespace localserver {

Running::Running(httplib::Server& server)
    : server_(server), tls_(dynamic_cast<httplib::SSLServer*>(&server) != nullptr) {
  // Loopback answers written in two pieces would otherwise wait on the
  // client's delayed acknowledgement, about 40 ms a request.
  server_.set_tcp_nodelay(true);
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  port_ = port;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Bounded so that a loop that ends at once (its socket refused) does not
  // hold the test here; the join then returns as well.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Running::Stop() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string Running::url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

}  // namespace localserver
