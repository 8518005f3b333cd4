/*
 * Wraps OpenSSL's X.509 handling: parses certificates from DER or PEM, reads the fields that
 * verification needs, and checks chains at a chosen time and for a chosen usage. Parsed
 * certificates are held by shared ownership, and the accessors copy data out, so their results do
 * not depend on the certificate's lifetime. PEM input goes through the same DER parser as raw
 * input. Most accessors answer a missing field with an empty value, while parsing and chain checks
 * return errors.
 */
#include "sigstore/x509.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "sigstore/openssl_util.h"
#include "sigstore/pem.h"
#include "sigstore/time_util.h"

namespace sigstore {

using internal::SslError;

// Rounds down to the second, so the remainder is never negative even before 1970: half a second
// before the epoch gives second -1 plus 500000000 ns, printed as "1969-12-31 23:59:59.5 +0000
// UTC".
std::string FormatTime(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = (t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 50 ms becomes "050000000" and is trimmed to
    // ".05". The trimming loop ends because nanos is above zero, so some digit is not '0'.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

base::Result<Certificate> Certificate::FromDer(std::string_view der) {
  // OpenSSL's error queue outlives single calls, so it is emptied first to keep an earlier failure
  // out of this one's message.
  internal::ClearSslErrors();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return base::Fail(SslError("parsing certificate"));
  // d2i_X509 moves p past what it consumed and accepts extra bytes after the certificate.
  // Comparing p with the end of the input refuses them, and the certificate must be freed by hand
  // because no owner holds it yet.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(c);
    return base::Fail("parsing certificate: trailing data");
  }
  return Certificate(std::shared_ptr<X509>(c, X509_free));
}

std::string Certificate::Der() const {
  unsigned char* buf = nullptr;
  // Given a null buffer pointer, OpenSSL allocates the output, which is why it is released with
  // OPENSSL_free after the copy.
  int n = i2d_X509(cert_.get(), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

std::string Certificate::Pem() const { return EncodePem("CERTIFICATE", Der()); }

std::optional<std::string> Certificate::AuthorityKeyId() const {
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(cert_.get());
  // An absent identifier and an empty one are treated alike, so callers never hash zero bytes into
  // a lookup key. The pointer is borrowed from the certificate and must not be freed.
  if (!id || id->length <= 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(id->data), size_t(id->length));
}

std::optional<std::string> Certificate::SubjectKeyId() const {
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert_.get());
  if (!id || id->length <= 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(id->data), size_t(id->length));
}

Time Certificate::NotBefore() const {
  return internal::FromAsn1Time(X509_get0_notBefore(cert_.get()));
}
Time Certificate::NotAfter() const {
  return internal::FromAsn1Time(X509_get0_notAfter(cert_.get()));
}

std::string Certificate::SerialDecimal() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr);
  if (!bn) return {};
  char* dec = BN_bn2dec(bn);
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

// OpenSSL keeps the magnitude without DER's sign padding: serial 255 is encoded as 00 FF but
// yields the single byte FF here.
std::string Certificate::SerialBytes() const {
  const ASN1_INTEGER* s = X509_get0_serialNumber(cert_.get());
  return std::string(reinterpret_cast<const char*>(s->data), size_t(s->length));
}

std::string Certificate::IssuerDer() const {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (!X509_NAME_get0_der(X509_get_issuer_name(cert_.get()), &der, &len)) return {};
  // The bytes belong to the certificate's name object, so they are copied and not freed.
  return std::string(reinterpret_cast<const char*>(der), len);
}

namespace {
// Collects the values of one attribute type in the order they appear in the name. The search
// starts at -1, before the first entry, and each hit is passed back in to continue after it.
// Values that cannot be converted to UTF-8 are left out.
std::vector<std::string> NameEntries(X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
  }
  return out;
}
}  // namespace

std::string Certificate::SubjectCommonName() const {
  auto cns = NameEntries(X509_get_subject_name(cert_.get()), NID_commonName);
  return cns.empty() ? std::string() : cns.front();
}

std::vector<std::string> Certificate::SubjectOrganizations() const {
  return NameEntries(X509_get_subject_name(cert_.get()), NID_organizationName);
}

std::vector<std::string> Certificate::SubjectAlternativeNames() const {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    // Only these two kinds are kept; both store their text in the ia5 member read below. A DNS
    // name is skipped.
    if (n->type != GEN_URI && n->type != GEN_EMAIL) continue;
    const ASN1_IA5STRING* text = n->d.ia5;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     size_t(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

base::Result<PublicKey> Certificate::PublicKey() const {
  EVP_PKEY* k = X509_get_pubkey(cert_.get());
  if (!k) return base::Fail(SslError("reading certificate public key"));
  // X509_get_pubkey returns a reference the caller owns, which the shared pointer takes over. The
  // type is qualified because inside this method the plain name means the method itself.
  sigstore::PublicKey key(std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free));
  // Called for its error alone, so that a key whose kind is not accepted fails here and not at
  // first use.
  TRY_WRAP("reading certificate public key", key.Kind());
  return key;
}

// Other block types are skipped, but one unparsable certificate fails the whole text, and a text
// without a certificate is an error. A successful result is therefore never empty, which
// ParseCertificatePem relies on.
base::Result<std::vector<Certificate>> ParseCertificatesPem(std::string_view pem) {
  auto blocks = TRY_WRAP("loading certificate from PEM", DecodePemBlocks(pem));
  std::vector<Certificate> certs;
  for (const PemBlock& b : blocks) {
    if (b.type != "CERTIFICATE") continue;
    certs.push_back(TRY_WRAP("loading certificate from PEM", Certificate::FromDer(b.bytes)));
  }
  if (certs.empty()) return base::Fail("loading certificate from PEM: no CERTIFICATE block");
  return certs;
}

base::Result<Certificate> ParseCertificatePem(std::string_view pem) {
  auto certs = TRY(ParseCertificatesPem(pem));
  return std::move(certs.front());
}

namespace {

// Everything except code signing maps to time stamping, so kAny must be handled by the caller
// before this point.
int UsageNid(KeyUsage usage) {
  return usage == KeyUsage::kCodeSigning ? NID_code_sign : NID_time_stamp;
}

bool AllowsUsage(X509* cert, int nid) {
  int crit = 0;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr));
  // Null also comes back for an extension that is repeated or cannot be decoded. Only true absence
  // sets crit to -1 and leaves the usage unrestricted; the other cases are refused.
  if (!eku) return crit == -1;  // -1: no extension at all
  bool ok = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    int n = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
    if (n == nid || n == NID_anyExtendedKeyUsage) ok = true;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return ok;
}

}  // namespace

