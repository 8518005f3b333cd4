/*
 * Fetches manifests and referrers from registries, logging in when one asks for it. The public
 * methods of Client build a path and hand it to the shared Impl, whose Do sends the request with a
 * cached login, answers a 401 challenge with a token or Basic credentials, caches that login and
 * tries once more. Do returns whatever status the registry gave; its callers judge the status and
 * turn refusals into errors through StatusError. Digests are checked in GetManifest, which Head
 * and Referrers also use as their fallback.
 */
#include "oci/client.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "oci/challenge.h"
#include "oci/transport.h"

namespace oci {
namespace {

using internal::HttpRequest;
using internal::HttpResponse;
using Clock = std::chrono::steady_clock;

// One header lists image manifests and indexes in both the OCI and the Docker form, so a tag may
// name either.
const std::string kManifestAccept = fmt::format("Accept: {}, {}, {}, {}", kOCIManifest, kOCIIndex,
                                                kDockerManifest, kDockerManifestList);

// Every started group of 3 bytes gives 4 characters: 5 bytes need 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator, so the
// size must be exact.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  return out;
}

// Percent-encoding of a query value.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values, which a
  // plain char may hold for bytes from 0x80 up.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      // Two digits even for small values: "a b/c" becomes "a%20b%2Fc" and a newline "%0A".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An empty result means no known text; StatusError then prints the number alone.
std::string_view StatusText(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Builds the error text and a RegistryError payload, so a caller can test the status with base::As
// instead of reading the message. A body that is not JSON, such as a proxy's HTML page, is no
// failure here: a 503 then reads "GET <url>: unexpected status code 503 Service Unavailable".
base::Error StatusError(std::string_view method, std::string_view url, const HttpResponse& resp) {
  RegistryError payload{std::string(method), std::string(url), resp.status, {}};
  auto doc = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    if (auto errs = doc.find("errors"); errs != doc.end() && errs->is_array()) {
      for (const auto& e : *errs) {
        // Entries of the wrong type are passed over, and a missing code or message stays empty,
        // because converting a JSON value of another type to a string would throw.
        if (!e.is_object()) continue;
        RegistryError::Code c;
        if (auto it = e.find("code"); it != e.end() && it->is_string()) c.code = *it;
        if (auto it = e.find("message"); it != e.end() && it->is_string()) c.message = *it;
        payload.errors.push_back(std::move(c));
        // Keeps the message bounded however long the registry's list is.
        if (payload.errors.size() >= 16) break;
      }
    }
  }
  std::string text = fmt::format("{} {}: ", method, url);
  if (payload.errors.empty()) {
    text += fmt::format("unexpected status code {}", resp.status);
    if (auto st = StatusText(resp.status); !st.empty()) text += fmt::format(" {}", st);
  } else {
    for (size_t i = 0; i < payload.errors.size(); ++i) {
      if (i > 0) text += "; ";
      text += fmt::format("{}: {}", payload.errors[i].code, payload.errors[i].message);
    }
  }
  return base::Error::WithPayload(std::move(payload), std::move(text));
}

}  // namespace

struct Client::Impl {
  // Must stay declared before `transport`, which is built from its fields; members are initialized
  // in the order of declaration.
  ClientOptions opts;
  internal::Transport transport;

  struct Token {
    std::string header;  // "Bearer ..." or "Basic ..."
    Clock::time_point expires;
  };
  // Guards `tokens`, which const methods change. It is held only while the map is touched, never
  // during a request, so two threads may log in for the same key at once; the later Store wins.
  mutable std::mutex mu;
  mutable std::map<std::string, Token> tokens;  // by registry and scope

  explicit Impl(ClientOptions o)
      : opts(std::move(o)),
        transport(opts.connect_timeout, opts.request_timeout, opts.user_agent) {}

  static std::string BaseUrl(std::string_view registry) {
    return fmt::format("{}://{}", IsLoopbackRegistry(registry) ? "http" : "https", registry);
  }

