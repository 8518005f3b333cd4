#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "rego/builtins_impl.h"
#include "rego/json.h"
#include "rego/pem_testing.h"
#include "rego/policy.h"

namespace rego {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

constexpr time_t kNotBefore = 1700000000;  // 2023-11-14T22:13:20Z, a UTCTime
constexpr time_t kNotAfter = 4102444800;   // 2100-01-01T00:00:00Z, a GeneralizedTime

KeyPtr NewKey(const char* type) {
  EVP_PKEY* k = std::string(type) == "RSA"
                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                : std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return KeyPtr(k, EVP_PKEY_free);
}

// A certificate for `key` named `cn`, signed by `issuer` (self-signed when
// null) with the extensions given in OpenSSL's configuration syntax.
CertPtr NewCert(const KeyPtr& key, const char* cn, long serial, X509* issuer,
                const KeyPtr& issuer_key, std::vector<std::pair<int, const char*>> exts) {
  CertPtr x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), kNotBefore);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), kNotAfter);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, (const unsigned char*)"NL", -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"Acme", -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)cn, -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(e, nullptr) << value;
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  const EVP_MD* md =
      EVP_PKEY_get_base_id(issuer_key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  X509_sign(x.get(), issuer_key.get(), md);
  return x;
}

using testing::Pem;

std::string CertPem(const CertPtr& c) { return Pem(c.get(), PEM_write_bio_X509); }
std::string CertDer(const CertPtr& c) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(c.get(), &buf);
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}
std::string KeyPem(const KeyPtr& k, bool traditional = false) {
  return Pem(k.get(), [&](BIO* b, EVP_PKEY* key) {
    return traditional
               ? PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}
std::string Decimal(const KeyPtr& k, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k.get(), param, &bn);
  char* s = BN_bn2dec(bn);
  std::string out(s);
  OPENSSL_free(s);
  BN_free(bn);
  return out;
}

// The one binding of `query`, or the error text of a strict evaluation.
struct Answer {
  Value value;
  std::string error;
};
Answer Ask(const std::string& query, const Value& input) {
  auto m = ParseModule("x.rego", "package x\n");
  auto p = Policy::Compile({*m});
  EvalOptions o;
  o.input = input;
  o.strict_builtin_errors = true;
  auto rows = (*p)->Query(query, o);
  if (!rows) return {Value(), rows.error().Message()};
  if (rows->empty()) return {};
  return {(*rows)[0].bindings.begin()->second, ""};
}

Value Get(const Value& v, std::initializer_list<const char*> path) {
  Value cur = v;
  for (const char* k : path) {
    if (!cur) return cur;
    cur = cur.Is(Kind::kArray) ? cur.Get(Value::Int(std::stoll(k))) : cur.Get(Value::Str(k));
  }
  return cur;
}

struct Chain {
  KeyPtr root_key = NewKey("EC"), leaf_key = NewKey("RSA");
  CertPtr root = NewCert(root_key, "Acme Root", 1, nullptr, root_key,
                         {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_name_constraints,
                           "critical,permitted;DNS:.example.com,permitted;IP:10.0.0.0/255.0.0.0,"
                           "permitted;IP:2001:db8::/ffff:ffff::"}});
  CertPtr leaf =
      NewCert(leaf_key, "svc.example.com", 4242, root.get(), root_key,
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
               {NID_ext_key_usage, "serverAuth,1.2.3.4"},
               {NID_subject_alt_name,
                "DNS:svc.example.com,IP:10.1.2.3,IP:2001:db8::1,URI:spiffe://acme/ns/"
                "svc,email:ops@example.com"},
               {NID_authority_key_identifier, "keyid:always"},
               {NID_certificate_policies, "DER:30:0B:30:09:06:07:2B:06:01:04:01:63:01"},
               {NID_crl_distribution_points, "URI:http://crl.example.com/root.crl"},
               {NID_info_access,
                "OCSP;URI:http://ocsp.example.com,caIssuers;URI:http://ca.example.com/root.cer"}});
  std::string Pems() const { return CertPem(root) + CertPem(leaf); }
};

