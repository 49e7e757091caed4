// The real-plan proof's other package manager: it waits until a log file holds a marker
// (the tool's "---- [3.1] start", the moment step 3 begins), then holds the package
// database's locks for a number of seconds, as a second apt or dpkg would, and lets them
// go. apt and dpkg lock with fcntl record locks (not flock), the frontend lock first and
// the database lock second; this takes them the same way and in the same order.
//
// It is built static on the host, so that it runs in a system of any C library. It never
// waits for a lock: one already taken when it looks means step 3's apt got there first,
// and the proof would show nothing, so that is a failure (exit status 1). It reports each
// moment on standard output as "<event> <seconds since the epoch>".
//
// Usage: lock-holder LOG MARKER SECONDS [GIVE_UP_AFTER]
//   GIVE_UP_AFTER: seconds to wait for the marker before failing (default 1800).
#define _GNU_SOURCE  // memmem
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void report(const char *event) {
  printf("%s %.3f\n", event, now());
  fflush(stdout);
}

static void nap(long millis) {
  struct timespec ts = {millis / 1000, (millis % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// Reads what LOG gained since *offset and looks for MARKER in it; the last bytes of the
// previous read are kept in carry, so that a marker split between two reads is found.
static int marker_seen(const char *log, const char *marker, off_t *offset, char *carry,
                       size_t *carried) {
  size_t want = strlen(marker);
  int fd = open(log, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return 0;
  char buf[65536];
  int found = 0;
  for (;;) {
    ssize_t n = pread(fd, buf + *carried, sizeof buf - *carried, *offset);
    if (n <= 0) break;
    memcpy(buf, carry, *carried);
    *offset += n;
    size_t len = *carried + (size_t)n;
    if (memmem(buf, len, marker, want) != NULL) {
      found = 1;
      break;
    }
    *carried = len < want - 1 ? len : want - 1;
    memcpy(carry, buf + len - *carried, *carried);
  }
  close(fd);
  return found;
}

static int take(const char *path) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd == -1) {
    fprintf(stderr, "lock-holder: %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &fl) == -1) {
    fprintf(stderr, "lock-holder: %s is already locked (%s)\n", path, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: lock-holder LOG MARKER SECONDS [GIVE_UP_AFTER]\n");
    return 2;
  }
  const char *log = argv[1], *marker = argv[2];
  long hold = strtol(argv[3], NULL, 10);
  double give_up = argc == 5 ? strtod(argv[4], NULL) : 1800;
  size_t want = strlen(marker);
  if (hold <= 0 || want == 0 || want > 4096) {
    fprintf(stderr, "lock-holder: need a marker of 1 to 4096 bytes and SECONDS above 0\n");
    return 2;
  }
  char *carry = malloc(want);
  if (carry == NULL) return 1;
  size_t carried = 0;
  off_t offset = 0;
  report("waiting");
  double deadline = now() + give_up;
  // A short poll: step 3 starts with "apt update", and the locks must be held before
  // that finishes and "apt upgrade" asks for them.
  while (!marker_seen(log, marker, &offset, carry, &carried)) {
    if (now() > deadline) {
      fprintf(stderr, "lock-holder: %s never showed \"%s\"\n", log, marker);
      return 1;
    }
    nap(20);
  }
  report("marker");
  int frontend = take("/var/lib/dpkg/lock-frontend");
  if (frontend == -1) return 1;
  int database = take("/var/lib/dpkg/lock");
  if (database == -1) return 1;
  report("held");
  nap(hold * 1000);
  close(database);
  close(frontend);
  report("released");
  return 0;
}
