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
#include "materials/prinfo/prinfo.h"

namespace qb::crafter {

// The record of the PR information material, as its crafter reads it.
using PRAuthor = materials::prinfo::Author;
using PRReviewer = materials::prinfo::Reviewer;
using PRMetadata = materials::prinfo::Data;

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
