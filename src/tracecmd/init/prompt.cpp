#include "tracecmd/init/prompt.h"

#include <unistd.h>

#include "base/gotext.h"
#include "trace/config/naming.h"

namespace qb::tracecmd::init {

base::Result<std::string> NamingPrompter::Input(const std::string& title,
                                                const std::string& description,
                                                const std::string& default_value,
                                                frame::PromptValidator validate) const {
  return inner_.Input({
      .title = title,
      .description = description,
      .default_value = default_value,
      .validate = std::move(validate),
      .describe =
          [description](const std::string& typed) { return NameDescription(description, typed); },
  });
}

base::Result<std::vector<std::string>> NamingPrompter::MultiSelect(
    const std::string& title, const std::vector<std::string>& options,
    const std::vector<std::string>& defaults) const {
  return inner_.MultiSelect(title, options, defaults);
}

base::Result<std::string> NamingPrompter::Select(const std::string& title,
                                                 const std::string& description,
                                                 const std::vector<std::string>& options,
                                                 const std::string& default_value,
                                                 frame::PromptValidator validate) const {
  return inner_.Select(title, description, options, default_value, std::move(validate));
}

NamingPrompter NewNamingPrompter(const frame::EnvLookup& env) {
  return NamingPrompter(
      frame::Prompter(frame::AccessibleFromEnv(env), STDIN_FILENO, STDERR_FILENO));
}

std::string NameDescription(const std::string& description, const std::string& typed) {
  std::string normalized = trace::config::SlugifyDNS1123(typed);
  if (normalized.empty() || normalized == typed) return description;
  return "will be created as " + base::Quote(normalized);
}

namespace {
bool SetTo(const frame::EnvLookup& env, const char* name) {
  auto v = env(name);
  return v && !v->empty() && *v != "0" && *v != "false";
}
}  // namespace

bool IsInteractive(const frame::EnvLookup& env, bool stdin_tty, bool stderr_tty) {
  if (SetTo(env, "QUILLBEAM_NO_PROMPT")) return false;
  if (!stdin_tty || !stderr_tty) return false;
  if (auto term = env("TERM"); term && *term == "dumb") return false;
  for (const char* name : {"CI", "CONTINUOUS_INTEGRATION", "BUILD_NUMBER", "BUILD_BUILDID",
                           "TEAMCITY_VERSION", "JENKINS_URL"}) {
    if (SetTo(env, name)) return false;
  }
  return true;
}

bool TraceInitCanPrompt() {
  return IsInteractive(frame::LookupEnv, isatty(STDIN_FILENO) == 1, isatty(STDERR_FILENO) == 1);
}

}  // namespace qb::tracecmd::init
