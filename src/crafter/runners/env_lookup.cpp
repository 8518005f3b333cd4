#include "crafter/runners/env_lookup.h"

#include <cstdlib>
#include <memory>
#include <utility>

namespace qb::crafter::runners {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [shared](const std::string& name) -> std::string {
    auto it = shared->find(name);
    return it == shared->end() ? std::string() : it->second;
  };
}

}  // namespace qb::crafter::runners
