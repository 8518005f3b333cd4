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
