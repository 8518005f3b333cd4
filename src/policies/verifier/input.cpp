#include "policies/verifier/input.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "materials/accesschk/accesschk.h"
#include "materials/buildlog/buildlog.h"
#include "materials/coverage/coverage.h"
#include "materials/dranzer/dranzer.h"
#include "materials/junit/junit.h"
#include "materials/radamsa/radamsa.h"
#include "materials/tabular/table.h"
#include "materials/trufflehog/trufflehog.h"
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

// Reports are written with the invalid UTF-8 a tool may leave replaced.
std::string Dump(const base::Json& j) {
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// The deepest nesting of suites, counted without recursion: the JSON writer
// recurses, so a tree too deep for the input's reader is refused before it
// is written.
size_t SuiteDepth(std::span<const materials::junit::Suite> suites) {
  size_t deepest = 0;
  std::vector<std::pair<const materials::junit::Suite*, size_t>> stack;
  for (const auto& s : suites) stack.emplace_back(&s, 1);
  while (!stack.empty()) {
    auto [s, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& child : s->suites) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

namespace {

// The JSON form of a report read by its kind's reader; none for the kinds
// whose content reaches policies as it is.
base::Result<std::optional<std::string>> ReadReport(const api::CraftedMaterial& material,
                                                    std::string_view content,
                                                    const std::string& path) {
  namespace m = materials;
  using Kind = wc::CraftingSchema::Material;
  const auto fail = [](std::string_view what, const base::Error& cause) {
    return base::Fail(base::Wrap(what, cause));
  };
  switch (material.material_type()) {
    // Test, coverage and scanner reports, tables and AccessChk.
    case Kind::JUNIT_XML: {
      // The local file, which may be an archive of reports; never the content.
      auto suites = m::junit::Ingest(path);
      if (!suites) return fail("failed to ingest junit xml", suites.error());
      // Each suite level is an object and its "suites" array.
      if (2 * SuiteDepth(*suites) + 1 > size_t(base::kMaxJSONDepth)) {
        return fail("failed to ingest junit xml",
                    base::Errorf("JSON document exceeds the maximum nesting depth of {}",
                                 base::kMaxJSONDepth));
      }
      return Dump(m::junit::SuitesJSON(*suites));
    }
    case Kind::JACOCO_XML: {
      auto report = m::jacoco::Decode(content);
      if (!report) return fail("invalid Jacoco report file", report.error());
      return Dump(m::jacoco::ToJSON(*report));
    }
    case Kind::COBERTURA_XML: {
      auto coverage = m::cobertura::Decode(content);
      if (!coverage) return fail("invalid Cobertura report file", coverage.error());
      return Dump(m::cobertura::ToJSON(*coverage));
    }
    case Kind::PITEST_XML: {
      auto report = m::pitest::Decode(content);
      if (!report) return fail("invalid PIT report file", report.error());
      return Dump(m::pitest::ToJSON(*report));
    }
    case Kind::TRUFFLEHOG_JSON: {
      auto findings = m::trufflehog::Parse(content);
      if (!findings) return fail("invalid trufflehog report", findings.error());
      return Dump(m::trufflehog::FindingsJSON(*findings));
    }
    case Kind::SYSINTERNALS_SIGCHECK: {
      auto table = m::tabular::Parse(content);
      if (!table) return fail("failed to ingest sigcheck report", table.error());
      return table->JSON();
    }
    case Kind::SYSINTERNALS_ACCESSCHK: {
      auto report = m::accesschk::Parse(std::string_view(content));
      if (!report) return fail("invalid accesschk material", report.error());
      auto projection = report->Project();
      if (!projection) return fail("failed to project accesschk material", projection.error());
      return projection->JSON();
    }
    // Build logs, radamsa and Dranzer.
    case wc::CraftingSchema::Material::MSBUILD_LOG: {
      auto report = materials::buildlog::Parse(content);
      if (!report) return base::Fail(base::Wrap("invalid build log material", report.error()));
      return report->JSON().dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    case wc::CraftingSchema::Material::RADAMSA_REPORT: {
      auto records = materials::radamsa::ParseReportBytes(content);
      if (!records) {
        return base::Fail(base::Wrap("invalid radamsa -M metadata log", records.error()));
      }
      return records->JSON();
    }
    case wc::CraftingSchema::Material::RADAMSA_CRASHES:
      return std::string("{}");
    case wc::CraftingSchema::Material::CERTCC_DRANZER: {
      auto bundle = materials::dranzer::ParseBundle(content);
      if (!bundle) return base::Fail(base::Wrap("invalid dranzer material", bundle.error()));
      return bundle->JSON().dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    default:
      return std::nullopt;
  }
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
      if (kind != wc::CraftingSchema::Material::JUNIT_XML &&
          kind != wc::CraftingSchema::Material::HELM_CHART &&
          kind != wc::CraftingSchema::Material::RADAMSA_CRASHES) {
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

// Why a content is not an input: the tree reader's own message.
base::Error ParseFailure(const std::string& message) {
  return base::Wrap("failed to parse input", base::Error::New(message));
}

// The text of the input through the tree reader (numbers as their text,
// keys in byte order).
base::Result<std::string> TreeText(const api::CraftedMaterial& material,
                                   std::string_view content) {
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
      return base::Fail(ParseFailure(sax.error));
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
  const std::string* bytes =
      HasArtifact(material) && !ArtifactOf(material).content().empty()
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
  std::vector<rego::Field> fields = value.Fields();
  fields.emplace_back(Key("content"), rego::Value::Str(sigstore::Base64Encode(*bytes)));
  return rego::Value::Object(std::move(fields));
}

}  // namespace

base::Result<std::string> GetEvaluableContent(const api::CraftedMaterial& material,
                                              const std::string& path, std::string_view sanitized) {
  Content content = TRY(MaterialJSON(material, path, sanitized));
  return TreeText(material, content.text());
}

base::Result<rego::Value> GetEvaluableValue(const api::CraftedMaterial& material,
                                            const std::string& path, std::string_view sanitized) {
  const auto kind = material.material_type();
  rego::Value root;
  {
    Content content = TRY(MaterialJSON(material, path, sanitized));
    auto parsed = rego::ParseJson(content.text(), {.allow_trailing = true,
                                                 .strict = true,
                                                 .max_depth = base::kMaxJSONDepth});
    if (parsed) {
      root = std::move(*parsed);
    } else if (TreeCheck check = CheckAsTree(content.text()); !check.ok) {
      if (kind != wc::CraftingSchema::Material::ARTIFACT || check.too_deep) {
        return base::Fail(ParseFailure(check.error));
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
    fields = root.Fields();
  }
  // The descriptor replaces a member of that name.
  fields.emplace_back(Key(kMetadataKey), std::move(metadata));
  return rego::Value::Object(std::move(fields));
}

base::Result<engine::Input> MaterialInput(const api::CraftedMaterial& material,
                                          const std::string& path, std::string_view sanitized) {
  rego::Value value = TRY(GetEvaluableValue(material, path, sanitized));
  return engine::Input(std::move(value), [&material, &path, sanitized] {
    return GetEvaluableContent(material, path, sanitized);
  });
}

}  // namespace qb::policies
