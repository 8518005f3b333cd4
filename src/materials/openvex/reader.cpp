#include "materials/openvex/reader.h"

#include <charconv>

#include "base/gotext.h"
#include "materials/readers/json_members.h"

namespace qb::materials::openvex {
namespace {

using jsonschema::Instance;
using jsonschema::Kind;
namespace jm = json_members;

base::Status WrongType(Instance v, std::string_view field, std::string_view type) {
  return base::Failf("cannot unmarshal {} into field {} of type {}",
                     jsonschema::KindName(v.GetKind()), field, type);
}

base::Status Timestamp(Instance obj, std::string_view key, std::string& out) {
  TRY(jm::Text(obj, key, out));
  if (out.empty() && jm::Absent(jm::Member(obj, key))) return base::Ok();
  if (auto t = base::ParseRFC3339(out); !t) {
    return base::Fail(base::Wrapf(t.error(), "parsing time {} of field {}", base::Quote(out), key));
  }
  return base::Ok();
}

base::Status Integer(Instance obj, std::string_view key, long long& out) {
  Instance v = jm::Member(obj, key);
  if (jm::Absent(v)) return base::Ok();
  if (v.GetKind() != Kind::kNumber) return WrongType(v, key, "int");
  std::string scratch;
  std::string_view text = v.NumberText(scratch);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Failf("cannot unmarshal number {} into field {} of type int", text, key);
  }
  return base::Ok();
}

// Calls `each` for every item of the list `key`; null items are skipped.
template <class F>
base::Status EachObject(Instance obj, std::string_view key, F&& each) {
  Instance v = jm::Member(obj, key);
  if (jm::Absent(v)) return base::Ok();
  if (v.GetKind() != Kind::kArray) return WrongType(v, key, "array");
  for (size_t i = 0; i < v.Size(); ++i) {
    Instance item = v.Item(i);
    if (item.GetKind() == Kind::kNull) continue;
    if (item.GetKind() != Kind::kObject) return WrongType(item, key, "object");
    TRY(each(item));
  }
  return base::Ok();
}

// {"sha-256": "..."} and {"purl": "..."} maps.
base::Status StringMap(Instance obj, std::string_view key,
                       std::vector<std::pair<std::string, std::string>>& out) {
  Instance v = jm::Member(obj, key);
  if (jm::Absent(v)) return base::Ok();
  if (v.GetKind() != Kind::kObject) return WrongType(v, key, "map");
  for (size_t i = 0; i < v.Size(); ++i) {
    Instance value = v.Member(i);
    if (value.GetKind() == Kind::kNull) continue;
    if (value.GetKind() != Kind::kString) return WrongType(value, key, "string");
    out.emplace_back(std::string(v.Key(i)), std::string(value.String()));
  }
  return base::Ok();
}

base::Status ReadComponent(Instance obj, Component& c) {
  TRY(jm::Text(obj, "@id", c.id));
  TRY(StringMap(obj, "hashes", c.hashes));
  TRY(StringMap(obj, "identifiers", c.identifiers));
  TRY(jm::Text(obj, "supplier", c.supplier));
  return base::Ok();
}

base::Status ReadStatement(Instance obj, Statement& s) {
  TRY(jm::Text(obj, "@id", s.id));
  Instance vuln = jm::Member(obj, "vulnerability");
  if (!jm::Absent(vuln)) {
    if (vuln.GetKind() != Kind::kObject) return WrongType(vuln, "vulnerability", "Vulnerability");
    TRY(jm::Text(vuln, "@id", s.vulnerability.id));
    TRY(jm::Text(vuln, "name", s.vulnerability.name));
    TRY(jm::Text(vuln, "description", s.vulnerability.description));
    TRY(jm::Texts(vuln, "aliases", s.vulnerability.aliases));
  }
  TRY(Timestamp(obj, "timestamp", s.timestamp));
  TRY(Timestamp(obj, "last_updated", s.last_updated));
  TRY(EachObject(obj, "products", [&](Instance p) -> base::Status {
    Product product;
    TRY(ReadComponent(p, product));
    TRY(EachObject(p, "subcomponents", [&](Instance sub) -> base::Status {
      Component c;
      TRY(ReadComponent(sub, c));
      product.subcomponents.push_back(std::move(c));
      return base::Ok();
    }));
    s.products.push_back(std::move(product));
    return base::Ok();
  }));
  TRY(jm::Text(obj, "status", s.status));
  TRY(jm::Text(obj, "status_notes", s.status_notes));
  TRY(jm::Text(obj, "justification", s.justification));
  TRY(jm::Text(obj, "impact_statement", s.impact_statement));
  TRY(jm::Text(obj, "action_statement", s.action_statement));
  TRY(Timestamp(obj, "action_statement_timestamp", s.action_statement_timestamp));
  return base::Ok();
}

}  // namespace

base::Result<Document> ReadDocument(Instance root) {
  if (root.GetKind() != Kind::kObject) return base::Fail(WrongType(root, "", "Document").error());
  Document d;
  TRY(jm::Text(root, "@context", d.context));
  TRY(jm::Text(root, "@id", d.id));
  TRY(jm::Text(root, "author", d.author));
  TRY(jm::Text(root, "role", d.role));
  TRY(Timestamp(root, "timestamp", d.timestamp));
  TRY(Timestamp(root, "last_updated", d.last_updated));
  TRY(Integer(root, "version", d.version));
  TRY(jm::Text(root, "tooling", d.tooling));
  TRY(jm::Text(root, "supplier", d.supplier));
  TRY(EachObject(root, "statements", [&](Instance s) -> base::Status {
    Statement st;
    TRY(ReadStatement(s, st));
    d.statements.push_back(std::move(st));
    return base::Ok();
  }));
  return d;
}

base::Result<Document> ReadDocument(std::string_view text) {
  auto doc = TRY(jsonschema::Document::Parse(std::string(text)));
  return ReadDocument(doc->Root());
}

}  // namespace qb::materials::openvex
