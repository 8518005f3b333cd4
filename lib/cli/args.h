// Validators of a command's positional arguments.
//
//   cli::Command::New({.use = "verify file-or-url", .args = cli::ExactArgs(1), ...});
//   .args = [](const cli::Command&, const cli::Args& a) -> base::Status { ... }
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

class Command;
using Args = std::vector<std::string>;
using ArgsValidator = std::function<base::Status(const Command& cmd, const Args& args)>;

// Accepts anything.
ArgsValidator ArbitraryArgs();
// "unknown command %q for %q" on any argument.
ArgsValidator NoArgs();
// "accepts %d arg(s), received %d"
ArgsValidator ExactArgs(int n);
// "requires at least %d arg(s), only received %d"
ArgsValidator MinimumNArgs(int n);
// "accepts at most %d arg(s), received %d"
ArgsValidator MaximumNArgs(int n);
// "accepts between %d and %d arg(s), received %d"
ArgsValidator RangeArgs(int min, int max);

}  // namespace cli
