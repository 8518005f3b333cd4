#include "base/log.h"

#include <unistd.h>

#include <ctime>

#include "base/gotext.h"
#include "base/sent_secrets.h"

namespace base {

namespace {

struct Tag {
  const char* text;
  const char* color;
};

Tag TagOf(Level l) {
  switch (l) {
    case Level::kTrace:
      return {"TRC", "\033[35m"};
    case Level::kDebug:
      return {"DBG", "\033[33m"};
    case Level::kInfo:
      return {"INF", "\033[32m"};
    case Level::kWarn:
      return {"WRN", "\033[31m"};
    case Level::kError:
      return {"ERR", "\033[1m\033[31m"};
    default:
      return {"???", ""};
  }
}

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string FormatLogLine(Level level, std::string_view msg, const LogFields& fields, bool color) {
  Tag t = TagOf(level);
  std::string line;
  if (color)
    line.append(t.color).append(t.text).append("\033[0m");
  else
    line.append(t.text);
  line += ' ';
  line.append(msg);
  for (const LogField& f : fields) {
    line += ' ';
    if (color)
      line.append("\033[36m").append(f.key).append("=\033[0m");
    else
      line.append(f.key).append("=");
    line.append(NeedsQuote(f.value) ? Quote(f.value) : f.value);
  }
  return line;
}

Logger::Logger() = default;

Logger::Logger(Sink sink, bool color, Level level)
    : sink_(std::make_shared<Sink>(std::move(sink))), color_(color), level_(level) {}

namespace {

void WriteStderr(std::string buf) {
  buf += '\n';
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(2, buf.data() + off, buf.size() - off);
    if (n <= 0) break;
    off += n;
  }
}

}  // namespace

Logger Logger::Stderr(bool color, Level level) {
  return Logger([](Level, std::string_view line) { WriteStderr(std::string(line)); }, color, level);
}

Logger Logger::StderrWithTime(bool color, Level level) {
  return Logger(
      [color](Level, std::string_view line) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        std::string buf =
            color ? std::string("\033[90m") + stamp + "\033[0m " : std::string(stamp) + " ";
        buf.append(line);
        WriteStderr(std::move(buf));
      },
      color, level);
}

Logger Logger::WithLevel(Level level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

void Logger::Log(Level level, std::string_view msg, const LogFields& fields) const {
  if (!sink_ || !Enabled(level)) return;
  // A line may carry what a peer answered; no credential sent to one is
  // shown back.
  (*sink_)(level, ScrubSentSecrets(FormatLogLine(level, msg, fields, color_)));
}

}  // namespace base
