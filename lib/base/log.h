// A levelled logger for console streams: "INF message key=value" lines,
// without a time stamp unless asked, coloured level tags when asked.
//
//   Logger log = Logger::Stderr(/*color=*/false, Level::kInfo);
//   log.Debug("crafting file", {{"digest", d}, {"size", "1.5K"}});
//   log.WithLevel(Level::kDebug).Info("ready");
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError, kDisabled };

struct LogField {
  std::string key;
  std::string value;
  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogField(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}
};

using LogFields = std::vector<LogField>;

class Logger {
 public:
  // Receives each line that passes the logger's level, with that level, so
  // a sink can route lines by level without reading their text.
  using Sink = std::function<void(Level level, std::string_view line)>;

  // A logger that drops everything.
  Logger();
  Logger(Sink sink, bool color, Level level);
  static Logger Stderr(bool color, Level level);
  // Like Stderr, each line led by the local time ("15:04:05 INF ...").
  static Logger StderrWithTime(bool color, Level level);

  Logger WithLevel(Level level) const;
  Level level() const { return level_; }
  bool Enabled(Level l) const { return l >= level_ && level_ != Level::kDisabled; }

  void Log(Level level, std::string_view msg, const LogFields& fields = {}) const;
  void Trace(std::string_view msg, const LogFields& f = {}) const { Log(Level::kTrace, msg, f); }
  void Debug(std::string_view msg, const LogFields& f = {}) const { Log(Level::kDebug, msg, f); }
  void Info(std::string_view msg, const LogFields& f = {}) const { Log(Level::kInfo, msg, f); }
  void Warn(std::string_view msg, const LogFields& f = {}) const { Log(Level::kWarn, msg, f); }
  void Error(std::string_view msg, const LogFields& f = {}) const { Log(Level::kError, msg, f); }

 private:
  std::shared_ptr<Sink> sink_;
  bool color_ = false;
  Level level_ = Level::kDisabled;
};

// Formats one log line (without the trailing newline).
std::string FormatLogLine(Level level, std::string_view msg, const LogFields& fields, bool color);

}  // namespace base
