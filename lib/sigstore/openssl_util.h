// Owning handles for OpenSSL objects and the error text of its queue.
// Internal to the library.
//
//   sigstore::internal::BioPtr bio(BIO_new_mem_buf(p, n));
//   if (!bio) return Fail(sigstore::internal::SslError("reading PEM"));
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sigstore::internal {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// "op: <first error in OpenSSL's queue>", clearing the queue.
base::Error SslError(std::string_view op);

// Clears the error queue so that a failure is not blamed on an older one.
void ClearSslErrors();

// A read-only memory BIO over `bytes`, which must outlive it.
BioPtr MemBio(std::string_view bytes);

// Everything written to a memory BIO.
std::string BioContents(BIO* bio);

}  // namespace sigstore::internal
