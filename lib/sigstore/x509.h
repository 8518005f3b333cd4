// X.509 certificates: parsing from DER and PEM, the fields Sigstore
// verification reads, and chain validation at a chosen time for a chosen
// extended key usage.
//
//   TRY(auto leaf, sigstore::Certificate::FromDer(der));
//   TRY(sigstore::VerifyCertificateChain(leaf, intermediates, roots,
//                                        leaf.NotBefore(), sigstore::KeyUsage::kCodeSigning));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sigstore/keys.h"

typedef struct x509_st X509;

namespace sigstore {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01 10:00:00 +0000 UTC", fractional seconds only when present
// (trailing zeros dropped), the form that verification messages use.
std::string FormatTime(Time t);

class Certificate {
 public:
  static base::Result<Certificate> FromDer(std::string_view der);
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}

  std::string Der() const;
  std::string Pem() const;

  // Key identifiers; absent when the certificate lacks the extension.
  std::optional<std::string> AuthorityKeyId() const;
  std::optional<std::string> SubjectKeyId() const;

  Time NotBefore() const;
  Time NotAfter() const;
  bool ValidAt(Time t) const { return t >= NotBefore() && t <= NotAfter(); }

  std::string SerialDecimal() const;
  // Big-endian magnitude of the serial number.
  std::string SerialBytes() const;
  std::string IssuerDer() const;
  std::string SubjectCommonName() const;
  std::vector<std::string> SubjectOrganizations() const;
  // The URI and e-mail subject alternative names, in the certificate's
  // order: the identity a keyless signing certificate was issued to.
  std::vector<std::string> SubjectAlternativeNames() const;
  base::Result<sigstore::PublicKey> PublicKey() const;

  X509* get() const { return cert_.get(); }

 private:
  std::shared_ptr<X509> cert_;
};

// Every "CERTIFICATE" block of `pem`, in order; fails when there is none.
base::Result<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem);
// The first "CERTIFICATE" block.
base::Result<Certificate> ParseCertificatePem(std::string_view pem);

enum class KeyUsage { kAny, kCodeSigning, kTimeStamping };

// Builds a chain from `leaf` through `intermediates` to one of `roots` and
// checks it at time `at`. Any certificate in `roots` is a trust anchor,
// self-signed or not. For a usage other than kAny, every certificate of the
// chain that carries an extended key usage must allow it (a certificate
// without the extension allows every usage).
base::Status VerifyCertificateChain(const Certificate& leaf,
                                    std::span<const Certificate> intermediates,
                                    std::span<const Certificate> roots, Time at, KeyUsage usage);

}  // namespace sigstore
