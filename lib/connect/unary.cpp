#include "connect/unary.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/gotext.h"
#include "base/rpc_status.h"
#include "connect/error_body.h"
#include "http/errors.h"

namespace connectproto {
namespace {

std::string_view MediaType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  std::string_view t = content_type.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

bool SameMediaType(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char* ContentTypeOf(Codec codec) {
  return codec == Codec::kJson ? "application/json" : "application/proto";
}

// The code of a failure that never reached an answer.
base::Error TransportFailure(const base::Error& err) {
  const http::Failure* f = http::FailureOf(err);
  int code = 14;  // unavailable: refused, reset, TLS and the like
  if (f) {
    switch (f->kind) {
      case http::ErrorKind::kTimeout:
        code = 4;
        break;
      case http::ErrorKind::kCancelled:
        code = 1;
        break;
      case http::ErrorKind::kTooLarge:
        code = 8;
        break;
      default:
        break;
    }
  }
  return CallError(code, err.Message());
}

}  // namespace

base::Error CallError(int code, std::string message, std::string details) {
  return base::RpcStatusError({.protocol = base::RpcProtocol::kConnect,
                               .code = code,
                               .message = std::move(message),
                               .details = std::move(details)});
}

ClientOption WithSchema(const google::protobuf::MethodDescriptor* method) {
  return [method](ClientConfig& c) { c.method = method; };
}

ClientOption WithCodec(Codec codec) {
  return [codec](ClientConfig& c) { c.codec = codec; };
}

ClientOption WithInterceptor(Interceptor interceptor) {
  return [interceptor = std::move(interceptor)](ClientConfig& c) {
    if (!interceptor) {
      c.error = CallError(13, "an empty interceptor was given");
      return;
    }
    c.interceptors.push_back(interceptor);
  };
}

ClientOption WithOptions(std::vector<ClientOption> options) {
  return [options = std::move(options)](ClientConfig& c) {
    for (const auto& o : options)
      if (o) o(c);
  };
}

UnaryMethod::UnaryMethod(HttpClient http, std::string url, const std::vector<ClientOption>& options)
    : http_(std::move(http)), url_(std::move(url)) {
  for (const auto& o : options)
    if (o) o(config_);
  if (!config_.error) {
    auto parts = http::ParseUrl(url_);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
      config_.error = CallError(14, fmt::format("invalid procedure URL {:?}: only absolute http "
                                                "and https URLs are supported",
                                                url_));
  }
}

base::Status DecodeAnswer(const http::Response& resp, Codec codec, size_t max_response,
                          google::protobuf::Message* response) {
  if (resp.status != 200) {
    std::string_view body = resp.body;
    if (body.size() > kMaxErrorBodyBytes) body = body.substr(0, kMaxErrorBodyBytes);
    if (auto e = ReadErrorBody(body)) return base::Fail(CallError(e->code, e->message, e->details));
    std::string text = fmt::format("HTTP status {}", resp.status_line);
    return base::Fail(CallError(CodeOfHttpStatus(resp.status), std::move(text)));
  }
  if (resp.body.size() > max_response)
    return base::Fail(
        CallError(8, fmt::format("response message larger than {} bytes", max_response)));
  std::string content_type = resp.Header("content-type");
  if (!SameMediaType(MediaType(content_type), ContentTypeOf(codec)))
    return base::Fail(
        CallError(13, fmt::format("invalid content-type {:?}; expecting {:?}",
                                  content_type.substr(0, 256), ContentTypeOf(codec))));
  if (codec == Codec::kProto) {
    if (!response->ParseFromString(resp.body))
      return base::Fail(CallError(13, fmt::format("unmarshal into {}: the message does not decode",
                                                  response->GetTypeName())));
    return {};
  }
  google::protobuf::util::JsonParseOptions jo;
  jo.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(resp.body, response, jo);
  if (!st.ok())
    return base::Fail(CallError(13, fmt::format("unmarshal into {}: {}", response->GetTypeName(),
                                                std::string(st.message()).substr(0, 512))));
  return {};
}

base::Status UnaryMethod::Call(const base::Context& ctx, const google::protobuf::Message& request,
                               google::protobuf::Message* response,
                               const http::Headers& headers) const {
  if (config_.error) return base::Fail(*config_.error);
  if (ctx.Cancelled()) return base::Fail(CallError(1, "context canceled"));
  if (ctx.Done()) return base::Fail(CallError(4, "context deadline exceeded"));
  // A caller that sets no deadline gets the client's, so that a server that
  // never answers cannot hold the call for ever.
  const std::chrono::milliseconds own = http_.options().call_timeout;
  const bool own_deadline = !ctx.HasDeadline() && own.count() > 0;
  const base::Context call_ctx = own_deadline ? ctx.WithTimeout(own) : ctx;

  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.has_body = true;
  if (config_.codec == Codec::kProto) {
    if (!request.SerializeToString(&req.body))
      return base::Fail(CallError(
          13, fmt::format("marshal {}: the message does not encode", request.GetTypeName())));
  } else {
    auto st = google::protobuf::util::MessageToJsonString(request, &req.body);
    if (!st.ok())
      return base::Fail(CallError(
          13, fmt::format("marshal {}: {}", request.GetTypeName(), std::string(st.message()))));
  }
  req.headers = {{"Content-Type", ContentTypeOf(config_.codec)},
                 {"Connect-Protocol-Version", "1"},
                 {"Accept-Encoding", "gzip"}};
  if (call_ctx.HasDeadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(call_ctx.Deadline() -
                                                                      base::Context::Clock::now());
    // At most ten digits, as the protocol allows.
    int64_t ms = std::clamp<int64_t>(left.count(), 1, 9'999'999'999);
    req.headers.emplace_back("Connect-Timeout-Ms", std::to_string(ms));
  }
  for (const auto& intercept : config_.interceptors)
    if (auto st = intercept(config_.method, req.headers); !st) return base::Fail(st.error());
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());

  auto resp = http_.Do(call_ctx, req, kMaxErrorBodyBytes);
  if (!resp) {
    const http::Failure* f = http::FailureOf(resp.error());
    if (own_deadline && f && f->kind == http::ErrorKind::kTimeout && f->deadline)
      return base::Fail(
          CallError(4, fmt::format("no answer within {}", base::FormatDuration(own))));
    return base::Fail(TransportFailure(resp.error()));
  }
  return DecodeAnswer(*resp, config_.codec, http_.options().max_response, response);
}

}  // namespace connectproto
