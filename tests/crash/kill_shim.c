// Preloaded into the crash-trial driver: counts the file-system steps (writes, flushes, truncations,
// renames, links, unlinks, closes, directory creations) that the armed thread makes and, when
// CRASH_KILL_AT=N is set, ends the process with SIGKILL just before its Nth step, so every state between
// two steps can be looked at. Other threads are not counted: their steps do not belong to the operation.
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

static atomic_long steps;
static atomic_int armed_tid;
static long kill_at;

void crash_shim_arm(void) {
  const char* at = getenv("CRASH_KILL_AT");
  kill_at = at ? atol(at) : 0;
  atomic_store(&steps, 0);
  atomic_store(&armed_tid, (int)gettid());
}

long crash_shim_disarm(void) {
  atomic_store(&armed_tid, 0);
  return atomic_load(&steps);
}

static void step(void) {
  int tid = atomic_load(&armed_tid);
  if (tid == 0 || tid != (int)gettid()) return;
  long n = atomic_fetch_add(&steps, 1) + 1;
  if (kill_at > 0 && n == kill_at) raise(SIGKILL);
}

#define REAL(name) \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  step();
  return real_write(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  step();
  return real_pwrite(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  REAL(pwrite64);
  step();
  return real_pwrite64(fd, buf, n, off);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  step();
  return real_writev(fd, iov, count);
}
ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n, unsigned flags) {
  REAL(copy_file_range);
  step();
  return real_copy_file_range(in, in_off, out, out_off, n, flags);
}
int fsync(int fd) {
  REAL(fsync);
  step();
  return real_fsync(fd);
}
int fdatasync(int fd) {
  REAL(fdatasync);
  step();
  return real_fdatasync(fd);
}
int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  step();
  return real_ftruncate(fd, len);
}
int ftruncate64(int fd, off64_t len) {
  REAL(ftruncate64);
  step();
  return real_ftruncate64(fd, len);
}
int rename(const char* from, const char* to) {
  REAL(rename);
  step();
  return real_rename(from, to);
}
int renameat(int fd1, const char* from, int fd2, const char* to) {
  REAL(renameat);
  step();
  return real_renameat(fd1, from, fd2, to);
}
int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  REAL(renameat2);
  step();
  return real_renameat2(fd1, from, fd2, to, flags);
}
int link(const char* from, const char* to) {
  REAL(link);
  step();
  return real_link(from, to);
}
int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  REAL(linkat);
  step();
  return real_linkat(fd1, from, fd2, to, flags);
}
int unlink(const char* path) {
  REAL(unlink);
  step();
  return real_unlink(path);
}
int unlinkat(int fd, const char* path, int flags) {
  REAL(unlinkat);
  step();
  return real_unlinkat(fd, path, flags);
}
int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  step();
  return real_mkdir(path, mode);
}
int close(int fd) {
  REAL(close);
  step();
  return real_close(fd);
}
