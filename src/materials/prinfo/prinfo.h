// Pull-request and merge-request information: the record the attestation
// crafter's collector writes for a run of a pull or merge request, its
// tolerant reading (the author as an object or, in older documents, a bare
// login) and its four schema versions.
//
//   auto data = TRY(prinfo::ReadData(obj));            // an author "octocat" reads as
//                                                      // {octocat, "unknown"}
//   TRY(prinfo::Validate(prinfo::ToJson(data), "1.3"));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jsonschema/instance.h"

namespace qb::materials::prinfo {

using Version = std::string_view;  // "1.0", "1.1", "1.2", "1.3" (default)

struct Author {
  std::string login;
  std::string type;  // "User", "Bot", "unknown"
};

struct Reviewer {
  std::string login;
  std::string type;
  bool requested = false;     // explicitly requested as reviewer
  std::string review_status;  // "APPROVED", "CHANGES_REQUESTED", ... or empty
};

struct Data {
  std::string platform;  // "github" or "gitlab"
  std::string type;      // "pull_request" or "merge_request"
  std::string number;
  std::string title;
  std::string description;
  std::string source_branch;
  std::string target_branch;
  std::string url;
  std::optional<Author> author;
  std::vector<Reviewer> reviewers;
};

// The document in the file.
struct Evidence {
  std::string id;      // "quillbeam.material.evidence.id"
  std::string schema;  // the identifier of the schema version
  Data data;
};

// Unknown members are ignored; a member of the wrong JSON type fails, and an
// author that is neither an object nor a string fails with "author field
// must be a string or an object with login and type fields".
base::Result<Data> ReadData(jsonschema::Instance obj);
base::Result<Evidence> ReadEvidence(std::string_view text);

// The eight strings always, the author as an object when present, the
// reviewers when there are any.
base::Json ToJson(const Data& data);

// Against the version's schema, compiled once on first use. "" means "1.3";
// another version fails with "invalid PR info schema version \"2.0\"".
base::Status Validate(jsonschema::Instance doc, Version version);

// The identifier of a version's schema.
std::string SchemaURI(Version version);

}  // namespace qb::materials::prinfo
