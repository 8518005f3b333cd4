#include "materials/prinfo/prinfo.h"

#include <fmt/core.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/gotext.h"
#include "jsonschema/jsonschema.h"
#include "materials/readers/json_members.h"
#include "materials/schemavalidators/embedded.h"

namespace qb::materials::prinfo {
namespace {

using jsonschema::Instance;
using jsonschema::Kind;
namespace jm = json_members;

constexpr std::array<std::string_view, 4> kVersions = {"1.0", "1.1", "1.2", "1.3"};
constexpr std::string_view kDefaultVersion = "1.3";

base::Status Bool(Instance obj, std::string_view key, bool& out) {
  Instance v = jm::Member(obj, key);
  if (jm::Absent(v)) return base::Ok();
  if (v.GetKind() != Kind::kBoolean) {
    return base::Failf("cannot unmarshal {} into field {} of type bool",
                       jsonschema::KindName(v.GetKind()), key);
  }
  out = v.Boolean();
  return base::Ok();
}

base::Result<Author> ReadAuthor(Instance v) {
  if (v.GetKind() == Kind::kString) return Author{std::string(v.String()), "unknown"};
  if (v.GetKind() == Kind::kObject) {
    Author a;
    if (jm::Text(v, "login", a.login) && jm::Text(v, "type", a.type)) return a;
  }
  return base::Fail("author field must be a string or an object with login and type fields");
}

struct Compiled {
  std::map<std::string, jsonschema::Schema, std::less<>> schemas;
};

[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The texts are fixed at build time: a failure is a defective build.
const Compiled& Schemas() {
  static const Compiled compiled = [] {
    Compiled c;
    jsonschema::Compiler compiler;
    for (std::string_view v : kVersions) {
      const std::string uri = SchemaURI(v);
      std::string_view text = schemavalidators::EmbeddedSchema(fmt::format("pr-info-{}.json", v));
      auto added = text.empty() ? base::Status(base::Fail("not embedded"))
                                : compiler.AddResource(uri, std::string(text));
      if (!added) {
        Stop(fmt::format("prinfo: failed to add resource {}: {}", uri, added.error().Message()));
      }
    }
    for (std::string_view v : kVersions) {
      auto schema = compiler.Compile(SchemaURI(v));
      if (!schema) {
        Stop(fmt::format("prinfo: failed to compile {}: {}", SchemaURI(v),
                         schema.error().Message()));
      }
      c.schemas.emplace(std::string(v), std::move(*schema));
    }
    return c;
  }();
  return compiled;
}

}  // namespace

std::string SchemaURI(Version version) {
  return fmt::format("https://schemas.quillbeam.dev/prinfo/{}/pr-info.schema.json", version);
}

base::Result<Data> ReadData(Instance obj) {
  if (obj.GetKind() != Kind::kObject) {
    return base::Failf("cannot unmarshal {} into the PR info data",
                       jsonschema::KindName(obj.GetKind()));
  }
  Data d;
  TRY(jm::Text(obj, "platform", d.platform));
  TRY(jm::Text(obj, "type", d.type));
  TRY(jm::Text(obj, "number", d.number));
  TRY(jm::Text(obj, "title", d.title));
  TRY(jm::Text(obj, "description", d.description));
  TRY(jm::Text(obj, "source_branch", d.source_branch));
  TRY(jm::Text(obj, "target_branch", d.target_branch));
  TRY(jm::Text(obj, "url", d.url));
  Instance reviewers = jm::Member(obj, "reviewers");
  if (!jm::Absent(reviewers)) {
    if (reviewers.GetKind() != Kind::kArray) {
      return base::Failf("cannot unmarshal {} into field reviewers of type list",
                         jsonschema::KindName(reviewers.GetKind()));
    }
    for (size_t i = 0; i < reviewers.Size(); ++i) {
      Instance r = reviewers.Item(i);
      Reviewer rv;
      if (r.GetKind() != Kind::kNull) {
        if (r.GetKind() != Kind::kObject) {
          return base::Failf("cannot unmarshal {} into field reviewers of type object",
                             jsonschema::KindName(r.GetKind()));
        }
        TRY(jm::Text(r, "login", rv.login));
        TRY(jm::Text(r, "type", rv.type));
        TRY(Bool(r, "requested", rv.requested));
        TRY(jm::Text(r, "review_status", rv.review_status));
      }
      d.reviewers.push_back(std::move(rv));
    }
  }
  // The author last: its own reading is tolerant of the older string form.
  Instance author = jm::Member(obj, "author");
  if (!jm::Absent(author)) d.author = TRY(ReadAuthor(author));
  return d;
}

base::Result<Evidence> ReadEvidence(std::string_view text) {
  auto doc = TRY(jsonschema::Document::Parse(std::string(text)));
  Instance root = doc->Root();
  if (root.GetKind() != Kind::kObject) {
    return base::Failf("cannot unmarshal {} into the PR info document",
                       jsonschema::KindName(root.GetKind()));
  }
  Evidence e;
  TRY(jm::Text(root, "quillbeam.material.evidence.id", e.id));
  TRY(jm::Text(root, "schema", e.schema));
  Instance data = jm::Member(root, "data");
  if (!jm::Absent(data)) e.data = TRY(ReadData(data));
  return e;
}

base::Json ToJson(const Data& d) {
  base::Json j = base::Json::object();
  j["platform"] = d.platform;
  j["type"] = d.type;
  j["number"] = d.number;
  j["title"] = d.title;
  j["description"] = d.description;
  j["source_branch"] = d.source_branch;
  j["target_branch"] = d.target_branch;
  j["url"] = d.url;
  if (d.author) j["author"] = {{"login", d.author->login}, {"type", d.author->type}};
  if (!d.reviewers.empty()) {
    base::Json list = base::Json::array();
    for (const Reviewer& r : d.reviewers) {
      base::Json o = {{"login", r.login}, {"type", r.type}, {"requested", r.requested}};
      if (!r.review_status.empty()) o["review_status"] = r.review_status;
      list.push_back(std::move(o));
    }
    j["reviewers"] = std::move(list);
  }
  return j;
}

base::Status Validate(Instance doc, Version version) {
  const Compiled& c = Schemas();
  if (version.empty()) version = kDefaultVersion;
  auto it = c.schemas.find(version);
  if (it == c.schemas.end()) {
    return base::Failf("invalid PR info schema version {}", base::Quote(version));
  }
  return it->second.Validate(doc);
}

}  // namespace qb::materials::prinfo
