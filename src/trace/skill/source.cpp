#include "trace/skill/source.h"

#include <stdlib.h>

#include <memory>
#include <optional>

#include "trace/skill/paths.h"

namespace qb::trace::skill {

namespace {

std::optional<std::string> Resolve(std::string_view p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(std::string(p).c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

}  // namespace

bool WithinResolved(std::string_view folder, std::string_view root) {
  if (Within(folder, root)) return true;
  auto f = Resolve(folder);
  if (!f) return false;
  auto r = Resolve(root);
  if (!r) return false;
  return Within(*f, *r);
}

std::string Source(std::string_view name, std::string_view folder, const Roots& roots) {
  if (name.find(':') != std::string_view::npos) return "plugin";
  if (folder.empty()) return "unknown";
  const std::pair<const std::vector<std::string>*, const char*> kinds[] = {
      {&roots.plugin, "plugin"},
      {&roots.organization, "organization"},
      {&roots.user, "user"},
      {&roots.project, "project"},
  };
  for (const auto& [list, word] : kinds) {
    for (const std::string& root : *list) {
      if (!root.empty() && WithinResolved(folder, root)) return word;
    }
  }
  return "unknown";
}

}  // namespace qb::trace::skill
