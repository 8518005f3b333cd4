// The reading side of compiled schemas.

#include "jsonschema/graph.h"

namespace jsonschema {

std::optional<SchemaNode> SchemaNode::Ref() const {
  if (!node_ || !node_->ref) return std::nullopt;
  return SchemaNode(node_->ref);
}

std::vector<SchemaNode> SchemaNode::AllOf() const {
  std::vector<SchemaNode> out;
  if (node_) {
    for (const detail::Node* n : node_->all_of) out.emplace_back(n);
  }
  return out;
}

std::vector<std::pair<std::string, SchemaNode>> SchemaNode::Properties() const {
  std::vector<std::pair<std::string, SchemaNode>> out;
  if (node_) {
    for (const auto& [name, n] : node_->properties) out.emplace_back(name, SchemaNode(n));
  }
  return out;
}

std::vector<std::string> SchemaNode::Required() const {
  return node_ ? node_->required : std::vector<std::string>{};
}

std::vector<std::string> SchemaNode::Types() const {
  return node_ ? node_->type_names : std::vector<std::string>{};
}

std::string SchemaNode::Description() const { return node_ ? node_->description : ""; }
std::string SchemaNode::Format() const { return node_ ? node_->format : ""; }
std::optional<std::string> SchemaNode::Default() const {
  return node_ ? node_->default_text : std::nullopt;
}
std::string SchemaNode::Location() const { return node_ ? node_->location : ""; }

}  // namespace jsonschema
