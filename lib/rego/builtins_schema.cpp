// json.verify_schema and json.match_schema on the JSON Schema validator.
//
// Results keep the reference's shapes: verify_schema gives [true, null] or
// [false, "jsonschema: ..."]; match_schema gives [valid, errors] with one
// {"error", "type", "field", "desc"} object per failure, worded as the
// reference words them ("(Root): Array must have at least 1 items").
// Schemas name their draft with "$schema" (draft 6 is read as draft 7);
// without one they are read as draft 7, the closest to the reference's
// mixed reading. Formats are asserted whatever the draft, as the reference
// does. Nothing is fetched: a "$ref" outside the schema fails compilation.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "jsonschema/jsonschema.h"
#include "jsonschema/uri.h"
#include "rego/builtins_impl.h"
#include "rego/json.h"

namespace rego {

namespace {

// Nesting allowed in schemas, documents and evaluation, as the validator
// allows by default.
constexpr size_t kSchemaMaxDepth = 1000;
// Address under which the compiler registers the schema text. Keyword locations in failures come
// back absolute against it, so CompileSchema and IsSchemaBase have to use the same constant.
constexpr std::string_view kSchemaUri = "mem:///schema.json";

// The JSON text of a built-in operand: a string holds JSON text, an object
// is written out. The reference takes nothing else, an array neither (a
// document that is an array is given as its JSON text).
base::Result<std::string> SchemaOperandText(const Value& v) {
  // A string operand is parsed just to check it. The parsed value is dropped and the text is
  // returned unchanged, so numbers keep their spelling for the schema library, which parses the
  // text again.
  if (v.Is(Kind::kString)) {
    JsonReadOptions opts;
    opts.max_depth = int(kSchemaMaxDepth);
    // The depth fault is recognised by words in the parser's message. Changing that wording in
    // ParseJson would turn this case into the general "invalid JSON string".
    auto parsed = ParseJson(v.AsString(), opts);
    // Too deep is said as such; any other fault as the reference says it.
    if (!parsed && parsed.error().Message().find("nesting depth") != std::string::npos)
      return base::Fail(parsed.error());
    if (!parsed) return base::Fail("invalid JSON string");
    return v.AsString();
  }
  if (v.Is(Kind::kObject)) return v.ToJson();
  return base::Fail("wrong type, expected string or object");
}

// Outcome of one compilation, shared through the cache. Callers test error before they touch
// schema, which stays default-constructed after a failure; doc is already set when a failure comes
// after parsing.
struct CompiledSchema {
  std::string error;  // why compilation failed; empty when it did not
  jsonschema::Schema schema;
  std::shared_ptr<const jsonschema::Document> doc;  // the schema, for keyword values
};

// Compiles a schema through a cache keyed by the exact text, so two texts that differ in
// whitespace are separate entries. A failure is returned as an ordinary entry with error filled
// in, never as a null pointer.
std::shared_ptr<const CompiledSchema> CompileSchema(const std::string& text) {
  static PatternCache<CompiledSchema> cache;
  return cache.Get(text, [&] {
    auto out = std::make_shared<CompiledSchema>();
    // Parsed here as well as by the compiler because the error texts quote keyword values, and
    // ErrorMapper looks those up in this document by pointer.
    auto doc = jsonschema::Document::Parse(text, {.max_depth = kSchemaMaxDepth});
    if (!doc) {
      out->error = doc.error().Message();
      return std::shared_ptr<const CompiledSchema>(out);
    }
    out->doc = *doc;
    jsonschema::Compiler compiler({.default_draft = jsonschema::Draft::kDraft7,
                                   .format = jsonschema::FormatMode::kAssert,
                                   .max_depth = kSchemaMaxDepth});
    base::Status added = compiler.AddResource(kSchemaUri, text);
    if (!added) {
      out->error = added.error().Message();
      return std::shared_ptr<const CompiledSchema>(out);
    }
    auto schema = compiler.Compile(kSchemaUri);
    if (!schema)
      out->error = schema.error().Message();
    else
      out->schema = std::move(*schema);
    return std::shared_ptr<const CompiledSchema>(out);
  });
}

// Follows the first count tokens down from v and gives an invalid Instance as soon as one does not
// resolve. A count below tokens.size() yields an ancestor: for /properties/a/minimum, a count of 2
// gives the schema of "a".
jsonschema::Instance ResolvePointer(jsonschema::Instance v, const std::vector<std::string>& tokens,
                                    size_t count) {
  for (size_t i = 0; i < count && v.Valid(); ++i) {
    if (v.GetKind() == jsonschema::Kind::kObject) {
      v = v.Find(tokens[i]);
    } else if (v.GetKind() == jsonschema::Kind::kArray) {
      const std::string& t = tokens[i];
      // Nine digits at most keep std::stoul from throwing and the index within 999999999. Signs,
      // blanks and the "-" token are refused by the digit test.
      if (t.empty() || !std::all_of(t.begin(), t.end(), ::isdigit) || t.size() > 9) return {};
      size_t idx = std::stoul(t);
      if (idx >= v.Size()) return {};
      v = v.Item(idx);
    } else {
      // A scalar has no children, so a token left over at this point cannot resolve.
      return {};
    }
  }
  return v;
}

// JSON text of a value of the schema or document, as the reference prints
// the allowed values of enum and const.
std::string SchemaInstanceJson(jsonschema::Instance v, size_t depth = 0) {
  using jsonschema::Kind;
  // NumberText may return a view into this buffer, so the number case copies the view into a
  // string before the buffer goes away.
  std::string scratch;
  if (depth > kSchemaMaxDepth) return "";
  switch (v.GetKind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return v.Boolean() ? "true" : "false";
    case Kind::kNumber:
      return std::string(v.NumberText(scratch));
    case Kind::kString:
      // Strings and object keys go through Value's JSON writer, which does the quoting and
      // escaping.
      return Value::Str(std::string(v.String())).ToJson();
    case Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.Size(); ++i) {
        if (i) out += ",";
        out += SchemaInstanceJson(v.Item(i), depth + 1);
      }
      return out + "]";
    }
    case Kind::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < v.Size(); ++i) {
        if (i) out += ",";
        out += Value::Str(std::string(v.Key(i))).ToJson() + ":" +
               SchemaInstanceJson(v.Member(i), depth + 1);
      }
      return out + "}";
    }
    default:
      return "";
  }
}

