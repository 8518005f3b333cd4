// A cpp-httplib server run for a test on 127.0.0.1: bound to a free port,
// listening on a thread of its own, stopped and joined when the handle goes.
// The server (its routes, TLS files) stays the caller's.
//
//   httplib::Server srv;
//   srv.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.body = "y"; });
//   localserver::Running running(srv);
//   Fetch(running.url() + "/x");   // "http://127.0.0.1:40123/x"
#pragma once

#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace localserver {

class Running {
 public:
  // Returns once the server's loop runs: a stop() before that would be lost
  // and the join would hang. port() is 0 when no port could be bound (then
  // nothing runs).
  explicit Running(httplib::Server& server);
  ~Running() { Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Stops the loop and joins its thread; idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", https for a TLS server.
  std::string url() const;

 private:
  httplib::Server& server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace localserver
