// JSON, YAML, base64, hex, URL query encodings and message digests.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <yaml-cpp/yaml.h>

#include "rego/builtins_impl.h"
#include "rego/json.h"
#include "rego/yaml_value.h"

namespace rego {

namespace {

// A character's position is its 6-bit value: the encoder indexes the table and the decoder turns a
// match back into an index. The URL table differs only in its last two characters.
const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four 6-bit indexes, so "Man" gives 19, 22, 5, 46 and
// reads "TWFu". The uint8_t casts matter: a negative char would be sign-extended and spoil the
// higher bits.
std::string B64Encode(const std::string& in, const char* alpha, bool pad) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alpha[v >> 18], out += alpha[(v >> 12) & 63], out += alpha[(v >> 6) & 63],
        out += alpha[v & 63];
  }
  // One or two bytes can be left over. One byte gives two characters, so "M" becomes "TQ==", and
  // two bytes give three, so "Ma" becomes "TWE=". Without padding the "=" signs are simply left
  // off.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alpha[v >> 18], out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alpha[v >> 18], out += alpha[(v >> 12) & 63], out += alpha[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// Returns nothing on malformed input: a character outside the alphabet, data after padding, or a
// bad length. With pad_optional, input that lacks its padding is filled up first and then follows
// the same path as padded input.
std::optional<std::string> B64Decode(std::string in, const char* alpha, bool pad_optional) {
  if (pad_optional)
    while (in.size() % 4) in += '=';
  // With optional padding the length is already a multiple of four here. A text of five characters
  // was filled with three signs and is turned down by the padding count at the end.
  if (in.size() % 4) return std::nullopt;
  std::string out;
  int val = 0, bits = 0;
  size_t pads = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      ++pads;
      continue;
    }
    if (pads) return std::nullopt;
    const char* p = strchr(alpha, c);
    // strchr also matches the terminating zero of the alphabet, so a zero byte in the input needs
    // its own test.
    if (!p || !c) return std::nullopt;
    // Old bits are never cleared from val; only the low bits + 8 of them are read below. For
    // "TQ==", T is 19 and Q is 16, so val is 1232 with 12 bits held, and shifting by 4 gives 77,
    // the letter M. The 4 bits left over are dropped.
    val = (val << 6) | int(p - alpha);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((val >> bits) & 0xFF);
    }
  }
  if (pads > 2) return std::nullopt;
  return out;
}

// Takes bytes as unsigned char so that the shift gives an index from 0 to 15 even for bytes above
// 127. Output is lower case, unlike the digits of QueryEscape.
std::string Hex(const std::string& in) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) out += d[c >> 4], out += d[c & 15];
  return out;
}

std::string Digest(const EVP_MD* md, const std::string& in) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), buf, &n, md, nullptr);
  // The length is passed explicitly because a digest can contain zero bytes, which would otherwise
  // cut the string short.
  return Hex(std::string(reinterpret_cast<char*>(buf), n));
}

std::string Hmac(const EVP_MD* md, const std::string& in, const std::string& key) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(in.data()),
       in.size(), buf, &n);
  return Hex(std::string(reinterpret_cast<char*>(buf), n));
}

// Form-style escaping: a space becomes "+", and a literal plus sign becomes "%2B", so the two stay
// distinct when QueryUnescape reads them back. Multi-byte characters are escaped byte by byte.
std::string QueryEscape(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += char(c);
    else if (c == ' ')
      out += '+';
    else
      out += '%', out += d[c >> 4], out += d[c & 15];
  }
  return out;
}

std::optional<std::string> QueryUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+')
      out += ' ';
    else if (s[i] == '%') {
      // Both digits must lie inside the string: "%41" passes and gives "A", while "%4" is refused.
      // Checking them first also keeps std::stoi from throwing or from accepting a sign or a
      // space.
      if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(s[i + 2])))
        return std::nullopt;
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += s[i];
  }
  return out;
}

}  // namespace

