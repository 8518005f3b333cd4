#include "admin/schema.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "base/gotext.h"
#include "frame/color.h"
#include "frame/output.h"

namespace qb::admin {

namespace {

// Deeper than any schema a person writes; far below what the stack holds.
constexpr int kMaxFlattenDepth = 512;

struct Flattener {
  SchemaPropertiesMap* props;
  std::set<const void*> visited;

  base::Status Walk(const jsonschema::SchemaNode& node, int depth) {
    if (!node.Valid()) return base::Ok();
    if (depth > kMaxFlattenDepth)
      return base::Failf("schema nesting exceeds the maximum depth of {}", kMaxFlattenDepth);
    // A subschema already flattened adds nothing new: this also ends the
    // branches of a cyclic "$ref".
    if (!visited.insert(node.Id()).second) return base::Ok();
    if (auto ref = node.Ref()) return Walk(*ref, depth + 1);
    for (const auto& part : node.AllOf()) TRY(Walk(part, depth + 1));
    auto properties = node.Properties();
    if (properties.empty()) return base::Ok();
    auto required_list = node.Required();
    std::set<std::string> required(required_list.begin(), required_list.end());
    for (const auto& [name, sub] : properties) {
      TRY(Walk(sub, depth + 1));
      SchemaProperty p;
      p.name = name;
      auto types = sub.Types();
      p.type = types.empty() ? "" : types.front();
      p.required = required.count(name) > 0;
      p.description = sub.Description();
      p.format = sub.Format();
      if (!p.required) {
        if (auto d = sub.Default()) p.default_value = DefaultText(*d);
      }
      (*props)[name] = std::move(p);
    }
    return base::Ok();
  }

  // Numbers as written, true or false, text without its quotes; lists and
  // objects as their JSON text.
  static std::string DefaultText(const std::string& json_text) {
    if (!json_text.empty() && json_text.front() == '"') {
      auto j = base::ParseJSON(json_text);
      if (j && j->is_string()) return j->get<std::string>();
    }
    return json_text;
  }
};

std::string Yellow(const std::string& s, bool color) {
  return color ? "\x1b[93m" + s + "\x1b[0m" : s;
}

bool ParseGoBool(const std::string& v, bool* out) {
  static const std::set<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(v)) return *out = true, true;
  if (no.count(v)) return *out = false, true;
  return false;
}

bool ParseFloat32(const std::string& v, double* out) {
  if (v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return false;
  errno = 0;
  char* end = nullptr;
  float f = std::strtof(v.c_str(), &end);
  if (end != v.c_str() + v.size() || errno == ERANGE) return false;
  *out = static_cast<double>(f);
  return true;
}

bool ParseInt64(const std::string& v, int64_t* out) {
  std::string_view s = v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Json ToJson(const JSONSchema& v) { return {{"schema", v.raw}}; }

base::Result<jsonschema::Schema> CompileJSONSchema(const std::string& raw) {
  jsonschema::Compiler compiler(
      {.default_draft = jsonschema::Draft::kDraft2020, .format = jsonschema::FormatMode::kAssert});
  if (auto st = compiler.AddResource("schema.json", raw); !st)
    return base::Fail(base::Wrap("failed to compile schema", st.error()));
  return compiler.Compile("schema.json");
}

base::Status CalculatePropertiesMap(const jsonschema::Schema& schema, SchemaPropertiesMap* props) {
  if (!props) return base::Ok();
  Flattener f{props, {}};
  return f.Walk(schema.Root(), 0);
}

base::Result<base::Json> ParseKeyValOpts(const std::vector<std::string>& opts,
                                         const SchemaPropertiesMap& props) {
  std::map<std::string, std::string> raw;
  for (const auto& o : opts) {
    auto eq = o.find('=');
    if (eq == std::string::npos)
      return base::Failf("invalid option {}, the expected format is key=value", base::Quote(o));
    raw[o.substr(0, eq)] = o.substr(eq + 1);
  }
  base::Json out = base::Json::object();
  for (const auto& [k, v] : raw) {
    auto p = props.find(k);
    std::string type = p == props.end() ? "string" : p->second.type;
    auto wrong = [&] {
      return base::Failf("invalid option {}, the expected format is {}", base::Quote(v),
                         base::Quote(type));
    };
    if (type == "number") {
      double d;
      if (!ParseFloat32(v, &d)) return wrong();
      out[k] = d;
    } else if (type == "integer") {
      int64_t i;
      if (!ParseInt64(v, &i)) return wrong();
      out[k] = i;
    } else if (type == "boolean") {
      bool b;
      if (!ParseGoBool(v, &b)) return wrong();
      out[k] = b;
    } else {
      out[k] = v;
    }
  }
  return out;
}

base::Result<base::Json> ParseAndValidateOpts(const std::vector<std::string>& opts,
                                              const JSONSchema& schema) {
  auto m = ParseKeyValOpts(opts, schema.properties);
  if (!m) return base::Fail(base::Wrap("failed to parse options", m.error()));
  if (!schema.parsed) return base::Fail("the schema is not compiled");
  auto st = schema.parsed->Validate(jsonschema::FromJson(*m));
  if (!st) {
    if (const auto* v = base::As<jsonschema::ValidationError>(st.error())) {
      auto list = jsonschema::BasicList(*v);
      if (!list.empty()) return base::Fail(list.back()->message);
    }
    return base::Fail(st.error());
  }
  return *m;
}

base::Status RenderSchemaTable(const std::string& title, const SchemaPropertiesMap& props) {
  if (props.empty()) return base::Ok();
  bool color = frame::TableColorEnabled();
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->SetTitle(title);
  t->AppendHeader({"Field", "Type", "Required", "Description"});
  for (const auto& [name, p] : props) {  // a std::map: names in byte order
    std::string type = p.format.empty() ? p.type : fmt::format("{} ({})", p.type, p.format);
    std::string required = p.required ? "Yes" : "No";
    if (!p.required && !p.default_value.empty())
      required = fmt::format("{} (default: {})", required, p.default_value);
    if (p.required)
      t->AppendRow(
          {Yellow(name, color), Yellow(type, color), Yellow(required, color), p.description});
    else
      t->AppendRow({name, type, required, p.description});
  }
  t->Render();
  return base::Ok();
}

base::Status RenderSchemaRaw(const std::string& title, const std::string& raw) {
  auto j = base::ParseJSON(raw);
  if (!j) return base::Fail(j.error());
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->SetTitle(title);
  t->AppendRow({j->dump(2)});
  t->Render();
  return base::Ok();
}

}  // namespace qb::admin
