// A prompter that answers from a script, for the question rules: each
// question takes answers from the front until its validator accepts one (a
// refused answer is kept in `refusals`, as the question would stay open);
// "<abort>" leaves the question. Every question asked is recorded.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "frame/prompter.h"
#include "tracecmd/init/prompt.h"

namespace qb::tracecmd::init {

inline constexpr const char* kAbortAnswer = "<abort>";

struct AskedQuestion {
  std::string kind;  // "input", "select", "multiselect"
  std::string title;
  std::string description;
  std::vector<std::string> options;
  std::string default_value;
  std::vector<std::string> defaults;
};

class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(std::vector<std::string> answers = {},
                            std::vector<std::vector<std::string>> multi = {})
      : answers_(answers.begin(), answers.end()), multi_(multi.begin(), multi.end()) {}

  base::Result<std::string> Input(const std::string& title, const std::string& description,
                                  const std::string& default_value,
                                  frame::PromptValidator validate) const override {
    asked.push_back({.kind = "input",
                     .title = title,
                     .description = description,
                     .default_value = default_value});
    return Answer(validate, default_value);
  }
  base::Result<std::vector<std::string>> MultiSelect(
      const std::string& title, const std::vector<std::string>& options,
      const std::vector<std::string>& defaults) const override {
    asked.push_back(
        {.kind = "multiselect", .title = title, .options = options, .defaults = defaults});
    if (multi_.empty()) return base::Fail(frame::ErrAborted());
    auto v = multi_.front();
    multi_.pop_front();
    return v;
  }
  base::Result<std::string> Select(const std::string& title, const std::string& description,
                                   const std::vector<std::string>& options,
                                   const std::string& default_value,
                                   frame::PromptValidator validate) const override {
    asked.push_back({.kind = "select",
                     .title = title,
                     .description = description,
                     .options = options,
                     .default_value = default_value});
    return Answer(validate, default_value);
  }

  mutable std::vector<AskedQuestion> asked;
  mutable std::vector<std::string> refusals;

 private:
  // An empty answer takes the default, as Enter does.
  base::Result<std::string> Answer(const frame::PromptValidator& validate,
                                   const std::string& def) const {
    while (!answers_.empty()) {
      std::string a = answers_.front();
      answers_.pop_front();
      if (a == kAbortAnswer) return base::Fail(frame::ErrAborted());
      if (a.empty()) a = def;
      if (validate) {
        if (auto st = validate(a); !st) {
          refusals.push_back(st.error().Message());
          continue;
        }
      }
      return a;
    }
    return base::Fail(frame::ErrAborted());
  }

  mutable std::deque<std::string> answers_;
  mutable std::deque<std::vector<std::string>> multi_;
};

}  // namespace qb::tracecmd::init
