#include "api/yaml_doc.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "api/validate.h"
#include "base/gotext.h"

namespace qb::api::yaml {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr std::string_view kPlainTag = "?";

bool IsPlain(const YAML::Node& n) { return n.Tag() == kPlainTag; }

// Resolves a scalar by its tag: plain scalars and the core-schema tags are
// typed, quoted scalars and "!!str" stay text.
Scalar ResolveNode(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (tag == kPlainTag || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
      tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
    return ResolvePlain(n.Scalar());
  }
  return n.Scalar();
}

base::Error ParseError(const YAML::Exception& e) {
  if (e.mark.is_null()) return base::Errorf("yaml: {}", e.msg);
  return base::Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

// yaml-cpp accepts a quoted scalar that runs to the end of the input when
// a line break follows it; such a document is broken, so look for the
// closing quote of every quoted scalar ourselves.
class QuoteCheck {
 public:
  explicit QuoteCheck(std::string_view text) : text_(text) {}

  std::optional<YAML::Mark> Unclosed(const YAML::Node& n, int depth) {
    if (++nodes_ > kMaxNodes || depth > kMaxDepth) return std::nullopt;  // reported later
    switch (n.Type()) {
      case YAML::NodeType::Scalar:
        if (!Closed(n.Mark())) return n.Mark();
        return std::nullopt;
      case YAML::NodeType::Sequence:
        for (const auto& item : n) {
          if (auto m = Unclosed(item, depth + 1)) return m;
        }
        return std::nullopt;
      case YAML::NodeType::Map:
        for (auto it = n.begin(); it != n.end(); ++it) {
          if (auto m = Unclosed(it->first, depth + 1)) return m;
          if (auto m = Unclosed(it->second, depth + 1)) return m;
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

 private:
  bool Closed(const YAML::Mark& mark) const {
    if (mark.is_null() || mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size())
      return true;
    const char quote = text_[mark.pos];
    if (quote != '\'' && quote != '"') return true;
    for (size_t i = mark.pos + 1; i < text_.size(); ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;
        } else {
          return true;
        }
      }
    }
    return false;
  }

  std::string_view text_;
  int64_t nodes_ = 0;
};

base::Result<YAML::Node> Load(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (auto m = QuoteCheck(text).Unclosed(root, 0)) {
      return base::Failf(
          "yaml: line {}, column {}: found unexpected end of stream while scanning a quoted scalar",
          m->line + 1, m->column + 1);
    }
    return root;
  } catch (const YAML::Exception& e) {
    return base::Fail(ParseError(e));
  } catch (const std::exception& e) {
    return base::Failf("yaml: {}", e.what());
  }
}

std::string NodeKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Scalar:
      return "scalar";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "mapping";
    default:
      return "undefined";
  }
}

// ---- YAML to JSON ------------------------------------------------------------

class JsonConverter {
 public:
  base::Result<nlohmann::ordered_json> Convert(const YAML::Node& n, int depth) {
    if (++nodes_ > kMaxNodes)
      return Fail(n, fmt::format("document too large: more than {} nodes after alias expansion",
                                 kMaxNodes));
    if (depth > kMaxDepth)
      return Fail(n, fmt::format("document nested more than {} levels deep", kMaxDepth));
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nlohmann::ordered_json(nullptr);
      case YAML::NodeType::Scalar:
        return ScalarJson(n);
      case YAML::NodeType::Sequence: {
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : n) out.push_back(TRY(Convert(item, depth + 1)));
        return out;
      }
      case YAML::NodeType::Map: {
        auto out = nlohmann::ordered_json::object();
        for (auto it = n.begin(); it != n.end(); ++it) {
          std::string key = TRY(KeyText(it->first));
          out[key] = TRY(Convert(it->second, depth + 1));
        }
        return out;
      }
    }
    return nlohmann::ordered_json(nullptr);
  }

 private:
  static std::unexpected<base::Error> Fail(const YAML::Node& n, const std::string& why) {
    const auto m = n.Mark();
    if (m.is_null()) return base::Failf("yaml: {}", why);
    return base::Failf("yaml: line {}, column {}: {}", m.line + 1, m.column + 1, why);
  }

  static nlohmann::ordered_json ScalarJson(const YAML::Node& n) {
    Scalar s = ResolveNode(n);
    return std::visit(
        [&](const auto& v) -> nlohmann::ordered_json {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return nullptr;
          } else if constexpr (std::is_same_v<T, double>) {
            // JSON has no infinities or NaN: keep those as written.
            if (!std::isfinite(v)) return n.Scalar();
            return v;
          } else {
            return v;
          }
        },
        s);
  }

  static base::Result<std::string> KeyText(const YAML::Node& k) {
    if (k.Type() == YAML::NodeType::Null) return std::string("null");
    if (k.Type() != YAML::NodeType::Scalar) return Fail(k, "mapping keys must be scalars");
    Scalar s = ResolveNode(k);
    return std::visit(
        [&](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            return std::isfinite(v) ? base::FormatFloat(v) : k.Scalar();
          } else if constexpr (std::is_same_v<T, std::string>) {
            return v;
          } else {
            return std::to_string(v);
          }
        },
        s);
  }

  int64_t nodes_ = 0;
};

