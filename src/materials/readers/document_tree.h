// A decoded JSON or YAML document as a mutable generic tree (maps, lists,
// scalars) that the schema validators read in place, for the crafters that
// accept either syntax or adjust a value before validating.
//
//   auto tree = TRY(DecodeJSONOrYAML(bytes));          // JSON first, then YAML
//   TRY(schemavalidators::ValidateOpenAPI(tree.Root()));
//   std::string title = StringAt(tree.Root(), {"info", "title"});
//
// YAML follows the 1.2 core schema: plain scalars become null, booleans,
// integers or floats where they read as one, everything else (dates too) a
// string. A mapping with a key that is not a string is kept but marked not
// JSON (`jsonschema::Kind::kInvalid`): validating it fails with "invalid
// JSON payload", and look-ups treat it as absent. Aliases are expanded into
// copies within a budget tied to the input's size, so an alias bomb is
// refused instead of exhausting memory.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "jsonschema/instance.h"

namespace qb::materials {

struct TreeValue {
  jsonschema::Kind kind = jsonschema::Kind::kNull;
  bool boolean = false;
  // Numbers: written with a fraction or an exponent (YAML), or any JSON
  // number (JSON numbers are floating point to the readers of these kinds).
  bool is_float = false;
  std::string text;  // a string, or a number as JSON text
  std::vector<TreeValue> items;
  std::vector<std::pair<std::string, TreeValue>> members;  // document order

  // The member `key` of an object, or null.
  TreeValue* Member(std::string_view key);
};

// A JSON document is read in place: a copy as TreeValue nodes costs three
// times its compact tree, so it is made only when Value() asks for it.
class DocumentTree {
 public:
  DocumentTree() = default;
  explicit DocumentTree(TreeValue root) : root_(std::move(root)) {}
  explicit DocumentTree(std::shared_ptr<const jsonschema::Document> json)
      : json_(std::move(json)) {}

  jsonschema::Instance Root() const;
  // The tree to change in place; a JSON document is copied into it first.
  TreeValue& Value();
  const TreeValue& Value() const;
  // The JSON document the tree reads, until Value() copies it.
  const jsonschema::Document* JSON() const { return json_.get(); }

 private:
  mutable TreeValue root_;
  mutable std::shared_ptr<const jsonschema::Document> json_;
};

struct YAMLLimits {
  // Nodes the expanded tree may hold: this many per input byte, plus a floor.
  size_t nodes_per_byte = 2;
  size_t min_nodes = 10000;
  // Nodes of any document, with aliases or without: this many per 100 input
  // bytes, plus a floor. A node takes some 60 bytes of the tree, so the tree
  // stays within 9 times the document plus 180 MB; real documents hold
  // about 8 per 100 bytes, while a mapping of millions of small nested
  // mappings held 32 and took 22 times its size.
  size_t max_nodes_per_100_bytes = 14;
  size_t max_nodes_floor = 1'500'000;
  size_t max_depth = 1000;
  // Flow collections ("[...]", "{...}") nest less deeply: libyaml's cost of
  // each token grows with their depth, so 8 MB of flow values 999 deep took
  // some 20 s, where block nesting costs nothing extra.
  size_t max_flow_depth = 100;
  // From this size on the events are read twice: first to count the
  // entries of every collection of at least `large_entries`, which are then
  // sized once instead of grown. Tests lower both.
  size_t count_from_bytes = size_t{1} << 20;
  size_t large_entries = 4096;
};

// The first document of a YAML stream. Failures read "yaml: <reason>".
// A large document is read twice, so that its large collections are sized
// once instead of grown: a mapping of millions of members costs them, not
// the half again of a doubling vector.
base::Result<DocumentTree> DecodeYAML(std::string_view text, YAMLLimits limits = {});

// A copy of a JSON value tree.
DocumentTree CopyTree(jsonschema::Instance value);

// JSON when the text is JSON, else YAML; the YAML failure is returned when
// both fail.
base::Result<DocumentTree> DecodeJSONOrYAML(std::string_view text);

// The tree as compact JSON text: members in document order, numbers as the
// tree holds them; what JSON cannot say is written as JSON would read it
// (a mapping key that is not a string as its text, an infinity or NaN as
// null).
std::string TreeJSON(const TreeValue& v);

// A JSON or YAML document as the JSON text that policies read: nothing when
// the text is JSON already (left as it is, so numbers keep their text), the
// YAML document written by TreeJSON otherwise; the YAML failure when the
// text is neither.
base::Result<std::optional<std::string>> DocumentAsJSON(std::string_view text);

// The value at `path` through objects; invalid when a step is missing or
// not an object.
jsonschema::Instance ValueAt(jsonschema::Instance root,
                             std::initializer_list<std::string_view> path);
// The string at `path`, or "" when absent or not a string.
std::string StringAt(jsonschema::Instance root, std::initializer_list<std::string_view> path);

}  // namespace qb::materials
