#include "oci/manifest.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oci {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kMaxManifestDepth = 64;

base::Result<std::string> Str(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("{}: not a string", key);
  return it->get<std::string>();
}

base::Result<std::vector<std::string>> Strings(const json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Failf("{}: not a list", key);
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Failf("{}: not a list of strings", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Result<std::map<std::string, std::string>> Annotations(const json& o) {
  std::map<std::string, std::string> out;
  auto it = o.find("annotations");
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_object()) return base::Fail("annotations: not an object");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return base::Failf("annotation {}: not a string", k);
    out[k] = v.get<std::string>();
  }
  return out;
}

base::Result<Descriptor> ParseDescriptor(const json& o) {
  if (!o.is_object()) return base::Fail("descriptor: not an object");
  Descriptor d;
  d.media_type = TRY(Str(o, "mediaType"));
  d.digest = TRY(Str(o, "digest"));
  d.data = TRY(Str(o, "data"));
  d.artifact_type = TRY(Str(o, "artifactType"));
  d.urls = TRY(Strings(o, "urls"));
  d.annotations = TRY(Annotations(o));
  if (auto it = o.find("size"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail("size: not an integer");
    d.size = it->get<long long>();
  }
  if (auto it = o.find("platform"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("platform: not an object");
    Platform p;
    p.architecture = TRY(Str(*it, "architecture"));
    p.os = TRY(Str(*it, "os"));
    p.os_version = TRY(Str(*it, "os.version"));
    p.os_features = TRY(Strings(*it, "os.features"));
    p.variant = TRY(Str(*it, "variant"));
    p.features = TRY(Strings(*it, "features"));
    d.platform = std::move(p);
  }
  return d;
}

base::Result<std::vector<Descriptor>> Descriptors(const json& o, const char* key) {
  std::vector<Descriptor> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Failf("{}: not a list", key);
  for (const auto& v : *it) {
    auto d = ParseDescriptor(v);
    if (!d) return base::Fail(base::Wrap(key, d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  // Manifests nest a few levels; a deeper document would only cost the
  // parser memory before it fails.
  if (auto st = base::CheckJSONDepth(bytes, kMaxManifestDepth); !st) {
    return base::Fail(base::Wrap("parsing manifest", st.error()));
  }
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("parsing manifest: invalid JSON");
  if (!doc.is_object()) return base::Fail("parsing manifest: not a JSON object");
  auto parse = [&]() -> base::Result<Manifest> {
    Manifest m;
    if (auto it = doc.find("schemaVersion"); it != doc.end() && !it->is_null()) {
      if (!it->is_number_integer()) return base::Fail("schemaVersion: not an integer");
      m.schema_version = it->get<int>();
    }
    m.media_type = TRY(Str(doc, "mediaType"));
    m.artifact_type = TRY(Str(doc, "artifactType"));
    if (auto it = doc.find("config"); it != doc.end() && !it->is_null()) {
      auto c = ParseDescriptor(*it);
      if (!c) return base::Fail(base::Wrap("config", c.error()));
      m.config = std::move(*c);
    }
    if (auto it = doc.find("subject"); it != doc.end() && !it->is_null()) {
      auto s = ParseDescriptor(*it);
      if (!s) return base::Fail(base::Wrap("subject", s.error()));
      m.subject = std::move(*s);
    }
    m.layers = TRY(Descriptors(doc, "layers"));
    m.manifests = TRY(Descriptors(doc, "manifests"));
    m.annotations = TRY(Annotations(doc));
    return m;
  };
  auto m = parse();
  if (!m) return base::Fail(base::Wrap("parsing manifest", m.error()));
  return m;
}

std::string ArtifactType(std::string_view bytes) {
  auto m = ParseManifest(bytes);
  if (!m) return "";
  if (!m->artifact_type.empty()) return m->artifact_type;
  if (m->config) return m->config->media_type;
  return "";
}

std::string DescriptorJson(const Descriptor& d) {
  ordered_json o;
  o["mediaType"] = d.media_type;
  o["size"] = d.size;
  o["digest"] = d.digest;
  if (!d.data.empty()) o["data"] = d.data;
  if (!d.urls.empty()) o["urls"] = d.urls;
  if (!d.annotations.empty()) {
    ordered_json a = ordered_json::object();
    for (const auto& [k, v] : d.annotations) a[k] = v;  // std::map: sorted keys
    o["annotations"] = std::move(a);
  }
  if (d.platform) {
    const Platform& p = *d.platform;
    ordered_json po;
    po["architecture"] = p.architecture;
    po["os"] = p.os;
    if (!p.os_version.empty()) po["os.version"] = p.os_version;
    if (!p.os_features.empty()) po["os.features"] = p.os_features;
    if (!p.variant.empty()) po["variant"] = p.variant;
    if (!p.features.empty()) po["features"] = p.features;
    o["platform"] = std::move(po);
  }
  if (!d.artifact_type.empty()) o["artifactType"] = d.artifact_type;
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace oci
