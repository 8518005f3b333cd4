#include "base/log_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>
#include <vector>

namespace base {
namespace {

std::time_t UTC(int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 18;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return timegm(&tm);
}

TEST(LogTime, KitchenAndClockForms) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int hour, minute;
    const char* kitchen;
    const char* clock;
  } cases[] = {
      {0, 0, "12:00AM", "00:00:00"},   {0, 59, "12:59AM", "00:59:00"},
      {9, 5, "9:05AM", "09:05:00"},    {11, 59, "11:59AM", "11:59:00"},
      {12, 0, "12:00PM", "12:00:00"},  {15, 4, "3:04PM", "15:04:00"},
      {23, 30, "11:30PM", "23:30:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogTime(TimeForm::kKitchen, UTC(c.hour, c.minute)), c.kitchen) << c.hour;
    EXPECT_EQ(FormatLogTime(TimeForm::kClock, UTC(c.hour, c.minute)), c.clock) << c.hour;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Logger, TheSinkSeesEachLinesLevel) {
  // Coloured or not, and whatever the message itself begins with, the sink
  // gets the level the line was logged at.
  for (bool color : {false, true}) {
    std::vector<std::pair<Level, std::string>> got;
    Logger both([&](Level l, std::string_view line) { got.emplace_back(l, std::string(line)); },
                color, Level::kTrace);
    both.Trace("t");
    both.Debug("d", {{"k", "INF v"}});
    both.Info("WRN i");
    both.Warn("w");
    both.Error("ERR e");
    both.WithLevel(Level::kWarn).Info("dropped");
    const Level want[] = {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};
    ASSERT_EQ(got.size(), std::size(want)) << color;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, want[i]) << color << i;
    if (!color) {
      EXPECT_EQ(got[1].second, "DBG d k=\"INF v\"");
      EXPECT_EQ(got[2].second, "INF WRN i");
    }
  }
}

}  // namespace
}  // namespace base
