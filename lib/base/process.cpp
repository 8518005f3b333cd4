#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

  auto argv = CStrings(opts.argv);
  std::vector<char*> envp;
  if (opts.env) envp = CStrings(*opts.env);
  pid_t pid;
  int rc =
      posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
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
