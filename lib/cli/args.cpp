/*
 * Builds the checks that Command::Execute applies to a command's positional arguments before it
 * runs the hooks. Each factory returns a closure that holds its limits by value, so the validator
 * can outlive the call that made it.
 */
#include "cli/args.h"

#include "cli/command.h"
#include "cli/quote.h"

namespace cli {

ArgsValidator ArbitraryArgs() {
  return [](const Command&, const Args&) -> base::Status { return base::Ok(); };
}

ArgsValidator NoArgs() {
  return [](const Command& cmd, const Args& args) -> base::Status {
    if (!args.empty()) {
      // Names just the first argument, in the same words as the error for a word that matches no
      // subcommand.
      return base::Failf("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath()));
    }
    return base::Ok();
  };
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) != n) {
      return base::Failf("accepts {} arg(s), received {}", n, args.size());
    }
    return base::Ok();
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    // The cast keeps the comparison signed. Unsigned, a negative n would become a huge bound and
    // refuse any real count.
    if (static_cast<int>(args.size()) < n) {
      return base::Failf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return base::Ok();
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) > n) {
      return base::Failf("accepts at most {} arg(s), received {}", n, args.size());
    }
    return base::Ok();
  };
}

ArgsValidator RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> base::Status {
    int got = static_cast<int>(args.size());
    // Both ends are included: 1 and 3 accept one, two or three arguments. A min above max refuses
    // every count.
    if (got < min || got > max) {
      return base::Failf("accepts between {} and {} arg(s), received {}", min, max, got);
    }
    return base::Ok();
  };
}

}  // namespace cli
