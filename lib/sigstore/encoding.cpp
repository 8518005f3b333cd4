#include "sigstore/encoding.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace sigstore {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), buf, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(buf), len);
}
}  // namespace

std::string Sha256(std::string_view bytes) { return Digest(EVP_sha256(), bytes); }
std::string Sha384(std::string_view bytes) { return Digest(EVP_sha384(), bytes); }
std::string Sha512(std::string_view bytes) { return Digest(EVP_sha512(), bytes); }

}  // namespace sigstore
