// Questions put to the person at the terminal: single choice, multiple choice
// and one line of text, plus secret input without echo.
//
//   Prompter p;   // standard input, standard error, accessible mode from the environment
//   std::string project = TRY(p.Select("Project", "pick one", names, names[0]));
//   auto pass = TRY(ReadPasswordFromTerminal());
//
// When both ends are a terminal and accessible mode is off, a field is drawn
// in place and answered with the arrow keys, space and enter (Ctrl-C or Esc
// abort). Otherwise it runs line by line: numbered choices and typed answers,
// which also suits screen readers and scripted input; the end of input aborts.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "frame/color.h"

namespace qb::frame {

// "aborted": the person left the form. Every Prompter operation returns this
// very value (compare with base::Is).
const base::Error& ErrAborted();

// "no terminal available for the question: re-run in a terminal or answer
// it with the command's flag" (compare with base::Is).
const base::Error& ErrNoTerminal();

// Checks a field's current value; an error keeps the field open and is shown.
using PromptValidator = std::function<base::Status(const std::string&)>;

struct InputOpts {
  std::string title;
  std::string description;
  std::string default_value;  // the field's initial value
  PromptValidator validate;
  // The description shown under the field, recomputed as the value changes.
  std::function<std::string(const std::string&)> describe;
};

// True when QUILLBEAM_ACCESSIBLE or ACCESSIBLE holds a value that is not
// empty, "0" or "false" (exact comparisons: "FALSE" turns it on).
bool AccessibleFromEnv(const EnvLookup& env = LookupEnv);

// Rows of a multiple-choice list: one per option plus one, at most 11.
size_t MultiSelectHeight(size_t option_count);

class Prompter {
 public:
  // Standard input, standard error, accessible mode from the environment.
  Prompter();
  Prompter(bool accessible, int in_fd, int out_fd);

  bool Accessible() const { return accessible_; }

  // Starts on `default_value` (the first option when it is none of them).
  base::Result<std::string> Select(const std::string& title, const std::string& description,
                                   const std::vector<std::string>& options,
                                   const std::string& default_value,
                                   PromptValidator validate = nullptr) const;
  // Options named in `defaults` start selected; an empty selection is
  // refused with "pick at least one, with space".
  base::Result<std::vector<std::string>> MultiSelect(
      const std::string& title, const std::vector<std::string>& options,
      const std::vector<std::string>& defaults) const;
  base::Result<std::string> Input(const InputOpts& opts) const;
  // A yes/no question whose default answer is no. Drawn in place on a
  // terminal (left/right or y/n, enter); in accessible mode asked line by
  // line ("Title [y/N]: ", an empty line takes the default) from whatever
  // the input is. Otherwise, without a terminal on both ends, it fails with
  // ErrNoTerminal() before writing anything.
  base::Result<bool> Confirm(const std::string& title) const;

 private:
  bool Interactive() const;
  bool accessible_ = false;
  int in_ = STDIN_FILENO;
  int out_ = STDERR_FILENO;
};

// Reads one line from the console behind `fd` with echo off and returns it
// without the line end; fails with "retrieving password from stdin: %w"
// (for instance when `fd` is no console).
base::Result<std::string> ReadPasswordFromTerminal(int fd = STDIN_FILENO);

}  // namespace qb::frame
