// Graph walks (graph.reachable, graph.reachable_paths), UUID parsing and
// URI parsing with the rules of Go's net/url.
#include <array>
#include <deque>
#include <optional>
#include <set>

#include "rego/builtins_impl.h"

namespace rego {

namespace {

// Members of an array or set; nothing for other kinds.
std::span<const Value> MembersOf(const Value& v) { return v.Items(); }

constexpr size_t kMaxPathDepth = 10000;

void Paths(const Value& graph, const Value& node, std::vector<Value>& path, std::vector<Value>& out,
           std::vector<Value>& reached) {
  const Value* edges = graph.Find(node);
  if (!edges || path.size() >= kMaxPathDepth) {
    if (!path.empty()) out.push_back(Value::Array(path));
    return;
  }
  path.push_back(node);
  const auto& next = MembersOf(*edges);
  if (next.empty()) out.push_back(Value::Array(path));
  for (const auto& n : next) {
    if (std::find(reached.begin(), reached.end(), n) != reached.end()) {
      out.push_back(Value::Array(path));
    } else {
      reached.push_back(node);
      Paths(graph, n, path, out, reached);
    }
  }
  path.pop_back();
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four text forms: plain, "urn:uuid:" prefix, braces, 32 hex digits.
std::optional<std::array<uint8_t, 16>> ParseUuid(std::string s) {
  if (s.size() == 45 && s.compare(0, 9, "urn:uuid:") == 0)
    s = s.substr(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) {
    int h = HexDigitValue(hex[2 * i]), l = HexDigitValue(hex[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    b[i] = uint8_t(h << 4 | l);
  }
  return b;
}

Value UuidFields(const std::array<uint8_t, 16>& b) {
  std::vector<Field> f;
  auto put = [&](const char* k, Value v) { f.emplace_back(Value::Str(k), std::move(v)); };
  int version = b[6] >> 4;
  const char* variant = (b[8] & 0xc0) == 0x80   ? "RFC4122"
                        : (b[8] & 0xe0) == 0xc0 ? "Microsoft"
                        : (b[8] & 0xe0) == 0xe0 ? "Future"
                                                : "Reserved";
  put("version", Value::Int(version));
  put("variant", Value::Str(variant));
  if (version == 1 || version == 2) {
    uint64_t t = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
    t |= (uint64_t(b[4]) << 8 | b[5]) << 32;
    t |= (uint64_t(b[6] & 0x0f) << 8 | b[7]) << 48;
    // 100-nanosecond intervals since 1582-10-15.
    int64_t since_unix = int64_t(t) - 122192928000000000;
    // Times before 1970 that do not fit wrap around, as the reference's
    // 64-bit arithmetic does; done unsigned, where wrapping is defined.
    put("time", Value::Int(static_cast<int64_t>(static_cast<uint64_t>(since_unix) * 100)));
    put("clocksequence", Value::Int((int64_t(b[8]) << 8 | b[9]) & 0x3fff));
    put("nodeid", Value::Str(fmt::format("{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}", b[10], b[11],
                                         b[12], b[13], b[14], b[15])));
    put("macvariables", Value::Str(std::string(b[10] & 0x02 ? "local" : "global") + ":" +
                                   (b[10] & 0x01 ? "multicast" : "unicast")));
  }
  if (version == 2) {
    static const char* domains[] = {"Person", "Group", "Org"};
    put("domain", Value::Str(b[9] < 3 ? domains[b[9]] : fmt::format("Domain{}", b[9])));
    put("id", Value::Int(int64_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 |
                                 b[3])));
  }
  return Value::Object(std::move(f));
}

// The parts of a URL, as Go's url.Parse splits them.
struct Url {
  std::string scheme, opaque, user, password, host, port, path, raw_path, raw_query, fragment;
  bool has_password = false;
};

base::Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() + 0 || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return base::Fail(base::Error::New(fmt::format("invalid URL escape \"{}\"", bad)));
    }
    out += char(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
    i += 2;
  }
  (void)host;
  return out;
}

bool Unreserved(char c) {
  return isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-_.~$&+,/:;=@!*'()").find(c) != std::string::npos;
}

std::string EscapePath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c))
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

