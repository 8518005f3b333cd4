#include "oidc/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace oidc {
namespace {

struct Collected {
  std::string body;
  std::string status_line;
  size_t max_body = 0;
  bool truncate = false;
  bool overflow = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  size_t len = size * n;
  size_t room = c->max_body - std::min(c->max_body, c->body.size());
  if (len > room) {
    c->body.append(data, room);
    c->overflow = true;
    // Stopping here ends the transfer; a truncating caller keeps what came.
    return 0;
  }
  c->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx): its status line replaces the last.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    c->status_line = std::string(rest);
  }
  return size * n;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form: four decimal parts, the first 127.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

base::Result<HttpResponse> HttpGet(std::string_view url, const HttpOptions& opts) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  std::string url_text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), 0) != CURLUE_OK) {
    return base::Fail("invalid URL");
  }
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0);
  std::string scheme = scheme_raw ? scheme_raw : "";
  std::string host = host_raw ? host_raw : "";
  curl_free(scheme_raw);
  curl_free(host_raw);
  if (scheme != "https" && scheme != "http") {
    return base::Failf("unsupported URL scheme {:?}", scheme);
  }
  if (opts.https_only && scheme == "http" && !IsLoopbackHost(host)) {
    return base::Failf("refusing plain http to {}: https is required", host);
  }

  auto now = std::chrono::system_clock::now();
  long limit_ms = 0;
  if (opts.deadline != kNoDeadline) {
    if (opts.deadline <= now) return base::Fail("context deadline exceeded");
    limit_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(opts.deadline - now).count());
    if (limit_ms < 1) limit_ms = 1;
  }
  if (opts.timeout.count() > 0 && (limit_ms == 0 || opts.timeout.count() < limit_ms)) {
    limit_ms = static_cast<long>(opts.timeout.count());
  }

  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail("cannot create HTTP client");
  curl_slist* list = nullptr;
  for (const auto& [name, value] : opts.headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(list, curl_slist_free_all);

  Collected c{.max_body = opts.max_body, .truncate = opts.truncate_body};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(opts.truncate_body ? 0 : opts.max_body));
  if (limit_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);
  if (opts.direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_blob blob{};
  if (!opts.ca_pem.empty()) {
    blob.data = const_cast<char*>(opts.ca_pem.data());
    blob.len = opts.ca_pem.size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  }

  CURLcode rc = curl_easy_perform(e);
  if (c.overflow) {
    if (!opts.truncate_body) {
      return base::Failf("response body exceeds {} bytes", opts.max_body);
    }
  } else if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT && opts.deadline != kNoDeadline &&
        std::chrono::system_clock::now() >= opts.deadline) {
      return base::Fail("context deadline exceeded");
    }
    if (rc == CURLE_FILESIZE_EXCEEDED) {
      return base::Failf("response body exceeds {} bytes", opts.max_body);
    }
    return base::Fail(curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse out;
  out.status = static_cast<int>(status);
  out.status_line = c.status_line.empty() ? std::to_string(status) : c.status_line;
  out.body = std::move(c.body);
  return out;
}

}  // namespace oidc
