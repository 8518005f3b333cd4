// A reader of OpenVEX documents into their record model: the document's
// identity, author and timestamps and its statements about vulnerabilities
// in products. Members match by exact name, then without regard to case;
// unknown members are ignored; a value of the wrong JSON type, a timestamp
// that is not RFC 3339 or a vulnerability given as a plain string (the form
// of early drafts) fails.
//
//   auto vex = TRY(openvex::ReadDocument(text));
//   if (vex.id.empty()) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsonschema/instance.h"

namespace qb::materials::openvex {

struct Vulnerability {
  std::string id;  // "@id"
  std::string name;
  std::string description;
  std::vector<std::string> aliases;
};

struct Component {
  std::string id;                                                // "@id"
  std::vector<std::pair<std::string, std::string>> hashes;       // algorithm, value
  std::vector<std::pair<std::string, std::string>> identifiers;  // type, value
  std::string supplier;
};

struct Product : Component {
  std::vector<Component> subcomponents;
};

struct Statement {
  std::string id;  // "@id"
  Vulnerability vulnerability;
  std::string timestamp;
  std::string last_updated;
  std::vector<Product> products;
  std::string status;
  std::string status_notes;
  std::string justification;
  std::string impact_statement;
  std::string action_statement;
  std::string action_statement_timestamp;
};

struct Document {
  std::string context;  // "@context"
  std::string id;       // "@id"
  std::string author;
  std::string role;
  std::string timestamp;
  std::string last_updated;
  long long version = 0;
  std::string tooling;
  std::string supplier;
  std::vector<Statement> statements;
};

base::Result<Document> ReadDocument(jsonschema::Instance root);
base::Result<Document> ReadDocument(std::string_view text);

}  // namespace qb::materials::openvex
