// Whether a CI run builds a GitHub pull request or a GitLab merge request,
// and what is known about that change request: the event file and the
// runner's variables first, then the platform's REST API for reviewers
// (and, on GitLab, the author). REST problems only leave details out.
//
//   auto pr = TRY(DetectPRContext(runner.get()));
//   if (pr.in_change_request) log.Info("PR", {{"number", pr.metadata->number}});
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crafter/runners/runner.h"

namespace qb::crafter {

struct PRAuthor {
  std::string login;
  std::string type;  // "User", "Bot" or "unknown" (GitHub reviewers: as GitHub gives it)
};

struct PRReviewer {
  std::string login;
  std::string type;
  bool requested = false;
  std::string review_status;  // empty: no review
};

struct PRMetadata {
  std::string platform;  // "github" or "gitlab"
  std::string type;      // "pull_request" or "merge_request"
  std::string number;
  std::string title;
  std::string description;
  std::string source_branch;
  std::string target_branch;
  std::string url;
  std::optional<PRAuthor> author;
  std::vector<PRReviewer> reviewers;
};

struct PRContext {
  bool in_change_request = false;
  std::optional<PRMetadata> metadata;  // set exactly when in_change_request
};

// Fails with "runner is nil", "failed to resolve env vars: ...",
// "GITHUB_EVENT_PATH not set", "failed to read event file: ...",
// "failed to parse event JSON: ..." or "CI_MERGE_REQUEST_IID not set".
base::Result<PRContext> DetectPRContext(const runners::SupportedRunner* runner);

// The address of the rel="next" part of a "Link" header, or empty.
std::string NextPageURL(std::string_view link_header);

// The document the pull-request collector records: compact JSON with the
// evidence id, the schema identifier and the data.
std::string PRInfoDocument(const PRMetadata& md);

}  // namespace qb::crafter