// The reference's type names: an integral number is an "integer".
std::string SchemaGivenType(jsonschema::Instance v) {
  if (!v.Valid()) return "undefined";
  if (v.GetKind() == jsonschema::Kind::kNumber) {
    std::string scratch;
    std::string_view t = v.NumberText(scratch);
    size_t dot = t.find('.');
    // With an exponent the text alone does not tell, so the value decides: "1e2" is 100 and an
    // integer, "15e-1" is 1.5 and a number. A value that overflows to infinity counts as a number.
    if (t.find_first_of("eE") != std::string_view::npos) {
      double d = std::strtod(std::string(t).c_str(), nullptr);
      return std::isfinite(d) && d == std::trunc(d) ? "integer" : "number";
    }
    if (dot == std::string_view::npos) return "integer";
    // Only zeros after the point still make an integer: "2.0" is one, "2.50" is not.
    return t.find_first_not_of('0', dot + 1) == std::string_view::npos ? "integer" : "number";
  }
  return jsonschema::KindName(v.GetKind());
}

// Joins the first count tokens with dots: {"items", "0", "id"} gives "items.0.id", and a count of
// 2 gives "items.0". The caller keeps count within tokens.size().
std::string SchemaFieldPath(const std::vector<std::string>& tokens, size_t count) {
  if (count == 0) return "(Root)";
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "." : "") + tokens[i];
  return out;
}

// One failure in the reference's terms. The "error" text of the result is built later from field
// and desc, so desc does not carry the field prefix.
struct SchemaError {
  std::string type, field, desc;
};

// Flattens the validator's tree of failures into a list of SchemaError. Use one mapper for one
// validation: seen_ remembers which allOf, then and else errors were already given, across all
// calls of Unit.
class ErrorMapper {
 public:
  ErrorMapper(const CompiledSchema& s, jsonschema::Instance doc) : schema_(s), doc_(doc) {}