// ---- YAML to protobuf --------------------------------------------------------

struct Problem {
  YAML::Mark mark;
  std::string text;
};

class Decoder {
 public:
  explicit Decoder(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.emplace_back(line);
      start = end + 1;
    }
  }

  void DecodeRoot(const YAML::Node& root, Message* out) {
    root_mark_ = root.Mark();
    marks_[""] = root_mark_;
    if (root.Type() == YAML::NodeType::Null) return;  // an empty document leaves `out` empty
    DecodeMessage(root, out, 0);
  }

  void AddViolations(const std::vector<Violation>& violations) {
    for (const auto& v : violations) {
      Add(MarkFor(v.path), fmt::format("{} ({})", v.Text(), v.rule_id));
    }
  }

  bool ok() const { return problems_.empty(); }

  void AddProblem(const YAML::Mark& mark, std::string text) { Add(mark, std::move(text)); }

  std::string Report() const {
    std::string out;
    for (size_t i = 0; i < problems_.size(); ++i) {
      if (i > 0) out += "\n";
      const auto& p = problems_[i];
      int line = std::max(p.mark.line, 0) + 1;
      int col = std::max(p.mark.column, 0) + 1;
      out += fmt::format(":{}:{} {}\n", line, col, p.text);
      if (static_cast<size_t>(line) <= lines_.size() && !lines_[line - 1].empty()) {
        out += fmt::format("{:>4} | {}\n", line, lines_[line - 1]);
        out += fmt::format("{:>4} | {}^\n", line, std::string(col - 1, '.'));
      }
    }
    return out;
  }

 private:
  void Add(const YAML::Mark& mark, std::string text) {
    problems_.push_back(Problem{mark.is_null() ? root_mark_ : mark, std::move(text)});
  }

  // The mark of the deepest recorded node on the violation's path.
  YAML::Mark MarkFor(const std::vector<FieldStep>& path) const {
    std::vector<FieldStep> p = path;
    while (true) {
      if (auto it = marks_.find(FormatFieldPath(p)); it != marks_.end()) return it->second;
      if (p.empty()) return root_mark_;
      if (p.back().index || p.back().key) {
        p.back().index.reset();
        p.back().key.reset();
      } else {
        p.pop_back();
      }
    }
  }

  void Record(const YAML::Node& n) {
    const auto m = n.Mark();
    if (!m.is_null()) marks_[FormatFieldPath(path_)] = m;
  }

  // Counts a visited node; false once the document is too large or deep.
  bool Enter(const YAML::Node& n, int depth) {
    if (stopped_) return false;
    if (++nodes_ > kMaxNodes) {
      Add(n.Mark(),
          fmt::format("document too large: more than {} nodes after alias expansion", kMaxNodes));
      stopped_ = true;
      return false;
    }
    if (depth > kMaxDepth) {
      Add(n.Mark(), fmt::format("document nested more than {} levels deep", kMaxDepth));
      stopped_ = true;
      return false;
    }
    return true;
  }

  static const FieldDescriptor* FindField(const Descriptor* d, const std::string& key) {
    if (const auto* f = d->FindFieldByName(key)) return f;
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->json_name() == key) return d->field(i);
    }
    if (!key.empty() &&
        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        key.size() < 10) {
      return d->FindFieldByNumber(std::atoi(key.c_str()));
    }
    return nullptr;
  }

  void DecodeMessage(const YAML::Node& n, Message* msg, int depth) {
    if (!Enter(n, depth)) return;
    const Descriptor* d = msg->GetDescriptor();
    if (DecodeWellKnown(n, msg, depth)) return;
    if (n.Type() != YAML::NodeType::Map) {
      Add(n.Mark(),
          fmt::format("cannot unmarshal {} into message {}", NodeKind(n), d->full_name()));
      return;
    }
    const Reflection* r = msg->GetReflection();
    for (auto it = n.begin(); it != n.end() && !stopped_; ++it) {
      const YAML::Node key = it->first;  // the iterator hands out temporaries
      const YAML::Node value = it->second;
      if (key.Type() != YAML::NodeType::Scalar) {
        Add(key.Mark(), "mapping keys must be scalars");
        continue;
      }
      const FieldDescriptor* f = FindField(d, key.Scalar());
      if (f == nullptr) continue;  // unknown keys are ignored
      path_.push_back({std::string(f->name())});
      Record(value);
      if (value.Type() != YAML::NodeType::Null) {
        if (const auto* oneof = f->real_containing_oneof()) {
          const FieldDescriptor* current = r->GetOneofFieldDescriptor(*msg, oneof);
          if (current != nullptr && current != f) {
            Add(key.Mark(), fmt::format("field {} is already set for oneof {}", current->name(),
                                        oneof->name()));
            path_.pop_back();
            continue;
          }
        }
        DecodeField(value, msg, f, depth + 1);
      }
      path_.pop_back();
    }
  }

  void DecodeField(const YAML::Node& n, Message* msg, const FieldDescriptor* f, int depth) {
    const Reflection* r = msg->GetReflection();
    if (f->is_map()) {
      if (!Enter(n, depth)) return;
      if (n.Type() != YAML::NodeType::Map) {
        Add(n.Mark(), fmt::format("cannot unmarshal {} into map field {}", NodeKind(n), f->name()));
        return;
      }
      const auto* entry_d = f->message_type();
      for (auto it = n.begin(); it != n.end() && !stopped_; ++it) {
        if (it->first.Type() != YAML::NodeType::Scalar) {
          Add(it->first.Mark(), "mapping keys must be scalars");
          continue;
        }
        Message* entry = r->AddMessage(msg, f);
        const auto* key_f = entry_d->map_key();
        path_.back().key = key_f->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                               ? base::Quote(it->first.Scalar())
                               : it->first.Scalar();
        Record(it->second);
        SetScalar(it->first, entry, key_f, false, depth + 1);
        if (it->second.Type() != YAML::NodeType::Null) {
          DecodeValue(it->second, entry, entry_d->map_value(), false, depth + 1);
        }
        path_.back().key.reset();
      }
      return;
    }
    if (f->is_repeated()) {
      if (!Enter(n, depth)) return;
      if (n.Type() != YAML::NodeType::Sequence) {
        Add(n.Mark(),
            fmt::format("cannot unmarshal {} into list field {}", NodeKind(n), f->name()));
        return;
      }
      size_t i = 0;
      for (const auto& item : n) {
        if (stopped_) break;
        path_.back().index = i++;
        Record(item);
        if (item.Type() == YAML::NodeType::Null &&
            f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
          Add(item.Mark(), fmt::format("null is not allowed in list field {}", f->name()));
        } else {
          DecodeValue(item, msg, f, true, depth + 1);
        }
      }
      path_.back().index.reset();
      return;
    }
    DecodeValue(n, msg, f, false, depth);
  }

  // One value of `f`: the field itself or, with `add`, a new list element.
  void DecodeValue(const YAML::Node& n, Message* msg, const FieldDescriptor* f, bool add,
                   int depth) {
    const Reflection* r = msg->GetReflection();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      Message* sub = add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
      if (n.Type() == YAML::NodeType::Null) return;
      DecodeMessage(n, sub, depth);
      return;
    }
    if (!Enter(n, depth)) return;
    SetScalar(n, msg, f, add, depth);
  }

  void Bad(const YAML::Node& n, const FieldDescriptor* f, std::string_view type) {
    if (n.Type() == YAML::NodeType::Scalar) {
      Add(n.Mark(), fmt::format("cannot unmarshal {} into field {} of type {}",
                                base::Quote(n.Scalar()), f->name(), type));
    } else {
      Add(n.Mark(), fmt::format("cannot unmarshal {} into field {} of type {}", NodeKind(n),
                                f->name(), type));
    }
  }

  template <class T>
  static std::optional<T> AsInteger(const Scalar& s) {
    if (const auto* i = std::get_if<int64_t>(&s)) {
      if constexpr (std::is_signed_v<T>) {
        if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
          return std::nullopt;
      } else {
        if (*i < 0 || static_cast<uint64_t>(*i) > std::numeric_limits<T>::max())
          return std::nullopt;
      }
      return static_cast<T>(*i);
    }
    if (const auto* u = std::get_if<uint64_t>(&s)) {
      if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(*u);
    }
    if (const auto* d = std::get_if<double>(&s)) {
      if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
      if (*d < static_cast<double>(std::numeric_limits<T>::min()) ||
          *d >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::nullopt;
      return static_cast<T>(*d);
    }
    return std::nullopt;
  }

  void SetScalar(const YAML::Node& n, Message* msg, const FieldDescriptor* f, bool add, int depth) {
    (void)depth;
    const Reflection* r = msg->GetReflection();
    if (n.Type() != YAML::NodeType::Scalar) {
      if (n.Type() == YAML::NodeType::Null) return;
      Bad(n, f, f->type_name());
      return;
    }
    const std::string& text = n.Scalar();
    // Numbers and booleans may be written quoted too; their text is typed.
    Scalar typed = ResolvePlain(text);
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string raw;
          if (!google::protobuf::Base64Unescape(text, &raw)) return Bad(n, f, "bytes (base64)");
          add ? r->AddString(msg, f, raw) : r->SetString(msg, f, raw);
        } else {
          add ? r->AddString(msg, f, text) : r->SetString(msg, f, text);
        }
        return;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const auto* b = std::get_if<bool>(&typed);
        if (!b) return Bad(n, f, "bool");
        add ? r->AddBool(msg, f, *b) : r->SetBool(msg, f, *b);
        return;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        auto v = AsInteger<int32_t>(typed);
        if (!v) return Bad(n, f, "int32");
        add ? r->AddInt32(msg, f, *v) : r->SetInt32(msg, f, *v);
        return;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        auto v = AsInteger<int64_t>(typed);
        if (!v) return Bad(n, f, "int64");
        add ? r->AddInt64(msg, f, *v) : r->SetInt64(msg, f, *v);
        return;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        auto v = AsInteger<uint32_t>(typed);
        if (!v) return Bad(n, f, "uint32");
        add ? r->AddUInt32(msg, f, *v) : r->SetUInt32(msg, f, *v);
        return;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        auto v = AsInteger<uint64_t>(typed);
        if (!v) return Bad(n, f, "uint64");
        add ? r->AddUInt64(msg, f, *v) : r->SetUInt64(msg, f, *v);
        return;
      }
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double v;
        if (const auto* d = std::get_if<double>(&typed)) {
          v = *d;
        } else if (const auto* i = std::get_if<int64_t>(&typed)) {
          v = static_cast<double>(*i);
        } else if (const auto* u = std::get_if<uint64_t>(&typed)) {
          v = static_cast<double>(*u);
        } else {
          return Bad(n, f, f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? "float" : "double");
        }
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
          add ? r->AddFloat(msg, f, static_cast<float>(v))
              : r->SetFloat(msg, f, static_cast<float>(v));
        } else {
          add ? r->AddDouble(msg, f, v) : r->SetDouble(msg, f, v);
        }
        return;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        int number;
        if (const auto* v = e->FindValueByName(text)) {
          number = v->number();
        } else if (auto i = AsInteger<int32_t>(typed); i && IsPlain(n)) {
          number = *i;
        } else {
          std::string names;
          for (int k = 0; k < e->value_count(); ++k) {
            if (k > 0) names += ' ';
            names += e->value(k)->name();
          }
          Add(n.Mark(),
              fmt::format("unknown enum value {}, expected one of [{}]", base::Quote(text), names));
          return;
        }
        add ? r->AddEnumValue(msg, f, number) : r->SetEnumValue(msg, f, number);
        return;
      }
      default:
        Bad(n, f, f->type_name());
    }
  }

  // Messages with a JSON form of their own; true when `msg` is one of them.
  bool DecodeWellKnown(const YAML::Node& n, Message* msg, int depth) {
    const std::string& name = msg->GetDescriptor()->full_name();
    if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration") {
      bool ok = n.Type() == YAML::NodeType::Scalar &&
                (name == "google.protobuf.Timestamp"
                     ? google::protobuf::util::TimeUtil::FromString(
                           n.Scalar(), static_cast<google::protobuf::Timestamp*>(msg))
                     : google::protobuf::util::TimeUtil::FromString(
                           n.Scalar(), static_cast<google::protobuf::Duration*>(msg)));
      if (!ok) Add(n.Mark(), fmt::format("cannot unmarshal {} into {}", NodeKind(n), name));
      return true;
    }
    if (name.starts_with("google.protobuf.") && name.ends_with("Value") &&
        name != "google.protobuf.Value") {
      // The wrapper messages: their JSON form is the wrapped value.
      SetScalar(n, msg, msg->GetDescriptor()->FindFieldByNumber(1), false, depth);
      return true;
    }
    if (name == "google.protobuf.Struct" || name == "google.protobuf.Value" ||
        name == "google.protobuf.ListValue") {
      if (name == "google.protobuf.Struct" && n.Type() != YAML::NodeType::Map) {
        Add(n.Mark(), fmt::format("cannot unmarshal {} into {}", NodeKind(n), name));
        return true;
      }
      if (name == "google.protobuf.ListValue" && n.Type() != YAML::NodeType::Sequence) {
        Add(n.Mark(), fmt::format("cannot unmarshal {} into {}", NodeKind(n), name));
        return true;
      }
      google::protobuf::Value v;
      ToValue(n, &v, depth);
      if (name == "google.protobuf.Struct") {
        msg->CopyFrom(v.struct_value());
      } else if (name == "google.protobuf.ListValue") {
        msg->CopyFrom(v.list_value());
      } else {
        msg->CopyFrom(v);
      }
      return true;
    }
    if (name == "google.protobuf.Any") {
      Add(n.Mark(), "google.protobuf.Any values are not supported in documents");
      return true;
    }
    return false;
  }

  void ToValue(const YAML::Node& n, google::protobuf::Value* out, int depth) {
    if (!Enter(n, depth)) return;
    switch (n.Type()) {
      case YAML::NodeType::Scalar: {
        Scalar s = ResolveNode(n);
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, Null>) {
                out->set_null_value(google::protobuf::NULL_VALUE);
              } else if constexpr (std::is_same_v<T, bool>) {
                out->set_bool_value(v);
              } else if constexpr (std::is_same_v<T, std::string>) {
                out->set_string_value(v);
              } else {
                out->set_number_value(static_cast<double>(v));
              }
            },
            s);
        return;
      }
      case YAML::NodeType::Sequence: {
        auto* list = out->mutable_list_value();
        for (const auto& item : n) ToValue(item, list->add_values(), depth + 1);
        return;
      }
      case YAML::NodeType::Map: {
        auto* fields = out->mutable_struct_value()->mutable_fields();
        for (auto it = n.begin(); it != n.end(); ++it) {
          if (it->first.Type() != YAML::NodeType::Scalar) {
            Add(it->first.Mark(), "mapping keys must be scalars");
            continue;
          }
          ToValue(it->second, &(*fields)[it->first.Scalar()], depth + 1);
        }
        return;
      }
      default:
        out->set_null_value(google::protobuf::NULL_VALUE);
    }
  }

  std::vector<std::string> lines_;
  std::vector<Problem> problems_;
  std::map<std::string, YAML::Mark> marks_;
  std::vector<FieldStep> path_;
  YAML::Mark root_mark_;
  int64_t nodes_ = 0;
  bool stopped_ = false;
};

}  // namespace

