#include "materials/cyclonedx/reader.h"

#include <fmt/core.h>

#include <charconv>

#include "materials/readers/json_members.h"

namespace qb::materials::cyclonedx {
namespace {

using json_members::Absent;
using json_members::Member;
using json_members::ObjectOrAbsent;
using json_members::Text;
using jsonschema::Instance;
using jsonschema::Kind;

base::Status Integer(Instance obj, std::string_view key, int64_t& out) {
  Instance v = Member(obj, key);
  if (Absent(v)) return base::Ok();
  std::string scratch;
  std::string_view text = v.GetKind() == Kind::kNumber ? v.NumberText(scratch) : "";
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Failf("cannot unmarshal {} into field {} of type int",
                       v.GetKind() == Kind::kNumber ? "number " + std::string(text)
                                                    : jsonschema::KindName(v.GetKind()),
                       key);
  }
  out = n;
  return base::Ok();
}

base::Result<Tool> DecodeTool(Instance v) {
  TRY(ObjectOrAbsent(v, "tool"));
  Tool t;
  TRY(Text(v, "name", t.name));
  TRY(Text(v, "version", t.version));
  return t;
}

base::Result<std::vector<Tool>> DecodeToolList(Instance list) {
  std::vector<Tool> tools;
  if (Absent(list)) return tools;
  if (list.GetKind() != Kind::kArray) {
    return base::Failf("cannot unmarshal {} into tools list", jsonschema::KindName(list.GetKind()));
  }
  for (size_t i = 0; i < list.Size(); ++i) tools.push_back(TRY(DecodeTool(list.Item(i))));
  return tools;
}

base::Result<Component> DecodeComponent(Instance v) {
  TRY(ObjectOrAbsent(v, "component"));
  Component c;
  TRY(Text(v, "name", c.name));
  TRY(Text(v, "type", c.type));
  TRY(Text(v, "version", c.version));
  Instance props = Member(v, "properties");
  if (Absent(props)) return c;
  if (props.GetKind() != Kind::kArray) return base::Fail("cannot unmarshal properties");
  for (size_t i = 0; i < props.Size(); ++i) {
    Instance p = props.Item(i);
    TRY(ObjectOrAbsent(p, "property"));
    std::pair<std::string, std::string> kv;
    TRY(Text(p, "name", kv.first));
    TRY(Text(p, "value", kv.second));
    c.properties.push_back(std::move(kv));
  }
  return c;
}

}  // namespace

base::Result<Required> DecodeRequired(Instance root) {
  if (root.GetKind() != Kind::kObject) {
    return base::Failf("cannot unmarshal {} into a bill of materials",
                       jsonschema::KindName(root.GetKind()));
  }
  Required r;
  TRY(Text(root, "bomFormat", r.bom_format));
  TRY(Text(root, "specVersion", r.spec_version));
  TRY(Integer(root, "version", r.version));
  return r;
}

base::Result<Metadata> DecodeMetadata(Instance root) {
  Instance meta = Member(root, "metadata");
  if (Absent(meta)) return base::Fail("no metadata");
  if (meta.GetKind() != Kind::kObject) return base::Fail("metadata is not an object");
  Metadata m;
  m.component = TRY(DecodeComponent(Member(meta, "component")));
  Instance tools = Member(meta, "tools");
  if (Absent(tools)) return m;
  if (tools.GetKind() == Kind::kObject) {  // 1.5: {"components": [...], "services": [...]}
    m.tools = TRY(DecodeToolList(Member(tools, "components")));
    return m;
  }
  m.tools = TRY(DecodeToolList(tools));  // 1.4: a list of tools
  return m;
}

bool HasVulnerabilities(Instance root) { return Member(root, "vulnerabilities").Valid(); }

}  // namespace qb::materials::cyclonedx
