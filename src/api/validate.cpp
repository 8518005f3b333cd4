#include "api/validate.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <re2/re2.h>

#include <cmath>
#include <string_view>

#include "api/cel.h"
#include "validate/rules.pb.h"

namespace qb::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Messages nest this deep at most before the validator stops descending; the
// wire decoder refuses deeper nesting anyway.
constexpr int kMaxDepth = 100;

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

template <class T>
std::string JoinList(const T& items, bool quote_text) {
  std::string out = "[";
  bool first = true;
  for (const auto& it : items) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_convertible_v<decltype(it), std::string_view>) {
      out += quote_text ? Quote(it) : std::string(it);
    } else {
      out += fmt::format("{}", it);
    }
  }
  return out + "]";
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

bool IsEmail(std::string_view s) {
  static const RE2 re(
      "^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
      "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string Num(double v, bool integral) {
  if (integral && std::isfinite(v)) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

class Checker {
 public:
  explicit Checker(std::vector<Violation>& out) : out_(out) {}

  void CheckMessage(const Message& m, int depth) {
    if (depth > kMaxDepth) return;
    const auto* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) CheckField(m, d->field(i), depth);
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const auto* o = d->oneof_decl(i);
      if (!o->options().HasExtension(qb::validate::oneof)) continue;
      if (!o->options().GetExtension(qb::validate::oneof).required()) continue;
      if (r->GetOneofFieldDescriptor(m, o) == nullptr) {
        path_.push_back({std::string(o->name())});
        Add("required", "exactly one field is required in oneof");
        path_.pop_back();
      }
    }
    if (d->options().HasExtension(qb::validate::message)) {
      for (const auto& rule : d->options().GetExtension(qb::validate::message).cel()) {
        CheckCel(rule, cel::EvalMessage(rule.expression(), m));
      }
    }
  }

 private:
  void Add(std::string id, std::string message) {
    out_.push_back(Violation{path_, std::move(id), std::move(message)});
  }

  void CheckCel(const qb::validate::Rule& rule, const base::Result<bool>& ok) {
    if (!ok) {
      Add(rule.id(), fmt::format("rule evaluation failed: {}", ok.error().Message()));
    } else if (!*ok) {
      Add(rule.id(), rule.message());
    }
  }

  void CheckField(const Message& m, const FieldDescriptor* f, int depth) {
    const qb::validate::FieldRules* rules = nullptr;
    if (f->options().HasExtension(qb::validate::field)) {
      rules = &f->options().GetExtension(qb::validate::field);
      if (rules->ignore() == qb::validate::IGNORE_ALWAYS) return;
    }
    const Reflection* r = m.GetReflection();
    path_.push_back({std::string(f->name())});
    if (f->is_repeated()) {
      CheckList(m, f, rules, depth);
    } else {
      bool set = r->HasField(m, f);
      const bool skip_zero = rules && rules->ignore() == qb::validate::IGNORE_IF_ZERO_VALUE;
      if (rules && rules->required() && !set) {
        Add("required", "value is required");
      } else if (set && skip_zero && IsZeroScalar(m, f)) {
        // An optional field set to its zero value counts as unset here.
      } else if (set || (!f->has_presence() && !skip_zero)) {
        if (rules) CheckValue(*rules, m, f, -1);
        if (set && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          CheckMessage(r->GetMessage(m, f), depth + 1);
        }
      }
    }
    path_.pop_back();
  }

  void CheckList(const Message& m, const FieldDescriptor* f, const qb::validate::FieldRules* rules,
                 int depth) {
    const Reflection* r = m.GetReflection();
    const int n = r->FieldSize(m, f);
    if (rules) {
      if (rules->required() && n == 0) {
        Add("required", "value is required");
        return;
      }
      if (n == 0 && rules->ignore() == qb::validate::IGNORE_IF_ZERO_VALUE) return;
      if (rules->has_repeated()) {
        const auto& rr = rules->repeated();
        if (rr.has_min_items() && static_cast<uint64_t>(n) < rr.min_items()) {
          Add("repeated.min_items",
              fmt::format("value must contain at least {} item(s)", rr.min_items()));
        }
        if (rr.has_max_items() && static_cast<uint64_t>(n) > rr.max_items()) {
          Add("repeated.max_items",
              fmt::format("value must contain no more than {} item(s)", rr.max_items()));
        }
      }
      for (const auto& rule : rules->cel()) {
        CheckCel(rule, cel::EvalField(rule.expression(), m, f));
      }
    }
    const bool is_map = f->is_map();
    for (int i = 0; i < n; ++i) {
      if (is_map) {
        const Message& entry = r->GetRepeatedMessage(m, f, i);
        const auto* key_f = entry.GetDescriptor()->map_key();
        const auto* val_f = entry.GetDescriptor()->map_value();
        const Reflection* er = entry.GetReflection();
        std::string key = key_f->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                              ? Quote(er->GetString(entry, key_f))
                              : MapKeyText(entry, key_f);
        path_.back().key = key;
        if (rules && rules->has_map() && rules->map().has_values()) {
          CheckValue(rules->map().values(), entry, val_f, -1);
        }
        if (val_f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          CheckMessage(er->GetMessage(entry, val_f), depth + 1);
        }
        path_.back().key.reset();
      } else {
        path_.back().index = static_cast<size_t>(i);
        if (rules && rules->has_repeated() && rules->repeated().has_items()) {
          CheckValue(rules->repeated().items(), m, f, i);
        }
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          CheckMessage(r->GetRepeatedMessage(m, f, i), depth + 1);
        }
        path_.back().index.reset();
      }
    }
  }

  static bool IsZeroScalar(const Message& m, const FieldDescriptor* f) {
    const Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        return r->GetString(m, f).empty();
      case FieldDescriptor::CPPTYPE_INT32:
        return r->GetInt32(m, f) == 0;
      case FieldDescriptor::CPPTYPE_INT64:
        return r->GetInt64(m, f) == 0;
      case FieldDescriptor::CPPTYPE_UINT32:
        return r->GetUInt32(m, f) == 0;
      case FieldDescriptor::CPPTYPE_UINT64:
        return r->GetUInt64(m, f) == 0;
      case FieldDescriptor::CPPTYPE_FLOAT:
        return r->GetFloat(m, f) == 0;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return r->GetDouble(m, f) == 0;
      case FieldDescriptor::CPPTYPE_BOOL:
        return !r->GetBool(m, f);
      case FieldDescriptor::CPPTYPE_ENUM:
        return r->GetEnumValue(m, f) == 0;
      default:
        return false;
    }
  }

  static std::string MapKeyText(const Message& entry, const FieldDescriptor* key_f) {
    const Reflection* r = entry.GetReflection();
    switch (key_f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(r->GetInt32(entry, key_f));
      case FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(r->GetInt64(entry, key_f));
      case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(r->GetUInt32(entry, key_f));
      case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(r->GetUInt64(entry, key_f));
      case FieldDescriptor::CPPTYPE_BOOL:
        return r->GetBool(entry, key_f) ? "true" : "false";
      default:
        return "?";
    }
  }

  // Applies `rules` to one value: the field itself (index < 0) or one list element.
  void CheckValue(const qb::validate::FieldRules& rules, const Message& m, const FieldDescriptor* f,
                  int index) {
    const Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string v = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          if (rules.has_bytes()) CheckBytes(rules.bytes(), v);
        } else if (rules.has_string()) {
          CheckString(rules.string(), v);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM:
        if (rules.has_enum_()) {
          CheckEnum(rules.enum_(), f,
                    rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
        }
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        if (rules.has_int32()) {
          CheckNumber("int32", rules.int32(),
                      rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), true);
        }
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        if (rules.has_int64()) {
          CheckNumber(
              "int64", rules.int64(),
              static_cast<double>(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)),
              true);
        }
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (rules.has_double_()) {
          CheckNumber("double", rules.double_(),
                      rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false);
        }
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (rules.has_bool_() && rules.bool_().has_const_()) {
          bool v = rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
          if (v != rules.bool_().const_()) {
            Add("bool.const", fmt::format("value must equal {}", rules.bool_().const_()));
          }
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (rules.has_double_() && !rep) CheckDuration(rules.double_(), r->GetMessage(m, f));
        break;
      default:
        break;
    }
    for (const auto& rule : rules.cel()) {
      CheckCel(rule, cel::EvalField(rule.expression(), m, f, index));
    }
  }

  void CheckString(const qb::validate::StringRules& s, const std::string& v) {
    if (s.has_const_() && v != s.const_()) {
      Add("string.const", fmt::format("value must equal `{}`", s.const_()));
    }
    if (s.has_min_len() && CodePoints(v) < s.min_len()) {
      Add("string.min_len",
          fmt::format("value length must be at least {} characters", s.min_len()));
    }
    if (s.has_max_len() && CodePoints(v) > s.max_len()) {
      Add("string.max_len", fmt::format("value length must be at most {} characters", s.max_len()));
    }
    if (s.has_max_bytes() && v.size() > s.max_bytes()) {
      Add("string.max_bytes", fmt::format("value length must be at most {} bytes", s.max_bytes()));
    }
    if (s.has_pattern()) {
      auto ok = cel::Matches(v, s.pattern());
      if (!ok || !*ok) {
        Add("string.pattern", fmt::format("value does not match regex pattern `{}`", s.pattern()));
      }
    }
    if (s.in_size() > 0 && std::find(s.in().begin(), s.in().end(), v) == s.in().end()) {
      Add("string.in", fmt::format("value must be in list {}", JoinList(s.in(), false)));
    }
    if (std::find(s.not_in().begin(), s.not_in().end(), v) != s.not_in().end()) {
      Add("string.not_in",
          fmt::format("value must not be in list {}", JoinList(s.not_in(), false)));
    }
    if (s.uuid()) {
      if (v.empty()) {
        Add("string.uuid_empty", "value is empty, which is not a valid UUID");
      } else if (!IsUuid(v)) {
        Add("string.uuid", "value must be a valid UUID");
      }
    }
    if (s.email()) {
      if (v.empty()) {
        Add("string.email_empty", "value is empty, which is not a valid email address");
      } else if (!IsEmail(v)) {
        Add("string.email", "value must be a valid email address");
      }
    }
  }

  // Number bounds on a google.protobuf.Duration field bound its length in
  // seconds, reported as the published rule set reports duration bounds.
  void CheckDuration(const qb::validate::NumberRules& n, const Message& v) {
    const Descriptor* desc = v.GetDescriptor();
    if (desc->full_name() != "google.protobuf.Duration") return;
    const Reflection* r = v.GetReflection();
    const double secs = static_cast<double>(r->GetInt64(v, desc->FindFieldByNumber(1))) +
                        r->GetInt32(v, desc->FindFieldByNumber(2)) / 1e9;
    auto bound = [](double b) { return fmt::format("{}s", b); };
    if (n.has_gt() && !(secs > n.gt()))
      Add("duration.gt", "value must be greater than " + bound(n.gt()));
    if (n.has_gte() && !(secs >= n.gte()))
      Add("duration.gte", "value must be greater than or equal to " + bound(n.gte()));
    if (n.has_lt() && !(secs < n.lt()))
      Add("duration.lt", "value must be less than " + bound(n.lt()));
    if (n.has_lte() && !(secs <= n.lte()))
      Add("duration.lte", "value must be less than or equal to " + bound(n.lte()));
  }

  void CheckBytes(const qb::validate::BytesRules& b, const std::string& v) {
    if (b.has_min_len() && v.size() < b.min_len()) {
      Add("bytes.min_len", fmt::format("value length must be at least {} bytes", b.min_len()));
    }
  }

  void CheckEnum(const qb::validate::EnumRules& e, const FieldDescriptor* f, int v) {
    if (e.has_const_() && v != e.const_()) {
      Add("enum.const", fmt::format("value must equal {}", e.const_()));
    }
    if (e.defined_only() && f->enum_type()->FindValueByNumber(v) == nullptr) {
      Add("enum.defined_only", "value must be one of the defined enum values");
    }
    if (e.in_size() > 0 && std::find(e.in().begin(), e.in().end(), v) == e.in().end()) {
      Add("enum.in", fmt::format("value must be in list {}", JoinList(e.in(), false)));
    }
    if (std::find(e.not_in().begin(), e.not_in().end(), v) != e.not_in().end()) {
      Add("enum.not_in", fmt::format("value must not be in list {}", JoinList(e.not_in(), false)));
    }
  }

  void CheckNumber(std::string_view type, const qb::validate::NumberRules& n, double v,
                   bool integral) {
    // Every comparison with NaN is false, so NaN fails any bound.
    if (n.has_gt() && !(v > n.gt())) {
      Add(fmt::format("{}.gt", type),
          fmt::format("value must be greater than {}", Num(n.gt(), integral)));
    }
    if (n.has_gte() && !(v >= n.gte())) {
      Add(fmt::format("{}.gte", type),
          fmt::format("value must be greater than or equal to {}", Num(n.gte(), integral)));
    }
    if (n.has_lt() && !(v < n.lt())) {
      Add(fmt::format("{}.lt", type),
          fmt::format("value must be less than {}", Num(n.lt(), integral)));
    }
    if (n.has_lte() && !(v <= n.lte())) {
      Add(fmt::format("{}.lte", type),
          fmt::format("value must be less than or equal to {}", Num(n.lte(), integral)));
    }
  }

  std::vector<Violation>& out_;
  std::vector<FieldStep> path_;
};

}  // namespace

