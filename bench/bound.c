/* The bound: the floor that bench/compare measures png2jpg-refs against.
 *
 * It does the program's job, every ".png" in a tree of files turned into
 * ".jpg" in place, with the fastest design found and none of the program's
 * safety work, so it is a floor, not a rival: no lease and no check that
 * another program wrote meanwhile, no held signals, no ignore files, no
 * text test beyond the first NUL byte, no memory limit (each file is read
 * whole), no report but a line on the first error.
 *
 *   bound [-j THREADS] [-f none|fdatasync|syncfs] [-g GAP] [-v] PATH...
 *
 * One thread (the main one) lists each PATH that is a folder, depth first,
 * without following symbolic links, and hands the regular files it finds,
 * and each PATH that is a file, to THREADS workers (by default as many as
 * the CPUs the process may run on, sched_getaffinity, so taskset binds it)
 * in batches of 16 paths under one lock. A worker opens the file, reads it
 * whole into its own page-aligned buffer (for a small file that is two
 * reads: the bytes, then the end), stops at the first NUL byte (a binary
 * file is left), finds every ".png" with memmem and changes the two middle
 * bytes in the buffer, then writes only what changed: the changed bytes
 * that lie less than GAP bytes apart (4096 by default) are joined into one
 * pwrite of the buffer's bytes between them, which are the file's own. An
 * untouched file costs open, read, read, close.
 *
 * The flush (-f): none (the default; the page cache writes back later),
 * fdatasync of each changed file before its close, or one syncfs at the end
 * for each file system named by a PATH. With syncfs, a failed writeback is
 * not tied to any file, and every other program's dirty data on that file
 * system is flushed too; that is why png2jpg-refs syncs each file, and why
 * both modes are measured.
 *
 * Exit status 0, or 1 after the first error (named on standard error; the
 * remaining files are still done).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum flush { FLUSH_NONE, FLUSH_FDATASYNC, FLUSH_SYNCFS };

enum { BATCH = 16 };

struct batch {
  struct batch *next;
  int count;
  char *paths[BATCH];
};

/* The queue from the lister to the workers. */
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_ready = PTHREAD_COND_INITIALIZER;
static struct batch *queue_head, *queue_tail;
static int queue_closed;

static enum flush flush_mode = FLUSH_NONE;
static size_t join_gap = 4096;
static atomic_int failed;
static atomic_long files_changed, occurrences_changed;

static void fail(const char *call, const char *path) {
  int code = errno;
  if (atomic_exchange(&failed, 1) == 0)
    fprintf(stderr, "bound: %s(%s): %s\n", call, path, strerror(code));
}

static void push(struct batch *batch) {
  batch->next = NULL;
  pthread_mutex_lock(&queue_lock);
  if (queue_tail)
    queue_tail->next = batch;
  else
    queue_head = batch;
  queue_tail = batch;
  pthread_cond_signal(&queue_ready);
  pthread_mutex_unlock(&queue_lock);
}

static struct batch *pop(void) {
  pthread_mutex_lock(&queue_lock);
  while (!queue_head && !queue_closed)
    pthread_cond_wait(&queue_ready, &queue_lock);
  struct batch *batch = queue_head;
  if (batch) {
    queue_head = batch->next;
    if (!queue_head) queue_tail = NULL;
  }
  pthread_mutex_unlock(&queue_lock);
  return batch;
}

/* The lister's batch being filled. */
static struct batch *filling;

static void add(const char *path) {
  if (!filling) {
    filling = malloc(sizeof *filling);
    if (!filling) { perror("bound: malloc"); exit(1); }
    filling->count = 0;
  }
  filling->paths[filling->count++] = strdup(path);
  if (filling->count == BATCH) {
    push(filling);
    filling = NULL;
  }
}

static void list(char *path, size_t length) {
  DIR *folder = opendir(path);
  if (!folder) { fail("opendir", path); return; }
  struct dirent *entry;
  while ((entry = readdir(folder))) {
    const char *name = entry->d_name;
    if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
    size_t name_length = strlen(name);
    if (length + 1 + name_length >= 4096) { errno = ENAMETOOLONG; fail("opendir", path); continue; }
    path[length] = '/';
    memcpy(path + length + 1, name, name_length + 1);
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status;
      if (lstat(path, &status) != 0) { fail("lstat", path); continue; }
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR)
      list(path, length + 1 + name_length);
    else if (type == DT_REG)
      add(path);
  }
  path[length] = '\0';
  closedir(folder);
}

struct buffer {
  char *bytes;
  size_t capacity;
};

static int grow(struct buffer *buffer, size_t used) {
  size_t capacity = buffer->capacity ? buffer->capacity * 2 : 1 << 20;
  char *bytes;
  if (posix_memalign((void **)&bytes, 4096, capacity) != 0) return -1;
  if (used) memcpy(bytes, buffer->bytes, used);
  free(buffer->bytes);
  buffer->bytes = bytes;
  buffer->capacity = capacity;
  return 0;
}

