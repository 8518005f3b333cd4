#include "attestation/resource.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "admin/contract.h"
#include "attestation/deps.h"
#include "base/files.h"

namespace qb::attestation {

namespace fs = std::filesystem;

namespace {

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string LastElement(const std::string& text) {
  std::string t = text;
  if (auto q = t.find_first_of("?#"); q != std::string::npos && IsHttpURL(t)) t = t.substr(0, q);
  while (!t.empty() && t.back() == '/') t.pop_back();
  auto slash = t.find_last_of('/');
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "resource";
  return name;
}

}  // namespace

bool IsHttpURL(const std::string& text) {
  return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

base::Result<HttpAnswer> HttpGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail("initializing HTTP client");
  HttpAnswer ans;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ans.body);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ans.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Failf("{}", curl_easy_strerror(rc));
  return ans;
}

base::Result<std::string> LoadFileOrURL(const std::string& text) {
  return admin::LoadFileOrURL(text);
}

base::Result<std::string> GetPathForResource(const std::string& text) {
  auto wrap = [](base::Error e) { return base::Fail(base::Wrap("loading resource", e)); };
  std::error_code ec;
  if (fs::exists(text, ec)) return text;

  std::string content;
  if (text.rfind("env://", 0) == 0) {
    std::string name = text.substr(6);
    const char* v = std::getenv(name.c_str());
    if (!v) return wrap(base::Errorf("loading URL: env var ${} not found", name));
    content = v;
  } else if (IsHttpURL(text)) {
    auto ans = HttpGet(text);
    if (!ans) return wrap(base::Wrap("requesting URL", ans.error()));
    if (ans->status != 200) return wrap(base::Errorf("loading URL: {}", ans->status));
    content = std::move(ans->body);
  } else {
    auto pos = text.find("://");
    std::string scheme = pos == std::string::npos ? "" : text.substr(0, pos);
    return wrap(base::Error::WithPayload(UnrecognizedSchemeError{scheme},
                                         "loading URL: unrecognized scheme: " + scheme));
  }

  std::string tmpl = (fs::temp_directory_path() / "quillbeam-inflight-dir-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return wrap(base::ErrnoError("creating temporary folder", errno));
  fs::path final_path = fs::path(tmpl) / LastElement(text);
  // Written under a temporary name and renamed once whole, so an
  // interrupted write never leaves a partial file under the final name.
  fs::path part = fs::path(tmpl) / ".partial";
  if (auto st = base::WriteFileAtomic(part, content, 0600); !st) {
    fs::remove_all(tmpl, ec);
    return wrap(base::Wrap("loading URL response", st.error()));
  }
  fs::rename(part, final_path, ec);
  if (ec) {
    fs::remove_all(tmpl, ec);
    return wrap(base::Errorf("loading URL response: {}", ec.message()));
  }
  return final_path.string();
}

}  // namespace qb::attestation
