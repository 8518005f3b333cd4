#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/files.h"

extern char** environ;

namespace base {

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
      return full;
    start = end + 1;
  }
  return "";
}

namespace {

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts the child with the file actions (which it consumes) and the
// options' argument vector and environment.
int SpawnWithActions(const ProcessOptions& opts, const std::string& exe,
                     posix_spawn_file_actions_t* fa, pid_t* pid) {
  auto argv = CStrings(opts.argv);
  std::vector<char*> envp;
  if (opts.env) envp = CStrings(*opts.env);
  int rc =
      posix_spawn(pid, exe.c_str(), fa, nullptr, argv.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(fa);
  return rc;
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail("run process: empty command");
  std::string exe = LookPath(opts.argv[0]);
  if (exe.empty()) return Failf("exec: {}: executable file not found in $PATH", opts.argv[0]);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  if ((opts.stdin_text && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (opts.capture_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (opts.capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return Fail(ErrnoError("pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.stdin_text)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.capture_stdout) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (opts.capture_stderr) posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  pid_t pid;
  int rc = SpawnWithActions(opts, exe, &fa, &pid);
  if (rc != 0) {
    close_all();
    return Fail(ErrnoError("start " + opts.argv[0], rc));
  }
  for (int* p : {in_pipe, out_pipe, err_pipe}) {
    int& child_end = (p == in_pipe) ? p[0] : p[1];
    if (child_end >= 0) {
      ::close(child_end);
      child_end = -1;
    }
  }

  ProcessResult res;
  std::string_view to_write = opts.stdin_text ? std::string_view(*opts.stdin_text) : "";
  if (in_pipe[1] >= 0) fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  if (in_pipe[1] >= 0 && to_write.empty()) {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                               : std::chrono::steady_clock::time_point::max();
  signal(SIGPIPE, SIG_IGN);
  char buf[65536];
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
    int wait_ms = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int pr = poll(fds, n, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_pipe[1]) {
        ssize_t w = ::write(in_pipe[1], to_write.data(), to_write.size());
        if (w > 0) to_write.remove_prefix(w);
        if (w < 0 && errno != EAGAIN) to_write = {};
        if (to_write.empty()) {
          ::close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_pipe[0] ? res.stdout_text : res.stderr_text).append(buf, r);
      } else if (r == 0 || errno != EINTR) {
        int& fd = fds[i].fd == out_pipe[0] ? out_pipe[0] : err_pipe[0];
        ::close(fd);
        fd = -1;
      }
    }
  }
  close_all();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.exit_code = 128 + WTERMSIG(status);
  return res;
}

Status SpawnDetached(const std::vector<std::string>& argv, const std::string& stdin_text) {
  if (argv.empty()) return Fail("spawn: empty command");
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) return Failf("exec: {}: executable file not found in $PATH", argv[0]);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours reaches the child: a pipe it held open would keep
  // our reader waiting long after we exited.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto cargv = CStrings(argv);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[0]);
  if (rc != 0) {
    ::close(p[1]);
    return Fail(ErrnoError("start " + argv[0], rc));
  }
  signal(SIGPIPE, SIG_IGN);
  std::string_view rest = stdin_text;
  while (!rest.empty()) {
    ssize_t w = ::write(p[1], rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    rest.remove_prefix(w);
  }
  ::close(p[1]);
  return Ok();
}

}  // namespace base

namespace base {

Result<PipedChild> PipedChild::Start(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail("run process: empty command");
  std::string exe = LookPath(opts.argv[0]);
  if (exe.empty()) return Failf("exec: {}: executable file not found in $PATH", opts.argv[0]);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(ErrnoError("stdin pipe", errno));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Fail(ErrnoError("stdout pipe", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (opts.capture_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid;
  int rc = SpawnWithActions(opts, exe, &fa, &pid);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return Fail(ErrnoError("start " + opts.argv[0], rc));
  }
  signal(SIGPIPE, SIG_IGN);
  PipedChild c;
  c.pid_ = pid;
  c.in_fd_ = in_pipe[1];
  c.out_fd_ = out_pipe[0];
  c.timeout_ = opts.timeout;
  return c;
}

PipedChild::PipedChild(PipedChild&& o) noexcept { *this = std::move(o); }

PipedChild& PipedChild::operator=(PipedChild&& o) noexcept {
  if (this == &o) return *this;
  Reset();
  pid_ = std::exchange(o.pid_, -1);
  in_fd_ = std::exchange(o.in_fd_, -1);
  out_fd_ = std::exchange(o.out_fd_, -1);
  timeout_ = o.timeout_;
  buf_ = std::move(o.buf_);
  pos_ = std::exchange(o.pos_, 0);
  return *this;
}

PipedChild::~PipedChild() { Reset(); }

void PipedChild::Reset() {
  CloseInput();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void PipedChild::CloseInput() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

Status PipedChild::Write(std::string_view data) {
  if (in_fd_ < 0) return Fail("write: input closed");
  while (!data.empty()) {
    ssize_t w = ::write(in_fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(ErrnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

Status PipedChild::Fill() {
  if (out_fd_ < 0) return Fail("read: output closed");
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  int wait_ms = timeout_ ? static_cast<int>(timeout_->count()) : -1;
  for (;;) {
    pollfd fd{out_fd_, POLLIN, 0};
    int pr = poll(&fd, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return Fail(ErrnoError("poll", errno));
    if (pr == 0) {
      // An answer that never comes must not hold the caller.
      if (pid_ > 0) kill(pid_, SIGKILL);
      return Fail("read: timed out; child killed");
    }
    char tmp[4096];
    ssize_t r = ::read(out_fd_, tmp, sizeof tmp);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", errno));
    if (r == 0) return Fail("unexpected EOF");
    buf_.append(tmp, static_cast<size_t>(r));
    return Ok();
  }
}

Result<std::string> PipedChild::ReadLine(size_t max) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ + 1 > max) return Fail("line too long");
      std::string line = buf_.substr(pos_, nl - pos_ + 1);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ >= max) return Fail("line too long");
    TRY(Fill());
  }
}

Result<std::string> PipedChild::ReadExact(size_t n) {
  std::string out;
  while (out.size() < n) {
    if (pos_ == buf_.size()) TRY(Fill());
    size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return out;
}

Result<int> PipedChild::Wait() {
  CloseInput();
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  if (pid_ <= 0) return Fail("wait: no child");
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      pid_ = -1;
      return Fail(ErrnoError("wait", e));
    }
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

}  // namespace base
