#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/gotext.h"
#include "base/sent_secrets.h"

namespace http {

namespace {

using Clock = base::Context::Clock;

// Room left after a collected body, so that a JSON parser which reads a few
// bytes past the text can read it where it lies.
constexpr size_t kBodyPadding = 64;
// An announced length is trusted for the first reservation only up to this.
constexpr size_t kMaxReserve = size_t{64} << 20;
// Header lines kept per answer; more fail the exchange.
constexpr size_t kMaxHeaders = 1000;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Error Failed(ErrorKind kind, std::string message, std::string summary = {}) {
  return base::Error::WithPayload(Failure{.kind = kind, .summary = std::move(summary)},
                                  std::move(message));
}

base::Error DeadlineError() {
  return base::Error::WithPayload(Failure{.kind = ErrorKind::kTimeout, .deadline = true},
                                  "context deadline exceeded");
}

base::Error ContextError(const base::Context& ctx) {
  if (ctx.Cancelled()) return Failed(ErrorKind::kCancelled, "context canceled");
  return DeadlineError();
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The system's bundle of roots, read once, for requests that add their own
// authorities beside it: libcurl takes one bundle, and an in-memory one
// replaces its default file.
const std::string& SystemRoots(CURL* easy) {
  static std::once_flag once;
  static std::string pem;
  std::call_once(once, [easy] {
    char* path = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &path);
    for (std::string p :
         {std::string(path ? path : ""), std::string("/etc/ssl/certs/ca-certificates.crt")}) {
      if (p.empty()) continue;
      std::ifstream in(p, std::ios::binary);
      if (!in) continue;
      std::ostringstream ss;
      ss << in.rdbuf();
      pem = ss.str();
      if (!pem.empty()) break;
    }
  });
  return pem;
}

base::Result<std::string> ReadPemFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(Failed(ErrorKind::kInvalid, fmt::format("reading {} {}", what, path)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsCredential(std::string_view name) {
  std::string n = Lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

std::string OriginOf(const UrlParts& u) {
  return fmt::format("{}://{}:{}", u.scheme, u.host, u.port);
}

struct Transfer {
  CURL* easy = nullptr;
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  const Options* opts = nullptr;
  Response* resp = nullptr;
  bool follow = false;  // redirects are followed: a redirect's body is dropped
  bool started = false;
  bool discard = false;
  bool stream = false;
  bool too_large = false;
  bool truncated = false;
  bool too_many_headers = false;
  size_t limit = 0;
  uint64_t received = 0;
  std::optional<base::Error> body_error;
  // When a byte last moved either way, for the stall time-out.
  Clock::time_point last_byte = Clock::now();
  curl_off_t sent = 0;
  bool stalled = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_byte = Clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx) starts a fresh header set.
    t->resp->headers.clear();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    t->resp->status_line = std::string(rest);
    t->resp->status = 0;
    for (size_t i = 0;
         i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
      t->resp->status = t->resp->status * 10 + (rest[i] - '0');
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  if (t->resp->headers.size() >= kMaxHeaders) {
    t->too_many_headers = true;
    return 0;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp->headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  return size * n;
}

void StartBody(Transfer* t) {
  t->started = true;
  int status = t->resp->status;
  t->discard = t->follow && IsRedirect(status) && !t->resp->Header("location").empty();
  t->stream = !t->discard && t->req->on_body && status >= 200 && status < 300;
  const Options& o = *t->opts;
  t->limit = o.max_body;
  if (status >= 300 && o.max_error_body > 0 && (t->limit == 0 || o.max_error_body < t->limit))
    t->limit = o.max_error_body;
  if (t->discard || t->stream) return;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length > 0) {
    size_t want = std::min<size_t>(static_cast<size_t>(length), kMaxReserve);
    if (t->limit > 0) want = std::min(want, t->limit);
    t->resp->body.reserve(want + kBodyPadding);
  }
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_byte = Clock::now();
  if (!t->started) StartBody(t);
  if (t->limit > 0 && t->received + len > t->limit) {
    if (t->opts->truncate_body && !t->discard && !t->stream) {
      t->resp->body.append(data, t->limit - t->received);
      t->truncated = true;
    } else {
      t->too_large = true;
    }
    return 0;  // ends the transfer
  }
  t->received += len;
  if (t->discard) return len;
  if (t->stream) {
    if (auto st = t->req->on_body(std::string_view(data, len)); !st) {
      t->body_error = st.error();
      return 0;
    }
    return len;
  }
  t->resp->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Cancelled()) return 1;
  if (auto stall = t->opts->stall_timeout; stall.count() > 0) {
    auto now = Clock::now();
    if (ulnow != t->sent) {
      t->sent = ulnow;
      t->last_byte = now;
    } else if (now - t->last_byte >= stall) {
      t->stalled = true;
      return 1;
    }
  }
  if (t->req->on_progress && !t->discard && dlnow > 0)
    t->req->on_progress(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(dltotal));
  return 0;
}

// The addresses the caller allows, checked against every socket libcurl
// asks for, so that nothing but them is ever connected to.
struct AllowedPeers {
  std::vector<std::array<unsigned char, 16>> v4, v6;
};

curl_socket_t OpenAllowed(void* user, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* peers = static_cast<AllowedPeers*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::array<unsigned char, 16> bytes{};
  bool ok = false;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    ok = std::find(peers->v4.begin(), peers->v4.end(), bytes) != peers->v4.end();
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    ok = std::find(peers->v6.begin(), peers->v6.end(), bytes) != peers->v6.end();
  }
  if (!ok) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

base::Error TransportError(CURLcode rc, const char* errbuf) {
  std::string summary = curl_easy_strerror(rc);
  std::string text = errbuf[0] ? std::string(errbuf) : summary;
  Failure f{.summary = summary};
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      f.kind = ErrorKind::kTimeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      f.kind = ErrorKind::kRefused;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      f.kind = ErrorKind::kTls;
      f.certificate = true;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      f.kind = ErrorKind::kTls;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      f.kind = ErrorKind::kInvalid;
      break;
    default:
      f.kind = ErrorKind::kTransport;
      break;
  }
  return base::Error::WithPayload(std::move(f), std::move(text));
}

}  // namespace

const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kTls:
      return "tls";
    case ErrorKind::kTooLarge:
      return "too large";
    case ErrorKind::kStatus:
      return "status";
    case ErrorKind::kRedirect:
      return "redirect";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kTransport:
      return "transport";
  }
  return "transport";
}

