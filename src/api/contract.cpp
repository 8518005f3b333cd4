#include "api/contract.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/gotext.h"

namespace qb::api {
namespace {

namespace wc = workflowcontract::v1;

base::Status UniqueNames(
    const google::protobuf::RepeatedPtrField<wc::CraftingSchema::Material>& ms) {
  std::set<std::string> seen;
  for (const auto& m : ms) {
    if (!seen.insert(m.name()).second) {
      return base::Failf("material with name={} is duplicated", m.name());
    }
  }
  return base::Ok();
}

base::Status CheckAttachments(const wc::Policies& policies) {
  std::vector<const wc::PolicyAttachment*> all;
  for (const auto& a : policies.attestation()) all.push_back(&a);
  for (const auto& a : policies.materials()) all.push_back(&a);
  for (const auto* a : all) {
    if (a->policy_case() != wc::PolicyAttachment::kRef || a->ref().empty()) continue;
    if (auto st = ValidatePolicyAttachmentRef(a->ref()); !st) {
      return base::Fail(base::Wrapf(st.error(), "invalid reference {}: {}", base::Quote(a->ref())));
    }
  }
  return base::Ok();
}

base::Status ParseDigest(std::string_view digest) {
  size_t colon = digest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) {
    return base::Failf("cannot parse hash: {}", base::Quote(digest));
  }
  std::string_view alg = digest.substr(0, colon);
  std::string_view hex = digest.substr(colon + 1);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return base::Failf("found non-hex character in hash: {}", c);
    }
  }
  size_t want;
  if (alg == "sha256") {
    want = 64;
  } else if (alg == "sha512") {
    want = 128;
  } else {
    return base::Failf("unsupported hash: {}", base::Quote(alg));
  }
  if (hex.size() != want) return base::Failf("wrong number of hex digits for {}: {}", alg, hex);
  return base::Ok();
}

// The parts of a URL that the reference check looks at, parsed the way
// common URL parsers do for "scheme://host/path?query#fragment".
struct Url {
  std::string scheme, host, path, query;
  std::string String() const {
    std::string out = scheme + ":";
    if (!host.empty() || !path.empty()) out += "//" + host;
    out += path;
    if (!query.empty()) out += "?" + query;
    return out;
  }
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return base::Failf("invalid URL escape {}", base::Quote(bad));
    }
    out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
    i += 2;
  }
  return out;
}

base::Result<Url> ParseUrl(std::string_view text, std::string_view scheme, std::string_view rest) {
  auto fail = [&](const std::string& why) {
    return base::Failf("parse {}: {}", base::Quote(text), why);
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  u.scheme = std::string(scheme);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // A port, when present, must be digits.
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid port " + base::Quote(host.substr(colon)) + " after host");
    }
  }
  auto h = Unescape(host);
  if (!h) return fail(h.error().Message());
  auto p = Unescape(path);
  if (!p) return fail(p.error().Message());
  u.host = *h;
  u.path = *p;
  return u;
}

// The extension of the last element of a path, the dot included.
std::string_view Extension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return last.substr(dot);
}

}  // namespace