  // Without a keychain this returns a default AuthConfig, not an error. A keychain that fails does
  // stop the login, rather than letting it go on anonymously.
  base::Result<AuthConfig> Credentials(std::string_view registry) const {
    if (!opts.keychain) return AuthConfig{};
    auto auth = opts.keychain->Resolve(registry);
    if (!auth) return base::Fail(base::Wrap("resolving registry credentials", auth.error()));
    auto cfg = (*auth)->Authorization();
    if (!cfg) return base::Fail(base::Wrap("resolving registry credentials", cfg.error()));
    return *cfg;
  }

  // Returns the whole Authorization value, or an empty string when there is no entry or it has
  // expired. An expired entry is dropped on the way.
  std::string Cached(const std::string& key) const {
    std::lock_guard lock(mu);
    auto it = tokens.find(key);
    if (it == tokens.end()) return "";
    if (Clock::now() >= it->second.expires) {
      tokens.erase(it);
      return "";
    }
    return it->second.header;
  }

  void Store(const std::string& key, std::string header, std::chrono::seconds ttl) const {
    std::lock_guard lock(mu);
    // A simple bound in place of eviction: the map holds at most 257 entries, and clearing it
    // costs only fresh logins.
    if (tokens.size() > 256) tokens.clear();
    // The steady clock keeps expiry independent of changes to the system time.
    tokens[key] = Token{std::move(header), Clock::now() + ttl};
  }

