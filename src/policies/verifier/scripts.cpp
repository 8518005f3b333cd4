#include "policies/verifier/scripts.h"

#include <filesystem>

#include <fmt/core.h>

#include "base/files.h"
#include "policies/engine/rego/boilerplate.h"
#include "sigstore/encoding.h"

namespace qb::policies {

namespace fs = std::filesystem;
namespace wc = workflowcontract::v1;

namespace {

bool IsWasm(std::string_view s) {
  return s.size() >= 4 && s[0] == '\0' && s[1] == 'a' && s[2] == 's' && s[3] == 'm';
}

// A relative, non-empty path without a leading ".." step.
bool IsLocal(const std::string& p) {
  if (p.empty()) return false;
  fs::path path(p);
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  int depth = 0;
  for (const auto& part : path.lexically_normal()) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return path.lexically_normal() != "..";
}

struct HttpsURL {
  std::string scheme_host;  // "https://host[:port]"
  std::string path;
};

base::Result<HttpsURL> ParseHTTPSURL(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return base::Failf("invalid URL \"{}\"", url);
  std::string scheme(url.substr(0, p));
  std::string_view rest = url.substr(p + 3);
  auto slash = rest.find_first_of("/?#");
  std::string host(rest.substr(0, slash));
  if (scheme != "https" || host.empty()) return base::Fail("only https:// URLs are supported");
  HttpsURL u{"https://" + host,
             slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
  if (auto q = u.path.find_first_of("?#"); q != std::string::npos) u.path.resize(q);
  return u;
}

base::Result<std::string> LoadScriptContent(const std::string& ref, const std::string& location,
                                            const HttpClient* client) {
  auto resolved = ResolveScriptLocation(ref, location);
  if (!resolved) {
    return base::Fail(
        base::Wrap("resolving policy reference",
                   base::Error::WithCause(fmt::format("invalid policy script reference \"{}\": {}",
                                                      ref, resolved.error().Message()),
                                          resolved.error())));
  }
  base::Result<std::string> bytes;
  if (RefParts(*resolved).first == "https") {
    bytes = FetchRemote(client, *resolved);
  } else {
    bytes = base::ReadFile(*resolved);
  }
  if (!bytes) return base::Fail(base::Wrap("loading policy content", bytes.error()));
  return DecodeIfBase64Wasm(std::move(*bytes));
}

}  // namespace

std::string DecodeIfBase64Wasm(std::string script) {
  std::string compact;
  compact.reserve(script.size());
  for (char c : script) {
    if (c != '\n' && c != '\r') compact += c;
  }
  if (compact.empty()) return script;
  auto dec = sigstore::Base64Decode(compact);
  if (dec && IsWasm(*dec)) return std::move(*dec);
  return script;
}

std::string PolicyLocation(const std::string& ref) {
  auto [scheme, rest] = RefParts(ref);
  if (scheme == "file" || scheme == "https") return ExtractDigest(ref).first;
  return "";
}

base::Result<std::string> ConfineToDir(const std::string& dir, const std::string& rel) {
  fs::path joined = (fs::path(dir) / rel).lexically_normal();
  std::error_code ec;
  fs::path resolved = fs::canonical(joined, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return joined.string();
    return base::Fail(base::Errorf("{}: {}", joined.string(), ec.message()));
  }
  fs::path rdir = fs::canonical(dir.empty() ? "." : dir, ec);
  if (ec) return base::Fail(base::Errorf("{}: {}", dir, ec.message()));
  fs::path r = resolved.lexically_relative(rdir);
  if (!r.empty() && IsLocal(r.string())) return resolved.string();
  return base::Fail("must be a path within the policy directory");
}

base::Result<std::string> ResolveScriptLocation(const std::string& ref,
                                                const std::string& location) {
  if (ref.empty()) return base::Fail("empty reference");
  if (ref.find("://") != std::string::npos) {
    TRY(ParseHTTPSURL(ref));
    return ref;
  }
  auto [scheme, rest] = RefParts(location);
  if (scheme == "https") {
    auto base_url = ParseHTTPSURL(location);
    if (!base_url) return base::Fail(base::Wrap("invalid base URL", base_url.error()));
    // RFC 3986 resolution of a relative path reference against the base.
    std::string path;
    if (!ref.empty() && ref[0] == '/') {
      path = ref;
    } else {
      path = base_url->path.substr(0, base_url->path.rfind('/') + 1) + ref;
    }
    std::string query;
    if (auto q = path.find_first_of("?#"); q != std::string::npos) {
      query = path.substr(q);
      path.resize(q);
    }
    auto norm = fs::path(path).lexically_normal().generic_string();
    while (norm.rfind("/..", 0) == 0) norm = norm.substr(3);
    if (norm.empty() || norm[0] != '/') norm = "/" + norm;
    return base_url->scheme_host + norm + query;
  }
  if (scheme == "file" || (scheme.empty() && !location.empty())) {
    if (!IsLocal(ref)) return base::Fail("must be a relative path within the policy directory");
    std::string dir = fs::path(rest).parent_path().string();
    return ConfineToDir(dir.empty() ? "." : dir, ref);
  }
  return base::Fail(
      "relative references are only supported for policies loaded from a file or an https URL");
}

namespace {

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

std::string_view Unindented(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : line.substr(i);
}

}  // namespace

int DocumentRowOf(std::string_view document, std::string_view text) {
  std::vector<std::string_view> doc = Lines(document), lines = Lines(text);
  size_t first = 0;
  while (first < lines.size() && Unindented(lines[first]).empty()) ++first;
  if (first == lines.size()) return 0;
  // The block must hold every non-blank line of the text, in order and one
  // row each; blank lines of either side match each other.
  for (size_t at = 0; at < doc.size(); ++at) {
    if (Unindented(doc[at]) != Unindented(lines[first])) continue;
    size_t i = first, j = at;
    while (i < lines.size() && j < doc.size() && Unindented(lines[i]) == Unindented(doc[j]))
      ++i, ++j;
    while (i < lines.size() && Unindented(lines[i]).empty()) ++i;
    if (i == lines.size() && at >= first) return static_cast<int>(at - first) + 1;
  }
  return 0;
}

base::Result<std::vector<engine::Policy>> LoadPolicyScriptsFromSpec(const wc::Policy& policy,
                                                                    MaterialKind kind,
                                                                    const std::string& location,
                                                                    const HttpClient* client,
                                                                    std::string_view document) {
  const auto& spec = policy.spec();
  std::vector<std::string> scripts;
  std::vector<bool> embedded;
  auto load = [&](const std::string& ref) -> base::Status {
    auto c = LoadScriptContent(ref, location, client);
    if (!c) return base::Fail(base::Wrap("failed to load policy script", c.error()));
    scripts.push_back(std::move(*c));
    embedded.push_back(false);
    return base::Ok();
  };
  if (spec.policies_size() == 0) {
    if (spec.has_embedded()) {
      scripts.push_back(DecodeIfBase64Wasm(spec.embedded()));
      embedded.push_back(true);
    } else if (spec.has_path()) {
      TRY(load(spec.path()));
    } else {
      return base::Fail("policy spec is empty");
    }
  } else {
    for (const auto& e : spec.policies()) {
      if (e.kind() != 0 && e.kind() != kind) continue;
      if (e.has_embedded()) {
        scripts.push_back(DecodeIfBase64Wasm(e.embedded()));
        embedded.push_back(true);
      } else if (e.has_ref()) {
        TRY(load(e.ref()));
      } else if (e.has_path()) {
        TRY(load(e.path()));
      } else {
        return base::Fail("policy spec is empty");
      }
    }
  }
  std::vector<engine::Policy> out;
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::string& s = scripts[i];
    engine::Policy p{.name = policy.metadata().name()};
    if (!IsWasm(s)) {
      if (embedded[i] && !document.empty()) p.document_row = DocumentRowOf(document, s);
      engine::rego::InsertedRows rows;
      auto full = engine::rego::InjectBoilerplate(s, policy.metadata().name(), &rows);
      if (!full) return base::Fail(base::Wrap("failed to inject boilerplate", full.error()));
      s = std::move(*full);
      p.inserted_after = rows.after_row;
      p.inserted = rows.count;
    }
    p.source = std::move(s);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qb::policies