  // Walks the tree depth first. A unit with causes is a mere container and is replaced by them,
  // except for anyOf and oneOf, which have an error of their own. A unit without causes becomes
  // text here.
  void Unit(const jsonschema::OutputUnit& u, std::vector<SchemaError>* out) {
    std::vector<std::string> kw = jsonschema::uri::SplitPointer(u.keyword_location);
    std::string keyword = kw.empty() ? "" : kw.back();
    if (!u.causes.empty() && keyword != "anyOf" && keyword != "oneOf") {
      for (const auto& c : u.causes) Unit(c, out);
      return;
    }
    std::vector<std::string> inst = jsonschema::uri::SplitPointer(u.instance_location);
    // Runs before the unit's own error is added, so an enclosing allOf, then or else is listed
    // ahead of the failure inside it.
    Wrappers(kw, inst, out);
    if (keyword == "anyOf" || keyword == "oneOf") {
      Branches(u, keyword, out);
      return;
    }
    jsonschema::Instance value = ResolvePointer(doc_, inst, inst.size());
    // The value the schema gives the failed keyword, such as the 3 of "minItems": 3. It is invalid
    // when the location lies outside this schema; the branches below then test for that or print
    // "?".
    jsonschema::Instance sv = KeywordValue(u);
    jsonschema::Instance parent = KeywordParent(u);
    std::string field = SchemaFieldPath(inst, inst.size());
    // depth is how many instance tokens make up the reported field. Passing one less than the full
    // count reports the failure at the parent.
    auto add = [&](std::string type, std::string desc, size_t depth) {
      out->push_back({std::move(type), SchemaFieldPath(inst, depth), std::move(desc)});
    };
    auto num = [&](jsonschema::Instance v) { return v.Valid() ? SchemaInstanceJson(v) : "?"; };
    size_t here = inst.size();
    // Tested ahead of the keyword itself. For /propertyNames/maxLength the last token is
    // maxLength, which would otherwise be reported as a string that is too long, although it is
    // the property's name that failed.
    if (HasKeyword(kw, "propertyNames")) {
      add("invalid_property_name",
          fmt::format("Property name of \"{}\" does not match", QuotedPrefix(u.message)), here);
    } else if (keyword == "type" && sv.Valid()) {
      std::string expected;
      // A list of types is printed in brackets without blanks: ["string", "null"] becomes
      // "[string,null]".
      if (sv.GetKind() == jsonschema::Kind::kArray) {
        for (size_t i = 0; i < sv.Size(); ++i)
          expected += (i ? "," : "") + std::string(sv.Item(i).String());
        expected = "[" + expected + "]";
      } else {
        expected = std::string(sv.String());
      }
      add("invalid_type",
          fmt::format("Invalid type. Expected: {}, given: {}", expected, SchemaGivenType(value)),
          here);
    } else if (keyword == "required" && sv.Valid() && value.Valid()) {
      // The validator's one failure becomes one error per absent name, all at the object. With
      // required ["a", "b", "c"] and the value {"b": 1}, the errors are "a is required" and "c is
      // required".
      for (size_t i = 0; i < sv.Size(); ++i) {
        std::string name(sv.Item(i).String());
        if (!value.Find(name).Valid()) add("required", name + " is required", here);
      }
    } else if (keyword == "minItems") {
      add("array_min_items", fmt::format("Array must have at least {} items", num(sv)), here);
    } else if (keyword == "maxItems") {
      add("array_max_items", fmt::format("Array must have at most {} items", num(sv)), here);
    } else if (keyword == "uniqueItems") {
      add("unique", Unique(value), here);
    } else if (keyword == "minLength") {
      add("string_gte", fmt::format("String length must be greater than or equal to {}", num(sv)),
          here);
    } else if (keyword == "maxLength") {
      add("string_lte", fmt::format("String length must be less than or equal to {}", num(sv)),
          here);
    } else if (keyword == "pattern") {
      add("pattern", fmt::format("Does not match pattern '{}'", sv.Valid() ? sv.String() : ""),
          here);
    } else if (keyword == "format") {
      add("format", fmt::format("Does not match format '{}'", sv.Valid() ? sv.String() : ""), here);
    } else if (keyword == "enum" && sv.Valid()) {
      std::string allowed;
      for (size_t i = 0; i < sv.Size(); ++i)
        allowed += (i ? ", " : "") + SchemaInstanceJson(sv.Item(i));
      // The description starts with the field itself, so the "error" text names it twice, as in
      // "(Root): (Root) must be one of the following: 1, 2".
      add("enum", fmt::format("{} must be one of the following: {}", field, allowed), here);
    } else if (keyword == "const") {
      add("const", fmt::format("{} does not match: {}", field, num(sv)), here);
    } else if (keyword == "multipleOf") {
      add("multiple_of", fmt::format("Must be a multiple of {}", num(sv)), here);
    } else if (keyword == "minimum" || keyword == "exclusiveMinimum" || keyword == "maximum" ||
               keyword == "exclusiveMaximum") {
      bool lower = keyword == "minimum" || keyword == "exclusiveMinimum";
      const char* bound_kw = lower ? "minimum" : "maximum";
      const char* flag_kw = lower ? "exclusiveMinimum" : "exclusiveMaximum";
      // Draft 4 writes an exclusive bound as a flag beside the bound.
      jsonschema::Instance flag = parent.Valid() ? parent.Find(flag_kw) : jsonschema::Instance();
      // In later drafts exclusiveMinimum is a number, so it counts as a flag only when it is a
      // boolean true next to the bound.
      bool flagged = flag.Valid() && flag.GetKind() == jsonschema::Kind::kBoolean && flag.Boolean();
      bool exclusive = keyword == flag_kw || flagged;
      // If the failed keyword is the boolean flag, its own value is no limit to print, and the
      // number is taken from the minimum or maximum beside it.
      jsonschema::Instance bound =
          sv.GetKind() == jsonschema::Kind::kBoolean && parent.Valid() ? parent.Find(bound_kw) : sv;
      // Indexed by two booleans, first lower, then exclusive. A failed "minimum": 5 without a flag
      // selects [1][0] and gives "Must be greater than or equal to 5".
      static constexpr std::pair<const char*, const char*> kTexts[2][2] = {
          {{"number_lte", "Must be less than or equal to {}"},
           {"number_lt", "Must be less than {}"}},
          {{"number_gte", "Must be greater than or equal to {}"},
           {"number_gt", "Must be greater than {}"}}};
      const auto& [type, text] = kTexts[lower][exclusive];
      // The text is picked at run time, so fmt::runtime is needed to get past fmt's compile-time
      // check of format strings.
      add(type, fmt::format(fmt::runtime(text), num(bound)), here);
    } else if (keyword == "minProperties") {
      add("array_min_properties", fmt::format("Must have at least {} properties", num(sv)), here);
    } else if (keyword == "maxProperties") {
      add("array_max_properties", fmt::format("Must have at most {} properties", num(sv)), here);
    } else if (keyword == "additionalProperties" && !inst.empty()) {
      // Reported at the object, naming the property.
      add("additional_property_not_allowed",
          fmt::format("Additional property {} is not allowed", inst.back()), here - 1);
    } else if ((keyword == "additionalItems" || keyword == "items") && !inst.empty()) {
      // The instance location ends in the index of the surplus item, so the array is one token up.
      // The test for a non-empty inst keeps here - 1 from wrapping around.
      add("array_no_additional_items", "No additional items allowed on array", here - 1);
    } else if (keyword == "not") {
      add("number_not", "Must not validate the schema (not)", here);
    } else if (keyword == "contains" || keyword == "minContains") {
      add("contains", "At least one of the items must match", here);
    } else if (kw.size() >= 2 &&
               (kw[kw.size() - 2] == "dependencies" || kw[kw.size() - 2] == "dependentRequired")) {
      // Below these two keywords the last token is the name of the present property, as in
      // /dependencies/a, which is why the condition looks at the token before it.
      add("missing_dependency", Dependency(u.message), here);

    } else if (u.message == "no value is allowed here") {
      add("false", "False always fails validation", here);
    } else {
      // Whatever has no wording above keeps the validator's message, with the keyword as type.
      // This also takes in type, required and enum failures whose values could not be looked up.
      add(keyword.empty() ? "internal" : keyword, u.message, here);
    }
  }