Scalar ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Null{};
  static const std::map<std::string_view, bool> kBools = {
      {"y", true},    {"Y", true},      {"yes", true},    {"Yes", true},    {"YES", true},
      {"true", true}, {"True", true},   {"TRUE", true},   {"on", true},     {"On", true},
      {"ON", true},   {"n", false},     {"N", false},     {"no", false},    {"No", false},
      {"NO", false},  {"false", false}, {"False", false}, {"FALSE", false}, {"off", false},
      {"Off", false}, {"OFF", false}};
  if (auto it = kBools.find(s); it != kBools.end()) return it->second;

  static const RE2 kInt("[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0o?[0-7_]+|0|[1-9][0-9_]*)");
  re2::StringPiece sp(s.data(), s.size());
  if (RE2::FullMatch(sp, kInt)) {
    std::string digits;
    for (char c : s)
      if (c != '_') digits += c;
    bool neg = digits[0] == '-';
    size_t pos = (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
    int base = 10;
    if (digits.compare(pos, 2, "0b") == 0) {
      base = 2;
      pos += 2;
    } else if (digits.compare(pos, 2, "0x") == 0) {
      base = 16;
      pos += 2;
    } else if (digits.compare(pos, 2, "0o") == 0) {
      base = 8;
      pos += 2;
    } else if (digits.size() > pos + 1 && digits[pos] == '0') {
      base = 8;
      pos += 1;
    }
    std::string body = digits.substr(pos);
    if (!body.empty()) {
      errno = 0;
      char* end = nullptr;
      unsigned long long mag = std::strtoull(body.c_str(), &end, base);
      if (errno == 0 && end && *end == '\0') {
        if (!neg) {
          if (mag <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<int64_t>(mag);
          return static_cast<uint64_t>(mag);
        }
        if (mag <= static_cast<unsigned long long>(INT64_MAX) + 1ULL) {
          return mag == static_cast<unsigned long long>(INT64_MAX) + 1ULL
                     ? INT64_MIN
                     : -static_cast<int64_t>(mag);
        }
      }
      if (base == 10) return std::strtod(digits.c_str(), nullptr);
    }
  }
  static const RE2 kFloat("[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?");
  if (RE2::FullMatch(sp, kFloat)) {
    std::string digits;
    for (char c : s)
      if (c != '_') digits += c;
    return std::strtod(digits.c_str(), nullptr);
  }
  static const RE2 kInf("[-+]?\\.(inf|Inf|INF)");
  if (RE2::FullMatch(sp, kInf)) return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  static const RE2 kNan("\\.(nan|NaN|NAN)");
  if (RE2::FullMatch(sp, kNan)) return std::nan("");
  return std::string(s);
}

base::Status Parse(std::string_view text) {
  auto node = Load(text);
  if (!node) return base::Fail(node.error());
  return base::Ok();
}

base::Result<std::string> ToJson(std::string_view text) {
  auto node = TRY(Load(text));
  try {
    JsonConverter conv;
    auto json = TRY(conv.Convert(node, 0));
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Failf("yaml: {}", e.what());
  }
}

base::Status Decode(std::string_view text, Message* out, bool validate) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    Decoder d(text);
    d.AddProblem(e.mark, e.msg);
    return base::Fail(d.Report());
  } catch (const std::exception& e) {
    return base::Failf("yaml: {}", e.what());
  }
  if (auto m = QuoteCheck(text).Unclosed(root, 0)) {
    Decoder d(text);
    d.AddProblem(*m, "found unexpected end of stream while scanning a quoted scalar");
    return base::Fail(d.Report());
  }
  // yaml-cpp reports misuse of a node by throwing; none is expected here, but
  // a document must never escape as an exception.
  try {
    Decoder d(text);
    d.DecodeRoot(root, out);
    // An empty document is left to the caller's own validation step.
    if (validate && d.ok() && root.Type() != YAML::NodeType::Null)
      d.AddViolations(Violations(*out));
    if (!d.ok()) return base::Fail(d.Report());
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Failf("yaml: {}", e.what());
  }
}

}  // namespace qb::api::yaml
