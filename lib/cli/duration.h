// Durations in the text form people type on command lines ("1h30m", "500ms",
// "-1.5s"), read and written the way Go programs do, so that flag values and
// help defaults look the same as in the tools our users already know.
//
//   auto d = cli::ParseDuration("1h30m");    // 5400s
//   cli::FormatDuration(*d);                 // "1h30m0s"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

using Duration = std::chrono::nanoseconds;

// Accepts a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "ms", "s", "m", "h"); "0" alone needs no unit.
base::Result<Duration> ParseDuration(std::string_view text);

// "1h30m0s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace cli
