// Where a trace push records its materials: the attestation executor adds
// them to an attestation in the control plane, the local session store
// writes them to disk. The push adds every material through this one
// operation and does not care which.
//
//   std::string digest = TRY(adder.AddMaterial("ai-coding-session-abc-12", path,
//                                              "QUILLBEAM_AI_CODING_SESSION", {}));
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace qb::tracecmd::executor {

class SpecMaterialAdder {
 public:
  virtual ~SpecMaterialAdder() = default;
  // Records the file at `path` as material `name` of `kind` (a material-kind
  // name of the contract schema) and returns the digest recorded for it.
  virtual base::Result<std::string> AddMaterial(
      const std::string& name, const std::string& path, const std::string& kind,
      const std::map<std::string, std::string>& annotations) = 0;
};

}  // namespace qb::tracecmd::executor
