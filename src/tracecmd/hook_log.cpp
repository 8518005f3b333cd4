#include "tracecmd/hook_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/log_time.h"
#include "frame/root.h"

namespace qb::tracecmd {

namespace {

// The hook log file of this process; none before the first start.
std::shared_ptr<HookLogFile>& OpenHookLog() {
  static auto* file = new std::shared_ptr<HookLogFile>();
  return *file;
}

}  // namespace

base::Result<size_t> LevelFilterWriter::WriteLevel(base::Level level,
                                                   std::string_view bytes) const {
  if (level < min_level_) return bytes.size();
  return w_(bytes);
}

LogWriter FdWriter(int fd) {
  return [fd](std::string_view bytes) -> base::Result<size_t> {
    if (!base::WriteFull(fd, bytes)) return base::Fail(std::string("write: ") + strerror(errno));
    return bytes.size();
  };
}

LogWriter HookStderrWriter() { return FdWriter(STDERR_FILENO); }

base::Result<std::shared_ptr<HookLogFile>> HookLogFile::Open(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted at log.txt must not make a hook append to
  // some other file of the user's. O_NONBLOCK: a FIFO there must not hang
  // the hook (it fails with ENXIO, or is refused below).
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0) return base::Fail("open " + path.string() + ": " + strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("open " + path.string() + ": not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::shared_ptr<HookLogFile>(new HookLogFile(fd));
}

HookLogFile::~HookLogFile() { Close(); }

void HookLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HookLogFile::Append(std::string_view line) const {
  if (fd_ < 0) return;
  std::string buf = base::FormatLogTime(base::TimeForm::kKitchen, std::time(nullptr));
  buf.reserve(buf.size() + line.size() + 2);
  buf += ' ';
  buf.append(line);
  buf += '\n';
  // One write per event: concurrent hook processes append to the same file
  // without a lock, and O_APPEND keeps each write whole.
  (void)base::WriteFull(fd_, buf);
}

base::Level HookStderrThreshold() {
  return frame::Flags().debug ? base::Level::kDebug : base::Level::kWarn;
}

bool IsUserLine(base::Level level, std::string_view line) {
  static constexpr std::string_view kTag = "INF ";
  static constexpr std::string_view kUserLines[] = {
      "Coding Session Available at ",
      "Coding session attested",
      "AI coding session evidence stored at ",
      "no new AI coding session evidence to ",
  };
  if (level != base::Level::kInfo || !line.starts_with(kTag)) return false;
  line.remove_prefix(kTag.size());
  for (std::string_view u : kUserLines)
    if (line.starts_with(u)) return true;
  return false;
}

base::Logger NewHookLogger(std::shared_ptr<HookLogFile> file, LogWriter err,
                           base::Level threshold) {
  LevelFilterWriter to_stderr(err, threshold);
  auto to_terminal = [to_stderr, err](base::Level level, std::string_view line) {
    std::string bytes = std::string(line) + "\n";
    if (level < to_stderr.Threshold() && IsUserLine(level, line)) {
      (void)err(bytes);
      return;
    }
    (void)to_stderr.WriteLevel(level, bytes);
  };
  if (!file) return base::Logger(to_terminal, false, std::min(threshold, base::Level::kInfo));
  // The file takes every event from debug up whatever the threshold;
  // trace-level events go nowhere.
  return base::Logger(
      [file, to_terminal](base::Level level, std::string_view line) {
        file->Append(line);
        to_terminal(level, line);
      },
      false, base::Level::kDebug);
}

base::Status InitHookLogFile(const trace::state::Store& store) {
  auto file = TRY(HookLogFile::Open(store.LogFilePath()));
  OpenHookLog() = file;
  frame::ProcessLogger() = NewHookLogger(file, HookStderrWriter(), HookStderrThreshold());
  return base::Ok();
}

void InitHookLogger() {
  if (auto& open = OpenHookLog()) {
    open->Close();
    open.reset();
  }
  base::Level threshold = HookStderrThreshold();
  // From here on the process logs to standard error even when the file
  // cannot be opened.
  frame::ProcessLogger() = NewHookLogger(nullptr, HookStderrWriter(), threshold);
  auto located = trace::state::Locate();
  if (!located) return;
  if (auto st = InitHookLogFile(located->store); !st)
    frame::ProcessLogger().Debug("could not open hook log file", {{"error", st.error()}});
}

}  // namespace qb::tracecmd
