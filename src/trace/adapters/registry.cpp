#include "trace/adapters/registry.h"

#include <map>
#include <string>

#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/pi/adapter.h"

namespace qb::trace::adapters {

const std::vector<agent::Provider*>& RegisteredProviders() {
  // The adapters hold no state; one of each serves the whole process.
  static claudecode::Adapter claude;
  static cursor::Adapter cursor;
  static opencode::Adapter opencode;
  static pi::Adapter pi;
  static codex::Adapter codex;
  static copilot::Adapter copilot;
  static const std::vector<agent::Provider*> kList = {&claude, &cursor, &opencode,
                                                      &pi,     &codex,  &copilot};
  return kList;
}

agent::Provider* ProviderByName(std::string_view name) {
  static const std::map<std::string, agent::Provider*, std::less<>> kByName = [] {
    std::map<std::string, agent::Provider*, std::less<>> m;
    for (agent::Provider* p : RegisteredProviders()) m.emplace(p->Name(), p);
    return m;
  }();
  auto it = kByName.find(name);
  return it == kByName.end() ? nullptr : it->second;
}

}  // namespace qb::trace::adapters
