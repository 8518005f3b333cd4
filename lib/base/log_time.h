// The pieces of log sinks that route lines: the time of day in the clock
// ("15:04:05") or kitchen ("3:04PM") form, the level an uncoloured line
// carries in its tag, and a sink that receives that level with the line.
//
//   Logger log(LevelledSink([](Level l, std::string_view line) { ... }), false, Level::kDebug);
//   std::string stamp = FormatLogTime(TimeForm::kKitchen, std::time(nullptr));   // "3:04PM"
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace base {

enum class TimeForm { kClock, kKitchen };

// The local time of day of `t`: "15:04:05", or "3:04PM" (12-hour clock, no
// leading zero, no seconds).
std::string FormatLogTime(TimeForm form, std::time_t t);

// The level of a line as FormatLogLine writes it without colour, read from
// its three-letter tag; info for a line without one.
Level LineLevel(std::string_view line);

// A logger's sink that hands each line's level on with the line. For
// loggers without colour, whose lines open with the plain tag.
using LevelSink = std::function<void(Level level, std::string_view line)>;
Logger::Sink LevelledSink(LevelSink sink);

// Writes all of `bytes` to `fd`: one write(2) when the kernel takes it whole
// (a file opened O_APPEND, a pipe up to PIPE_BUF), more only after a short
// write. False when a write fails.
bool WriteFull(int fd, std::string_view bytes);

}  // namespace base
