// Certificates and keys (crypto.x509.*, crypto.parse_private_keys): PEM,
// DER or Base64 of either in, the Go records the reference's policies read
// out (see x509_json.h), chain verification on OpenSSL.
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "rego/builtins_impl.h"
#include "rego/x509_json.h"

namespace rego {

namespace {

// One decoded block: `type` is the label between BEGIN and the dashes, and `der` holds the raw
// bytes, which may contain zeros.
struct PemBlock {
  std::string type, der;
};

// Every PEM block of `text` in order, as Go's pem.Decode finds them.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  // The memory BIO reads `text` in place without copying, so the view must stay alive until the
  // loop is done. The explicit length matters because a string_view need not end in a zero byte.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                BIO_free);
  while (true) {
    // PEM_read_bio allocates all three buffers anew for each block and hands them to the caller,
    // so they are reset every round and freed once the bytes are copied.
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), size_t(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of input is itself reported as an error ("no start line"), so even a good read
  // leaves an entry in OpenSSL's thread-wide queue, where a later call could mistake it for its
  // own.
  ERR_clear_error();
  return out;
}

// Tests the very first bytes only. Text or blank space ahead of the BEGIN line makes the input
// count as not PEM, which sends it down the Base64 path in PemOrBase64.
bool IsPem(std::string_view s) { return s.starts_with("-----BEGIN"); }

// The input as given, or decoded from Base64 when it is not PEM.
base::Result<std::string> PemOrBase64(const std::string& in) {
  if (IsPem(in)) return in;
  auto raw = Base64StdDecode(in);
  if (!raw) return base::Fail("illegal base64 data: the input is neither PEM nor Base64");
  return *raw;
}

// DER of the certificates in PEM, DER, or Base64 of either.
base::Result<std::vector<std::string>> CertificateDers(const std::string& in) {
  auto text = PemOrBase64(in);
  if (!text) return std::unexpected(text.error());
  if (!IsPem(*text)) return SplitDerCertificates(*text);
  // A DER certificate carries its own length, so the blocks can be joined end to end and split
  // again: blocks of 800 and 900 bytes become one string of 1700. PEM and DER input thus share one
  // splitter. A block of another type rejects the whole input.
  std::string der;
  for (const auto& b : PemBlocks(*text)) {
    if (b.type != "CERTIFICATE")
      return base::Failf("PEM block type is '{}', expected CERTIFICATE", b.type);
    der += b.der;
  }
  return SplitDerCertificates(der);
}

// No certificates gives null, not an empty array. One certificate that can't be converted fails
// the whole list, so a caller never sees a partial result.
base::Result<Value> CertificatesJson(const std::vector<std::string>& ders) {
  if (ders.empty()) return Value::Null();
  std::vector<Value> out;
  for (const auto& d : ders) {
    auto c = CertificateJson(d);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return Value::Array(std::move(out));
}

using X509Ptr = std::shared_ptr<X509>;

X509Ptr ParseX509(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local copy. It
  // returns null on bad input, which becomes an empty X509Ptr that callers must test.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  return x ? X509Ptr(x, X509_free) : nullptr;
}

// With a null buffer pointer, i2d_X509 allocates the output itself, and it must go back through
// OPENSSL_free. An encoding failure yields an empty string.
std::string DerOf(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

// These must keep the same numbers as the matching rows of kKeyUsages, because ChainAllows
// compares both kinds in one list.
constexpr int kAnyUsage = 0, kServerAuth = 1;

// An empty `dns_name` means no name check, and an unset `now_ns` leaves the time to OpenSSL's
// clock. `usages` must not be empty: ChainAllows would then fail at the first certificate that
// restricts its usages.
struct VerifyOptions {
  std::string dns_name;
  std::optional<int64_t> now_ns;
  std::vector<int> usages;
};

// Go's rule for extended key usages along a chain: walking from the root,
// each certificate that restricts its usages crosses out the requested
// usages it does not allow; the chain fails once none are left.
bool ChainAllows(const std::vector<Value>& chain, const std::vector<int>& wanted) {
  if (std::find(wanted.begin(), wanted.end(), kAnyUsage) != wanted.end()) return true;
  std::vector<int> left = wanted;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Value eku = it->Get(Value::Str("ExtKeyUsage"));
    Value unknown = it->Get(Value::Str("UnknownExtKeyUsage"));
    std::vector<int> has;
    if (eku.Is(Kind::kArray))
      for (const auto& u : eku.Items()) has.push_back(int(*u.AsNumber().AsInt64()));
    // A certificate without any extended usage restricts nothing. One that lists only unknown
    // usages does restrict: `has` is empty, so every wanted usage is crossed out.
    if (has.empty() && !unknown.Is(Kind::kArray)) continue;
    if (std::find(has.begin(), has.end(), kAnyUsage) != has.end()) continue;
    std::erase_if(left, [&](int u) { return std::find(has.begin(), has.end(), u) == has.end(); });
    if (left.empty()) return false;
  }
  return true;
}

// The shared answer for every failure inside VerifyChain, from unreadable input to a usage
// mismatch. Policies get [false, []] as an ordinary value rather than an error.
Value InvalidChain() { return Value::Array({Value::Bool(false), Value::Array({})}); }

// The first certificate is the trust anchor, the last the leaf, those
// between intermediates. The answer is [valid, chain from leaf to anchor].
Value VerifyChain(const std::string& input, const VerifyOptions& o) {
  auto ders = CertificateDers(input);
  if (!ders || ders->size() < 2) return InvalidChain();
  std::vector<X509Ptr> certs;
  for (const auto& d : *ders) {
    auto x = ParseX509(d);
    if (!x) return InvalidChain();
    certs.push_back(x);
  }
  // The store takes its own reference to the anchor, so `certs` still owns and releases its own.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), certs.front().get());
  // The stack only borrows its certificates: sk_X509_free frees the list, not the elements.
  // `certs` is declared earlier and so outlives the stack and the context that uses it.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  // Skips both ends. Four certificates push indexes 1 and 2; two certificates push nothing.
  for (size_t i = 1; i + 1 < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs.back().get(), untrusted.get()) != 1)
    return InvalidChain();
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any certificate of the pool is an anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // OpenSSL takes whole seconds, so the division drops the fraction: 1500000000 ns becomes 1.
  if (o.now_ns) X509_VERIFY_PARAM_set_time(param, time_t(*o.now_ns / 1000000000));
  if (!o.dns_name.empty()) {
    // The name is tried as an IP address first; this call fails for anything that doesn't parse as
    // one, and the text is then matched as a host name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, o.dns_name.c_str()) != 1) {
      // Without this flag OpenSSL falls back to the subject's common name when the certificate has
      // no DNS names among its alternative names.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set1_host(param, o.dns_name.c_str(), o.dns_name.size());
    }
  }
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok != 1) return InvalidChain();
  // The context owns this chain, so it must not be freed here and is valid only while `ctx` lives.
  // It is the path OpenSSL built, leaf at index 0, and intermediates that weren't needed are
  // absent from it.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  std::vector<Value> out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    auto c = CertificateJson(DerOf(sk_X509_value(chain, i)));
    if (!c) return InvalidChain();
    out.push_back(std::move(*c));
  }
  // The usage check comes last because it reads ExtKeyUsage from the converted certificates of the
  // path actually chosen, anchor included.
  if (!ChainAllows(out, o.usages)) return InvalidChain();
  return Value::Array({Value::Bool(true), Value::Array(std::move(out))});
}

