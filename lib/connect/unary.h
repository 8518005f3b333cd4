// Unary calls of the Connect protocol over lib/http: one POST of the
// request message (binary Protocol Buffers by default, or JSON) to the
// procedure URL, the response message or a failure carrying
// base::RpcStatus{kConnect, code, message, details}.
//
//   connectproto::HttpClient http;
//   connectproto::Unary<pb::InfozRequest, pb::InfozResponse> infoz(
//       http, "https://api.example.com/backend.v1.StatusService/Infoz",
//       {connectproto::WithSchema(method), connectproto::WithCodec(connectproto::Codec::kJson)});
//   auto resp = infoz.Call(ctx, pb::InfozRequest());  // "not_found: no such thing" on failure
//
// Calls send Connect-Protocol-Version 1 and accept gzip; a context deadline
// travels as Connect-Timeout-Ms and ends the transfer (deadline_exceeded), a
// cancelled context ends it too (canceled). Nothing is retried and no
// redirect is followed. Header values and bodies are never logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connect/http_client.h"
#include "http/client.h"

namespace google::protobuf {
class Message;
class MethodDescriptor;
}  // namespace google::protobuf

namespace connectproto {

enum class Codec { kProto, kJson };

// Sees the method about to be called and adds request headers; a failure
// ends the call before anything is sent.
using Interceptor = std::function<base::Status(const google::protobuf::MethodDescriptor* method,
                                               http::Headers& headers)>;

// What the options of a method client set.
struct ClientConfig {
  const google::protobuf::MethodDescriptor* method = nullptr;
  Codec codec = Codec::kProto;
  std::vector<Interceptor> interceptors;
  // An option that cannot be used; every call then fails with it.
  std::optional<base::Error> error;
};

using ClientOption = std::function<void(ClientConfig&)>;

ClientOption WithSchema(const google::protobuf::MethodDescriptor* method);
ClientOption WithCodec(Codec codec);
ClientOption WithInterceptor(Interceptor interceptor);
// The given options, applied in their order.
ClientOption WithOptions(std::vector<ClientOption> options);

// The untyped client of one procedure. Made once, it never changes and
// may be called from any number of threads.
class UnaryMethod {
 public:
  UnaryMethod(HttpClient http, std::string url, const std::vector<ClientOption>& options);

  const std::string& url() const { return url_; }
  const ClientConfig& config() const { return config_; }

  // Sends `request` with `headers` added after the interceptors' and reads
  // the answer into `response`.
  base::Status Call(const base::Context& ctx, const google::protobuf::Message& request,
                    google::protobuf::Message* response, const http::Headers& headers = {}) const;

 private:
  HttpClient http_;
  std::string url_;
  ClientConfig config_;
};

// A typed client of one procedure.
template <class Req, class Resp>
class Unary {
 public:
  Unary(HttpClient http, std::string url, const std::vector<ClientOption>& options)
      : method_(std::move(http), std::move(url), options) {}

  base::Result<Resp> Call(const base::Context& ctx, const Req& request,
                          const http::Headers& headers = {}) const {
    Resp resp;
    TRY(method_.Call(ctx, request, &resp, headers));
    return resp;
  }
  const UnaryMethod& method() const { return method_; }

 private:
  UnaryMethod method_;
};

// Error bodies are read up to this many bytes.
inline constexpr size_t kMaxErrorBodyBytes = 64u << 10;

// The outcome of one HTTP answer to a unary call: the message decoded into
// `response`, or the failure with its code. Shared by the client and its
// fuzz target.
base::Status DecodeAnswer(const http::Response& resp, Codec codec, size_t max_response,
                          google::protobuf::Message* response);

// The failure of a call with `code` and `message`.
base::Error CallError(int code, std::string message, std::string details = "");

}  // namespace connectproto