std::string Response::Header(std::string_view name) const {
  std::string n = Lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return "";
}

std::vector<std::string> Response::HeaderValues(std::string_view name) const {
  std::string n = Lower(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == n) out.push_back(v);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string text(url);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, flags) != CURLUE_OK || !v) return {};
    std::string s(v);
    curl_free(v);
    return s;
  };
  UrlParts p;
  p.scheme = Lower(part(CURLUPART_SCHEME, 0));
  p.host = part(CURLUPART_HOST, 0);
  if (p.host.size() > 1 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  p.host = Lower(p.host);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::atoi(port.c_str());
  return p;
}

std::string ResolveReference(std::string_view base, std::string_view ref) {
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string b(base), r(ref);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "";
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "";
  char* v = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &v, 0) != CURLUE_OK || !v) return "";
  std::string s(v);
  curl_free(v);
  return s;
}

// Connections are kept by the multi handle; every transfer gets a fresh easy
// handle, because libcurl 7.88 keeps a pointer to the previous answer's last
// header in the easy handle and follows it, freed, when the next answer
// opens with a folded line.
struct Client::Impl {
  CURLM* multi = nullptr;
  std::string spare;
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  // The transfer on the multi handle, so that a cancelled context is seen
  // within a tenth of a second rather than at libcurl's next progress call.
  CURLcode Perform(CURL* easy, const base::Context& ctx, bool* cancelled) {
    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        break;
      }
      if (ctx.Cancelled()) {
        *cancelled = true;
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return code;
  }

