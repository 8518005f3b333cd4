#include "rego/x509_json.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "rego/builtins_impl.h"

namespace rego {

namespace {

// A structure that does not decode; the entry points turn it into the
// error Go reports.
struct Malformed {};

struct Tlv {
  uint8_t tag = 0;
  std::string_view full, body;
};

class DerReader {
 public:
  explicit DerReader(std::string_view s) : rest_(s) {}
  bool Empty() const { return rest_.empty(); }
  bool Peek(uint8_t tag) const { return !rest_.empty() && uint8_t(rest_[0]) == tag; }
  Tlv Next() {
    if (rest_.size() < 2) throw Malformed{};
    Tlv t;
    t.tag = uint8_t(rest_[0]);
    if ((t.tag & 0x1f) == 0x1f) throw Malformed{};  // no high tag numbers in these structures
    size_t len = uint8_t(rest_[1]), hdr = 2;
    if (len & 0x80) {
      size_t n = len & 0x7f;
      if (n == 0 || n > 4 || rest_.size() < 2 + n) throw Malformed{};
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | uint8_t(rest_[2 + i]);
      hdr += n;
    }
    if (len > rest_.size() - hdr) throw Malformed{};
    t.full = rest_.substr(0, hdr + len);
    t.body = rest_.substr(hdr, len);
    rest_.remove_prefix(hdr + len);
    return t;
  }
  Tlv Next(uint8_t tag) {
    if (!Peek(tag)) throw Malformed{};
    return Next();
  }
  std::optional<Tlv> Maybe(uint8_t tag) {
    if (!Peek(tag)) return std::nullopt;
    return Next();
  }

 private:
  std::string_view rest_;
};

constexpr uint8_t kBool = 0x01, kInt = 0x02, kBits = 0x03, kOctets = 0x04, kOid = 0x06, kSeq = 0x30,
                  kSet = 0x31;

Value B64(std::string_view b) { return Value::Str(Base64StdEncode(std::string(b))); }
Value Strs(const std::vector<std::string>& v) {
  if (v.empty()) return Value::Null();
  std::vector<Value> out;
  for (const auto& s : v) out.push_back(Value::Str(s));
  return Value::Array(std::move(out));
}
Value List(std::vector<Value> v) { return v.empty() ? Value::Null() : Value::Array(std::move(v)); }

std::vector<uint64_t> OidArcs(std::string_view body) {
  if (body.empty() || (uint8_t(body.back()) & 0x80)) throw Malformed{};
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (unsigned char b : body) {
    if (v > (UINT64_MAX >> 7)) throw Malformed{};
    v = v << 7 | (b & 0x7f);
    if (b & 0x80) continue;
    if (arcs.empty()) {
      uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs.push_back(first);
      arcs.push_back(v - 40 * first);
    } else {
      arcs.push_back(v);
    }
    v = 0;
  }
  return arcs;
}

std::string OidText(std::string_view body) {
  std::string s;
  for (uint64_t a : OidArcs(body)) s += (s.empty() ? "" : ".") + std::to_string(a);
  return s;
}

// asn1.ObjectIdentifier: an array of numbers.
Value OidValue(std::string_view body) {
  std::vector<Value> out;
  for (uint64_t a : OidArcs(body)) out.push_back(Value::Num(*Number::Parse(std::to_string(a))));
  return Value::Array(std::move(out));
}

Value BnValue(const BIGNUM* bn) {
  char* s = BN_bn2dec(bn);
  Value v = Value::Num(*Number::Parse(s));
  OPENSSL_free(s);
  return v;
}

// A DER INTEGER (two's complement) as an exact number.
Value IntValue(std::string_view body) {
  if (body.empty()) throw Malformed{};
  std::string mag(body);
  bool neg = uint8_t(mag[0]) & 0x80;
  if (neg) {  // magnitude of a negative number: invert and add one
    for (char& c : mag) c = char(~uint8_t(c));
    for (size_t i = mag.size(); i-- > 0;)
      if (++reinterpret_cast<unsigned char&>(mag[i]) != 0) break;
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()), int(mag.size()), nullptr),
      BN_free);
  if (neg) BN_set_negative(bn.get(), 1);
  return BnValue(bn.get());
}

int64_t SmallInt(std::string_view body) {
  if (body.empty() || body.size() > 8) throw Malformed{};
  int64_t v = int8_t(body[0]);
  for (size_t i = 1; i < body.size(); ++i) v = v * 256 + uint8_t(body[i]);
  return v;
}

std::string BitStringBytes(const Tlv& t) {
  if (t.body.empty() || uint8_t(t.body[0]) > 7) throw Malformed{};
  return std::string(t.body.substr(1));
}