std::vector<std::string> ListAvailableMaterialKind() {
  const auto* type = wc::CraftingSchema_Material_MaterialType_descriptor();
  std::vector<std::string> out;
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* v = type->value(i);
    if (v->number() == wc::CraftingSchema::Material::MATERIAL_TYPE_UNSPECIFIED) continue;
    out.emplace_back(v->name());
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Status ValidateUniqueMaterialName(const wc::CraftingSchema& contract) {
  return UniqueNames(contract.materials());
}

base::Status ValidateUniqueMaterialName(const wc::CraftingSchemaV2& contract) {
  if (!contract.has_spec()) return base::Ok();
  return UniqueNames(contract.spec().materials());
}

base::Status ValidatePolicyAttachments(const wc::CraftingSchema& contract) {
  return CheckAttachments(contract.policies());
}

base::Status ValidatePolicyAttachments(const wc::CraftingSchemaV2& contract) {
  if (!contract.has_spec() || !contract.spec().has_policies()) return base::Ok();
  return CheckAttachments(contract.spec().policies());
}

base::Status ValidatePolicyAttachmentRef(std::string_view ref) {
  if (ref.empty()) return base::Fail("reference is empty");
  if (size_t at = ref.find('@'); at != std::string_view::npos) {
    if (auto st = ParseDigest(ref.substr(at + 1)); !st) {
      return base::Fail(
          base::Wrapf(st.error(), "invalid digest, want policy-ref@sha256:[hex]: {}"));
    }
    ref = ref.substr(0, at);
  }
  std::string_view scheme, rest = ref;
  if (size_t sep = ref.find("://"); sep != std::string_view::npos) {
    scheme = ref.substr(0, sep);
    rest = ref.substr(sep + 3);
  }
  if (scheme == "file" || scheme == "http" || scheme == "https") {
    auto url = ParseUrl(ref, scheme, rest);
    if (!url) return base::Fail(base::Wrap("invalid reference", url.error()));
    if (scheme == "file") {
      std::string_view target = url->path.empty() ? std::string_view(url->host) : url->path;
      if (target.empty())
        return base::Failf("invalid file reference {}", base::Quote(url->String()));
      if (Extension(target).empty()) return base::Fail("missing extension");
      return base::Ok();
    }
    if (url->path.empty()) return base::Fail("path is empty");
    if (Extension(url->path).empty()) return base::Fail("missing extension");
    return base::Ok();
  }
  if (scheme == "quillbeam" || scheme.empty()) {
    std::string_view provider, org, name = rest;
    if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
      provider = rest.substr(0, colon);
      name = rest.substr(colon + 1);
    }
    if (size_t slash = name.find('/'); slash != std::string_view::npos) {
      org = name.substr(0, slash);
      name = name.substr(slash + 1);
    }
    if (auto st = ValidateIsDNS1123(name); !st) {
      return base::Fail(base::Wrap("invalid policy name", st.error()));
    }
    if (!provider.empty()) {
      if (auto st = ValidateIsDNS1123(provider); !st) {
        return base::Fail(base::Wrap("invalid provider name", st.error()));
      }
    }
    if (!org.empty()) {
      if (auto st = ValidateIsDNS1123(org); !st) {
        return base::Fail(base::Wrap("invalid organization name", st.error()));
      }
    }
    return base::Ok();
  }
  return base::Failf("unsupported protocol: {}", scheme);
}

base::Status ValidateIsDNS1123(std::string_view text) {
  static const RE2 label("^[a-z0-9]([-a-z0-9]*[a-z0-9])?$");
  static const RE2 subdomain("^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$");
  std::vector<std::string> complaints;
  if (text.size() > 63) complaints.push_back("must be no more than 63 characters");
  re2::StringPiece sp(text.data(), text.size());
  if (!RE2::FullMatch(sp, label)) {
    if (RE2::FullMatch(sp, subdomain)) {
      complaints.push_back("must not contain dots");
    } else {
      complaints.push_back(
          "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', "
          "and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', "
          "regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')");
    }
  }
  if (complaints.empty()) return base::Ok();
  std::string out;
  for (const auto& c : complaints) out += base::Quote(text) + ": " + c + "\n";
  return base::Fail(std::move(out));
}

std::optional<wc::CraftingSchema> ToV1(const wc::CraftingSchemaV2* contract) {
  if (contract == nullptr || !contract->has_spec()) return std::nullopt;
  const auto& spec = contract->spec();
  wc::CraftingSchema out;
  out.set_schema_version("v1");
  *out.mutable_materials() = spec.materials();
  *out.mutable_env_allow_list() = spec.env_allow_list();
  if (spec.has_runner()) *out.mutable_runner() = spec.runner();
  if (spec.has_policies()) *out.mutable_policies() = spec.policies();
  *out.mutable_policy_groups() = spec.policy_groups();
  *out.mutable_annotations() = spec.annotations();
  return out;
}

}  // namespace qb::api
