// Outside input of the runner context: ruleset answers, Link headers,
// error bodies and name patterns. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "runnerctx/fetcher/errors.h"
#include "runnerctx/github/client.h"
#include "runnerctx/github/rulesets.h"
#include "runnerctx/gitlab/client.h"
#include "runnerctx/gitlab/fetcher.h"
#include "runnerctx/gitlab/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace qb::runnerctx;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      if (!base::CheckJSONDepth(in)) return 0;
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_discarded()) return 0;
      auto rs = github::DecodeRuleset(j);
      if (rs) {
        for (const auto& r : rs->rules)
          if (r.generic_parameters) (void)github::GenericValueText(*r.generic_parameters);
        fetcher::Repo repo;
        repo.branches.push_back({"main", {}, {}, {}});
        repo.tags.push_back({"v1", {}});
        (void)github::ExtractBranchesFromConditions(rs->conditions, repo, "main");
        (void)github::ExtractTagsFromConditions(rs->conditions, repo);
      }
      break;
    }
    case 1:
      (void)github::NextLink(in);
      break;
    case 2:
      (void)fetcher::CleanAPIErrorMessage(in);
      (void)gitlab::NotFoundMessage(in);
      break;
    case 3:
    case 4: {
      auto nl = in.find('\n');
      std::string pattern = in.substr(0, nl);
      std::string name = nl == std::string::npos ? "" : in.substr(nl + 1);
      (void)github::MatchBranchAgainstPattern(pattern, name);
      (void)gitlab::MatchBranchAgainstPattern(pattern, name);
      (void)gitlab::MatchBranchAgainstProtectedPattern(name, pattern);
      (void)fetcher::ParseBranchPatterns(in);
      break;
    }
  }
  return 0;
}
