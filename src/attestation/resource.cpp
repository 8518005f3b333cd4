#include "attestation/resource.h"

#include "admin/contract.h"
#include "attestation/deps.h"
#include "base/files.h"
#include "http/client.h"

namespace qb::attestation {

bool IsHttpURL(const std::string& text) {
  return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

base::Result<HttpAnswer> HttpGet(const std::string& url) {
  policies::FetchLimits limits;
  auto resp = http::Fetch(base::Context::Background(), {.url = url},
                          {.connect_timeout = limits.connect_timeout,
                           .timeout = limits.total_timeout,
                           .max_body = limits.max_bytes,
                           .max_redirects = 10});
  if (!resp) return base::Fail(http::WithShortText(resp.error()));
  return HttpAnswer{resp->status, std::move(resp->body)};
}

base::Result<std::string> LoadFileOrURL(const std::string& text) {
  return admin::LoadFileOrURL(text);
}

base::Result<ResourcePath> GetPathForResource(const std::string& text) {
  return policies::GetPathForResource(text);
}

}  // namespace qb::attestation