  // A token from the realm a Bearer challenge names.
  base::Result<Token> FetchToken(const Challenge& ch, std::string_view registry,
                                 const std::string& scope, const AuthConfig& cfg,
                                 std::stop_token stop) const {
    auto realm_it = ch.params.find("realm");
    if (realm_it == ch.params.end() || realm_it->second.empty()) {
      return base::Fail("bearer challenge without realm");
    }
    const std::string& realm = realm_it->second;
    // The realm is chosen by the registry's answer, so its scheme is checked before any
    // credentials are sent there.
    if (!internal::AllowedScheme(realm)) {
      return base::Failf(
          "refusing token realm {}: HTTPS is required for a host that is not loopback",
          internal::Origin(realm).empty() ? "(unreadable)" : internal::Origin(realm));
    }
    std::string url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
    if (auto s = ch.params.find("service"); s != ch.params.end()) {
      url += "service=" + QueryEscape(s->second) + "&";
    }
    url += "scope=" + QueryEscape(scope);
    HttpRequest req;
    req.url = url;
    req.max_body = kMaxTokenBytes;
    // Without credentials the request still goes out: many registries hand anonymous callers a
    // token for public repositories.
    if (!cfg.Anonymous()) req.authorization = "Basic " + Base64(cfg.username + ":" + cfg.password);
    auto resp = transport.Do(req, stop);
    if (!resp) return base::Fail(base::Wrap("fetching registry token", resp.error()));
    if (resp->status != 200) {
      return base::Fail(base::Wrap("fetching registry token", StatusError("GET", realm, *resp)));
    }
    auto doc = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return base::Fail("fetching registry token: answer is not a JSON object");
    std::string token;
    // Token services use either name; the first that holds a non-empty string wins.
    for (const char* key : {"token", "access_token"}) {
      if (auto it = doc.find(key);
          it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
        token = *it;
        break;
      }
    }
    if (token.empty()) return base::Fail("fetching registry token: answer holds no token");
    long long ttl = 60;  // the distribution specification's default
    if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number_integer()) {
      // A negative lifetime counts as 0 and a long one is cut to a day. A missing or non-integer
      // value leaves the 60 seconds above.
      ttl = std::clamp<long long>(it->get<long long>(), 0, 24 * 3600);
    }
    // A little early, so a token never expires in flight.
    ttl = ttl > 10 ? ttl - 5 : ttl;
    (void)registry;
    // An answer of 300 seconds is kept for 295, the default 60 for 55 and 11 for 6, while 10 or
    // less is used unshortened.
    return Token{"Bearer " + token, Clock::now() + std::chrono::seconds(ttl)};
  }

  // One request to a registry, logging in once when it answers 401.
  base::Result<HttpResponse> Do(const std::string& method, const Reference& ref,
                                const std::string& path, std::vector<std::string> headers,
                                size_t max_body, std::stop_token stop) const {
    const std::string scope = "repository:" + ref.repository() + ":pull";
    // Logins are kept per repository, Basic ones too, although their value is the same across a
    // registry.
    const std::string key = ref.registry() + " " + scope;
    HttpRequest req;
    req.method = method;
    req.url = BaseUrl(ref.registry()) + path;
    req.headers = std::move(headers);
    req.max_body = max_body;
    // A cached login that the registry no longer accepts costs one 401; the code below then logs
    // in again and replaces it.
    req.authorization = Cached(key);
    auto resp = transport.Do(req, stop);
    if (!resp) return resp;
    if (resp->status != 401) return resp;

    std::vector<Challenge> challenges;
    // The header may be repeated, and each line may hold several challenges.
    for (auto [it, end] = resp->headers.equal_range("www-authenticate"); it != end; ++it) {
      for (auto& c : ParseChallenges(it->second)) challenges.push_back(std::move(c));
    }
    // These point into `challenges`, which must not grow from here on.
    const Challenge* bearer = nullptr;
    const Challenge* basic = nullptr;
    for (const auto& c : challenges) {
      if (c.scheme == "bearer" && !bearer) bearer = &c;
      if (c.scheme == "basic" && !basic) basic = &c;
    }
    if (!bearer && !basic) return resp;
    AuthConfig cfg = TRY(Credentials(ref.registry()));
    // Bearer is preferred when both are offered. It is tried even without credentials, unlike
    // Basic, which has nothing to send then.
    if (bearer) {
      auto token = FetchToken(*bearer, ref.registry(), scope, cfg, stop);
      if (!token) return base::Fail(token.error());
      req.authorization = token->header;
      // Store wants a lifetime, so the expiry is turned back into one, cut to whole seconds: 295
      // becomes 294. A lifetime of 0 is cached already expired, so such a token serves only the
      // retry below.
      Store(key, token->header,
            std::chrono::duration_cast<std::chrono::seconds>(token->expires - Clock::now()));
    } else {
      if (cfg.Anonymous()) return resp;
      req.authorization = "Basic " + Base64(cfg.username + ":" + cfg.password);
      // Basic credentials carry no expiry; after an hour the next request goes out without them
      // and asks the keychain again.
      Store(key, req.authorization, std::chrono::hours(1));
    }
    // One retry: a registry that refuses again gets its 401 reported.
    return transport.Do(req, stop);
  }

  // `identifier` is a tag or a digest and need not be the one in `ref`: Referrers passes a tag of
  // its own.
  base::Result<Fetched> GetManifest(const Reference& ref, const std::string& identifier,
                                    std::stop_token stop) const {
    const std::string path = fmt::format("/v2/{}/manifests/{}", ref.repository(), identifier);
    auto resp = TRY(Do("GET", ref, path, {kManifestAccept}, kMaxManifestBytes, stop));
    if (resp.status != 200) {
      return base::Fail(StatusError("GET", BaseUrl(ref.registry()) + path, resp));
    }
    Fetched f;
    f.bytes = std::move(resp.body);
    // The size is counted from the bytes received, not taken from Content-Length.
    f.descriptor.size = static_cast<long long>(f.bytes.size());
    f.descriptor.media_type = resp.Header("content-type");
    // Drops parameters: "application/json; charset=utf-8" becomes "application/json".
    if (auto semi = f.descriptor.media_type.find(';'); semi != std::string::npos) {
      f.descriptor.media_type.resize(semi);
    }
    // The manifest's own media type, when it states one, wins over the Content-Type header. Bytes
    // that do not parse are still returned.
    if (auto m = ParseManifest(f.bytes); m && !m->media_type.empty()) {
      f.descriptor.media_type = m->media_type;
    }
    const std::string header = resp.Header("docker-content-digest");
    // A requested digest decides alone, and the registry's header is not consulted. The hash uses
    // the algorithm of the digest it is compared with.
    if (auto want = Digest::Parse(identifier); want) {
      const Digest got = Digest::Of(f.bytes, want->algorithm());
      if (!(got == *want)) {
        return base::Failf("GET {}{}: manifest digest {} does not match requested digest {}",
                           BaseUrl(ref.registry()), path, got.String(), want->String());
      }
      f.descriptor.digest = want->String();
    } else if (auto hd = Digest::Parse(header); hd) {
      const Digest got = Digest::Of(f.bytes, hd->algorithm());
      if (!(got == *hd)) {
        return base::Failf("GET {}{}: manifest digest {} does not match Docker-Content-Digest {}",
                           BaseUrl(ref.registry()), path, got.String(), hd->String());
      }
      f.descriptor.digest = hd->String();
    } else {
      // Reached for a tag whose answer has no readable digest header, so there is nothing to
      // compare with.
      f.descriptor.digest = Digest::Of(f.bytes).String();
    }
    return f;
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
Client::~Client() = default;

base::Result<Fetched> Client::Get(const Reference& ref, std::stop_token stop) const {
  return impl_->GetManifest(ref, ref.Identifier(), stop);
}

base::Result<Descriptor> Client::Head(const Reference& ref, std::stop_token stop) const {
  const std::string path = fmt::format("/v2/{}/manifests/{}", ref.repository(), ref.Identifier());
  // The limit is small because a HEAD answer has no body.
  auto resp = TRY(impl_->Do("HEAD", ref, path, {kManifestAccept}, kMaxErrorBytes, stop));
  if (resp.status != 200) {
    return base::Fail(StatusError("HEAD", Impl::BaseUrl(ref.registry()) + path, resp));
  }
  auto digest = Digest::Parse(resp.Header("docker-content-digest"));
  // A missing, unreadable or differing digest is not trusted or reported here; Get fetches the
  // bytes and hashes them, which settles it.
  if (!digest || (ref.is_digest() && digest->String() != ref.digest())) {
    auto f = TRY(Get(ref, stop));
    return f.descriptor;
  }
  Descriptor d;
  d.digest = digest->String();
  d.media_type = resp.Header("content-type");
  if (auto semi = d.media_type.find(';'); semi != std::string::npos) d.media_type.resize(semi);
  // stoll throws on an empty or unreadable header; the size is then reported as 0, and the
  // descriptor is still returned.
  try {
    d.size = std::stoll(resp.Header("content-length"));
  } catch (...) {
    d.size = 0;
  }
  return d;
}

base::Result<std::string> Client::Referrers(const Reference& repo, std::string_view digest,
                                            std::stop_token stop) const {
  // Parsing first means that an unreadable digest fails before it can become part of a path.
  const Digest d = TRY(Digest::Parse(digest));
  const std::string path = fmt::format("/v2/{}/referrers/{}", repo.repository(), d.String());
  auto resp = TRY(impl_->Do("GET", repo, path, {fmt::format("Accept: {}", kOCIIndex)},
                            kMaxManifestBytes, stop));
  if (resp.status == 200) return std::move(resp.body);
  // Only 404 leads to the tag below; any other refusal is an error.
  if (resp.status != 404) {
    return base::Fail(StatusError("GET", Impl::BaseUrl(repo.registry()) + path, resp));
  }
  // No referrers API: the referrers tag scheme, an index under the tag
  // "<alg>-<hex>".
  auto tagged = impl_->GetManifest(repo, d.algorithm() + "-" + d.hex(), stop);
  if (tagged) return std::move(tagged->bytes);
  // Only a missing tag means "no referrers". Timeouts and refusals are passed on, so that a caller
  // cannot mistake them for an empty list.
  if (const auto* re = base::As<RegistryError>(tagged.error()); re && re->status == 404) {
    return std::string(R"({"schemaVersion":2,"mediaType":")") + std::string(kOCIIndex) +
           R"(","manifests":[]})";
  }
  return base::Fail(tagged.error());
}

}  // namespace oci
