#include "base/log_time.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base {

std::string FormatLogTime(TimeForm form, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  if (form == TimeForm::kClock) {
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  } else {
    int hour = tm.tm_hour % 12;
    std::snprintf(stamp, sizeof stamp, "%d:%02d%s", hour == 0 ? 12 : hour, tm.tm_min,
                  tm.tm_hour < 12 ? "AM" : "PM");
  }
  return stamp;
}

Level LineLevel(std::string_view line) {
  std::string_view tag = line.substr(0, 4);
  if (tag == "TRC ") return Level::kTrace;
  if (tag == "DBG ") return Level::kDebug;
  if (tag == "INF ") return Level::kInfo;
  if (tag == "WRN ") return Level::kWarn;
  if (tag == "ERR ") return Level::kError;
  return Level::kInfo;
}

Logger::Sink LevelledSink(LevelSink sink) {
  return [sink = std::move(sink)](std::string_view line) { sink(LineLevel(line), line); };
}

bool WriteFull(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace base
