#include "materials/spdx/reader.h"

#include <fmt/core.h>

#include "base/gotext.h"
#include "jsonschema/instance.h"
#include "materials/readers/json_members.h"

namespace qb::materials::spdx {
namespace {

using json_members::Absent;
using json_members::Member;
using json_members::ObjectOrAbsent;
using json_members::Text;
using jsonschema::Instance;
using jsonschema::Kind;

// Calls `read` for each object of the list member `key`.
template <class F>
base::Status EachObject(Instance obj, std::string_view key, F&& read) {
  Instance list = Member(obj, key);
  if (Absent(list)) return base::Ok();
  if (list.GetKind() != Kind::kArray) {
    return base::Failf("cannot unmarshal {} into field {} of type array",
                       jsonschema::KindName(list.GetKind()), key);
  }
  for (size_t i = 0; i < list.Size(); ++i) {
    TRY(ObjectOrAbsent(list.Item(i), key));
    TRY(read(list.Item(i)));
  }
  return base::Ok();
}

// "Tool: syft-1.4.1" is the type "Tool" and the value "syft-1.4.1".
base::Result<Creator> ParseCreator(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return base::Failf("failed to parse creator {}: no type", text);
  }
  Creator c{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!c.value.empty() && c.value.front() == ' ') c.value.erase(0, 1);
  return c;
}

}  // namespace

base::Result<Document> ReadDocument(std::string text) {
  auto parsed = jsonschema::Document::Parse(std::move(text));
  if (!parsed) return base::Fail(parsed.error());
  const Instance root = (*parsed)->Root();
  if (root.GetKind() != Kind::kObject) {
    return base::Failf("cannot unmarshal {} into an SPDX document",
                       jsonschema::KindName(root.GetKind()));
  }
  Document doc;
  TRY(Text(root, "spdxVersion", doc.spdx_version));
  // SPDX 3 documents are JSON-LD, with "@context" and "@graph" and no
  // "spdxVersion": say so rather than call their version empty.
  if (doc.spdx_version.empty() &&
      (!Absent(Member(root, "@context")) || !Absent(Member(root, "@graph")))) {
    return base::Fail(
        "SPDX 3 (JSON-LD) documents are not supported: only the JSON form of SPDX 2.1, 2.2 and "
        "2.3 is read");
  }
  if (doc.spdx_version != "SPDX-2.1" && doc.spdx_version != "SPDX-2.2" &&
      doc.spdx_version != "SPDX-2.3") {
    return base::Failf("unsupported SPDX version {}", base::Quote(doc.spdx_version));
  }
  TRY(Text(root, "SPDXID", doc.spdx_id));
  TRY(EachObject(root, "packages", [&](Instance p) -> base::Status {
    Package pkg;
    TRY(Text(p, "SPDXID", pkg.spdx_id));
    TRY(Text(p, "name", pkg.name));
    TRY(Text(p, "versionInfo", pkg.version));
    TRY(Text(p, "primaryPackagePurpose", pkg.primary_purpose));
    doc.packages.push_back(std::move(pkg));
    return base::Ok();
  }));
  std::vector<std::string> describes;
  TRY(json_members::Texts(root, "documentDescribes", describes));
  for (auto& id : describes) doc.relationships.push_back({doc.spdx_id, "DESCRIBES", std::move(id)});
  TRY(EachObject(root, "relationships", [&](Instance r) -> base::Status {
    Relationship rel;
    TRY(Text(r, "spdxElementId", rel.element));
    TRY(Text(r, "relationshipType", rel.type));
    TRY(Text(r, "relatedSpdxElement", rel.related));
    doc.relationships.push_back(std::move(rel));
    return base::Ok();
  }));
  Instance info = Member(root, "creationInfo");
  TRY(ObjectOrAbsent(info, "creationInfo"));
  if (!Absent(info)) {
    std::vector<std::string> creators;
    TRY(json_members::Texts(info, "creators", creators));
    doc.creators.emplace();
    for (const auto& c : creators) doc.creators->push_back(TRY(ParseCreator(c)));
  }
  return doc;
}

}  // namespace qb::materials::spdx