TEST(X509, ParseCertificatesGivesGoRecords) {
  Chain c;
  // PEM, Base64 of PEM and Base64 of the concatenated DER read the same.
  Value input = Value::Object(
      {{Value::Str("pem"), Value::Str(c.Pems())},
       {Value::Str("b64pem"), Value::Str(Base64StdEncode(c.Pems()))},
       {Value::Str("b64der"), Value::Str(Base64StdEncode(CertDer(c.root) + CertDer(c.leaf)))}});
  Answer a = Ask("x := crypto.x509.parse_certificates(input.pem)", input);
  ASSERT_TRUE(a.value.Is(Kind::kArray)) << a.error;
  EXPECT_EQ(a.value, Ask("x := crypto.x509.parse_certificates(input.b64pem)", input).value);
  EXPECT_EQ(a.value, Ask("x := crypto.x509.parse_certificates(input.b64der)", input).value);
  Value root = Get(a.value, {"0"}), leaf = Get(a.value, {"1"});
  auto json = [](const char* text) { return *ParseJson(text); };
  struct Case {
    Value cert;
    std::initializer_list<const char*> path;
    Value want;
  };
  const Case cases[] = {
      {root, {"Subject", "CommonName"}, Value::Str("Acme Root")},
      {root, {"IsCA"}, Value::Bool(true)},
      {root, {"BasicConstraintsValid"}, Value::Bool(true)},
      {root, {"MaxPathLen"}, Value::Int(0)},
      {root, {"MaxPathLenZero"}, Value::Bool(true)},
      {root, {"KeyUsage"}, Value::Int(32 | 64)},
      {root, {"PublicKeyAlgorithm"}, Value::Int(3)},
      {root, {"PublicKey", "Curve"}, json("{}")},
      {root,
       {"PublicKey", "X"},
       Value::Num(*Number::Parse(Decimal(c.root_key, OSSL_PKEY_PARAM_EC_PUB_X)))},
      {root, {"SignatureAlgorithm"}, Value::Int(10)},
      {root, {"DNSNames"}, Value::Null()},
      {root, {"PermittedDNSDomainsCritical"}, Value::Bool(true)},
      {root, {"PermittedDNSDomains"}, json(R"([".example.com"])")},
      {root, {"PermittedIPRanges"}, json(R"([{"IP": "10.0.0.0", "Mask": "/wAAAA=="},
                                            {"IP": "2001:db8::", "Mask": "/////wAAAAAAAAAAAAAAAA=="}])")},
      {root, {"ExcludedDNSDomains"}, Value::Null()},
      {root, {"URIStrings"}, Value::Null()},
      {leaf, {"Version"}, Value::Int(3)},
      {leaf, {"SerialNumber"}, Value::Int(4242)},
      {leaf, {"Issuer", "CommonName"}, Value::Str("Acme Root")},
      {leaf, {"Subject", "Country"}, json(R"(["NL"])")},
      {leaf, {"Subject", "Organization"}, json(R"(["Acme"])")},
      {leaf,
       {"Subject", "Names", "2"},
       json(R"({"Type": [2, 5, 4, 3], "Value": "svc.example.com"})")},
      {leaf, {"Subject", "ExtraNames"}, Value::Null()},
      {leaf, {"NotBefore"}, Value::Str("2023-11-14T22:13:20Z")},
      {leaf, {"NotAfter"}, Value::Str("2100-01-01T00:00:00Z")},
      {leaf, {"IsCA"}, Value::Bool(false)},
      {leaf, {"MaxPathLen"}, Value::Int(-1)},
      {leaf, {"KeyUsage"}, Value::Int(1 | 4)},
      {leaf, {"ExtKeyUsage"}, json("[1]")},
      {leaf, {"UnknownExtKeyUsage"}, json("[[1, 2, 3, 4]]")},
      {leaf, {"DNSNames"}, json(R"(["svc.example.com"])")},
      {leaf, {"IPAddresses"}, json(R"(["10.1.2.3", "2001:db8::1"])")},
      {leaf, {"EmailAddresses"}, json(R"(["ops@example.com"])")},
      {leaf, {"URIs", "0", "Scheme"}, Value::Str("spiffe")},
      {leaf, {"URIs", "0", "Host"}, Value::Str("acme")},
      {leaf, {"URIs", "0", "Path"}, Value::Str("/ns/svc")},
      {leaf, {"URIs", "0", "User"}, Value::Null()},
      {leaf, {"URIStrings"}, json(R"(["spiffe://acme/ns/svc"])")},
      {leaf, {"PolicyIdentifiers"}, json("[[1, 3, 6, 1, 4, 1, 99, 1]]")},
      {leaf, {"Policies"}, json(R"(["1.3.6.1.4.1.99.1"])")},
      {leaf, {"CRLDistributionPoints"}, json(R"(["http://crl.example.com/root.crl"])")},
      {leaf, {"OCSPServer"}, json(R"(["http://ocsp.example.com"])")},
      {leaf, {"IssuingCertificateURL"}, json(R"(["http://ca.example.com/root.cer"])")},
      {leaf, {"AuthorityKeyId"}, Get(root, {"SubjectKeyId"})},
      {leaf, {"PublicKeyAlgorithm"}, Value::Int(1)},
      {leaf,
       {"PublicKey", "N"},
       Value::Num(*Number::Parse(Decimal(c.leaf_key, OSSL_PKEY_PARAM_RSA_N)))},
      {leaf, {"PublicKey", "E"}, Value::Int(65537)},
      {leaf, {"Raw"}, Value::Str(Base64StdEncode(CertDer(c.leaf)))},
      {leaf,
       {"Extensions", "0"},
       json(R"({"Id": [2, 5, 29, 19], "Critical": true, "Value": "MAA="})")},
      {leaf, {"UnhandledCriticalExtensions"}, Value::Null()},
      {leaf, {"ExtraExtensions"}, Value::Null()},
  };
  for (const auto& k : cases) {
    std::string where;
    for (const char* p : k.path) where += std::string(".") + p;
    EXPECT_EQ(Get(k.cert, k.path), k.want)
        << where << " of " << Get(k.cert, {"Subject", "CommonName"}).ToString();
  }
}

// The policy extensions of a CA, absent and present.
TEST(X509, PolicyConstraintsAndMappings) {
  KeyPtr key = NewKey("EC");
  CertPtr plain = NewCert(key, "Plain", 1, nullptr, key, {});
  CertPtr ca = NewCert(key, "Policy CA", 2, nullptr, key,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_policy_constraints, "critical,requireExplicitPolicy:0"},
                        {NID_inhibit_any_policy, "critical,3"},
                        {NID_policy_mappings, "critical,1.2.3.4:1.2.3.5"}});
  Value input = Value::Object({{Value::Str("plain"), Value::Str(CertPem(plain))},
                               {Value::Str("ca"), Value::Str(CertPem(ca))}});
  Value p = Get(Ask("x := crypto.x509.parse_certificates(input.plain)", input).value, {"0"});
  Value c = Get(Ask("x := crypto.x509.parse_certificates(input.ca)", input).value, {"0"});
  struct Case {
    const char* field;
    Value plain, ca;
  };
  const Case cases[] = {
      {"RequireExplicitPolicy", Value::Int(0), Value::Int(0)},
      {"RequireExplicitPolicyZero", Value::Bool(false), Value::Bool(true)},
      {"InhibitPolicyMapping", Value::Int(0), Value::Int(-1)},
      {"InhibitPolicyMappingZero", Value::Bool(false), Value::Bool(false)},
      {"InhibitAnyPolicy", Value::Int(0), Value::Int(3)},
      {"InhibitAnyPolicyZero", Value::Bool(false), Value::Bool(false)},
      {"PolicyMappings", Value::Null(),
       *ParseJson(R"([{"IssuerDomainPolicy": "1.2.3.4", "SubjectDomainPolicy": "1.2.3.5"}])")},
      {"UnhandledCriticalExtensions", Value::Null(), Value::Null()},
      {"Extensions", Value::Null(), Get(c, {"Extensions"})},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Get(p, {k.field}), k.plain) << k.field << " " << Get(p, {k.field}).ToString();
    EXPECT_EQ(Get(c, {k.field}), k.ca) << k.field << " " << Get(c, {k.field}).ToString();
  }
}

TEST(X509, ParseCertificatesInputErrors) {
  KeyPtr k = NewKey("EC");
  Value input = Value::Object({{Value::Str("key"), Value::Str(KeyPem(k))}});
  struct Case {
    const char* query;
    const char* error;  // empty: the answer is null
  };
  const Case cases[] = {
      {R"(x := crypto.x509.parse_certificates(""))", ""},
      {"x := crypto.x509.parse_certificates(input.key)",
       "PEM block type is 'PRIVATE KEY', expected CERTIFICATE"},
      {R"(x := crypto.x509.parse_certificates("not base64!"))", "illegal base64 data"},
      {R"(x := crypto.x509.parse_certificates("MIIBAAAA"))", "x509: malformed certificate"},
      {R"(x := crypto.x509.parse_certificates("MAMCAQA="))", "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.query, input);
    if (!*c.error)
      EXPECT_EQ(a.value, Value::Null()) << c.query << a.error;
    else
      EXPECT_NE(a.error.find(c.error), std::string::npos) << c.query << ": " << a.error;
  }
}

TEST(X509, ParseAndVerifyCertificates) {
  Chain c;
  KeyPtr other_key = NewKey("EC");
  CertPtr stranger = NewCert(other_key, "Other Root", 9, nullptr, other_key,
                             {{NID_basic_constraints, "critical,CA:TRUE"}});
  // The root permits names below example.com only.
  CertPtr outside = NewCert(c.leaf_key, "svc.example.org", 5, c.root.get(), c.root_key,
                            {{NID_subject_alt_name, "DNS:svc.example.org"}});
  Value input =
      Value::Object({{Value::Str("good"), Value::Str(c.Pems())},
                     {Value::Str("outside"), Value::Str(CertPem(c.root) + CertPem(outside))},
                     {Value::Str("reversed"), Value::Str(CertPem(c.leaf) + CertPem(c.root))},
                     {Value::Str("untrusted"), Value::Str(CertPem(stranger) + CertPem(c.leaf))},
                     {Value::Str("one"), Value::Str(CertPem(c.leaf))}});
  Answer ok = Ask("x := crypto.x509.parse_and_verify_certificates(input.good)", input);
  ASSERT_TRUE(ok.value.Is(Kind::kArray)) << ok.error;
  EXPECT_EQ(Get(ok.value, {"0"}), Value::Bool(true));
  EXPECT_EQ(Get(ok.value, {"1", "0", "Subject", "CommonName"}), Value::Str("svc.example.com"));
  EXPECT_EQ(Get(ok.value, {"1", "1", "Subject", "CommonName"}), Value::Str("Acme Root"));
  Value invalid = *ParseJson("[false, []]");
  for (const char* which : {"reversed", "untrusted", "one", "outside"})
    EXPECT_EQ(
        Ask(std::string("x := crypto.x509.parse_and_verify_certificates(input.") + which + ")",
            input)
            .value,
        invalid)
        << which;

  struct Case {
    const char* options;
    bool valid;
  };
  const Case cases[] = {
      {R"({"DNSName": "svc.example.com"})", true},
      {R"({"DNSName": "10.1.2.3"})", true},
      {R"({"DNSName": "other.example.com"})", false},
      {R"({"CurrentTime": 1600000000000000000})", false},
      {R"({"CurrentTime": 1800000000000000000})", true},
      {R"({"KeyUsages": ["KeyUsageServerAuth"]})", true},
      {R"({"KeyUsages": ["KeyUsageCodeSigning"]})", false},
      {R"({"KeyUsages": {"KeyUsageCodeSigning", "KeyUsageServerAuth"}})", true},
      {R"({"KeyUsages": ["KeyUsageAny"], "MaxConstraintComparisons": 10})", true},
      {"{}", true},
  };
  for (const auto& k : cases) {
    Answer a = Ask(
        std::string("x := crypto.x509.parse_and_verify_certificates_with_options(input.good, ") +
            k.options + ")",
        input);
    EXPECT_EQ(Get(a.value, {"0"}), Value::Bool(k.valid)) << k.options << a.error;
  }
  const std::pair<const char*, const char*> errors[] = {
      {R"({"Nope": 1})", "invalid key option"},
      {R"({"DNSName": 1})", "'DNSName' should be a string"},
      {R"({"CurrentTime": "now"})", "'CurrentTime' should be a number"},
      {R"({"KeyUsages": "KeyUsageAny"})", "'KeyUsages' should be an Array or Set"},
      {R"({"KeyUsages": ["KeyUsageAny", "Nope", "Nah"]})",
       "invalid entries for 'KeyUsages' found: [Nope Nah]"},
  };
  for (auto [options, error] : errors) {
    Answer a = Ask(
        std::string("x := crypto.x509.parse_and_verify_certificates_with_options(input.good, ") +
            options + ")",
        input);
    EXPECT_NE(a.error.find(error), std::string::npos) << options << ": " << a.error;
  }
}

TEST(X509, ParseCertificateRequest) {
  KeyPtr key = NewKey("ED25519");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"build-7", -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                                   "DNS:build-7.ci.example,email:ci@example.com"));
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_sign(req.get(), key.get(), nullptr);
  std::string pem = Pem(req.get(), PEM_write_bio_X509_REQ);
  Value input = Value::Object({{Value::Str("pem"), Value::Str(pem)},
                               {Value::Str("b64"), Value::Str(Base64StdEncode(pem))},
                               {Value::Str("key"), Value::Str(KeyPem(key))}});
  Answer a = Ask("x := crypto.x509.parse_certificate_request(input.pem)", input);
  ASSERT_TRUE(a.value.Is(Kind::kObject)) << a.error;
  EXPECT_EQ(a.value, Ask("x := crypto.x509.parse_certificate_request(input.b64)", input).value);
  EXPECT_EQ(Get(a.value, {"Subject", "CommonName"}), Value::Str("build-7"));
  EXPECT_EQ(Get(a.value, {"Version"}), Value::Int(0));
  EXPECT_EQ(Get(a.value, {"SignatureAlgorithm"}), Value::Int(16));
  EXPECT_EQ(Get(a.value, {"PublicKeyAlgorithm"}), Value::Int(4));
  EXPECT_TRUE(Get(a.value, {"PublicKey"}).Is(Kind::kString));
  EXPECT_EQ(Get(a.value, {"DNSNames"}), *ParseJson(R"(["build-7.ci.example"])"));
  EXPECT_EQ(Get(a.value, {"EmailAddresses"}), *ParseJson(R"(["ci@example.com"])"));
  EXPECT_EQ(Get(a.value, {"Extensions", "0", "Id"}), *ParseJson("[2, 5, 29, 17]"));
  EXPECT_EQ(Get(a.value, {"Attributes", "0", "Type"}), *ParseJson("[1, 2, 840, 113549, 1, 9, 14]"));
  Answer wrong = Ask("x := crypto.x509.parse_certificate_request(input.key)", input);
  EXPECT_NE(wrong.error.find("invalid PEM-encoded certificate signing request"), std::string::npos)
      << wrong.error;
}

TEST(X509, ParseKeyPair) {
  Chain c;
  KeyPtr other = NewKey("RSA");
  Value input = Value::Object({{Value::Str("cert"), Value::Str(CertPem(c.leaf))},
                               {Value::Str("key"), Value::Str(KeyPem(c.leaf_key, true))},
                               {Value::Str("other"), Value::Str(KeyPem(other))},
                               {Value::Str("ec"), Value::Str(KeyPem(c.root_key))}});
  Answer a = Ask("x := crypto.x509.parse_keypair(input.cert, input.key)", input);
  ASSERT_TRUE(a.value.Is(Kind::kObject)) << a.error;
  EXPECT_EQ(Get(a.value, {"Certificate"}),
            Value::Array({Value::Str(Base64StdEncode(CertDer(c.leaf)))}));
  EXPECT_EQ(Get(a.value, {"PrivateKey", "N"}), Get(a.value, {"Leaf", "PublicKey", "N"}));
  EXPECT_EQ(Get(a.value, {"Leaf", "Subject", "CommonName"}), Value::Str("svc.example.com"));
  EXPECT_FALSE(Get(a.value, {"Leaf", "URIStrings"}).IsDefined());
  EXPECT_EQ(Get(a.value, {"OCSPStaple"}), Value::Null());
  const std::pair<const char*, const char*> errors[] = {
      {"x := crypto.x509.parse_keypair(input.cert, input.other)",
       "tls: private key does not match public key"},
      {"x := crypto.x509.parse_keypair(input.cert, input.ec)",
       "tls: private key type does not match public key type"},
      {"x := crypto.x509.parse_keypair(input.key, input.cert)",
       "PEM inputs may have been switched"},
      {"x := crypto.x509.parse_keypair(input.cert, input.cert)",
       "tls: found a certificate rather than a key"},
  };
  for (auto [q, error] : errors) EXPECT_NE(Ask(q, input).error.find(error), std::string::npos) << q;
}

TEST(X509, ParsePrivateKeys) {
  KeyPtr rsa = NewKey("RSA"), ec = NewKey("EC"), ed = NewKey("ED25519");
  std::string pems = KeyPem(rsa, true) + KeyPem(ec) + KeyPem(ed);
  Value input = Value::Object({{Value::Str("pems"), Value::Str(pems)},
                               {Value::Str("b64"), Value::Str(Base64StdEncode(pems))}});
  Answer a = Ask("x := crypto.parse_private_keys(input.pems)", input);
  ASSERT_TRUE(a.value.Is(Kind::kArray)) << a.error;
  EXPECT_EQ(a.value, Ask("x := crypto.parse_private_keys(input.b64)", input).value);
  ASSERT_EQ(a.value.Size(), 3u);
  auto num = [](const KeyPtr& k, const char* p) {
    return Value::Num(*Number::Parse(Decimal(k, p)));
  };
  EXPECT_EQ(Get(a.value, {"0", "N"}), num(rsa, OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(Get(a.value, {"0", "D"}), num(rsa, OSSL_PKEY_PARAM_RSA_D));
  EXPECT_EQ(Get(a.value, {"0", "E"}), Value::Int(65537));
  EXPECT_EQ(Get(a.value, {"0", "Primes", "1"}), num(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2));
  EXPECT_EQ(Get(a.value, {"0", "Precomputed", "Qinv"}), num(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  EXPECT_EQ(Get(a.value, {"0", "Precomputed", "CRTValues"}), Value::Array({}));
  EXPECT_EQ(Get(a.value, {"1", "D"}), num(ec, OSSL_PKEY_PARAM_PRIV_KEY));
  EXPECT_EQ(Get(a.value, {"1", "Curve"}), Value::Object({}));
  auto raw = Base64StdDecode(Get(a.value, {"2"}).AsString());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 64u);
  EXPECT_EQ(Ask(R"(x := crypto.parse_private_keys(""))", input).value, Value::Null());
  EXPECT_NE(
      Ask(R"(x := crypto.parse_private_keys("-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n"))",
          input)
          .error.find("failed to parse private key"),
      std::string::npos);
}

}  // namespace
}  // namespace rego
