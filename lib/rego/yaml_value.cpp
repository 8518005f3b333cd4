#include "rego/yaml_value.h"

#include <cstdint>
#include <regex>

namespace rego {

namespace {
Value Scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return Value::Str(s);
  if (s == "null" || s == "~" || s == "Null" || s == "NULL" || s.empty()) return Value::Null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  if (auto num = Number::Parse(s); num && s[0] != '+' && s[0] != '.' && s.back() != '.') {
    // Leading zeros ("007") stay text as in YAML 1.2.
    size_t d = s[0] == '-' ? 1 : 0;
    if (!(s.size() > d + 1 && s[d] == '0' && s[d + 1] != '.' && s[d + 1] != 'e' && s[d + 1] != 'E'))
      return Value::Num(*num);
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    char* end;
    long long v = std::strtoll(s.c_str() + 2, &end, 16);
    if (*end == 0) return Value::Int(v);
  }
  if (s == ".inf" || s == ".Inf" || s == "-.inf" || s == ".nan" || s == ".NaN")
    return Value::Str(s);
  return Value::Str(s);
}

void Emit(YAML::Emitter& e, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      e << YAML::Null;
      break;
    case Kind::kBool:
      e << v.AsBool();
      break;
    case Kind::kNumber:
      e << v.AsNumber().ToString();
      break;
    case Kind::kString:
      e << YAML::DoubleQuoted << v.AsString();
      break;
    case Kind::kArray:
    case Kind::kSet:
      e << YAML::BeginSeq;
      for (const auto& x : v.Items()) Emit(e, x);
      e << YAML::EndSeq;
      break;
    case Kind::kObject:
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.Fields()) {
        e << YAML::Key << (k.Is(Kind::kString) ? k.AsString() : k.ToString()) << YAML::Value;
        Emit(e, x);
      }
      e << YAML::EndMap;
      break;
  }
}
}  // namespace

namespace {

// A YAML document is a graph, and an alias inside what its anchor names
// makes a cycle, while a Rego value is a tree: converting stops at this
// depth (a YAML error, as a malformed document is) instead of running out
// of stack.
constexpr int kMaxYamlDepth = 1000;

// Aliases of aliases grow the tree exponentially: ten anchors of nine
// aliases each, a few hundred bytes, make billions of values. Without
// aliases a document never makes more values than twice the bytes its
// nodes start within (each node starts at its own byte, a map entry's empty
// value at most beside its key), so beyond that converting allows this many
// more (the contract reader's whole limit) and then fails as the depth
// limit does.
constexpr uint64_t kMaxAliasedValues = 200'000;

class YamlConverter {
 public:
  Value Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxYamlDepth)
      throw YAML::Exception(n.Mark(), "YAML nested more than 1000 levels deep");
    if (n.Mark().pos > last_start_) last_start_ = n.Mark().pos;
    if (++values_ > kMaxAliasedValues + 2 * uint64_t(last_start_ + 1))
      throw YAML::Exception(n.Mark(),
                            "YAML aliases expand the document by more than 200000 values");
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Value::Null();
      case YAML::NodeType::Scalar:
        return Scalar(n);
      case YAML::NodeType::Sequence: {
        std::vector<Value> items;
        for (const auto& x : n) items.push_back(Convert(x, depth + 1));
        return Value::Array(std::move(items));
      }
      case YAML::NodeType::Map: {
        std::vector<Field> fields;
        for (const auto& kv : n) {
          Value k =
              kv.first.IsScalar() ? Value::Str(kv.first.Scalar()) : Convert(kv.first, depth + 1);
          fields.emplace_back(std::move(k), Convert(kv.second, depth + 1));
        }
        return Value::Object(std::move(fields));
      }
    }
    return Value::Null();
  }

 private:
  uint64_t values_ = 0;
  int last_start_ = -1;  // the furthest byte a converted node starts at
};

}  // namespace

Value YamlToValue(const YAML::Node& n) { return YamlConverter().Convert(n, 0); }

std::string ValueToYaml(const Value& v) {
  YAML::Emitter e;
  Emit(e, v);
  return std::string(e.c_str()) + "\n";
}

}  // namespace rego
