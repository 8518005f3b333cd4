#include "tracecmd/run/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qb::tracecmd::run {

namespace {

volatile sig_atomic_t g_child = 0;
// A signal that came before the child's identifier was known.
volatile sig_atomic_t g_pending = 0;

void Forward(int sig) {
  pid_t pid = g_child;
  if (pid > 0)
    ::kill(pid, sig);
  else
    g_pending = sig;
}

// The parent's dispositions for the child's lifetime, put back on leaving.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction forward {};
    forward.sa_handler = Forward;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &ignore, &old_[0]);
    ::sigaction(SIGQUIT, &ignore, &old_[1]);
    ::sigaction(SIGTERM, &forward, &old_[2]);
    ::sigaction(SIGHUP, &forward, &old_[3]);
  }
  ~SignalGuard() {
    g_child = 0;
    g_pending = 0;
    ::sigaction(SIGINT, &old_[0], nullptr);
    ::sigaction(SIGQUIT, &old_[1], nullptr);
    ::sigaction(SIGTERM, &old_[2], nullptr);
    ::sigaction(SIGHUP, &old_[3], nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // The signals the child gets back at their defaults: those the parent's
  // caller had not ignored (a run under nohup keeps SIGHUP ignored), and
  // SIGPIPE, which network libraries ignore in-process.
  sigset_t ChildDefaults() const {
    sigset_t set;
    sigemptyset(&set);
    const int sigs[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
    for (int i = 0; i < 4; ++i) {
      if (old_[i].sa_handler != SIG_IGN) sigaddset(&set, sigs[i]);
    }
    sigaddset(&set, SIGPIPE);
    return set;
  }

 private:
  struct sigaction old_[4];
};

}  // namespace

base::Result<ChildStatus> RunChild(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("no command to run");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Installed before the spawn so that a SIGTERM between the two reaches
  // the child as soon as its identifier is known.
  SignalGuard guard;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the dispositions the parent's caller gave and an
  // empty mask, whatever the parent ignores or blocks around the spawn.
  sigset_t defaults = guard.ChildDefaults(), empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(std::strerror(rc));
  g_child = pid;
  if (int sig = g_pending) ::kill(pid, sig);

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    return base::Failf("wait: {}", std::strerror(errno));
  }
  if (WIFSIGNALED(status)) return ChildStatus{.signal = WTERMSIG(status)};
  return ChildStatus{.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace qb::tracecmd::run
