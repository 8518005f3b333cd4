// Preloaded into a command (LD_PRELOAD) to stop it dead at one point of its
// run: after its Nth change to the file system (a write to a regular file,
// fsync, rename, renameat2, unlink or remove) it sends itself SIGKILL. Crash
// tests run the command once with QB_KILL_AT unset to learn the number of
// such points (printed to the file QB_KILL_COUNT names, at exit), then once
// per point. With QB_PAUSE_AT and QB_PAUSE_FILE it pauses instead: after its
// Nth change it creates the file QB_PAUSE_FILE names and waits until that
// file is gone, so a test can run another command at exactly that point.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static atomic_long g_points;
static long g_kill_at = -1;
static long g_pause_at = -1;
static const char* g_pause_file;

__attribute__((constructor)) static void Init(void) {
  const char* at = getenv("QB_KILL_AT");
  if (at && *at) g_kill_at = atol(at);
  const char* pause = getenv("QB_PAUSE_AT");
  g_pause_file = getenv("QB_PAUSE_FILE");
  if (pause && *pause && g_pause_file && *g_pause_file) g_pause_at = atol(pause);
}

__attribute__((destructor)) static void Report(void) {
  const char* path = getenv("QB_KILL_COUNT");
  if (!path || !*path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  fprintf(f, "%ld\n", atomic_load(&g_points));
  fclose(f);
}

static void Point(void) {
  long n = atomic_fetch_add(&g_points, 1) + 1;
  if (n == g_kill_at) kill(getpid(), SIGKILL);
  if (n == g_pause_at) {
    int fd = open(g_pause_file, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    while (access(g_pause_file, F_OK) == 0) usleep(2000);
  }
}

static int IsFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t r = NEXT(write)(fd, buf, n);
  if (r > 0 && IsFile(fd)) Point();
  return r;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  ssize_t r = NEXT(pwrite)(fd, buf, n, off);
  if (r > 0 && IsFile(fd)) Point();
  return r;
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  ssize_t r = NEXT(writev)(fd, iov, count);
  if (r > 0 && IsFile(fd)) Point();
  return r;
}
int fsync(int fd) {
  int r = NEXT(fsync)(fd);
  Point();
  return r;
}
int rename(const char* from, const char* to) {
  int r = NEXT(rename)(from, to);
  Point();
  return r;
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  int r = NEXT(renameat2)(from_dir, from, to_dir, to, flags);
  Point();
  return r;
}
int unlink(const char* path) {
  int r = NEXT(unlink)(path);
  Point();
  return r;
}
int remove(const char* path) {
  int r = NEXT(remove)(path);
  Point();
  return r;
}
