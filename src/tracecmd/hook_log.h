// The hook log: every hook process (one per git or assistant event) first
// replaces the process-wide logger with one that appends every event from
// debug level up to "log.txt" in the repository's trace directory, as
// "3:04PM INF message key=value" lines, and writes the events at the
// standard-error threshold (warnings, debug with --debug) and the lines
// meant for the user to standard error without the time. The file outlives the process, so a user
// can see what hooks did long after the assistant or git has hidden their output.
//
//   InitHookLogger();                          // first thing of every hook leaf
//   frame::ProcessLogger().Debug("post-commit hook invoked");
//
// Safety: the hooks log messages and record names only; no token, request
// header or payload byte is handed to this logger, so none reaches the file
// or standard error.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "trace/state/store.h"

namespace qb::tracecmd {

// Where the bytes of a log line go; returns the bytes taken.
using LogWriter = std::function<base::Result<size_t>(std::string_view bytes)>;

// Forwards levelled writes at or above `min_level` to `w`; everything else,
// and writes that carry no level, is dropped and reported written.
class LevelFilterWriter {
 public:
  LevelFilterWriter(LogWriter w, base::Level min_level) : w_(std::move(w)), min_level_(min_level) {}
  base::Result<size_t> Write(std::string_view bytes) const { return bytes.size(); }
  base::Result<size_t> WriteLevel(base::Level level, std::string_view bytes) const;
  base::Level Threshold() const { return min_level_; }

 private:
  LogWriter w_;
  base::Level min_level_;
};

// Each line with one write(2) on `fd`.
LogWriter FdWriter(int fd);

// The console writer for standard error: lines as the logger formats them,
// no colour and no time part.
LogWriter HookStderrWriter();

// An open "log.txt": opened write-only, appending, created 0600; a link at
// its place is not followed and anything but a regular file is refused.
class HookLogFile {
 public:
  static base::Result<std::shared_ptr<HookLogFile>> Open(const std::filesystem::path& path);
  ~HookLogFile();
  HookLogFile(const HookLogFile&) = delete;
  HookLogFile& operator=(const HookLogFile&) = delete;
  // Appends one line ("3:04PM " + line + "\n") with one write; nothing once
  // closed.
  void Append(std::string_view line) const;
  void Close();

 private:
  explicit HookLogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The standard-error threshold: warnings, or debug when --debug was given,
// so a hook is as quiet on the terminal as the git command that runs it.
base::Level HookStderrThreshold();

// The info lines a hook shows the user whatever the threshold: what the
// push did with the session evidence (the session link, the local folder,
// that there was none).
bool IsUserLine(base::Level level, std::string_view line);

// The two-way logger: every event from debug level up to `file` (when set)
// with the time, and those at `threshold` and above (and the user lines)
// through `err`.
base::Logger NewHookLogger(std::shared_ptr<HookLogFile> file, LogWriter err, base::Level threshold);

// Starts the hook log for the working folder's trace store. Never fails: no
// store means standard error only, silently; a file that cannot be opened
// is logged at debug level ("could not open hook log file"). A second
// start closes the file of the first and opens it again.
void InitHookLogger();

// Opens the store's log file and installs the two-way logger as the
// process-wide one.
base::Status InitHookLogFile(const trace::state::Store& store);

}  // namespace qb::tracecmd
