// Names and options of the framework applicability commands: a framework,
// a project and requirements named exactly (never by their display names,
// which only give hints), and the checks of the set options, with messages
// that tell the user what to type instead, command lines quoted for a
// POSIX shell.
//
//   auto parsed = TRY(opts.Validate(/*project_given=*/true));
//   const pb::Framework* fw = TRY(AttachedFrameworkByName(version, "soc2"));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/products.pb.h"
#include "backend/v1/shared_messages.pb.h"
#include "base/error.h"

namespace qb::platform {

struct RequirementReason {
  std::string name, reason;
  bool operator==(const RequirementReason&) const = default;
};

struct ApplicabilitySetOpts {
  std::string state;                      // "applicable", "partial" or "not-applicable"
  std::vector<std::string> requirements;  // NAME or NAME=REASON
  std::string reason;

  struct Parsed {
    std::string state;
    std::vector<RequirementReason> requirements;  // "partial" only
    std::string reason;                           // trimmed
  };
  base::Result<Parsed> Validate(bool project_given) const;
};

base::Result<std::vector<RequirementReason>> ParseRequirementReasons(
    const std::vector<std::string>& entries, const std::string& default_reason);

// Unicode case folding and lower-casing, for the display-name hints.
bool EqualFold(const std::string& a, const std::string& b);
std::string UnicodeLower(const std::string& s);

base::Result<const backend::v1::Requirement*> RequirementByName(const backend::v1::Framework& fw,
                                                                const std::string& name,
                                                                bool project_given);
base::Error UnknownRequirementError(const backend::v1::Framework& fw, const std::string& name,
                                    bool project_given);

base::Result<const backend::v1::Project*> AttachedProjectByName(
    const backend::v1::ProductVersion& v, const std::string& name);
// None when the framework is not attached.
base::Result<const backend::v1::Framework*> AttachedFrameworkByName(
    const backend::v1::ProductVersion& v, const std::string& name);
std::string AttachedFrameworkNames(const backend::v1::ProductVersion& v);

std::string ShellQuote(const std::string& s);
std::string AttachFrameworkCommand(const std::string& product, const std::string& version,
                                   const std::string& framework);
base::Error FrameworkNotAttachedError(const std::string& product,
                                      const backend::v1::ProductVersion& v,
                                      const std::string& framework);
base::Error AttachFirstError(const std::string& product, const backend::v1::ProductVersion& v,
                             const std::string& framework);

}  // namespace qb::platform