 private:
  // anyOf and oneOf fail as a whole, followed by the failures of the branch
  // that came closest, as the reference reports them: a branch whose type
  // fits the value beats one whose type does not (the reference scores a
  // branch by what it matched), then fewer failures, then the first.
  void Branches(const jsonschema::OutputUnit& u, const std::string& keyword,
                std::vector<SchemaError>* out) {
    std::vector<std::string> inst = jsonschema::uri::SplitPointer(u.instance_location);
    std::string field = SchemaFieldPath(inst, inst.size());
    out->push_back({keyword == "anyOf" ? "number_any_of" : "number_one_of", field,
                    keyword == "anyOf" ? "Must validate at least one schema (anyOf)"
                                       : "Must validate one and only one schema (oneOf)"});
    // A branch is judged by type errors at the field of the anyOf or oneOf itself. A wrong type
    // deeper in the value does not count against it.
    auto type_fits = [&](const std::vector<SchemaError>& errors) {
      return std::none_of(errors.begin(), errors.end(), [&](const SchemaError& e) {
        return e.type == "invalid_type" && e.field == field;
      });
    };
    std::vector<SchemaError> best;
    bool have = false, best_fits = false;
    for (const auto& c : u.causes) {
      std::vector<SchemaError> branch;
      Unit(c, &branch);
      // A branch that yields no errors has nothing to show, and with a size of zero it would beat
      // the others.
      if (branch.empty()) continue;
      bool fits = type_fits(branch);
      // Say three branches give 1 error with the wrong type, 3 with a fitting type and 2 with a
      // fitting type. The first is taken, the second replaces it on type, the third on count. The
      // strict comparison leaves the earlier one in place on a tie.
      bool better =
          !have || (fits && !best_fits) || (fits == best_fits && branch.size() < best.size());
      if (better) best = std::move(branch), have = true, best_fits = fits;
    }
    for (auto& e : best) out->push_back(std::move(e));
  }