std::string FormatFieldPath(const std::vector<FieldStep>& path) {
  std::string out;
  for (const auto& step : path) {
    if (!out.empty()) out += '.';
    out += step.field;
    if (step.index) out += fmt::format("[{}]", *step.index);
    if (step.key) out += fmt::format("[{}]", *step.key);
  }
  return out;
}

std::string Violation::FieldPath() const { return FormatFieldPath(path); }

std::string Violation::Text() const {
  std::string out = FieldPath();
  if (!out.empty()) out += ": ";
  if (!message.empty()) {
    out += message;
  } else if (!rule_id.empty()) {
    out += "[" + rule_id + "]";
  } else {
    out += "[unknown]";
  }
  return out;
}

std::vector<Violation> Violations(const Message& msg) {
  std::vector<Violation> out;
  Checker(out).CheckMessage(msg, 0);
  return out;
}

std::string ViolationsText(const std::vector<Violation>& violations) {
  if (violations.empty()) return "";
  if (violations.size() == 1) return "validation error: " + violations[0].Text();
  std::string out = "validation errors:";
  for (const auto& v : violations) out += "\n - " + v.Text();
  return out;
}

base::Status Validate(const Message& msg) {
  auto violations = Violations(msg);
  if (violations.empty()) return base::Ok();
  std::string text = ViolationsText(violations);
  return base::Fail(
      base::Error::WithPayload(ValidationError{std::move(violations)}, std::move(text)));
}

}  // namespace qb::api
