// The questions of trace set-up: a small interface over the frame's prompter
// (so the identity and assistant rules can be driven by a script in tests),
// the naming prompter whose description shows how a typed name will be
// stored, and the rule that decides whether any question may be asked.
//
//   init::NamingPrompter p = init::NewNamingPrompter();
//   std::string name = TRY(p.Input("Name for the new project", "", "my-app", validator));
//   if (!init::TraceInitCanPrompt()) ...   // CI, redirected streams, QUILLBEAM_NO_PROMPT
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "frame/color.h"
#include "frame/prompter.h"

namespace qb::tracecmd::init {

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual base::Result<std::string> Input(const std::string& title, const std::string& description,
                                          const std::string& default_value,
                                          frame::PromptValidator validate) const = 0;
  virtual base::Result<std::vector<std::string>> MultiSelect(
      const std::string& title, const std::vector<std::string>& options,
      const std::vector<std::string>& defaults) const = 0;
  virtual base::Result<std::string> Select(const std::string& title, const std::string& description,
                                           const std::vector<std::string>& options,
                                           const std::string& default_value,
                                           frame::PromptValidator validate) const = 0;
};

// The frame's prompter whose text input describes the name being typed.
class NamingPrompter : public Prompter {
 public:
  explicit NamingPrompter(frame::Prompter inner) : inner_(inner) {}
  bool Accessible() const { return inner_.Accessible(); }

  base::Result<std::string> Input(const std::string& title, const std::string& description,
                                  const std::string& default_value,
                                  frame::PromptValidator validate) const override;
  base::Result<std::vector<std::string>> MultiSelect(
      const std::string& title, const std::vector<std::string>& options,
      const std::vector<std::string>& defaults) const override;
  base::Result<std::string> Select(const std::string& title, const std::string& description,
                                   const std::vector<std::string>& options,
                                   const std::string& default_value,
                                   frame::PromptValidator validate) const override;

 private:
  frame::Prompter inner_;
};

// Standard input and standard error, accessible mode from QUILLBEAM_ACCESSIBLE
// or ACCESSIBLE.
NamingPrompter NewNamingPrompter(const frame::EnvLookup& env = frame::LookupEnv);

// The static description, or "will be created as %q" when the typed text
// normalises to another, non-empty, name.
std::string NameDescription(const std::string& description, const std::string& typed);

// No when QUILLBEAM_NO_PROMPT is set (any value but empty, "0" and "false",
// compared exactly: "FALSE" counts as set), unless both streams are
// terminals, when TERM is "dumb", or when a CI variable is set the same way.
// Stricter than the frame's own CI test on purpose; both stay.
bool IsInteractive(const frame::EnvLookup& env, bool stdin_tty, bool stderr_tty);
// IsInteractive for this process.
bool TraceInitCanPrompt();

}  // namespace qb::tracecmd::init
