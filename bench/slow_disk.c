// Loaded with LD_PRELOAD: every fsync and fdatasync waits QUELT_SLOW_DISK_SECONDS (a decimal number) before it
// syncs, as on a stalled home folder. Without the variable the calls go straight through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

// While it waits, the thread is named "slow-disk" (its own name comes back after), so a look at /proc tells this
// wait from any other sleep.
static void wait_as_a_slow_disk(void) {
  const char* text = getenv("QUELT_SLOW_DISK_SECONDS");
  const double seconds = text ? strtod(text, NULL) : 0;
  if (!(seconds > 0)) return;
  char name[16] = {0};
  prctl(PR_GET_NAME, name);
  prctl(PR_SET_NAME, "slow-disk");
  struct timespec left = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  prctl(PR_SET_NAME, name);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  wait_as_a_slow_disk();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  wait_as_a_slow_disk();
  return real(fd);
}
