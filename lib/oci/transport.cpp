#include "oci/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "oci/client.h"
#include "oci/reference.h"

namespace oci {

const base::Error kErrCanceled = base::Error::New("request canceled");

namespace internal {
namespace {

constexpr int kMaxRedirects = 5;
constexpr size_t kMaxIdle = 8;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Sink {
  std::string* body;
  size_t max;
  bool too_large = false;
  std::multimap<std::string, std::string>* headers;
  CURL* easy = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  // A refusal only needs its error list.
  const size_t max = status >= 300 ? std::min(s->max, kMaxErrorBytes) : s->max;
  if (s->body->size() + len > max) {
    s->too_large = true;
    return 0;
  }
  s->body->append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    s->headers->clear();  // a new response (after 100 Continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == line.npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  if (s->headers->size() < 256) s->headers->emplace(Lower(line.substr(0, colon)), value);
  return size * n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Transport::Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Conn() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Origin(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == url.npos) return "";
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == url.npos ? url.npos : end - start);
  if (authority.empty() || authority.find('@') != authority.npos) return "";
  return Lower(url.substr(0, start)) + Lower(authority);
}

bool AllowedScheme(std::string_view url) {
  std::string origin = Origin(url);
  if (origin.starts_with("https://")) return true;
  if (origin.starts_with("http://")) return IsLoopbackRegistry(origin.substr(7));
  return false;
}

Transport::Transport(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout,
                     std::string user_agent)
    : connect_timeout_(connect_timeout), timeout_(timeout), user_agent_(std::move(user_agent)) {
  GlobalInit();
}

Transport::~Transport() = default;

std::unique_ptr<Transport::Conn> Transport::Take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::make_unique<Conn>();
}

void Transport::Give(std::unique_ptr<Conn> c) const {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

base::Result<HttpResponse> Transport::Once(Conn& c, const HttpRequest& req, std::string_view url,
                                           bool with_auth, std::stop_token stop) const {
  if (!c.multi || !c.easy) return base::Fail("initialising HTTP client");
  CURL* e = c.easy;
  curl_easy_reset(e);
  HttpResponse resp;
  Sink sink{&resp.body, req.max_body, false, &resp.headers, e};
  const std::string u(url);
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(connect_timeout_.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.max_body));
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  std::string auth_header;
  if (with_auth && !req.authorization.empty()) {
    auth_header = "Authorization: " + req.authorization;
    headers = curl_slist_append(headers, auth_header.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(c.multi, e);
  bool canceled = false;
  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(c.multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(c.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      }
      break;
    }
    if (stop.stop_requested()) {
      canceled = true;
      break;
    }
    // A short poll bounds how long a stop request waits to be seen.
    curl_multi_poll(c.multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(c.multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  const std::string what = req.method + " " + u;
  if (canceled)
    return base::Fail(base::Error::WithCause(what + ": request canceled", kErrCanceled));
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return base::Failf("{}: response body exceeds {} bytes", what,
                       status >= 300 ? std::min(req.max_body, kMaxErrorBytes) : req.max_body);
  }
  if (code != CURLE_OK) return base::Failf("{}: {}", what, curl_easy_strerror(code));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.url = u;
  return resp;
}

base::Result<HttpResponse> Transport::Do(const HttpRequest& req, std::stop_token stop) const {
  if (!AllowedScheme(req.url)) {
    return base::Failf("{} {}: refusing plain HTTP to a host that is not loopback", req.method,
                       req.url);
  }
  const std::string origin = Origin(req.url);
  std::string url = req.url;
  auto conn = Take();
  for (int hop = 0;; ++hop) {
    auto resp = Once(*conn, req, url, Origin(url) == origin, stop);
    if (!resp) return resp;  // the connection may be half-used: not given back
    if (resp->status < 300 || resp->status >= 400 || resp->status == 304) {
      Give(std::move(conn));
      return resp;
    }
    char* next = nullptr;
    curl_easy_getinfo(conn->easy, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      Give(std::move(conn));
      return resp;
    }
    if (hop + 1 >= kMaxRedirects) {
      return base::Failf("{} {}: stopped after {} redirects", req.method, req.url, kMaxRedirects);
    }
    std::string target(next);
    if (!AllowedScheme(target)) {
      return base::Failf("{} {}: refusing redirect to {}", req.method, req.url, Origin(target));
    }
    url = std::move(target);
  }
}

}  // namespace internal
}  // namespace oci
