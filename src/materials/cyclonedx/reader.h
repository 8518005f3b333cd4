// Reading the members of a CycloneDX JSON bill that crafting needs: the
// identifying fields, the metadata (tools and main component, in the 1.5
// and the 1.4 layout) and whether it reports vulnerabilities. Members match
// by exact name first, then without regard to case; a member of the wrong
// JSON type fails its record, a null leaves the field empty.
//
//   auto doc = TRY(jsonschema::Document::Parse(text));
//   auto req = TRY(cyclonedx::DecodeRequired(doc->Root()));
//   auto meta = cyclonedx::DecodeMetadata(doc->Root());   // 1.5, else 1.4
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsonschema/instance.h"
#include "materials/upload.h"

namespace qb::materials::cyclonedx {

struct Required {
  std::string bom_format;
  std::string spec_version;
  int64_t version = 0;
};

struct Component {
  std::string name;
  std::string type;
  std::string version;
  std::vector<std::pair<std::string, std::string>> properties;  // name, value
};

struct Metadata {
  std::vector<Tool> tools;  // in document order
  Component component;      // empty when the metadata names none
};

base::Result<Required> DecodeRequired(jsonschema::Instance root);

// The "metadata" member in the 1.5 form ("tools"."components"), else in the
// 1.4 form ("tools" a list). Fails when neither reads, also when there is no
// metadata.
base::Result<Metadata> DecodeMetadata(jsonschema::Instance root);

// Whether the bill has a "vulnerabilities" member, whatever its value.
bool HasVulnerabilities(jsonschema::Instance root);

}  // namespace qb::materials::cyclonedx
