// PEM text of an OpenSSL object for tests, by the writer that fits it.
//
//   std::string pem = rego::testing::Pem(key, PEM_write_bio_PUBKEY);
#pragma once

#include <openssl/bio.h>

#include <string>

namespace rego::testing {

template <class T, class W>
std::string Pem(T* obj, W write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

}  // namespace rego::testing
