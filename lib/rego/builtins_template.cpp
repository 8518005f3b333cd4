// strings.render_template: the text-template language over the variables
// object, with missing keys an error. The variables reach the templates as
// JSON values do: numbers as their JSON text (so every number is true and
// compares as text), null as nil, arrays and sets as lists, objects as maps.
// A rendering runs within the evaluation's deadline and memory budget.
#include "base/gotext.h"
#include "rego/builtins_impl.h"
#include "texttemplate/template.h"

namespace rego {

namespace {

texttemplate::Value TemplateValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return texttemplate::Value(texttemplate::Value::Nil{});
    case Kind::kBool:
      return texttemplate::Value(v.AsBool());
    case Kind::kString:
      return texttemplate::Value(v.AsString());
    case Kind::kArray:
    case Kind::kSet: {
      texttemplate::List items;
      for (const auto& x : v.Items()) items.push_back(TemplateValue(x));
      return texttemplate::Value(std::move(items));
    }
    case Kind::kObject: {
      std::map<std::string, texttemplate::Value> fields;
      for (const auto& [k, x] : v.Fields())
        fields[k.Is(Kind::kString) ? k.AsString() : k.ToString()] = TemplateValue(x);
      return texttemplate::Value::Object(std::move(fields));
    }
    default:
      return texttemplate::Value(v.ToString());
  }
}

}  // namespace

void RegisterTemplateBuiltins(BuiltinRegistry* r) {
  Def(r, "strings.render_template", {"string", "object"}, "string", [](Ctx& ctx, Args a) -> Out {
    REGO_STR(0);
    REGO_KIND(1, Kind::kObject, "object");
    texttemplate::Options options;
    options.missing_key = texttemplate::MissingKey::kError;
    options.deadline = ctx.deadline;
    options.cancel = ctx.cancel;
    auto tmpl = TRY(texttemplate::Template::Parse("template", a[0].AsString(), options));
    return Value::Str(TRY(tmpl.Execute(TemplateValue(a[1]))));
  });
}

}  // namespace rego