  // allOf, then and else fail as a whole besides the failures inside them:
  // one error at the instance they apply to, once per keyword.
  void Wrappers(const std::vector<std::string>& kw, const std::vector<std::string>& inst,
                std::vector<SchemaError>* out) {
    // A failure states where it happened, not where the enclosing allOf applies, so that place is
    // found by counting keywords that step into the instance. In /properties/a/allOf/0/minimum,
    // properties counts one, so the allOf belongs to "a".
    size_t depth = 0;  // instance tokens consumed so far
    for (size_t i = 0; i < kw.size(); ++i) {
      const std::string& t = kw[i];
      bool consumes = t == "properties" || t == "patternProperties" || t == "items" ||
                      t == "prefixItems" || t == "additionalItems" || t == "additionalProperties" ||
                      t == "unevaluatedItems" || t == "unevaluatedProperties" || t == "contains";
      // The keyword needs a token after it, meaning the failure lies inside it. The depth test
      // keeps SchemaFieldPath from reading past the end of inst.
      if ((t == "allOf" || t == "then" || t == "else") && i + 1 < kw.size() &&
          depth <= inst.size()) {
        std::string field = SchemaFieldPath(inst, depth);
        // The key joins the field and the keyword path up to this token. Two failures under one
        // allOf at one place thus give a single error, while the same allOf applied to two array
        // items gives two.
        if (seen_.insert(field + "\n" + JoinTokens(kw, i)).second) {
          if (t == "allOf")
            out->push_back({"number_all_of", field, "Must validate all the schemas (allOf)"});
          else if (t == "then")
            out->push_back({"condition_then", field, "Must validate \"then\" as \"if\" was valid"});
          else
            out->push_back(
                {"condition_else", field, "Must validate \"else\" as \"if\" was not valid"});
        }
      }
      if (consumes) ++depth;
      // Steps over the name or index, so a property that is called "then" or "items" is not read
      // as a keyword.
      if (TakesName(kw, i)) ++i;
    }
  }
  // Whether the keyword at kw[i] is followed by a property name or an index
  // rather than by a keyword.
  static bool TakesName(const std::vector<std::string>& kw, size_t i) {
    // "items" is the ambiguous one: it holds either one schema, as in /items/type, or a list of
    // them, as in /items/0/type. Only in the second form is the next token skipped.
    const std::string& t = kw[i];
    return t == "properties" || t == "patternProperties" || t == "dependencies" ||
           t == "dependentSchemas" || t == "allOf" || t == "anyOf" || t == "oneOf" ||
           t == "prefixItems" || (t == "items" && i + 1 < kw.size() && IsIndex(kw[i + 1]));
  }
  // Searches keyword positions alone: in /properties/propertyNames/type the middle token is a
  // property's name and does not match.
  static bool HasKeyword(const std::vector<std::string>& kw, std::string_view name) {
    for (size_t i = 0; i < kw.size(); ++i) {
      if (kw[i] == name) return true;
      if (TakesName(kw, i)) ++i;
    }
    return false;
  }
  static bool IsIndex(const std::string& t) {
    return !t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), ::isdigit);
  }
  // Includes the token at upto, so the path ends with the keyword being reported.
  static std::string JoinTokens(const std::vector<std::string>& kw, size_t upto) {
    std::string out;
    for (size_t i = 0; i <= upto && i < kw.size(); ++i) out += "/" + kw[i];
    return out;
  }

  // Uses the absolute location because the plain one runs through "$ref" as evaluated, and such a
  // path does not exist in the schema document.
  jsonschema::Instance KeywordValue(const jsonschema::OutputUnit& u) const {
    auto [base, tokens] = AbsoluteTokens(u);
    if (!IsSchemaBase(base)) return {};
    return ResolvePointer(schema_.doc->Root(), tokens, tokens.size());
  }
  // The schema object that holds the keyword, used to read neighbours such as the draft 4 flags.
  // An empty token list is refused because size() - 1 would wrap.
  jsonschema::Instance KeywordParent(const jsonschema::OutputUnit& u) const {
    auto [base, tokens] = AbsoluteTokens(u);
    if (!IsSchemaBase(base) || tokens.empty()) return {};
    return ResolvePointer(schema_.doc->Root(), tokens, tokens.size() - 1);
  }
  // The schema's own URI: where it was registered, or the "$id" it gives
  // itself (keyword locations are absolute against that).
  bool IsSchemaBase(std::string_view base) const {
    if (base == kSchemaUri) return true;
    jsonschema::Instance id = schema_.doc->Root().GetKind() == jsonschema::Kind::kObject
                                  ? schema_.doc->Root().Find("$id")
                                  : jsonschema::Instance();
    // Without a string "$id" at the root, the registered address is the one accepted base. Ids
    // deeper in the schema are not compared, so locations based on them resolve to nothing.
    if (!id.Valid() || id.GetKind() != jsonschema::Kind::kString) return false;
    return base == jsonschema::uri::StripFragment(id.String());
  }
  static std::pair<std::string, std::vector<std::string>> AbsoluteTokens(
      const jsonschema::OutputUnit& u) {
    std::string_view loc = u.absolute_keyword_location;
    return {std::string(jsonschema::uri::StripFragment(loc)),
            jsonschema::uri::SplitPointer(jsonschema::uri::Fragment(loc))};
  }

  // Finds the first repeated item by comparing JSON texts. emplace keeps the earlier index, so [1,
  // 2, 1] gives "array items[0,2] must be unique". If no two texts are equal, the wording without
  // indexes is used.
  std::string Unique(jsonschema::Instance v) const {
    if (v.Valid() && v.GetKind() == jsonschema::Kind::kArray) {
      std::map<std::string, size_t> seen;
      for (size_t i = 0; i < v.Size(); ++i) {
        auto [it, fresh] = seen.emplace(SchemaInstanceJson(v.Item(i)), i);
        if (!fresh) return fmt::format("array items[{},{}] must be unique", it->second, i);
      }
    }
    return "array items must be unique";
  }

  // Our text names the present property, then the one it depends on.
  static std::string Dependency(const std::string& message) {
    // The search runs from the end because the name wanted comes last in the message. The 10 is
    // the length of " property " with both blanks.
    size_t last = message.rfind(" property ");
    std::string dep = last == std::string::npos ? message : message.substr(last + 10);
    if (dep.size() >= 2 && dep.front() == '"' && dep.back() == '"')
      dep = dep.substr(1, dep.size() - 2);
    return "Has a dependency on " + dep;
  }

  // Our texts of a property name open with it, quoted.
  static std::string QuotedPrefix(const std::string& message) {
    // For a message that opens with "ab" in quotes the result is ab. Without an opening or closing
    // quote the whole message is used.
    if (message.empty() || message[0] != '"') return message;
    size_t end = message.find('"', 1);
    return end == std::string::npos ? message : message.substr(1, end - 1);
  }

  // Held by reference, so the compiled schema has to outlive the mapper; json.match_schema keeps
  // it in a local shared pointer.
  const CompiledSchema& schema_;
  jsonschema::Instance doc_;
  // Keys of the wrapper errors already given; see Wrappers.
  std::set<std::string> seen_;
};