base::Status VerifyCertificateChain(const Certificate& leaf,
                                    std::span<const Certificate> intermediates,
                                    std::span<const Certificate> roots, Time at, KeyUsage usage) {
  internal::ClearSslErrors();
  if (roots.empty()) return base::Fail("certificate chain: no trusted roots");
  internal::StorePtr store(X509_STORE_new());
  for (const Certificate& r : roots) X509_STORE_add_cert(store.get(), r.get());
  // With partial chains, a listed certificate ends the chain even if it is not self-signed. Time
  // and flags are set on the store before the context is initialised, because the context takes
  // its parameters from the store at that point.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
  X509_VERIFY_PARAM_set_time(
      X509_STORE_get0_param(store.get()),
      std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows the certificates without adding references, so it is released with
  // sk_X509_free, which leaves the elements alone. It has to stay alive until verification is
  // done.
  for (const Certificate& c : intermediates) sk_X509_push(untrusted, c.get());
  internal::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted) != 1) {
    sk_X509_free(untrusted);
    return base::Fail(SslError("certificate chain"));
  }
  int ok = X509_verify_cert(ctx.get());
  base::Status result = base::Ok();
  if (ok != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    result = base::Failf("x509: certificate chain: {}", X509_verify_cert_error_string(err));
  } else if (usage != KeyUsage::kAny) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // Each certificate in the built chain is examined, not just the leaf: a CA restricted to other
    // usages blocks the chain, while one without the extension passes.
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      if (!AllowsUsage(sk_X509_value(chain, i), UsageNid(usage))) {
        result = base::Fail("x509: certificate specifies an incompatible key usage");
        break;
      }
    }
  }
  sk_X509_free(untrusted);
  internal::ClearSslErrors();
  return result;
}

}  // namespace sigstore