std::string Utf16ToUtf8(std::string_view b) {
  std::vector<uint32_t> runes;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = uint8_t(b[i]) << 8 | uint8_t(b[i + 1]);
    if (u >= 0xd800 && u < 0xdc00 && i + 3 < b.size()) {
      uint32_t lo = uint8_t(b[i + 2]) << 8 | uint8_t(b[i + 3]);
      if (lo >= 0xdc00 && lo < 0xe000) {
        u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        i += 2;
      }
    }
    runes.push_back(u);
  }
  return FromRunes(runes, 0, runes.size());
}

// An ASN.1 value decoded into Go's `any`, as encoding/asn1 does.
Value AnyValue(const Tlv& t) {
  switch (t.tag) {
    case 0x0c:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x1a:  // string types
      return Value::Str(std::string(t.body));
    case 0x1e:
      return Value::Str(Utf16ToUtf8(t.body));  // BMPString
    case kBool:
      return Value::Bool(!t.body.empty() && t.body[0] != 0);
    case kInt:
      return IntValue(t.body);
    case kOid:
      return OidValue(t.body);
    default:
      return B64(t.body);
  }
}

// time.Time in RFC 3339 with nanoseconds, as it marshals to JSON.
std::string TimeText(const Tlv& t) {
  std::string s(t.body);
  std::string year;
  if (t.tag == 0x17) {  // UTCTime YYMMDDHHMMSSZ
    if (s.size() != 13 || s.back() != 'Z') throw Malformed{};
    year = (s[0] >= '5' ? "19" : "20") + s.substr(0, 2);
    s = s.substr(2);
  } else if (t.tag == 0x18) {  // GeneralizedTime YYYYMMDDHHMMSS[.f]Z
    if (s.size() < 15 || s.back() != 'Z') throw Malformed{};
    year = s.substr(0, 4);
    s = s.substr(4);
  } else {
    throw Malformed{};
  }
  for (size_t i = 0; i < 10; ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) throw Malformed{};
  std::string frac;
  if (s.size() > 11) {
    if (s[10] != '.') throw Malformed{};
    frac = s.substr(11, s.size() - 12);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) frac = "." + frac;
  }
  return fmt::format("{}-{}-{}T{}:{}:{}{}Z", year, s.substr(0, 2), s.substr(2, 2), s.substr(4, 2),
                     s.substr(6, 2), s.substr(8, 2), frac);
}

// net.IP as it marshals to text.
std::string IpText(std::string_view b) {
  char buf[INET6_ADDRSTRLEN];
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (b.size() == 16 && b.substr(0, 12) == std::string_view(kMapped, 12)) b = b.substr(12);
  if (b.size() == 4) return inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  if (b.size() == 16) return inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  std::string hex = "?";
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return hex;
}

// pkix.Name from an RDNSequence.
Value NameJson(const Tlv& seq) {
  std::vector<Value> names;
  std::vector<std::string> lists[7];
  std::string serial, cn;
  static const std::pair<uint64_t, int> kListOf[] = {{6, 0}, {10, 1}, {11, 2}, {7, 3},
                                                     {8, 4}, {9, 5},  {17, 6}};
  DerReader rdns(seq.body);
  while (!rdns.Empty()) {
    DerReader set(rdns.Next(kSet).body);
    while (!set.Empty()) {
      DerReader atv(set.Next(kSeq).body);
      Tlv type = atv.Next(kOid);
      Value value = AnyValue(atv.Next());
      names.push_back(
          Value::Object({{Value::Str("Type"), OidValue(type.body)}, {Value::Str("Value"), value}}));
      auto arcs = OidArcs(type.body);
      if (arcs.size() != 4 || arcs[0] != 2 || arcs[1] != 5 || arcs[2] != 4 ||
          !value.Is(Kind::kString))
        continue;
      if (arcs[3] == 3) cn = value.AsString();
      if (arcs[3] == 5) serial = value.AsString();
      for (auto [arc, i] : kListOf)
        if (arcs[3] == arc) lists[i].push_back(value.AsString());
    }
  }
  return Value::Object({{Value::Str("Country"), Strs(lists[0])},
                        {Value::Str("Organization"), Strs(lists[1])},
                        {Value::Str("OrganizationalUnit"), Strs(lists[2])},
                        {Value::Str("Locality"), Strs(lists[3])},
                        {Value::Str("Province"), Strs(lists[4])},
                        {Value::Str("StreetAddress"), Strs(lists[5])},
                        {Value::Str("PostalCode"), Strs(lists[6])},
                        {Value::Str("SerialNumber"), Value::Str(serial)},
                        {Value::Str("CommonName"), Value::Str(cn)},
                        {Value::Str("Names"), List(std::move(names))},
                        {Value::Str("ExtraNames"), Value::Null()}});
}

