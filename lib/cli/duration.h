// Durations in the text form people type on command lines ("1h30m", "500ms",
// "-1.5s"), read and written the way Go programs do; the one implementation
// lives in lib/base.
//
//   auto d = cli::ParseDuration("1h30m");    // 5400s
//   cli::FormatDuration(*d);                 // "1h30m0s"
#pragma once

#include <chrono>

#include "base/gotext.h"

namespace cli {
using Duration = std::chrono::nanoseconds;
using base::FormatDuration;
using base::ParseDuration;
}  // namespace cli
