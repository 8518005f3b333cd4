// Where runners read environment variables from: the process environment
// in production, a fixed map in tests.
//
//   EnvLookup env = ProcessEnv();
//   EnvLookup fake = MapEnv({{"CI", "true"}, {"CIRCLECI", "true"}});
//   if (fake("CI") == "true") ...   // unset reads as ""
#pragma once

#include <functional>
#include <map>
#include <string>

namespace qb::crafter::runners {

// The value of a variable; an unset variable reads as the empty text (no
// caller tells the two apart).
using EnvLookup = std::function<std::string(const std::string& name)>;

EnvLookup ProcessEnv();
EnvLookup MapEnv(std::map<std::string, std::string> vars);

}  // namespace qb::crafter::runners
