#include "frame/color.h"

#include <unistd.h>

#include <cstdlib>

namespace qb::frame {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool LogColorDisabledFor(const EnvLookup& env, bool stderr_is_console) {
  if (env("NO_COLOR")) return true;
  for (const char* force : {"CLICOLOR_FORCE", "FORCE_COLOR"}) {
    if (auto v = env(force); v && !v->empty() && *v != "0") return false;
  }
  if (auto t = env("TERM"); t && *t == "dumb") return true;
  if (stderr_is_console) return false;
  for (const char* ci :
       {"GITHUB_ACTIONS", "GITLAB_CI", "CIRCLECI", "TRAVIS", "BUILDKITE", "DRONE", "APPVEYOR"}) {
    if (env(ci)) return false;
  }
  return true;
}

bool LogColorDisabled() {
  static const bool disabled = LogColorDisabledFor(LookupEnv, isatty(2) == 1);
  return disabled;
}

bool TableColorEnabledFor(const EnvLookup& env, bool stdout_is_console) {
  bool allowed = true;
  if (auto v = env("FORCE_COLOR"); v && !v->empty() && *v != "0" && *v != "false") {
    allowed = true;
  } else if (auto n = env("NO_COLOR"); n && !n->empty() && *n != "0") {
    allowed = false;
  } else if (auto t = env("TERM"); t && *t == "dumb") {
    allowed = false;
  }
  return allowed && stdout_is_console;
}

bool TableColorEnabled() { return TableColorEnabledFor(LookupEnv, isatty(1) == 1); }

std::string Colorize(int code, std::string_view text) {
  if (!TableColorEnabled()) return std::string(text);
  return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace qb::frame
