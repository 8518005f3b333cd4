// The report of the platform `apply`: the resources grouped by kind with
// their status and revision, a summary per kind, the duplicates a dry run
// found and the files passed over.
//
//   RenderApplyOutput(frame::Stdout(), result);
//   // Policies
//   //   sbom-present                             would be updated (rev 3 → 4)
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/apply_records.h"

namespace qb::platformcmd {

void RenderApplyOutput(std::ostream& out, const platform::ApplyResult& r);

// " (rev A → B)" for an update, " (rev N)" for an unchanged resource, else
// nothing; nothing either without a revision.
std::string FormatRevision(std::string_view status, int32_t current, bool dry_run);

// "2 to create, 1 unchanged": the items' counts by status.
std::string KindSummaryCounts(const std::vector<const platform::ApplyResultItem*>& items,
                              bool dry_run);

}  // namespace qb::platformcmd
