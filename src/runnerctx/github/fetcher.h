// The GitHub repository fetch: branches and tags (filtered by name
// patterns), rulesets, classic branch protection, repository access,
// security and analysis, immutable releases and, on request, contributors,
// gathered into one document repository. Each permission scope gets its own
// token and client, so each group of resources can fail on its own; what the
// token may not read becomes an entry of the document instead of an abort.
//
//   github::Fetcher f(github::NewStaticTokenSource(token), "", false, logger, SleepContext);
//   auto [repo, err] = f.FetchRepo(ctx, "octo", "", "hello", std::nullopt, std::nullopt, false);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runnerctx/fetcher/document.h"
#include "runnerctx/github/client.h"
#include "runnerctx/http.h"

namespace qb::runnerctx::github {

enum class PermissionScope { kRepoContents = 0, kRepoAdmin = 1, kOrgMembers = 2 };
std::string ScopeText(PermissionScope s);

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> TokenFor(const base::Context& ctx, PermissionScope scope) = 0;
};
std::shared_ptr<TokenSource> NewStaticTokenSource(std::string token);

using fetcher::FetchResult;

using Patterns = std::optional<std::vector<std::string>>;

// Names kept by a pattern list, in order (no list keeps all).
std::vector<std::string> FilterNamesByPatterns(const std::vector<std::string>& names,
                                               const Patterns& patterns);

class Fetcher {
 public:
  Fetcher(std::shared_ptr<TokenSource> tokens, std::string api_url, bool insecure,
          base::Logger logger, SleepFunc sleep);

  // Read the time through `clock` (tests).
  Clock clock = SystemClock();

  FetchResult FetchRepo(const base::Context& ctx, const std::string& owner,
                        const std::string& enterprise, const std::string& repo,
                        const Patterns& branch_patterns, const Patterns& tag_patterns,
                        bool fetch_contributors);

 private:
  std::shared_ptr<TokenSource> tokens_;
  std::string api_url_;
  bool insecure_;
  base::Logger logger_;
  SleepFunc sleep_;
};

}  // namespace qb::runnerctx::github
