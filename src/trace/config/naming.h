// The DNS-1123 label rule for the organisation and project names that
// `trace init` creates: a free name is made into a label, then checked.
//
//   std::string slug = config::SlugifyDNS1123("My Project_2");   // "my-project-2"
//   TRY(config::ValidateDNS1123Label(config::kSubjectProject, slug));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::config {

// What a name is for, as the messages name it.
using Subject = std::string_view;
inline constexpr Subject kSubjectOrganization = "organization";
inline constexpr Subject kSubjectProject = "project";

// Lower case (Unicode case mapping); a-z and 0-9 kept, every run of other
// characters one "-" between kept ones; at most 63 bytes, no trailing "-".
std::string SlugifyDNS1123(std::string_view name);

base::Status ValidateDNS1123Label(Subject subject, std::string_view name);

}  // namespace qb::trace::config
