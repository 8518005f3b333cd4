// The compiled form of schemas: one immutable node per subschema, linked
// into a graph (cyclic where "$ref"s are). Internal to the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jsonschema/formats.h"
#include "jsonschema/instance.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/number.h"
#include "jsonschema/regex.h"

namespace jsonschema::detail {

// Type bits of "type".
enum TypeBit : uint8_t {
  kTNull = 1,
  kTBoolean = 2,
  kTObject = 4,
  kTArray = 8,
  kTNumber = 16,
  kTString = 32,
  kTInteger = 64,
};

// A schema resource: the unit of "$dynamicAnchor" lookup.
struct Resource {
  std::string uri;
  std::unordered_map<std::string, const Node*> dynamic_anchors;
};

struct Bound {
  Decimal value;
  std::string text;
  bool exclusive = false;
};

// A value of "enum" or "const", kept with its hash for lookup.
struct Constant {
  Instance value;
  uint64_t hash;
};

struct Node;

// The names of "properties" to their schemas, looked up once for every
// member of every object validated: open addressing on a hash of a name's
// length and its first and last eight bytes, so most look-ups are one
// probe and one comparison.
class PropertyIndex {
 public:
  // A name given again maps to the later schema. `name` must outlive the index.
  void Insert(std::string_view name, const Node* node);
  const Node* Find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash(name) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.node) return nullptr;
      if (Same(s.name, name)) return s.node;
    }
  }
  bool empty() const { return used_ == 0; }

 private:
  struct Slot {
    std::string_view name;
    const Node* node = nullptr;
  };
  // Names are short: two words compare them without a call to memcmp.
  static bool Same(std::string_view x, std::string_view y) {
    if (x.size() != y.size()) return false;
    if (x.size() < 8 || x.size() > 16) return x == y;
    uint64_t a, b, c, d;
    std::memcpy(&a, x.data(), 8);
    std::memcpy(&b, y.data(), 8);
    std::memcpy(&c, x.data() + x.size() - 8, 8);
    std::memcpy(&d, y.data() + y.size() - 8, 8);
    return a == b && c == d;
  }
  static size_t Hash(std::string_view s) {
    uint64_t a = 0, b = 0;
    if (s.size() >= 8) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + s.size() - 8, 8);
    } else {
      for (size_t i = 0; i < s.size(); ++i) a |= uint64_t(uint8_t(s[i])) << (8 * i);
    }
    uint64_t h = (a ^ (s.size() * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 31) ^ b) * 0x94D049BB133111EBULL;
    return size_t(h ^ (h >> 29));
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Groups of keywords a node has (Node::has), so that evaluation passes
// over the groups it lacks without reading their fields: a node is a dozen
// cache lines, and a big document enters some nodes millions of times.
enum KeywordGroup : uint8_t {
  kGAssertions = 1,   // type, enum, const, and those of strings and numbers
  kGApplicators = 2,  // allOf, anyOf, oneOf, not, if
  kGArray = 4,
  kGObject = 8,
};

struct Node {
  std::string location;  // absolute: "<resource uri>#<pointer>"
  const Resource* resource = nullptr;
  Draft draft = Draft::kDraft2020;
  bool is_bool = false;
  bool bool_value = true;
  uint8_t has = 0xFF;  // KeywordGroup bits; all until the node is built

  // "$ref" and its siblings: in drafts 4 and 7 a "$ref" hides them.
  const Node* ref = nullptr;
  std::string ref_text;
  const Node* dynamic_ref = nullptr;
  std::string dynamic_ref_text;
  std::string dynamic_ref_anchor;  // set when the target carries this dynamic anchor
  const char* dynamic_ref_keyword = "$dynamicRef";

  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node *if_ = nullptr, *then_ = nullptr, *else_ = nullptr;

  std::vector<std::pair<std::string, const Node*>> properties;
  PropertyIndex property_index;
  std::vector<std::pair<std::shared_ptr<const Regex>, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  const char* dependent_schemas_keyword = "dependentSchemas";
  const char* dependent_required_keyword = "dependentRequired";

  // Arrays: the leading positions, then the schema of the rest. Drafts 4
  // and 7 write them as "items" (array) and "additionalItems", a single
  // "items" schema as the rest with no leading positions.
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const char* prefix_items_keyword = "prefixItems";
  const char* items_keyword = "items";
  const Node* contains = nullptr;
  std::optional<uint64_t> min_contains, max_contains;

  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;
  bool tracks_evaluation = false;  // something below reads evaluated names

  uint8_t types = 0;  // TypeBit mask; 0 when "type" is absent
  std::vector<std::string> type_names;
  // Rarer keywords live apart, so the many nodes without them stay small
  // (a large schema compiles into thousands of nodes).
  struct Values {
    std::vector<Constant> enum_values;
    // (hash, position) of every value, sorted: a short run to bisect.
    std::vector<std::pair<uint64_t, size_t>> enum_index;
    bool has_enum = false;
    std::optional<Constant> const_value;
  };
  struct Numbers {
    std::optional<Bound> minimum, maximum;  // exclusive flag: draft 4 booleans
    std::optional<Bound> exclusive_minimum, exclusive_maximum;
    std::optional<Bound> multiple_of;
  };
  std::unique_ptr<Values> values;
  std::unique_ptr<Numbers> numbers;
  std::optional<uint64_t> min_length, max_length, min_items, max_items, min_properties,
      max_properties;
  bool unique_items = false;
  std::shared_ptr<const Regex> pattern;
  std::vector<std::string> required;

  std::string format;
  const FormatCheck* format_check = nullptr;  // set when asserted

  // Annotations for the reading API.
  std::string description;
  std::optional<std::string> default_text;

  // Sets `has` from the keywords; once the node is built.
  void Summarize() {
    has = 0;
    if (types || values || numbers || min_length || max_length || pattern || format_check)
      has |= kGAssertions;
    if (!all_of.empty() || !any_of.empty() || !one_of.empty() || not_ || if_) has |= kGApplicators;
    if (min_items || max_items || unique_items || !prefix_items.empty() || items || contains)
      has |= kGArray;
    if (min_properties || max_properties || !required.empty() || !dependent_required.empty() ||
        !dependent_schemas.empty() || !properties.empty() || !pattern_properties.empty() ||
        additional_properties || property_names)
      has |= kGObject;
  }
};

// Everything a compiled schema points into; shared by the schemas of one
// compiler and never changed after the node it holds is built.
struct Graph {
  std::deque<Node> nodes;
  std::deque<Resource> resources;
  std::vector<std::shared_ptr<const Document>> documents;
  size_t max_depth = 1000;
  int threads = 0;
  bool quote_values = true;
};

// Hash and equality of JSON values by the schema rules: 1 equals 1.0,
// members compare without order.
uint64_t HashValue(Instance v);
bool EqualValues(Instance a, Instance b);

// How many items ahead of the one read a walk over an array asks for.
inline constexpr size_t kAhead = 4;

// An array of at least this many items is checked in chunks on several
// threads when only the verdict is wanted: below it, starting the threads
// costs more than they save.
inline constexpr size_t kSpreadItems = 4096;
inline constexpr size_t kSpreadChunk = 1024;

// Positions of two equal items of an array, or nothing. Of several equal
// pairs it names the one that ordering every item by (HashValue, position)
// meets first: the first of its class and the next equal one. `all` looks
// for that pair; otherwise any pair will do. A long array's items are
// hashed on up to `threads` threads.
std::optional<std::pair<size_t, size_t>> FirstDuplicate(Instance v, size_t size, bool all,
                                                        int threads);

}  // namespace jsonschema::detail