Value SchemaErrorObject(const SchemaError& e) {
  return Value::Object({{Value::Str("error"), Value::Str(e.field + ": " + e.desc)},
                        {Value::Str("type"), Value::Str(e.type)},
                        {Value::Str("field"), Value::Str(e.field)},
                        {Value::Str("desc"), Value::Str(e.desc)}});
}

}  // namespace

void RegisterSchemaBuiltins(BuiltinRegistry* r) {
  Def(r, "json.verify_schema", {"any"}, "array", [](Ctx&, Args a) -> Out {
    // A bad operand or a schema that does not compile is the answer here, [false, text], and not
    // an evaluation error as in json.match_schema.
    auto text = SchemaOperandText(a[0]);
    if (!text)
      return Value::Array(
          {Value::Bool(false), Value::Str("jsonschema: " + text.error().Message())});
    auto compiled = CompileSchema(*text);
    if (!compiled->error.empty())
      return Value::Array({Value::Bool(false), Value::Str("jsonschema: " + compiled->error)});
    return Value::Array({Value::Bool(true), Value::Null()});
  });
  Def(r, "json.match_schema", {"any", "any"}, "array", [](Ctx&, Args a) -> Out {
    // The document is the first operand and the schema the second. The document's text is checked
    // first, so its fault is the one reported when both are bad.
    auto doc_text = SchemaOperandText(a[0]);
    if (!doc_text) return Err("{}", doc_text.error().Message());
    auto schema_text = SchemaOperandText(a[1]);
    if (!schema_text) return Err("{}", schema_text.error().Message());
    auto compiled = CompileSchema(*schema_text);
    if (!compiled->error.empty()) return Err("{}", compiled->error);
    auto doc = jsonschema::Document::Parse(std::move(*doc_text), {.max_depth = kSchemaMaxDepth});
    if (!doc) return Err("{}", doc.error().Message());
    base::Status ok = compiled->schema.Validate((*doc)->Root());
    if (ok) return Value::Array({Value::Bool(true), Value::Array({})});
    // Only a ValidationError means that the document was judged and failed. Any other error means
    // that no verdict was reached, and it ends the call as an error.
    const auto* verr = base::As<jsonschema::ValidationError>(ok.error());
    if (!verr) return Err("{}", ok.error().Message());
    std::vector<SchemaError> errors;
    ErrorMapper mapper(*compiled, (*doc)->Root());
    // The root unit stands for the whole validation and has no wording, so mapping starts at its
    // causes. All of them share one mapper, which keeps wrapper errors from repeating.
    for (const auto& c : verr->root.causes) mapper.Unit(c, &errors);
    std::vector<Value> items;
    items.reserve(errors.size());
    for (const auto& e : errors) items.push_back(SchemaErrorObject(e));
    return Value::Array({Value::Bool(false), Value::Array(std::move(items))});
  });
}

}  // namespace rego
