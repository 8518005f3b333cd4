// Fuzzes token inspection: the bytes as a raw token, and as the claims of a
// token with a fixed header, so the claim reader is reached directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)qb::frame::ParseToken(raw);
  (void)qb::frame::MismatchedOrganization(raw, "acme");
  std::string token = qb::frame::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      qb::frame::Base64URLEncode(raw) + ".c2ln";
  (void)qb::frame::ParseToken(token);
  (void)qb::frame::MismatchedOrganization(token, "acme");
  return 0;
}
