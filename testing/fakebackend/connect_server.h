// The local platform server: a Connect server on 127.0.0.1 (https with a
// test authority) that answers "POST /backend.v1.S/M" for every method of
// the backend.v1 package linked into the program, in binary Protocol
// Buffers or JSON. A request is decoded (JSON strictly), checked with the
// schema's rules (invalid_argument with their text), then answered by the
// procedure's handler, a scripted answer, or unimplemented. Every call is
// recorded; faults and delays can be set per procedure. Header values and
// bodies are never logged.
//
//   auto srv = TRY(fakebackend::ConnectServer::Start());
//   srv->Script("/backend.v1.StatusService/Statusz", pb::StatuszResponse());
//   srv->SetFault("/backend.v1.StatusService/Infoz", 14, "down for maintenance");
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fakecp/fakecp.h"

namespace google::protobuf {
class Message;
class MethodDescriptor;
}  // namespace google::protobuf

namespace qb::fakebackend {

// One call as the server saw it. `call.metadata` holds the request headers
// (names in lower case), `call.request` the request in binary form.
struct ConnectCall {
  std::string procedure;
  std::string content_type;
  fakecp::RecordedCall call;
  int code = 0;  // of the answer; 0 for success
};

using Handler = std::function<grpc::Status(const fakecp::RecordedCall& call,
                                           const google::protobuf::Message& request,
                                           google::protobuf::Message* response)>;

struct ServerOptions {
  std::optional<fakecp::TestPKI> tls;  // none: plain http
};

// The codec of a request: its media type, none for any other.
enum class Codec { kProto, kJson };
std::optional<Codec> CodecOf(std::string_view content_type);

// Decodes a request body as the server does (JSON strictly: unknown fields
// fail); the failure's text says why.
base::Status DecodeRequest(Codec codec, std::string_view body, google::protobuf::Message* out);

// The method of a procedure path of the backend.v1 package; null for others.
const google::protobuf::MethodDescriptor* FindProcedure(std::string_view path);

class ConnectServer {
 public:
  static base::Result<std::unique_ptr<ConnectServer>> Start(ServerOptions opts = {});
  ~ConnectServer();

  // "http://127.0.0.1:P" (https with TLS).
  std::string URL() const;

  void SetHandler(const std::string& procedure, Handler handler);
  // Answers `procedure` with `answer` when it has no handler.
  void Script(const std::string& procedure, const google::protobuf::Message& answer);
  // Every call of `procedure` fails with `code` and `message` (code 0 clears).
  void SetFault(const std::string& procedure, int code, std::string message);
  void SetDelay(const std::string& procedure, std::chrono::milliseconds delay);

  std::vector<ConnectCall> Calls() const;
  std::vector<ConnectCall> CallsOf(const std::string& procedure) const;

  struct Impl;

 private:
  explicit ConnectServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::fakebackend