// x509.SignatureAlgorithm of an AlgorithmIdentifier.
int SignatureAlgorithm(const Tlv& alg) {
  DerReader r(alg.body);
  std::string oid = OidText(r.Next(kOid).body);
  static const std::pair<const char*, int> kAlgs[] = {
      {"1.2.840.113549.1.1.2", 1},  {"1.2.840.113549.1.1.4", 2},  {"1.2.840.113549.1.1.5", 3},
      {"1.3.14.3.2.29", 3},         {"1.2.840.113549.1.1.11", 4}, {"1.2.840.113549.1.1.12", 5},
      {"1.2.840.113549.1.1.13", 6}, {"1.2.840.10040.4.3", 7},     {"2.16.840.1.101.3.4.3.2", 8},
      {"1.2.840.10045.4.1", 9},     {"1.2.840.10045.4.3.2", 10},  {"1.2.840.10045.4.3.3", 11},
      {"1.2.840.10045.4.3.4", 12},  {"1.3.101.112", 16}};
  for (auto [o, n] : kAlgs)
    if (oid == o) return n;
  if (oid != "1.2.840.113549.1.1.10" || r.Empty()) return 0;
  // RSASSA-PSS names its hash in the parameters: [0] { hashAlgorithm }.
  DerReader params(r.Next(kSeq).body);
  auto hash = params.Maybe(0xa0);
  if (!hash) return 0;
  DerReader h(DerReader(hash->body).Next(kSeq).body);
  std::string hoid = OidText(h.Next(kOid).body);
  return hoid == "2.16.840.1.101.3.4.2.1"   ? 13
         : hoid == "2.16.840.1.101.3.4.2.2" ? 14
         : hoid == "2.16.840.1.101.3.4.2.3" ? 15
                                            : 0;
}

using UniqueKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Value BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return Value::Null();
  Value v = BnValue(bn);
  BN_free(bn);
  return v;
}

Value RawKey(EVP_PKEY* key, bool priv) {
  size_t n = 0;
  auto get = priv ? EVP_PKEY_get_raw_private_key : EVP_PKEY_get_raw_public_key;
  if (get(key, nullptr, &n) != 1) return Value::Null();
  std::string raw(n, '\0');
  get(key, reinterpret_cast<unsigned char*>(raw.data()), &n);
  return Value::Str(raw);
}

// The public key of a SubjectPublicKeyInfo: x509.PublicKeyAlgorithm and the
// key record (*rsa.PublicKey, *ecdsa.PublicKey, *dsa.PublicKey,
// ed25519.PublicKey).
std::pair<int, Value> PublicKeyJson(const Tlv& spki) {
  DerReader r(spki.body);
  DerReader alg(r.Next(kSeq).body);
  std::string oid = OidText(alg.Next(kOid).body);
  int algo = oid == "1.2.840.113549.1.1.1" ? 1
             : oid == "1.2.840.10040.4.1"  ? 2
             : oid == "1.2.840.10045.2.1"  ? 3
             : oid == "1.3.101.112"        ? 4
                                           : 0;
  if (algo == 0) return {0, Value::Null()};
  const auto* p = reinterpret_cast<const unsigned char*>(spki.full.data());
  UniqueKey key(d2i_PUBKEY(nullptr, &p, long(spki.full.size())), EVP_PKEY_free);
  if (!key) throw Malformed{};
  EVP_PKEY* k = key.get();
  switch (algo) {
    case 1:
      return {1, Value::Object({{Value::Str("N"), BnParam(k, OSSL_PKEY_PARAM_RSA_N)},
                                {Value::Str("E"), BnParam(k, OSSL_PKEY_PARAM_RSA_E)}})};
    case 2:
      return {2, Value::Object({{Value::Str("P"), BnParam(k, OSSL_PKEY_PARAM_FFC_P)},
                                {Value::Str("Q"), BnParam(k, OSSL_PKEY_PARAM_FFC_Q)},
                                {Value::Str("G"), BnParam(k, OSSL_PKEY_PARAM_FFC_G)},
                                {Value::Str("Y"), BnParam(k, OSSL_PKEY_PARAM_PUB_KEY)}})};
    case 3:
      // The curve is a Go value without exported fields.
      return {3, Value::Object({{Value::Str("Curve"), Value::Object({})},
                                {Value::Str("X"), BnParam(k, OSSL_PKEY_PARAM_EC_PUB_X)},
                                {Value::Str("Y"), BnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y)}})};
    default: {
      Value raw = RawKey(k, false);
      return {4, raw ? B64(raw.AsString()) : Value::Null()};
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return std::nullopt;
    out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
    i += 2;
  }
  return out;
}