  base::Result<Response> Once(const base::Context& ctx, const Request& req, const Options& o,
                              const std::string& method, const std::string& url,
                              const UrlParts& parts, const Headers& headers, bool with_body,
                              Clock::time_point deadline, bool follow);
};

base::Result<Response> Client::Impl::Once(const base::Context& ctx, const Request& req,
                                          const Options& o, const std::string& method,
                                          const std::string& url, const UrlParts& parts,
                                          const Headers& headers, bool with_body,
                                          Clock::time_point deadline, bool follow) {
  if (!multi) multi = curl_multi_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!multi || !handle)
    return base::Fail(Failed(ErrorKind::kTransport, "creating the HTTP handle failed"));
  CURL* c = handle.get();

  Response resp;
  resp.body = std::move(spare);
  resp.body.clear();
  Transfer t{.easy = c, .ctx = &ctx, .req = &req, .opts = &o, .resp = &resp, .follow = follow};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  // Large answers in few reads.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L << 10);
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.decompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (o.max_body > 0 && !o.decompress && !o.truncate_body)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body));

  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !with_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (with_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers)
    list = curl_slist_append(list, v.empty() ? (k + ";").c_str() : (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // TLS: the system's roots, the caller's beside or instead of them.
  const TlsOptions& tls = o.tls;
  if (tls.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  std::string roots;
  if (!tls.ca_file.empty() || !tls.ca_pem.empty()) {
    if (!tls.replace_system_roots) roots = SystemRoots(c) + "\n";
    if (!tls.ca_file.empty()) roots += TRY(ReadPemFile(tls.ca_file, "CA file")) + "\n";
    roots += tls.ca_pem;
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    if (tls.replace_system_roots) curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  auto set_blob = [&](CURLoption opt, const std::string& pem) {
    curl_blob b{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, opt, &b);
  };
  if (!tls.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.cert_file.c_str());
  if (!tls.cert_pem.empty()) set_blob(CURLOPT_SSLCERT_BLOB, tls.cert_pem);
  if (!tls.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.key_file.c_str());
  if (!tls.key_pem.empty()) set_blob(CURLOPT_SSLKEY_BLOB, tls.key_pem);

  // How the server is reached: only at the caller's addresses, or through a
  // proxy by the environment's rules (set here so libcurl never reads the
  // environment).
  AllowedPeers peers;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pins(nullptr, &curl_slist_free_all);
  std::string proxy;
  if (o.resolve) {
    std::vector<std::string> addrs = TRY(o.resolve(ctx, parts.host, parts.port));
    std::string allowed;
    for (const std::string& ip : addrs) {
      std::array<unsigned char, 16> bytes{};
      if (inet_pton(AF_INET, ip.c_str(), bytes.data()) == 1) {
        peers.v4.push_back(bytes);
        allowed += (allowed.empty() ? "" : ",") + ip;
      } else if (inet_pton(AF_INET6, ip.c_str(), bytes.data()) == 1) {
        peers.v6.push_back(bytes);
        allowed += (allowed.empty() ? "" : ",") + ("[" + ip + "]");
      }
    }
    if (allowed.empty())
      return base::Fail(Failed(ErrorKind::kRefused, fmt::format("no address for {}", parts.host)));
    pins.reset(curl_slist_append(nullptr,
                                 fmt::format("{}:{}:{}", parts.host, parts.port, allowed).c_str()));
    curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenAllowed);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &peers);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  } else if (o.proxy == Proxy::kEnvironment) {
    proxy = ProxyFor(url);
  } else if (o.proxy == Proxy::kExplicit) {
    proxy = o.proxy_url;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());

  bool cancelled = false;
  CURLcode rc = Perform(c, ctx, &cancelled);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  if (t.body_error) return base::Fail(*t.body_error);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    size_t limit = t.limit ? t.limit : o.max_body;
    return base::Fail(
        base::Error::WithPayload(Failure{.kind = ErrorKind::kTooLarge, .limit = limit},
                                 fmt::format("response body exceeds {} bytes", limit)));
  }
  if (t.too_many_headers)
    return base::Fail(Failed(ErrorKind::kTooLarge,
                             fmt::format("response has more than {} header lines", kMaxHeaders)));
  if (cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Cancelled()))
    return base::Fail(ContextError(ctx));
  if (t.stalled)
    return base::Fail(Failed(
        ErrorKind::kTimeout,
        fmt::format("no data from the server for {}", base::FormatDuration(o.stall_timeout))));
  // libcurl may give up a moment before the clock reaches the deadline.
  if (rc == CURLE_OPERATION_TIMEDOUT && ctx.HasDeadline() && ctx.Deadline() <= deadline)
    return base::Fail(DeadlineError());
  if (rc != CURLE_OK && !(t.truncated && rc == CURLE_WRITE_ERROR))
    return base::Fail(TransportError(rc, errbuf));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  if (resp.status_line.empty()) resp.status_line = std::to_string(code);
  resp.url = url;
  return resp;
}

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

