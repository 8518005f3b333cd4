// JSON Schema validation (drafts 4, 7, 2019-09 and 2020-12).
//
// A `Compiler` holds resources registered by URI; nothing is ever fetched,
// so a `$ref` to a resource nobody registered fails compilation. `Compile`
// gives an immutable `Schema` that any number of threads may use at once;
// the compiler itself belongs to one thread, and compiling is finished
// before its schemas are handed to others.
//
//   jsonschema::Compiler compiler;                        // default draft 2020-12
//   TRY(compiler.AddResource("schema.json", schema_text));
//   jsonschema::Schema schema = TRY(compiler.Compile("schema.json"));
//   auto doc = TRY(jsonschema::Document::Parse(text));   // or FromJson(tree)
//   base::Status ok = schema.Validate(doc->Root());
//   if (!ok) if (auto* v = base::As<jsonschema::ValidationError>(ok.error())) ...
//
// A failure carries `ValidationError`: a tree of causes, each with its
// keyword location (through `$ref` steps), absolute keyword location,
// instance location (JSON Pointer) and message. The error's text is
// `TextOutput` of that tree; `BasicList` flattens it in the "basic" output
// order, overall failure first. A value an instance adapter cannot map
// fails with `InvalidJsonError` ("invalid JSON payload").
//
// `Schema::Root()` reads a compiled schema: its `$ref` target, `allOf`,
// `properties`, `required`, types and annotations; nodes of a cyclic schema
// keep one identity (`SchemaNode::Id`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jsonschema/instance.h"

namespace jsonschema {

enum class Draft { kDraft4, kDraft7, kDraft2019, kDraft2020 };

// Whether "format" fails validation: by the schema's draft and vocabularies
// (asserted in drafts 4 and 7, an annotation from 2019-09 unless the
// format-assertion vocabulary is on), always, or never.
enum class FormatMode { kByDraft, kAssert, kAnnotate };

struct Options {
  Draft default_draft = Draft::kDraft2020;  // for a schema without "$schema"
  FormatMode format = FormatMode::kByDraft;
  size_t max_depth = 1000;  // nesting of schemas, instances and evaluation
  // Threads that may check the items of a long array when only the verdict
  // is wanted (the causes of a failure are always found on one); 0 takes
  // the processors this process may run on.
  int threads = 0;
  // Failure messages quote the instance's strings that fail "pattern" or
  // "format" ("\"x\" does not match the pattern ..."). A document that may
  // carry secrets turns this off: its messages name the location and the
  // rule only ("does not match the pattern ...").
  bool quote_values = true;
};

// The URI a name without a scheme is made absolute against ("schema.json"
// becomes "mem:///schema.json").
inline constexpr std::string_view kDefaultBase = "mem:///";

namespace detail {
struct Node;
struct Graph;
class CompilerState;
}  // namespace detail

// One failure and the failures below it.
struct OutputUnit {
  std::string keyword_location;
  std::string absolute_keyword_location;
  std::string instance_location;
  std::string message;
  std::vector<OutputUnit> causes;
};

struct ValidationError {
  OutputUnit root;  // the overall failure; its causes are the root schema's
};

// "<root message>" then one line per cause, depth first, indented two spaces
// per level: "- /components/3 (/properties/components/items/$ref): ...".
std::string TextOutput(const ValidationError& e);
// The tree depth first, the overall failure first.
std::vector<const OutputUnit*> BasicList(const ValidationError& e);
// {"valid": false, "errors": [{keywordLocation, absoluteKeywordLocation,
// instanceLocation, error}...]} in `BasicList` order.
base::Json BasicOutput(const ValidationError& e);

// A read-only view of one compiled (sub)schema.
class SchemaNode {
 public:
  SchemaNode() = default;
  explicit SchemaNode(const detail::Node* n) : node_(n) {}

  bool Valid() const { return node_ != nullptr; }
  const void* Id() const { return node_; }  // stable: equal for the same subschema
  bool operator==(const SchemaNode& o) const { return node_ == o.node_; }

  std::optional<SchemaNode> Ref() const;  // the target of "$ref"
  std::vector<SchemaNode> AllOf() const;
  std::vector<std::pair<std::string, SchemaNode>> Properties() const;  // as written
  std::vector<std::string> Required() const;
  std::vector<std::string> Types() const;  // as declared, in order
  std::string Description() const;
  std::string Format() const;
  // The "default" value as JSON text as written ("30.0" stays "30.0").
  std::optional<std::string> Default() const;
  // Absolute location of this subschema ("mem:///schema.json#/properties/a").
  std::string Location() const;

 private:
  const detail::Node* node_ = nullptr;
};

class Schema {
 public:
  Schema() = default;

  base::Status Validate(Instance instance) const;
  SchemaNode Root() const { return SchemaNode(root_); }

 private:
  friend class Compiler;
  friend class detail::CompilerState;
  std::shared_ptr<const detail::Graph> graph_;
  const detail::Node* root_ = nullptr;
};

class Compiler {
 public:
  explicit Compiler(Options options = {});
  ~Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;

  // Registers a schema text under `uri` along with the "$id"s and anchors
  // inside it. A later resource under the same URI replaces an earlier one,
  // including the built-in meta-schemas.
  base::Status AddResource(std::string_view uri, std::string text);

  // Compiles the resource (or a fragment of one) named by `uri`.
  base::Result<Schema> Compile(std::string_view uri);

 private:
  std::unique_ptr<detail::CompilerState> state_;
};

// The "$id" (or draft 4 "id") at the top of a schema text; empty if none.
std::string TopLevelId(std::string_view schema_text);

}  // namespace jsonschema
