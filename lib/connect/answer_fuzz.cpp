// Fuzz target over what a peer controls in a unary answer: its status, its
// content type and its body, fed to the decoder and the error-body reader.
// The first byte picks the status and the codec, the text up to the first
// newline is the content type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connect/error_body.h"
#include "connect/unary.h"
#include "connecttest/v1/echo.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kStatuses[] = {200, 400, 401, 403, 404, 408, 429, 500, 503, 307};
  int status = kStatuses[data[0] % 10];
  auto codec = (data[0] & 0x80) ? connectproto::Codec::kJson : connectproto::Codec::kProto;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = rest.find('\n');
  http::Response resp;
  resp.status = status;
  resp.status_line = std::to_string(status);
  if (nl != std::string_view::npos) {
    resp.headers.emplace_back("content-type", std::string(rest.substr(0, nl)));
    rest.remove_prefix(nl + 1);
  }
  resp.body = std::string(rest);
  connecttest::v1::EchoResponse out;
  (void)connectproto::DecodeAnswer(resp, codec, 1 << 16, &out);
  if (auto e = connectproto::ReadErrorBody(rest)) {
    if (e->message.size() > connectproto::kMaxMessageBytes) __builtin_trap();
  }
  return 0;
}