void Client::Recycle(std::string&& body) { impl_->spare = std::move(body); }

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req,
                                  const Options& opts) {
  if (ctx.Done()) return base::Fail(ContextError(ctx));
  GlobalInit();
  Clock::time_point deadline = ctx.Deadline();
  if (opts.timeout.count() > 0) deadline = std::min(deadline, Clock::now() + opts.timeout);

  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  Headers headers = req.headers;
  for (const auto& [name, value] : headers) {
    if (base::IsCredentialHeader(name)) base::RememberSentAuthorization(value);
  }
  bool with_body = req.has_body || !req.body.empty();
  std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts) return base::Fail(Failed(ErrorKind::kInvalid, fmt::format("invalid URL {:?}", url)));
  if (parts->scheme != "http" && parts->scheme != "https")
    return base::Fail(
        Failed(ErrorKind::kInvalid, fmt::format("unsupported URL scheme {:?}", parts->scheme)));
  for (int hop = 0;; ++hop) {
    if (opts.https_only && parts->scheme == "http" && !IsLoopbackHost(parts->host))
      return base::Fail(
          Failed(ErrorKind::kInvalid,
                 fmt::format("refusing plain http to {}: https is required", parts->host)));
    if (opts.check_url) TRY(opts.check_url(url));
    Response resp = TRY(impl_->Once(ctx, req, opts, method, url, *parts, headers, with_body,
                                    deadline, opts.max_redirects > 0));
    std::string location = resp.Header("location");
    if (opts.max_redirects <= 0 || !IsRedirect(resp.status) || location.empty()) return resp;
    if (hop + 1 > opts.max_redirects)
      return base::Fail(Failed(ErrorKind::kRedirect,
                               fmt::format("stopped after {} redirects", opts.max_redirects)));
    std::string next = ResolveReference(url, location);
    std::optional<UrlParts> next_parts = next.empty() ? std::nullopt : ParseUrl(next);
    if (!next_parts)
      return base::Fail(Failed(ErrorKind::kRedirect,
                               fmt::format("failed to parse Location header {:?}", location)));
    if (next_parts->scheme != "http" && next_parts->scheme != "https")
      return base::Fail(
          Failed(ErrorKind::kRedirect,
                 fmt::format("refusing redirect to {:?}: only http and https are followed", next)));
    if (parts->scheme == "https" && next_parts->scheme == "http")
      return base::Fail(Failed(ErrorKind::kRedirect,
                               fmt::format("refusing redirect from https to http ({})", next)));
    if (OriginOf(*parts) != OriginOf(*next_parts))
      std::erase_if(headers, [](const auto& h) { return IsCredential(h.first); });
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      with_body = false;
    }
    impl_->spare = std::move(resp.body);
    url = std::move(next);
    parts = std::move(next_parts);
  }
}

base::Result<Response> Fetch(const base::Context& ctx, const Request& req, const Options& opts) {
  Client client;
  return client.Do(ctx, req, opts);
}

}  // namespace http
