/*
 * Turns OpenSSL's error queue into error values and wraps memory BIOs for reading input and
 * collecting output.
 */
#include "sigstore/openssl_util.h"

#include <openssl/err.h>

namespace sigstore::internal {

base::Error SslError(std::string_view op) {
  unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // The short reason text is preferred; buf, which holds the full formatted code, serves when
    // OpenSSL has no reason text for it.
    const char* r = ERR_reason_error_string(code);
    reason = r ? r : buf;
  }
  ERR_clear_error();
  return base::Errorf("{}: {}", op, reason);
}

void ClearSslErrors() { ERR_clear_error(); }

BioPtr MemBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

}  // namespace sigstore::internal