// Go's escaping of a path or fragment; the raw form is kept only when it
// differs from this default.
std::string PercentEncode(std::string_view s, bool fragment) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos ||
        (fragment && std::string_view("!()*?").find(char(c)) != std::string_view::npos))
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// *url.URL as it marshals to JSON.
Value UrlJson(const std::string& raw) {
  std::string_view rest = raw;
  std::string scheme, opaque, host, path, raw_path, query, fragment, raw_fragment;
  bool has_user = false, omit_host = false, force_query = false;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    auto f = PercentDecode(rest.substr(h + 1));
    if (!f) throw Malformed{};
    fragment = *f;
    if (PercentEncode(fragment, true) != rest.substr(h + 1)) raw_fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isalpha(static_cast<unsigned char>(c)) ||
        (i > 0 && (isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')))
      continue;
    if (c == ':' && i > 0) {
      scheme = std::string(rest.substr(0, i));
      for (char& x : scheme) x = char(tolower(static_cast<unsigned char>(x)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    force_query = query.empty();
    rest = rest.substr(0, q);
  }
  if (!scheme.empty() && !rest.starts_with("/")) {
    opaque = rest;
    rest = {};
  } else if (rest.starts_with("//")) {
    std::string_view auth =
        rest.substr(2, rest.find('/', 2) == std::string_view::npos ? std::string_view::npos
                                                                   : rest.find('/', 2) - 2);
    rest = rest.substr(2 + auth.size());
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      has_user = true;
      auth = auth.substr(at + 1);
    }
    auto h = PercentDecode(auth);
    if (!h) throw Malformed{};
    host = *h;
  } else if (!scheme.empty()) {
    omit_host = true;
  }
  auto p = PercentDecode(rest);
  if (!p) throw Malformed{};
  path = *p;
  if (PercentEncode(path, false) != rest) raw_path = rest;
  return Value::Object({{Value::Str("Scheme"), Value::Str(scheme)},
                        {Value::Str("Opaque"), Value::Str(opaque)},
                        {Value::Str("User"), has_user ? Value::Object({}) : Value::Null()},
                        {Value::Str("Host"), Value::Str(host)},
                        {Value::Str("Path"), Value::Str(path)},
                        {Value::Str("RawPath"), Value::Str(raw_path)},
                        {Value::Str("OmitHost"), Value::Bool(omit_host)},
                        {Value::Str("ForceQuery"), Value::Bool(force_query)},
                        {Value::Str("RawQuery"), Value::Str(query)},
                        {Value::Str("Fragment"), Value::Str(fragment)},
                        {Value::Str("RawFragment"), Value::Str(raw_fragment)}});
}

// The GeneralName choices Go keeps: rfc822Name, dNSName, URI and
// iPAddress. In name constraints an address carries its mask.
struct GeneralNames {
  std::vector<std::string> email, dns, uri;
  std::vector<Value> ip;

  void Add(const Tlv& n, bool masked) {
    switch (n.tag) {
      case 0x81:
        email.emplace_back(n.body);
        break;
      case 0x82:
        dns.emplace_back(n.body);
        break;
      case 0x86:
        uri.emplace_back(n.body);
        break;
      case 0x87: {
        size_t len = masked ? n.body.size() / 2 : n.body.size();
        if ((len != 4 && len != 16) || (masked && n.body.size() != 2 * len)) throw Malformed{};
        Value addr = Value::Str(IpText(n.body.substr(0, len)));
        ip.push_back(!masked ? addr
                             : Value::Object({{Value::Str("IP"), addr},
                                              {Value::Str("Mask"), B64(n.body.substr(len))}}));
        break;
      }
      default:
        break;
    }
  }
};

// The names of a subject alternative name extension.
struct AltNames : GeneralNames {
  void Add(std::string_view general_names) {
    DerReader r(general_names);
    while (!r.Empty()) GeneralNames::Add(r.Next(), false);
  }
  void Put(std::vector<Field>* f) const {
    std::vector<Value> uris;
    for (const auto& u : uri) uris.push_back(UrlJson(u));
    f->emplace_back(Value::Str("DNSNames"), Strs(dns));
    f->emplace_back(Value::Str("EmailAddresses"), Strs(email));
    f->emplace_back(Value::Str("IPAddresses"), List(ip));
    f->emplace_back(Value::Str("URIs"), List(uris));
  }
};

// Name constraints: the permitted or excluded subtrees.
struct Subtrees : GeneralNames {
  void Add(std::string_view body) {
    DerReader r(body);
    while (!r.Empty()) GeneralNames::Add(DerReader(r.Next(kSeq).body).Next(), true);
  }
};

std::vector<Field> Fields(std::vector<std::pair<const char*, Value>> in) {
  std::vector<Field> out;
  for (auto& [k, v] : in) out.emplace_back(Value::Str(k), std::move(v));
  return out;
}

struct Extension {
  Tlv id;
  bool critical = false;
  Tlv value;
};

// One Extension, also appended to `out` as pkix.Extension.
Extension ReadExtension(const Tlv& seq, std::vector<Value>* out) {
  DerReader e(seq.body);
  Extension x;
  x.id = e.Next(kOid);
  if (auto b = e.Maybe(kBool)) x.critical = !b->body.empty() && b->body[0] != 0;
  x.value = e.Next(kOctets);
  out->push_back(Value::Object(Fields({{"Id", OidValue(x.id.body)},
                                       {"Critical", Value::Bool(x.critical)},
                                       {"Value", B64(x.value.body)}})));
  return x;
}

// The extended key usages Go names, by OID.
int ExtKeyUsageOf(const std::string& oid) {
  static const std::pair<const char*, int> kUsages[] = {{"2.5.29.37.0", 0},
                                                        {"1.3.6.1.5.5.7.3.1", 1},
                                                        {"1.3.6.1.5.5.7.3.2", 2},
                                                        {"1.3.6.1.5.5.7.3.3", 3},
                                                        {"1.3.6.1.5.5.7.3.4", 4},
                                                        {"1.3.6.1.5.5.7.3.5", 5},
                                                        {"1.3.6.1.5.5.7.3.6", 6},
                                                        {"1.3.6.1.5.5.7.3.7", 7},
                                                        {"1.3.6.1.5.5.7.3.8", 8},
                                                        {"1.3.6.1.5.5.7.3.9", 9},
                                                        {"1.3.6.1.4.1.311.10.3.3", 10},
                                                        {"2.16.840.1.113730.4.1", 11},
                                                        {"1.3.6.1.4.1.311.2.1.22", 12},
                                                        {"1.3.6.1.4.1.311.61.1.1", 13}};
  for (auto [o, n] : kUsages)
    if (oid == o) return n;
  return -1;
}

Value CertificateJsonOf(std::string_view der, bool uri_strings) {
  DerReader top(der);
  Tlv cert = top.Next(kSeq);
  if (!top.Empty()) throw Malformed{};
  DerReader c(cert.body);
  Tlv tbs = c.Next(kSeq);
  Tlv outer_alg = c.Next(kSeq);
  Tlv sig = c.Next(kBits);
  DerReader t(tbs.body);
  int64_t version = 0;
  if (auto v = t.Maybe(0xa0)) version = SmallInt(DerReader(v->body).Next(kInt).body);
  if (version < 0 || version > 2) throw Malformed{};
  Tlv serial = t.Next(kInt);
  Tlv inner_alg = t.Next(kSeq);
  if (inner_alg.full != outer_alg.full) throw Malformed{};
  Tlv issuer = t.Next(kSeq);
  DerReader validity(t.Next(kSeq).body);
  std::string not_before = TimeText(validity.Next()), not_after = TimeText(validity.Next());
  Tlv subject = t.Next(kSeq);
  Tlv spki = t.Next(kSeq);
  t.Maybe(0x81);
  t.Maybe(0x82);
  t.Maybe(0xa1);
  t.Maybe(0xa2);
  auto [pk_algo, pk] = PublicKeyJson(spki);

  std::vector<Value> exts, unhandled, eku, unknown_eku, policy_ids, policies, mappings;
  // Policy constraints and inhibitAnyPolicy: 0 when absent, -1 for a field
  // the extension leaves out.
  int64_t require_explicit = 0, inhibit_mapping = 0, inhibit_any = 0;
  bool require_explicit_zero = false, inhibit_mapping_zero = false, inhibit_any_zero = false;
  std::vector<std::string> ocsp, issuing, crl_dps;
  AltNames alt;
  Subtrees permitted, excluded;
  int64_t key_usage = 0, max_path_len = 0;
  bool bc_valid = false, is_ca = false, nc_critical = false;
  Value ski = Value::Null(), aki = Value::Null();
  if (auto ext_wrap = t.Maybe(0xa3)) {
    if (version != 2) throw Malformed{};
    DerReader list(DerReader(ext_wrap->body).Next(kSeq).body);
    while (!list.Empty()) {
      auto [id, critical, value] = ReadExtension(list.Next(kSeq), &exts);
      std::string oid = OidText(id.body);
      bool handled = true;
      if (oid == "2.5.29.15") {
        std::string bits = BitStringBytes(DerReader(value.body).Next(kBits));
        for (int i = 0; i < 9; ++i)
          if (size_t(i / 8) < bits.size() && (uint8_t(bits[size_t(i / 8)]) >> (7 - i % 8)) & 1)
            key_usage |= int64_t(1) << i;
      } else if (oid == "2.5.29.19") {
        DerReader bc(DerReader(value.body).Next(kSeq).body);
        if (auto b = bc.Maybe(kBool)) is_ca = !b->body.empty() && b->body[0] != 0;
        max_path_len = -1;
        if (auto n = bc.Maybe(kInt)) max_path_len = SmallInt(n->body);
        bc_valid = true;
      } else if (oid == "2.5.29.17") {
        alt.Add(DerReader(value.body).Next(kSeq).body);
      } else if (oid == "2.5.29.30") {
        nc_critical = critical;
        DerReader nc(DerReader(value.body).Next(kSeq).body);
        if (auto p = nc.Maybe(0xa0)) permitted.Add(p->body);
        if (auto x = nc.Maybe(0xa1)) excluded.Add(x->body);
      } else if (oid == "2.5.29.31") {
        DerReader dps(DerReader(value.body).Next(kSeq).body);
        while (!dps.Empty()) {
          DerReader dp(dps.Next(kSeq).body);
          auto name = dp.Maybe(0xa0);
          if (!name) continue;
          DerReader full(name->body);
          auto names = full.Maybe(0xa0);
          if (!names) continue;
          DerReader gn(names->body);
          while (!gn.Empty())
            if (Tlv n = gn.Next(); n.tag == 0x86) crl_dps.emplace_back(n.body);
        }
      } else if (oid == "2.5.29.35") {
        DerReader a(DerReader(value.body).Next(kSeq).body);
        if (auto key_id = a.Maybe(0x80)) aki = B64(key_id->body);
      } else if (oid == "2.5.29.14") {
        ski = B64(DerReader(value.body).Next(kOctets).body);
      } else if (oid == "2.5.29.37") {
        DerReader entries(DerReader(value.body).Next(kSeq).body);
        while (!entries.Empty()) {
          Tlv u = entries.Next(kOid);
          int n = ExtKeyUsageOf(OidText(u.body));
          if (n >= 0)
            eku.push_back(Value::Int(n));
          else
            unknown_eku.push_back(OidValue(u.body));
        }
      } else if (oid == "2.5.29.32") {
        DerReader entries(DerReader(value.body).Next(kSeq).body);
        while (!entries.Empty()) {
          Tlv p = DerReader(entries.Next(kSeq).body).Next(kOid);
          policy_ids.push_back(OidValue(p.body));
          policies.push_back(Value::Str(OidText(p.body)));
        }
      } else if (oid == "2.5.29.36") {
        DerReader pc(DerReader(value.body).Next(kSeq).body);
        auto req = pc.Maybe(0x80), inh = pc.Maybe(0x81);
        require_explicit = req ? SmallInt(req->body) : -1;
        inhibit_mapping = inh ? SmallInt(inh->body) : -1;
        require_explicit_zero = require_explicit == 0;
        inhibit_mapping_zero = inhibit_mapping == 0;
      } else if (oid == "2.5.29.54") {
        inhibit_any = SmallInt(DerReader(value.body).Next(kInt).body);
        inhibit_any_zero = inhibit_any == 0;
      } else if (oid == "2.5.29.33") {
        DerReader entries(DerReader(value.body).Next(kSeq).body);
        while (!entries.Empty()) {
          DerReader m(entries.Next(kSeq).body);
          std::string issuer_policy = OidText(m.Next(kOid).body);
          std::string subject_policy = OidText(m.Next(kOid).body);
          mappings.push_back(
              Value::Object(Fields({{"IssuerDomainPolicy", Value::Str(issuer_policy)},
                                    {"SubjectDomainPolicy", Value::Str(subject_policy)}})));
        }
      } else if (oid == "1.3.6.1.5.5.7.1.1") {
        DerReader entries(DerReader(value.body).Next(kSeq).body);
        while (!entries.Empty()) {
          DerReader ad(entries.Next(kSeq).body);
          std::string method = OidText(ad.Next(kOid).body);
          Tlv loc = ad.Next();
          if (loc.tag != 0x86) continue;
          if (method == "1.3.6.1.5.5.7.48.1") ocsp.emplace_back(loc.body);
          if (method == "1.3.6.1.5.5.7.48.2") issuing.emplace_back(loc.body);
        }
      } else {
        handled = false;
      }
      if (critical && !handled) unhandled.push_back(OidValue(id.body));
    }
  }

  std::vector<Field> f = Fields({
      {"Raw", B64(cert.full)},
      {"RawTBSCertificate", B64(tbs.full)},
      {"RawSubjectPublicKeyInfo", B64(spki.full)},
      {"RawSubject", B64(subject.full)},
      {"RawIssuer", B64(issuer.full)},
      {"Signature", B64(BitStringBytes(sig))},
      {"SignatureAlgorithm", Value::Int(SignatureAlgorithm(outer_alg))},
      {"PublicKeyAlgorithm", Value::Int(pk_algo)},
      {"PublicKey", pk},
      {"Version", Value::Int(version + 1)},
      {"SerialNumber", IntValue(serial.body)},
      {"Issuer", NameJson(issuer)},
      {"Subject", NameJson(subject)},
      {"NotBefore", Value::Str(not_before)},
      {"NotAfter", Value::Str(not_after)},
      {"KeyUsage", Value::Int(key_usage)},
      {"Extensions", List(exts)},
      {"ExtraExtensions", Value::Null()},
      {"UnhandledCriticalExtensions", List(unhandled)},
      {"ExtKeyUsage", List(eku)},
      {"UnknownExtKeyUsage", List(unknown_eku)},
      {"BasicConstraintsValid", Value::Bool(bc_valid)},
      {"IsCA", Value::Bool(is_ca)},
      {"MaxPathLen", Value::Int(max_path_len)},
      {"MaxPathLenZero", Value::Bool(bc_valid && max_path_len == 0)},
      {"SubjectKeyId", ski},
      {"AuthorityKeyId", aki},
      {"OCSPServer", Strs(ocsp)},
      {"IssuingCertificateURL", Strs(issuing)},
      {"PermittedDNSDomainsCritical", Value::Bool(nc_critical)},
      {"PermittedDNSDomains", Strs(permitted.dns)},
      {"ExcludedDNSDomains", Strs(excluded.dns)},
      {"PermittedIPRanges", List(permitted.ip)},
      {"ExcludedIPRanges", List(excluded.ip)},
      {"PermittedEmailAddresses", Strs(permitted.email)},
      {"ExcludedEmailAddresses", Strs(excluded.email)},
      {"PermittedURIDomains", Strs(permitted.uri)},
      {"ExcludedURIDomains", Strs(excluded.uri)},
      {"CRLDistributionPoints", Strs(crl_dps)},
      {"PolicyIdentifiers", List(policy_ids)},
      {"Policies", List(policies)},
      {"InhibitAnyPolicy", Value::Int(inhibit_any)},
      {"InhibitAnyPolicyZero", Value::Bool(inhibit_any_zero)},
      {"InhibitPolicyMapping", Value::Int(inhibit_mapping)},
      {"InhibitPolicyMappingZero", Value::Bool(inhibit_mapping_zero)},
      {"RequireExplicitPolicy", Value::Int(require_explicit)},
      {"RequireExplicitPolicyZero", Value::Bool(require_explicit_zero)},
      {"PolicyMappings", List(mappings)},
  });
  alt.Put(&f);
  // Not Go's own field: the URIs as text, which url.URL's record does not
  // give back directly.
  if (uri_strings) f.emplace_back(Value::Str("URIStrings"), Strs(alt.uri));
  return Value::Object(std::move(f));
}

// The attributes of a request as pkix.AttributeTypeAndValueSET; values
// that do not have that shape are left out, as Go skips them.
std::optional<Value> AttributeJson(const Tlv& attr) {
  try {
    DerReader a(attr.body);
    Tlv type = a.Next(kOid);
    DerReader values(a.Next(kSet).body);
    std::vector<Value> sets;
    while (!values.Empty()) {
      Tlv set = values.Next();
      if (set.tag != kSeq && set.tag != kSet) return std::nullopt;
      DerReader members(set.body);
      std::vector<Value> atvs;
      while (!members.Empty()) {
        DerReader atv(members.Next(kSeq).body);
        Tlv t = atv.Next(kOid);
        atvs.push_back(
            Value::Object(Fields({{"Type", OidValue(t.body)}, {"Value", AnyValue(atv.Next())}})));
      }
      sets.push_back(Value::Array(std::move(atvs)));
    }
    return Value::Object(Fields({{"Type", OidValue(type.body)}, {"Value", Value::Array(sets)}}));
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

Value CertificateRequestJsonOf(std::string_view der) {
  DerReader top(der);
  Tlv csr = top.Next(kSeq);
  DerReader c(csr.body);
  Tlv info = c.Next(kSeq);
  Tlv alg = c.Next(kSeq);
  Tlv sig = c.Next(kBits);
  DerReader i(info.body);
  int64_t version = SmallInt(i.Next(kInt).body);
  Tlv subject = i.Next(kSeq);
  Tlv spki = i.Next(kSeq);
  auto [pk_algo, pk] = PublicKeyJson(spki);
  std::vector<Value> attrs, exts;
  AltNames alt;
  if (auto wrap = i.Maybe(0xa0)) {
    DerReader list(wrap->body);
    while (!list.Empty()) {
      Tlv attr = list.Next(kSeq);
      if (auto v = AttributeJson(attr)) attrs.push_back(*v);
      DerReader a(attr.body);
      if (OidText(a.Next(kOid).body) != "1.2.840.113549.1.9.14") continue;
      DerReader values(a.Next(kSet).body);
      DerReader list2(values.Next(kSeq).body);
      while (!list2.Empty()) {
        Extension ext = ReadExtension(list2.Next(kSeq), &exts);
        if (OidText(ext.id.body) == "2.5.29.17") alt.Add(DerReader(ext.value.body).Next(kSeq).body);
      }
    }
  }
  std::vector<Field> f = Fields({
      {"Raw", B64(csr.full)},
      {"RawTBSCertificateRequest", B64(info.full)},
      {"RawSubjectPublicKeyInfo", B64(spki.full)},
      {"RawSubject", B64(subject.full)},
      {"Version", Value::Int(version)},
      {"Signature", B64(BitStringBytes(sig))},
      {"SignatureAlgorithm", Value::Int(SignatureAlgorithm(alg))},
      {"PublicKeyAlgorithm", Value::Int(pk_algo)},
      {"PublicKey", pk},
      {"Subject", NameJson(subject)},
      {"Attributes", List(attrs)},
      {"Extensions", List(exts)},
      {"ExtraExtensions", Value::Null()},
  });
  alt.Put(&f);
  return Value::Object(std::move(f));
}

}  // namespace

base::Result<std::vector<std::string>> SplitDerCertificates(std::string_view der) {
  std::vector<std::string> out;
  try {
    DerReader r(der);
    while (!r.Empty()) out.emplace_back(r.Next(kSeq).full);
  } catch (const Malformed&) {
    return base::Fail("x509: malformed certificate");
  }
  return out;
}

base::Result<Value> CertificateJson(std::string_view der, bool uri_strings) {
  try {
    return CertificateJsonOf(der, uri_strings);
  } catch (const Malformed&) {
    return base::Fail("x509: malformed certificate");
  }
}

base::Result<Value> CertificateRequestJson(std::string_view der) {
  try {
    return CertificateRequestJsonOf(der);
  } catch (const Malformed&) {
    return base::Fail("x509: malformed certificate request");
  }
}

Value PrivateKeyJson(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: {
      Value crt = Value::Object(Fields({{"Dp", BnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1)},
                                        {"Dq", BnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2)},
                                        {"Qinv", BnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)},
                                        {"CRTValues", Value::Array({})}}));
      return Value::Object(
          Fields({{"N", BnParam(k, OSSL_PKEY_PARAM_RSA_N)},
                  {"E", BnParam(k, OSSL_PKEY_PARAM_RSA_E)},
                  {"D", BnParam(k, OSSL_PKEY_PARAM_RSA_D)},
                  {"Primes", Value::Array({BnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
                                           BnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2)})},
                  {"Precomputed", crt}}));
    }
    case EVP_PKEY_EC:
      return Value::Object(Fields({{"Curve", Value::Object({})},
                                   {"X", BnParam(k, OSSL_PKEY_PARAM_EC_PUB_X)},
                                   {"Y", BnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y)},
                                   {"D", BnParam(k, OSSL_PKEY_PARAM_PRIV_KEY)}}));
    case EVP_PKEY_ED25519: {
      // ed25519.PrivateKey: the seed followed by the public key.
      Value seed = RawKey(k, true), pub = RawKey(k, false);
      if (!seed || !pub) return Value::Null();
      return B64(seed.AsString() + pub.AsString());
    }
    default:
      return Value::Null();
  }
}

}  // namespace rego