// The names accepted under 'KeyUsages', with the numbers that ChainAllows looks for in a
// certificate's ExtKeyUsage array.
constexpr std::pair<const char*, int> kKeyUsages[] = {
    {"KeyUsageAny", 0},
    {"KeyUsageServerAuth", 1},
    {"KeyUsageClientAuth", 2},
    {"KeyUsageCodeSigning", 3},
    {"KeyUsageEmailProtection", 4},
    {"KeyUsageIPSECEndSystem", 5},
    {"KeyUsageIPSECTunnel", 6},
    {"KeyUsageIPSECUser", 7},
    {"KeyUsageTimeStamping", 8},
    {"KeyUsageOCSPSigning", 9},
    {"KeyUsageMicrosoftServerGatedCrypto", 10},
    {"KeyUsageNetscapeServerGatedCrypto", 11},
    {"KeyUsageMicrosoftCommercialCodeSigning", 12},
    {"KeyUsageMicrosoftKernelCodeSigning", 13},
};

// Any unknown key is an error, so a misspelt option can't be silently ignored.
base::Result<VerifyOptions> ParseVerifyOptions(const Value& obj) {
  VerifyOptions o;
  for (const auto& [k, v] : obj.Fields()) {
    std::string key = k.Is(Kind::kString) ? k.AsString() : k.ToString();
    if (key == "DNSName") {
      if (!v.Is(Kind::kString)) return base::Fail("'DNSName' should be a string");
      o.dns_name = v.AsString();
    } else if (key == "CurrentTime") {
      if (!v.Is(Kind::kNumber)) return base::Fail("'CurrentTime' should be a number");
      auto ns = v.AsNumber().AsInt64();
      // Both tests are needed to take only whole numbers that fit in an int64.
      if (!ns || !v.AsNumber().IsInt())
        return base::Fail("'CurrentTime' should be a valid int64 number");
      o.now_ns = *ns;
    } else if (key == "MaxConstraintComparisons") {
      if (!v.Is(Kind::kNumber)) return base::Fail("'MaxConstraintComparisons' should be a number");
      if (!v.AsNumber().AsInt64())
        return base::Fail("'MaxConstraintComparisons' should be a valid number");
    } else if (key == "KeyUsages") {
      if (!v.Is(Kind::kArray) && !v.Is(Kind::kSet))
        return base::Fail("'KeyUsages' should be an Array or Set");
      // Unknown names are gathered before failing, so one message lists them all: "Foo" and "Bar"
      // are reported as [Foo Bar].
      std::vector<std::string> invalid;
      for (const auto& u : v.Items()) {
        if (!u.Is(Kind::kString)) continue;
        auto it = std::find_if(std::begin(kKeyUsages), std::end(kKeyUsages),
                               [&](const auto& p) { return u.AsString() == p.first; });
        if (it == std::end(kKeyUsages))
          invalid.push_back(u.AsString());
        else
          o.usages.push_back(it->second);
      }
      if (!invalid.empty())
        return base::Failf("invalid entries for 'KeyUsages' found: [{}]", fmt::join(invalid, " "));
    } else {
      return base::Fail("invalid key option");
    }
  }
  // Go verifies for server authentication unless told otherwise.
  if (o.usages.empty()) o.usages.push_back(kServerAuth);
  return o;
}

