/*
 * Builds map values and tells a template value's type name, its truth and its printed text. The
 * last three dispatch with std::visit over the variant a Value holds, through a local visitor with
 * one overload per alternative, so an alternative that no overload accepts fails to compile.
 * Missing and Nil give the same result in all three. Type names and printed forms follow Go's
 * notation, and Print recurses into lists and maps.
 */
#include <fmt/format.h>

#include "base/gotext.h"
#include "texttemplate/template.h"

namespace texttemplate {

Value Value::Object(std::map<std::string, Value> items) {
  Map m;
  m.items = std::move(items);
  return Value(std::move(m));
}

// Sets zero and type_name, which Object leaves at their defaults, so TypeName reports
// map[string]string here and the interface {} form for a map from Object.
Value Value::StringMap(const std::map<std::string, std::string>& items) {
  Map m;
  for (const auto& [k, v] : items) m.items.emplace(k, Value(v));
  m.zero = std::make_shared<const Value>(std::string());
  m.type_name = "map[string]string";
  return Value(std::move(m));
}

std::string Value::TypeName() const {
  struct V {
    std::string operator()(const Missing&) const { return "<nil>"; }
    std::string operator()(const Nil&) const { return "<nil>"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(const StringPtr&) const { return "string"; }
    std::string operator()(const ListPtr&) const { return "[]interface {}"; }
    std::string operator()(const MapPtr& m) const {
      return m->type_name.empty() ? "map[string]interface {}" : m->type_name;
    }
  };
  return std::visit(V{}, data_);
}

bool Value::Truth() const {
  struct V {
    bool operator()(const Missing&) const { return false; }
    bool operator()(const Nil&) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t i) const { return i != 0; }
    // NaN compares unequal to 0 and so counts as true, while -0.0 counts as false.
    bool operator()(double d) const { return d != 0; }
    bool operator()(const StringPtr& s) const { return !s->empty(); }
    bool operator()(const ListPtr& l) const { return !l->empty(); }
    bool operator()(const MapPtr& m) const { return !m->items.empty(); }
  };
  return std::visit(V{}, data_);
}

std::string Print(const Value& v) {
  struct V {
    std::string operator()(const Value::Missing&) const { return "<nil>"; }
    std::string operator()(const Value::Nil&) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return base::FormatFloat(d); }
    std::string operator()(const Value::StringPtr& s) const { return *s; }
    // Strings are not quoted inside a list, so one item "a b" and two items "a" and "b" both print
    // as [a b].
    std::string operator()(const Value::ListPtr& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l->size(); ++i) {
        if (i) out += ' ';
        out += Print((*l)[i]);
      }
      return out + "]";
    }
    // Items come out in the map's iteration order: a=1 and b=true give map[a:1 b:true].
    std::string operator()(const Value::MapPtr& m) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : m->items) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + Print(e);
      }
      return out + "]";
    }
  };
  return std::visit(V{}, v.data());
}

}  // namespace texttemplate