// Writes no padding, unlike the base64url.encode built-in below. The matching decoder takes text
// with or without it.
std::string Base64UrlEncode(const std::string& in) { return B64Encode(in, kB64Url, false); }
std::optional<std::string> Base64UrlDecode(const std::string& in) {
  return B64Decode(in, kB64Url, true);
}
std::string Base64StdEncode(const std::string& in) { return B64Encode(in, kB64, true); }
// Padding is required here, so a text whose length is not a multiple of four gives no value.
std::optional<std::string> Base64StdDecode(const std::string& in) {
  return B64Decode(in, kB64, false);
}

void RegisterEncodingBuiltins(BuiltinRegistry* r) {
  Def(r, "json.marshal", {"any"}, "string",
      [](Ctx&, Args a) -> Out { return Value::Str(a[0].ToJson()); });
  Def(r, "json.marshal_with_options", {"any", "object"}, "string", [](Ctx&, Args a) -> Out {
    REGO_KIND(1, Kind::kObject, "object");
    Value indent = a[1].Get(Value::Str("indent")), prefix = a[1].Get(Value::Str("prefix"));
    Value pretty = a[1].Get(Value::Str("pretty"));
    if (!pretty.IsTrue() && !indent && !prefix) return Value::Str(a[0].ToJson());
    nlohmann::json j = ToJson(a[0]);
    // The dump call takes a width and a single fill character, so an indent string is reduced to
    // its length and first character. Two spaces give a width of 2; without a string indent, one
    // tab is used.
    std::string ind = indent.Is(Kind::kString) ? indent.AsString() : "\t";
    std::string s = j.dump(int(ind.size()), ind.empty() ? ' ' : ind[0]);
    return Value::Str(s);
  });
  Def(r, "json.unmarshal", {"string"}, "any", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto v = ParseJson(a[0].AsString());
    if (!v) return Err("{}", v.error().Message());
    return *v;
  });
  Def(r, "json.is_valid", {"string"}, "boolean", [](Ctx&, Args a) -> Out {
    // A value that is not a string is reported as not valid instead of raising a type error, as in
    // yaml.is_valid.
    if (!a[0].Is(Kind::kString)) return Value::Bool(false);
    return Value::Bool(ParseJson(a[0].AsString()).has_value());
  });
  Def(r, "yaml.marshal", {"any"}, "string",
      [](Ctx&, Args a) -> Out { return Value::Str(ValueToYaml(a[0])); });
  Def(r, "yaml.unmarshal", {"string"}, "any", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    // yaml-cpp reports malformed text by throwing. The conversion is inside the try as well, so an
    // exception from either step becomes an ordinary error of the built-in.
    try {
      return YamlToValue(YAML::Load(a[0].AsString()));
    } catch (const std::exception& e) {
      return Err("{}", e.what());
    }
  });
  Def(r, "yaml.is_valid", {"string"}, "boolean", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kString)) return Value::Bool(false);
    try {
      YAML::Load(a[0].AsString());
      return Value::Bool(true);
    } catch (const std::exception&) {
      return Value::Bool(false);
    }
  });
  Def(r, "base64.encode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Str(B64Encode(a[0].AsString(), kB64, true));
  });
  Def(r, "base64.decode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto d = B64Decode(a[0].AsString(), kB64, false);
    if (!d) return Err("illegal base64 data at input byte 0");
    return Value::Str(*d);
  });
  Def(r, "base64.is_valid", {"string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Bool(B64Decode(a[0].AsString(), kB64, false).has_value());
  });
  Def(r, "base64url.encode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Str(B64Encode(a[0].AsString(), kB64Url, true));
  });
  Def(r, "base64url.encode_no_pad", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Str(B64Encode(a[0].AsString(), kB64Url, false));
  });
  // Accepts the output of both URL encoders above, since missing padding is filled in before
  // decoding.
  Def(r, "base64url.decode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto d = B64Decode(a[0].AsString(), kB64Url, true);
    if (!d) return Err("illegal base64 data at input byte 0");
    return Value::Str(*d);
  });
  Def(r, "hex.encode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Str(Hex(a[0].AsString()));
  });
  Def(r, "hex.decode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    const std::string& s = a[0].AsString();
    std::string out;
    for (size_t i = 0; i < s.size(); i += 2) {
      if (i + 1 >= s.size()) return Err("encoding/hex: odd length hex string");
      // The error names the first character of the pair that is not a hex digit: for "4g" that is
      // g, for "g4" it is again g.
      if (!isxdigit(static_cast<unsigned char>(s[i])) ||
          !isxdigit(static_cast<unsigned char>(s[i + 1])))
        return Err("encoding/hex: invalid byte: U+{:04X} '{}'",
                   int(s[isxdigit(static_cast<unsigned char>(s[i])) ? i + 1 : i]),
                   s[isxdigit(static_cast<unsigned char>(s[i])) ? i + 1 : i]);
      out += char(std::stoi(s.substr(i, 2), nullptr, 16));
    }
    return Value::Str(out);
  });
  Def(r, "urlquery.encode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Str(QueryEscape(a[0].AsString()));
  });
  Def(r, "urlquery.decode", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto d = QueryUnescape(a[0].AsString());
    if (!d) return Err("invalid URL escape");
    return Value::Str(*d);
  });
  Def(r, "urlquery.encode_object", {"object"}, "string", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    std::string out;
    for (const auto& [k, v] : a[0].Fields()) {
      // A lone string is wrapped in a vector so that single and repeated values share one loop:
      // {"a": ["1", "2"], "b": "x"} gives a=1&a=2&b=x. An empty collection adds nothing, not even
      // its key.
      std::vector<Value> vals = v.Is(Kind::kString) ? std::vector<Value>{v} : CopyOf(v.Items());
      for (const auto& x : vals) {
        if (!out.empty()) out += "&";
        out += QueryEscape(k.AsString()) + "=" + QueryEscape(x.AsString());
      }
    }
    return Value::Str(out);
  });
  Def(r, "urlquery.decode_object", {"string"}, "object", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    // Gathers repeated keys and sorts them. Each value ends up as an array even if its key occurs
    // once, so "a=1&a=2&b" gives {"a": ["1", "2"], "b": [""]}.
    std::map<std::string, std::vector<Value>> m;
    const std::string& s = a[0].AsString();
    size_t pos = 0;
    while (pos <= s.size() && !s.empty()) {
      size_t amp = s.find('&', pos);
      std::string part = s.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (!part.empty()) {
        size_t eq = part.find('=');
        // The split at "=" comes before unescaping, so an escaped "%3D" stays part of its key or
        // value. Only the first "=" splits; without one, the whole part is the key.
        auto k = QueryUnescape(part.substr(0, eq));
        auto v = QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
        if (!k || !v) return Err("invalid URL escape");
        m[*k].push_back(Value::Str(*v));
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    std::vector<Field> out;
    for (auto& [k, v] : m) out.emplace_back(Value::Str(k), Value::Array(v));
    return Value::Object(std::move(out));
  });
  // Holds the OpenSSL getter itself, not its result, so the algorithm is fetched on each call. The
  // pointer is copied into md because the loop variable does not outlive its iteration.
  struct D {
    const char* name;
    const EVP_MD* (*md)();
  };
  for (D d :
       {D{"crypto.md5", EVP_md5}, D{"crypto.sha1", EVP_sha1}, D{"crypto.sha256", EVP_sha256}}) {
    auto md = d.md;
    Def(r, d.name, {"string"}, "string", [md](Ctx&, Args a) -> Out {
      REGO_STR(0);
      return Value::Str(Digest(md(), a[0].AsString()));
    });
  }
  for (D d : {D{"crypto.hmac.md5", EVP_md5}, D{"crypto.hmac.sha1", EVP_sha1},
              D{"crypto.hmac.sha256", EVP_sha256}, D{"crypto.hmac.sha512", EVP_sha512}}) {
    auto md = d.md;
    Def(r, d.name, {"string", "string"}, "string", [md](Ctx&, Args a) -> Out {
      REGO_STR(0);
      REGO_STR(1);
      return Value::Str(Hmac(md(), a[0].AsString(), a[1].AsString()));
    });
  }
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. The operands are compared as text, so hex digests that differ only in letter case are
  // not equal.
  Def(r, "crypto.hmac.equal", {"string", "string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    const std::string &x = a[0].AsString(), &y = a[1].AsString();
    // Constant time in the length of the text, as MACs are compared.
    return Value::Bool(x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0);
  });
}

}  // namespace rego
