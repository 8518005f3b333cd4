// A reader of SPDX 2.1, 2.2 and 2.3 JSON documents into the parts of the
// 2.3 model that crafting uses: packages, relationships (with the DESCRIBES
// ones that "documentDescribes" implies) and the creators.
//
//   auto doc = TRY(spdx::ReadDocument(text));
//   for (const auto& p : doc.packages) use(p.spdx_id, p.name);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qb::materials::spdx {

struct Package {
  std::string spdx_id;
  std::string name;
  std::string version;          // "versionInfo"
  std::string primary_purpose;  // "primaryPackagePurpose", as written
};

struct Relationship {
  std::string element;  // "spdxElementId"
  std::string type;     // "relationshipType"
  std::string related;  // "relatedSpdxElement"
};

struct Creator {
  std::string type;  // "Tool", "Organization", "Person"
  std::string value;
};

struct Document {
  std::string spdx_version;
  std::string spdx_id;  // the document's own identifier, "SPDXRef-DOCUMENT"
  std::vector<Package> packages;
  std::vector<Relationship> relationships;
  std::optional<std::vector<Creator>> creators;  // none without "creationInfo"
};

// Fails on what is not JSON, not an object, of another "spdxVersion", or has
// a used member of the wrong JSON type.
base::Result<Document> ReadDocument(std::string text);

}  // namespace qb::materials::spdx
