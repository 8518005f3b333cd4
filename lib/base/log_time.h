// The pieces of log sinks that write lines: the time of day in the clock
// ("15:04:05") or kitchen ("3:04PM") form, and a whole-line write.
//
//   std::string stamp = FormatLogTime(TimeForm::kKitchen, std::time(nullptr));   // "3:04PM"
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/log.h"

namespace base {

enum class TimeForm { kClock, kKitchen };

// The local time of day of `t`: "15:04:05", or "3:04PM" (12-hour clock, no
// leading zero, no seconds).
std::string FormatLogTime(TimeForm form, std::time_t t);

// Writes all of `bytes` to `fd`: one write(2) when the kernel takes it whole
// (a file opened O_APPEND, a pipe up to PIPE_BUF), more only after a short
// write. False when a write fails.
bool WriteFull(int fd, std::string_view bytes);

}  // namespace base
