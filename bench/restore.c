/* Puts a copy of a folder back as it was, between the runs bench/compare
 * times.
 *
 *   restore IN OUT [--sync]
 *
 * OUT is a copy of IN (cp -a) that a run may have changed in place: every
 * regular file of IN that is not empty, and whose copy's modification time
 * is no longer IN's, is written over the same file of OUT (same length, so
 * nothing is truncated), and gets IN's times again. No
 * file is removed or made anew: on a site of 20,000 files that costs
 * several times the writes (rm -rf and cp -a take a second and more in RAM,
 * this a fifth of that). With --sync, the file system of OUT is synced at
 * the end, so that the next run does not pay for this writeback.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *source, *target;
static size_t source_length;
static char *buffer;
static size_t capacity;

static int fail(const char *call, const char *path) {
  fprintf(stderr, "restore: %s(%s): ", call, path);
  perror(NULL);
  return 1;
}

static int copy(const char *path, const struct stat *status, int type, struct FTW *where) {
  (void)where;
  if (type != FTW_F || !S_ISREG(status->st_mode) || status->st_size == 0) return 0;
  size_t length = (size_t)status->st_size;
  if (length > capacity) {
    free(buffer);
    capacity = length;
    buffer = malloc(capacity);
    if (!buffer) return fail("malloc", path);
  }
  char out[4096];
  if ((size_t)snprintf(out, sizeof out, "%s%s", target, path + source_length) >= sizeof out)
    return fail("snprintf", path);
  struct stat copied;
  if (stat(out, &copied) != 0) return fail("stat", out);
  if (copied.st_mtim.tv_sec == status->st_mtim.tv_sec &&
      copied.st_mtim.tv_nsec == status->st_mtim.tv_nsec && copied.st_size == status->st_size)
    return 0;
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", path);
  ssize_t got = read(in, buffer, length);
  close(in);
  if (got != (ssize_t)length) return fail("read", path);
  int fd = open(out, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", out);
  if (pwrite(fd, buffer, length, 0) != (ssize_t)length) return fail("pwrite", out);
  struct timespec times[2] = {status->st_atim, status->st_mtim};
  if (futimens(fd, times) != 0) return fail("futimens", out);
  if (close(fd) != 0) return fail("close", out);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3 || (argc == 4 && strcmp(argv[3], "--sync") != 0) || argc > 4) {
    fputs("usage: restore IN OUT [--sync]\n", stderr);
    return 2;
  }
  source = argv[1];
  target = argv[2];
  source_length = strlen(source);
  if (nftw(source, copy, 64, FTW_PHYS) != 0) return 1;
  if (argc == 4) {
    int fd = open(target, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) return fail("syncfs", target);
    close(fd);
  }
  return 0;
}