using PKey = std::shared_ptr<EVP_PKEY>;

PKey ParsePrivateKeyDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_AutoPrivateKey works out the key type from the DER structure, so PKCS#8, RSA and EC
  // encodings all go through this one call without looking at the PEM label.
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
  ERR_clear_error();
  return k ? PKey(k, EVP_PKEY_free) : nullptr;
}

bool IsKeyBlock(const std::string& type) {
  // The leading space makes the label end in whole words: "RSA PRIVATE KEY" matches, "XPRIVATE
  // KEY" doesn't.
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

Out ParsePrivateKeys(const std::string& in) {
  if (in.empty()) return Value::Null();
  auto text = PemOrBase64(in);
  if (!text) return std::unexpected(text.error());
  std::vector<Value> keys;
  // Blocks of other types, such as the "EC PARAMETERS" that often precede an EC key, are passed
  // over. A key block that fails to parse fails the whole call.
  for (const auto& b : PemBlocks(*text)) {
    if (b.type != "RSA PRIVATE KEY" && b.type != "PRIVATE KEY" && b.type != "EC PRIVATE KEY")
      continue;
    PKey k = ParsePrivateKeyDer(b.der);
    if (!k) return Err("x509: failed to parse private key in a \"{}\" block", b.type);
    keys.push_back(PrivateKeyJson(k.get()));
  }
  if (keys.empty()) return Value::Null();
  return Value::Array(std::move(keys));
}

Out ParseCertificateRequest(const std::string& in) {
  auto text = PemOrBase64(in);
  if (!text) return std::unexpected(text.error());
  std::string der = *text;
  // Only the first PEM block counts, and it must be the request; later blocks are ignored. Input
  // that isn't PEM is taken as the DER itself.
  if (IsPem(der)) {
    auto blocks = PemBlocks(der);
    if (blocks.empty() || blocks[0].type != "CERTIFICATE REQUEST")
      return Err("invalid PEM-encoded certificate signing request");
    der = blocks[0].der;
  }
  auto v = CertificateRequestJson(der);
  if (!v) return std::unexpected(v.error());
  return *v;
}

// Gives the form in which Go prints a string slice: two types A and B become "[A B]".
std::string JoinTypes(const std::vector<std::string>& types) {
  return "[" + fmt::format("{}", fmt::join(types, " ")) + "]";
}

// tls.X509KeyPair: the certificate blocks, the first private key block,
// the key checked against the leaf's public key.
Out ParseKeyPair(const std::string& cert_in, const std::string& key_in) {
  auto cert_text = PemOrBase64(cert_in), key_text = PemOrBase64(key_in);
  if (!cert_text) return std::unexpected(cert_text.error());
  if (!key_text) return std::unexpected(key_text.error());
  std::vector<std::string> ders, skipped;
  if (IsPem(*cert_text)) {
    for (auto& b : PemBlocks(*cert_text)) {
      if (b.type == "CERTIFICATE")
        ders.push_back(std::move(b.der));
      else
        skipped.push_back(b.type);
    }
  } else {
    ders.push_back(*cert_text);  // one DER certificate
  }
  if (ders.empty()) {
    if (skipped.empty()) return Err("tls: failed to find any PEM data in certificate input");
    // Applies only when the single block found is a private key, the usual sign of swapped
    // arguments. Any other mix gets the general message with the list of types.
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY"))
      return Err(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    return Err(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: {}",
        JoinTypes(skipped));
  }
  std::string key_der;
  bool found = false;
  // The list is reused for the key input, so the certificate side's types must be dropped or they
  // would show up in the key messages.
  skipped.clear();
  if (IsPem(*key_text)) {
    for (auto& b : PemBlocks(*key_text)) {
      if (IsKeyBlock(b.type)) {
        // The first private key block wins, and nothing after it is looked at.
        key_der = std::move(b.der);
        found = true;
        break;
      }
      skipped.push_back(b.type);
    }
  } else {
    key_der = *key_text, found = true;  // one DER key
  }
  if (!found) {
    if (skipped.empty()) return Err("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
      return Err("tls: found a certificate rather than a key in the PEM for the private key");
    return Err(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: {}",
        JoinTypes(skipped));
  }
  // Here the leaf comes first, the opposite of the order VerifyChain expects. Only this
  // certificate is parsed; the others are passed on as bytes.
  auto leaf = CertificateJson(ders[0], false);
  if (!leaf) return std::unexpected(leaf.error());
  X509Ptr x = ParseX509(ders[0]);
  if (!x) return Err("x509: malformed certificate");
  PKey key = ParsePrivateKeyDer(key_der);
  if (!key) return Err("tls: failed to parse private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(X509_get_pubkey(x.get()), EVP_PKEY_free);
  // X509_get_pubkey returns a new reference, which `pub` releases. Types are compared before
  // contents so that an RSA certificate with an EC key gets its own message; a public key OpenSSL
  // can't extract is reported the same way.
  if (!pub || EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_get_base_id(key.get()))
    return Err("tls: private key type does not match public key type");
  // EVP_PKEY_eq returns 1 only for a match, and 0 or a negative number otherwise, so the result
  // can't be treated as a plain boolean.
  if (EVP_PKEY_eq(pub.get(), key.get()) != 1) {
    ERR_clear_error();
    return Err("tls: private key does not match public key");
  }
  std::vector<Value> chain;
  // Go's JSON writes byte slices as Base64, so each certificate appears in that form, in input
  // order.
  for (const auto& d : ders) chain.push_back(Value::Str(Base64StdEncode(d)));
  return Value::Object({{Value::Str("Certificate"), Value::Array(std::move(chain))},
                        {Value::Str("PrivateKey"), PrivateKeyJson(key.get())},
                        {Value::Str("SupportedSignatureAlgorithms"), Value::Null()},
                        {Value::Str("OCSPStaple"), Value::Null()},
                        {Value::Str("SignedCertificateTimestamps"), Value::Null()},
                        {Value::Str("Leaf"), *leaf}});
}

}  // namespace

void RegisterX509Builtins(BuiltinRegistry* r) {
  Def(r, "crypto.x509.parse_certificates", {"string"}, "array", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto ders = CertificateDers(a[0].AsString());
    if (!ders) return std::unexpected(ders.error());
    return CertificatesJson(*ders);
  });
  Def(r, "crypto.x509.parse_and_verify_certificates", {"string"}, "array", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    // Asking for any usage makes ChainAllows accept at once. There is no name check, and validity
    // dates are judged by OpenSSL's own clock.
    return VerifyChain(a[0].AsString(), VerifyOptions{{}, {}, {kAnyUsage}});
  });
  Def(r, "crypto.x509.parse_and_verify_certificates_with_options", {"string", "object"}, "array",
      [](Ctx& c, Args a) -> Out {
        REGO_STR(0);
        REGO_KIND(1, Kind::kObject, "object");
        auto o = ParseVerifyOptions(a[1]);
        // Bad options are a real error, unlike a chain that doesn't verify, which comes back as
        // [false, []].
        if (!o) return std::unexpected(o.error());
        // Without 'CurrentTime' the evaluation context's time is used, not the clock OpenSSL would
        // otherwise read.
        if (!o->now_ns) o->now_ns = c.now_ns;
        return VerifyChain(a[0].AsString(), *o);
      });
  Def(r, "crypto.x509.parse_certificate_request", {"string"}, "object", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return ParseCertificateRequest(a[0].AsString());
  });
  Def(r, "crypto.x509.parse_keypair", {"string", "string"}, "object", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    return ParseKeyPair(a[0].AsString(), a[1].AsString());
  });
  Def(r, "crypto.parse_private_keys", {"string"}, "array", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return ParsePrivateKeys(a[0].AsString());
  });
}

}  // namespace rego
