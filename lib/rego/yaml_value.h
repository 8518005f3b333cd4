// YAML documents to and from Rego values (yaml-cpp underneath).
//
//   rego::Value v = rego::YamlToValue(YAML::Load("a: [1, two]"));
//   std::string text = rego::ValueToYaml(v);
#pragma once

#include <string>

#include <yaml-cpp/yaml.h>

#include "rego/value.h"

namespace rego {

// Plain scalars become null, booleans or numbers when YAML 1.2 core rules say so.
// Throws YAML::Exception for a document nested more than 1000 levels deep
// (an alias inside its own anchor is endless) and for one whose aliases
// expand it to more than 200,000 values beyond what its text holds.
Value YamlToValue(const YAML::Node& n);
std::string ValueToYaml(const Value& v);

}  // namespace rego