static int write_all(int fd, const char *bytes, size_t count, off_t offset) {
  while (count) {
    ssize_t written = pwrite(fd, bytes, count, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += written;
    count -= (size_t)written;
    offset += written;
  }
  return 0;
}

static void rewrite(const char *path, struct buffer *buffer) {
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) { fail("open", path); return; }
  size_t length = 0;
  for (;;) {
    if (length == buffer->capacity && grow(buffer, length) != 0) {
      errno = ENOMEM;
      fail("read", path);
      close(fd);
      return;
    }
    ssize_t got = read(fd, buffer->bytes + length, buffer->capacity - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", path);
      close(fd);
      return;
    }
    if (got == 0) break;
    /* A binary file is left at its first NUL byte. */
    if (memchr(buffer->bytes + length, 0, (size_t)got)) {
      close(fd);
      return;
    }
    length += (size_t)got;
  }
  char *bytes = buffer->bytes;
  char *at = bytes, *end = bytes + length;
  size_t run_start = 0, run_end = 0; /* the changed bytes not yet written */
  long count = 0;
  while ((at = memmem(at, (size_t)(end - at), ".png", 4))) {
    size_t first = (size_t)(at - bytes) + 1;
    at[1] = 'j';
    at[2] = 'p';
    at += 4;
    if (count && first - run_end >= join_gap) {
      if (write_all(fd, bytes + run_start, run_end - run_start, (off_t)run_start) != 0) {
        fail("pwrite", path);
        close(fd);
        return;
      }
      run_start = first;
    } else if (!count) {
      run_start = first;
    }
    run_end = first + 2;
    count++;
  }
  if (count) {
    if (write_all(fd, bytes + run_start, run_end - run_start, (off_t)run_start) != 0) {
      fail("pwrite", path);
      close(fd);
      return;
    }
    if (flush_mode == FLUSH_FDATASYNC && fdatasync(fd) != 0) fail("fdatasync", path);
    atomic_fetch_add_explicit(&files_changed, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&occurrences_changed, count, memory_order_relaxed);
  }
  if (close(fd) != 0) fail("close", path);
}

static void *work(void *unused) {
  (void)unused;
  struct buffer buffer = {NULL, 0};
  struct batch *batch;
  while ((batch = pop())) {
    for (int i = 0; i < batch->count; i++) {
      rewrite(batch->paths[i], &buffer);
      free(batch->paths[i]);
    }
    free(batch);
  }
  free(buffer.bytes);
  return NULL;
}

static int usage(void) {
  fputs("usage: bound [-j THREADS] [-f none|fdatasync|syncfs] [-g GAP] [-v] PATH...\n", stderr);
  return 2;
}

int main(int argc, char **argv) {
  cpu_set_t cpus;
  long threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  int verbose = 0, option;
  while ((option = getopt(argc, argv, "j:f:g:v")) != -1) {
    switch (option) {
    case 'j':
      threads = strtol(optarg, NULL, 10);
      if (threads < 1 || threads > 1024) return usage();
      break;
    case 'f':
      if (strcmp(optarg, "none") == 0) flush_mode = FLUSH_NONE;
      else if (strcmp(optarg, "fdatasync") == 0) flush_mode = FLUSH_FDATASYNC;
      else if (strcmp(optarg, "syncfs") == 0) flush_mode = FLUSH_SYNCFS;
      else return usage();
      break;
    case 'g':
      join_gap = strtoul(optarg, NULL, 10);
      break;
    case 'v':
      verbose = 1;
      break;
    default:
      return usage();
    }
  }
  if (optind == argc) return usage();

  pthread_t *workers = calloc((size_t)threads, sizeof *workers);
  if (!workers) { perror("bound: calloc"); return 1; }
  for (long i = 0; i < threads; i++) {
    int error = pthread_create(&workers[i], NULL, work, NULL);
    if (error) { errno = error; perror("bound: pthread_create"); return 1; }
  }

  /* The file systems to flush at the end, one descriptor each. */
  int *roots = calloc((size_t)(argc - optind), sizeof *roots);
  dev_t *devices = calloc((size_t)(argc - optind), sizeof *devices);
  const char **names = calloc((size_t)(argc - optind), sizeof *names);
  int root_count = 0;
  static char path[4096];
  for (int i = optind; i < argc; i++) {
    struct stat status;
    if (stat(argv[i], &status) != 0) { fail("stat", argv[i]); continue; }
    if (flush_mode == FLUSH_SYNCFS) {
      int known = 0;
      for (int r = 0; r < root_count; r++) known |= devices[r] == status.st_dev;
      if (!known) {
        roots[root_count] = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (roots[root_count] < 0) fail("open", argv[i]);
        else {
          names[root_count] = argv[i];
          devices[root_count++] = status.st_dev;
        }
      }
    }
    if (S_ISDIR(status.st_mode)) {
      size_t length = strlen(argv[i]);
      if (length >= sizeof path) { errno = ENAMETOOLONG; fail("opendir", argv[i]); continue; }
      memcpy(path, argv[i], length + 1);
      while (length > 1 && path[length - 1] == '/') path[--length] = '\0';
      list(path, length);
    } else if (S_ISREG(status.st_mode)) {
      add(argv[i]);
    }
  }
  if (filling) push(filling);
  pthread_mutex_lock(&queue_lock);
  queue_closed = 1;
  pthread_cond_broadcast(&queue_ready);
  pthread_mutex_unlock(&queue_lock);
  for (long i = 0; i < threads; i++) pthread_join(workers[i], NULL);

  for (int r = 0; r < root_count; r++) {
    if (syncfs(roots[r]) != 0) fail("syncfs", names[r]);
    close(roots[r]);
  }
  if (verbose)
    fprintf(stderr, "bound: %ld threads, %ld files changed, %ld occurrences\n", threads,
            atomic_load(&files_changed), atomic_load(&occurrences_changed));
  return atomic_load(&failed);
}
