#include "policies/verifier/input.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "jsonschema/instance.h"
#include "materials/kinds.h"
#include "rego/json.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"

namespace qb::policies {

namespace {

using Json = nlohmann::json;
namespace wc = workflowcontract::v1;

// Builds the tree with every number kept as its source text (stored as a
// binary value, a type JSON text itself never produces).
class NumberTextSax {
 public:
  Json root;
  std::vector<Json*> stack;
  std::string pending_key;
  bool failed = false;
  bool too_deep = false;

  Json* Put(Json v) {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    (*top)[pending_key] = std::move(v);
    return &(*top)[pending_key];
  }
  bool Number(const std::string& s) {
    Put(Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())));
    return true;
  }
  bool null() { return Put(nullptr), true; }
  bool boolean(bool v) { return Put(v), true; }
  // Integers of JSON text have one spelling, so their value gives it back.
  bool number_integer(Json::number_integer_t v) { return Number(std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Number(std::to_string(v)); }
  bool number_float(Json::number_float_t, const std::string& s) { return Number(s); }
  bool string(std::string& v) { return Put(v), true; }
  bool binary(Json::binary_t&) { return false; }
  // The tree is written back out recursively, so nesting is bounded here.
  bool Open(Json v) {
    if (stack.size() >= static_cast<size_t>(base::kMaxJSONDepth)) {
      failed = too_deep = true;
      error =
          fmt::format("JSON document exceeds the maximum nesting depth of {}", base::kMaxJSONDepth);
      return false;
    }
    stack.push_back(Put(std::move(v)));
    return true;
  }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(std::string& k) { return pending_key = k, true; }
  bool end_object() { return stack.pop_back(), true; }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return stack.pop_back(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failed = true;
    error = e.what();
    return false;
  }
  std::string error;
};

// Compact JSON; object members come out in byte order of their keys (the
// tree's map order), numbers as their source text.
void Write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      out.append(b.begin(), b.end());
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += Json(it.key()).dump();
        out += ':';
        Write(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        Write(v[i], out);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

bool HasArtifact(const api::CraftedMaterial& m) {
  return m.has_artifact() || (m.has_sbom_artifact() && m.sbom_artifact().has_artifact());
}
const ::attestation::v1::Attestation::Material::Artifact& ArtifactOf(
    const api::CraftedMaterial& m) {
  return m.has_artifact() ? m.artifact() : m.sbom_artifact().artifact();
}

base::Result<Json> DescriptorJson(const api::CraftedMaterial& m, bool with_content = true) {
  auto rd = TRY(api::CraftingStateToIntotoDescriptor(m, "", with_content));
  Json d = Json::object();
  if (!rd.name().empty()) d["name"] = rd.name();
  if (!rd.uri().empty()) d["uri"] = rd.uri();
  if (!rd.digest().empty()) {
    Json dig = Json::object();
    for (const auto& [k, v] : rd.digest()) dig[k] = v;
    d["digest"] = dig;
  }
  if (!rd.content().empty()) d["content"] = sigstore::Base64Encode(rd.content());
  if (!rd.download_location().empty()) d["download_location"] = rd.download_location();
  if (!rd.media_type().empty()) d["media_type"] = rd.media_type();
  if (rd.has_annotations() && rd.annotations().fields_size() > 0) {
    std::string text;
    auto st = google::protobuf::util::MessageToJsonString(rd.annotations(), &text);
    if (!st.ok()) return base::Fail(std::string(st.message()));
    d["annotations"] = Json::parse(text);
  }
  return d;
}

// The JSON form of a report read by its kind's reader; none for the kinds
// whose content reaches policies as it is.
base::Result<std::optional<std::string>> ReadReport(const api::CraftedMaterial& material,
                                                    std::string_view content,
                                                    const std::string& path) {
  const materials::MaterialKindRow* row = materials::FindMaterialKind(material.material_type());
  if (!row || !row->policy_input) return std::nullopt;
  return TRY(row->policy_input(content, path));
}

}  // namespace

base::Result<std::string> IngestMaterialToJSON(const api::CraftedMaterial& material,
                                               std::string content, const std::string& path) {
  auto report = TRY(ReadReport(material, content, path));
  if (report) return std::move(*report);
  return content;
}

namespace {

// The material's content as the policies read it, before parsing: the
// redacted copy, the inline bytes or the local file, an attestation's
// payload, a report through its reader. Content held elsewhere (the
// redacted copy, inline bytes) is viewed, not copied.
struct Content {
  std::string owned;
  std::optional<std::string_view> viewed;
  std::string_view text() const { return viewed ? *viewed : std::string_view(owned); }
};
base::Result<Content> MaterialJSON(const api::CraftedMaterial& material, const std::string& path,
                                   std::string_view sanitized) {
  auto red = material.annotations().find(std::string(kRedactedAnnotation));
  bool redacted = red != material.annotations().end() && red->second == "true";
  if (sanitized.empty() && redacted) {
    return base::Fail(
        "sanitized content is required to evaluate a redacted material: policies must never be "
        "handed the un-redacted original");
  }
  const auto kind = material.material_type();
  Content c;
  const auto own = [&c](std::string s) {
    c.owned = std::move(s);
    c.viewed.reset();
  };
  if (!sanitized.empty()) {
    c.viewed = sanitized;
  } else if (HasArtifact(material)) {
    if (material.inline_cas()) {
      c.viewed = ArtifactOf(material).content();
    } else {
      if (path.empty()) return base::Fail("artifact path required");
      const materials::MaterialKindRow* row = materials::FindMaterialKind(kind);
      if (!row || row->policy_content == materials::PolicyContent::kFile) {
        auto r = base::ReadFile(path);
        if (!r) return base::Fail(base::Wrap("failed to read material content", r.error()));
        own(std::move(*r));
      }
    }
  }
  if (kind == wc::CraftingSchema::Material::ATTESTATION) {
    auto env = sigstore::ExtractDSSEEnvelope(c.text());
    if (!env) return base::Fail(base::Wrap("failed to extract DSSE envelope", env.error()));
    auto payload = sigstore::Base64Decode(env->payload);
    if (!payload) {
      return base::Fail(base::Wrap("failed to decode attestation material", payload.error()));
    }
    own(std::move(*payload));
  }
  if (auto report = TRY(ReadReport(material, c.text(), path))) own(std::move(*report));
  if (c.text().empty()) c.viewed = "{}";
  return c;
}

// Why a content is not an input, in the words of the other JSON readers:
// "invalid JSON at line L, column C: <sentence>", never the parsing
// library's tag and grammar terms. The library's own text (without its tag)
// is kept for what only it refuses, and for a document nested too deeply.
base::Error ParseFailure(std::string_view content, const std::string& message,
                         bool too_deep = false) {
  std::string text = message;
  if (!too_deep) {
    if (auto doc = jsonschema::Document::Parse(std::string(content)); !doc) {
      text = doc.error().Message();
    } else {
      if (auto p = text.find("] "); text.starts_with("[json.exception") && p != std::string::npos)
        text = text.substr(p + 2);
      if (text.starts_with("parse error at ")) text = "invalid JSON at " + text.substr(15);
    }
  }
  return base::Wrap("failed to parse input", base::Error::New(text));
}

// The text of the input through the tree reader (numbers as their text,
// keys in byte order).
base::Result<std::string> TreeText(const api::CraftedMaterial& material, std::string_view content) {
  const auto kind = material.material_type();
  NumberTextSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(content, &sax, Json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    sax.failed = true;
    sax.error = e.what();
  }
  Json doc;
  if (!ok || sax.failed) {
    // An artifact need not be JSON at all, but one that is and nests too
    // deeply is refused rather than evaluated as empty.
    if (kind != wc::CraftingSchema::Material::ARTIFACT || sax.too_deep) {
      return base::Fail(ParseFailure(content, sax.error, sax.too_deep));
    }
    doc = Json::object();
  } else if (sax.root.is_array()) {
    doc = Json::object();
    doc["elements"] = std::move(sax.root);
  } else if (sax.root.is_object()) {
    doc = std::move(sax.root);
  } else {
    doc = Json::object();
  }
  auto desc = DescriptorJson(material);
  if (!desc) {
    return base::Fail(base::Wrap("failed to add quillbeam descriptor to material", desc.error()));
  }
  doc[std::string(kMetadataKey)] = std::move(*desc);
  std::string out;
  Write(doc, out);
  return out;
}

// Reads the text as the tree reader does, building nothing: the verdict and
// the error message of a content the fast reader refused.
struct TreeCheck {
  bool ok = false;
  bool too_deep = false;
  std::string error;
};
TreeCheck CheckAsTree(std::string_view content) {
  struct Sax {
    TreeCheck* out;
    int depth = 0;
    bool Open() {
      if (depth >= base::kMaxJSONDepth) {
        out->too_deep = true;
        out->error = fmt::format("JSON document exceeds the maximum nesting depth of {}",
                                 base::kMaxJSONDepth);
        return false;
      }
      ++depth;
      return true;
    }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return Open(); }
    bool key(std::string&) { return true; }
    bool end_object() { return --depth, true; }
    bool start_array(std::size_t) { return Open(); }
    bool end_array() { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
      out->error = e.what();
      return false;
    }
  };
  TreeCheck check;
  Sax sax{&check};
  try {
    check.ok = Json::sax_parse(content, &sax, Json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    check.ok = false;
    check.error = e.what();
  }
  return check;
}

rego::Value Key(std::string_view k) { return rego::Value::Str(std::string(k)); }

// The descriptor as the policies read it. An inline artifact's bytes are
// base64-encoded straight into their string, not copied into a descriptor
// first; the descriptor holds them when the material has a digest.
base::Result<rego::Value> DescriptorValue(const api::CraftedMaterial& material) {
  const std::string* bytes = HasArtifact(material) && !ArtifactOf(material).content().empty()
                                 ? &ArtifactOf(material).content()
                                 : nullptr;
  auto desc = DescriptorJson(material, /*with_content=*/bytes == nullptr);
  if (!desc) {
    return base::Fail(base::Wrap("failed to add quillbeam descriptor to material", desc.error()));
  }
  const bool with_bytes = bytes && !ArtifactOf(material).digest().empty();
  std::string text;
  Write(*desc, text);
  rego::Value value = TRY(rego::ParseJson(text));
  if (!with_bytes) return value;
  std::vector<rego::Field> fields = rego::CopyOf(value.Fields());
  // Most policies never read the bytes: they are encoded on first read, a
  // third more than the document itself saved otherwise.
  fields.emplace_back(Key("content"),
                      rego::Value::LazyStr([bytes] { return sigstore::Base64Encode(*bytes); },
                                           (bytes->size() + 2) / 3 * 4));
  return rego::Value::Object(std::move(fields));
}

}  // namespace

base::Result<std::string> GetEvaluableContent(const api::CraftedMaterial& material,
                                              const std::string& path, std::string_view sanitized) {
  Content content = TRY(MaterialJSON(material, path, sanitized));
  return TreeText(material, content.text());
}

base::Result<rego::Value> GetEvaluableValue(const api::CraftedMaterial& material,
                                            const std::string& path, std::string_view sanitized,
                                            const rego::Value& document) {
  const auto kind = material.material_type();
  rego::Value root;
  auto red = material.annotations().find(std::string(kRedactedAnnotation));
  const bool redacted = red != material.annotations().end() && red->second == "true";
  if (document.IsDefined() && sanitized.empty() && !redacted) {
    root = document;
  } else {
    Content content = TRY(MaterialJSON(material, path, sanitized));
    auto parsed = rego::ParseJson(
        content.text(), {.allow_trailing = true, .strict = true, .max_depth = base::kMaxJSONDepth});
    if (parsed) {
      root = std::move(*parsed);
    } else if (TreeCheck check = CheckAsTree(content.text()); !check.ok) {
      if (kind != wc::CraftingSchema::Material::ARTIFACT || check.too_deep) {
        return base::Fail(ParseFailure(content.text(), check.error, check.too_deep));
      }
      root = rego::Value::SortedObject({});
    } else {
      // The tree reader takes what the fast one refused (a top-level value
      // followed by text the fast reader still looked at): its text decides.
      std::string text = TRY(TreeText(material, content.text()));
      return rego::ParseJson(text, /*allow_trailing=*/true);
    }
  }
  rego::Value metadata = TRY(DescriptorValue(material));
  std::vector<rego::Field> fields;
  if (root.Is(rego::Kind::kArray)) {
    fields.emplace_back(Key("elements"), std::move(root));
  } else if (root.Is(rego::Kind::kObject)) {
    fields = rego::CopyOf(root.Fields());
  }
  // The descriptor replaces a member of that name.
  fields.emplace_back(Key(kMetadataKey), std::move(metadata));
  return rego::Value::Object(std::move(fields));
}

base::Result<engine::Input> MaterialInput(const api::CraftedMaterial& material,
                                          const std::string& path, std::string_view sanitized,
                                          const rego::Value& document) {
  rego::Value value = TRY(GetEvaluableValue(material, path, sanitized, document));
  return engine::Input(std::move(value), [&material, &path, sanitized] {
    return GetEvaluableContent(material, path, sanitized);
  });
}

}  // namespace qb::policies