base::Result<Url> ParseUrl(std::string_view raw) {
  auto fail = [&](std::string what) {
    return base::Fail(base::Error::New(fmt::format("parse \"{}\": {}", raw, what)));
  };
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("net/url: invalid control character in URL");
  Url u;
  std::string_view rest = raw;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    auto frag = Unescape(rest.substr(h + 1), false);
    if (!frag) return fail(frag.error().Message());
    u.fragment = *frag;
    rest = rest.substr(0, h);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& x : u.scheme) x = char(tolower(static_cast<unsigned char>(x)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.size() >= 2 && rest.substr(0, 2) == "//" &&
      (u.scheme.size() || rest.substr(0, 3) != "///")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      std::string_view info = auth.substr(0, at);
      auth = auth.substr(at + 1);
      auto colon = info.find(':');
      auto user = Unescape(info.substr(0, colon), false);
      if (!user) return fail(user.error().Message());
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pw = Unescape(info.substr(colon + 1), false);
        if (!pw) return fail(pw.error().Message());
        u.password = *pw, u.has_password = true;
      }
    }
    std::string_view port;
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail(fmt::format("invalid port \"{}\" after host", after));
        port = after.substr(1);
      }
      auto host = Unescape(auth.substr(1, close - 1), true);
      if (!host) return fail(host.error().Message());
      u.host = *host;
    } else {
      auto colon = auth.rfind(':');
      if (colon != std::string_view::npos)
        port = auth.substr(colon + 1), auth = auth.substr(0, colon);
      auto host = Unescape(auth, true);
      if (!host) return fail(host.error().Message());
      u.host = *host;
    }
    for (char c : port)
      if (!isdigit(static_cast<unsigned char>(c)))
        return fail(fmt::format("invalid port \":{}\" after host", port));
    u.port = std::string(port);
  }
  auto path = Unescape(rest, false);
  if (!path) return fail(path.error().Message());
  u.path = *path;
  u.raw_path = EscapePath(u.path) == rest ? EscapePath(u.path) : std::string(rest);
  return u;
}

}  // namespace

void RegisterGraphBuiltins(BuiltinRegistry* r) {
  Def(r, "graph.reachable", {"object", "any"}, "set", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kObject)) return Value::Set({});
    if (!a[1].Is(Kind::kArray) && !a[1].Is(Kind::kSet)) return Bad(2, a[1], "one of {array, set}");
    std::deque<Value> queue(a[1].Items().begin(), a[1].Items().end());
    std::vector<Value> reached;
    std::set<Value> seen;
    while (!queue.empty()) {
      Value node = std::move(queue.front());
      queue.pop_front();
      const Value* edges = a[0].Find(node);
      if (!edges || !seen.insert(node).second) continue;
      reached.push_back(node);
      for (const auto& n : MembersOf(*edges))
        if (!seen.count(n)) queue.push_back(n);
    }
    return Value::Set(std::move(reached));
  });
  Def(r, "graph.reachable_paths", {"object", "any"}, "set", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    if (!a[1].Is(Kind::kArray) && !a[1].Is(Kind::kSet)) return Bad(2, a[1], "one of {array, set}");
    std::vector<Value> out;
    for (const auto& start : a[1].Items()) {
      std::vector<Value> path, reached;
      Paths(a[0], start, path, out, reached);
    }
    return Value::Set(std::move(out));
  });
  Def(r, "uuid.parse", {"string"}, "object", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kString)) return Value();
    auto b = ParseUuid(a[0].AsString());
    if (!b) return Err("invalid UUID format");
    return UuidFields(*b);
  });
  Def(r, "uri.is_valid", {"string"}, "boolean", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kString)) return Value::Bool(false);
    return Value::Bool(ParseUrl(a[0].AsString()).has_value());
  });
  Def(r, "uri.parse", {"string"}, "object", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto u = ParseUrl(a[0].AsString());
    if (!u) return std::unexpected(u.error());
    std::vector<Field> f;
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) f.emplace_back(Value::Str(k), Value::Str(v));
    };
    put("scheme", u->scheme);
    put("username", u->user);
    put("password", u->password);
    put("hostname", u->host);
    put("port", u->port);
    put("path", u->path);
    put("raw_path", u->path.empty() ? "" : u->raw_path);
    put("raw_query", u->raw_query);
    put("fragment", u->fragment);
    return Value::Object(std::move(f));
  });
}

}  // namespace rego
