// qb_throttle RUN_MS PERIOD_MS COMMAND [ARGS...]
//
// Runs COMMAND (an absolute path) at the idle scheduling priority and lets
// it run for RUN_MS of every PERIOD_MS: the rest of each period its process
// group is stopped. A test whose command computes on purpose until a
// wall-clock deadline reaches that deadline all the same, but keeps a
// processor busy for a small share of the time instead of the whole of it.
// Exits as COMMAND did (a signal that ended it ends this process too); the
// command is killed when this process dies.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool ParseMs(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

volatile sig_atomic_t g_child = 0;

void KillChild(int sig) {
  if (g_child > 0) kill(-g_child, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Whether the child has ended; its status in `status`.
bool Ended(pid_t pid, int& status) {
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) {
      status = 127 << 8;
      return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long run = 0, period = 0;
  if (argc < 4 || !ParseMs(argv[1], run) || !ParseMs(argv[2], period) || run > period ||
      argv[3][0] != '/') {
    std::fprintf(stderr, "usage: qb_throttle RUN_MS PERIOD_MS /ABSOLUTE/COMMAND [ARGS...]\n");
    return 2;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("qb_throttle: fork");
    return 127;
  }
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sched_param p{};
    (void)sched_setscheduler(0, SCHED_IDLE, &p);
    execv(argv[3], argv + 3);
    std::perror("qb_throttle: exec");
    _exit(127);
  }
  setpgid(pid, pid);
  g_child = pid;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, KillChild);
  int status = 0;
  for (;;) {
    SleepMs(run);
    if (Ended(pid, status)) break;
    kill(-pid, SIGSTOP);
    SleepMs(period - run);
    kill(-pid, SIGCONT);
    if (Ended(pid, status)) break;
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
