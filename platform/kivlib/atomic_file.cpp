// Files replaced whole: a crash or power cut leaves the old file or the new
// one, never a torn one, and no temporary file piles up on the flash.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivlib.h"

namespace {

constexpr int kMaxLinks = 40;
// Both users' temporaries have carried these names since their first
// release; a stale one of any version must still be recognised.
constexpr char kTempInfix[] = ".tmp.";
constexpr char kTempPattern[] = "XXXXXX";
constexpr unsigned int kTempMode = 0600;  // what mkostemp creates

// path in buf; false when it does not fit.
bool copy_path(char *buf, size_t size, const char *path) {
  const int n = std::snprintf(buf, size, "%s", path);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// The directory part of path in buf: "." or "/" where it has none.
void directory_of(char *buf, size_t size, const char *path) {
  if (!copy_path(buf, size, path)) buf[0] = 0;
  char *slash = std::strrchr(buf, '/');
  if (slash == nullptr) {
    std::snprintf(buf, size, ".");
  } else {
    slash[slash == buf ? 1 : 0] = 0;
  }
}

// Makes the rename itself durable, not only the file's contents.
void sync_directory(const char *path) {
  char dir[PATH_MAX];
  directory_of(dir, sizeof dir, path);
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// The temporary file's text, made durable, and the caller's verdict on it.
int fill_temp(int fd, const char *temp, const void *data, size_t len,
              const struct atomic_file_options *options) {
  int error = 0;
  const unsigned int mode = options != nullptr && options->mode != 0 ? options->mode : kTempMode;
  if (mode != kTempMode && fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
  if (error == 0) error = write_all(fd, static_cast<const char *>(data), len);
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && options != nullptr && options->check != nullptr)
    error = options->check(temp, options->check_context);
  return error;
}

}  // namespace

int atomic_file_resolve(const char *path, char *target, size_t size) {
  if (!copy_path(target, size, path)) return ENAMETOOLONG;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (lstat(target, &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    char link[PATH_MAX];
    const ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0) return errno;
    link[n] = 0;
    char next[PATH_MAX];
    if (link[0] == '/') {
      if (!copy_path(next, sizeof next, link)) return ENAMETOOLONG;
    } else {
      char dir[PATH_MAX];
      directory_of(dir, sizeof dir, target);
      const int m = std::snprintf(next, sizeof next, "%s/%s", dir, link);
      if (m < 0 || static_cast<size_t>(m) >= sizeof next) return ENAMETOOLONG;
    }
    if (!copy_path(target, size, next)) return ENAMETOOLONG;
  }
  return ELOOP;
}

// The temporary file is made new under a name of its own (mkostemp opens
// with O_CREAT|O_EXCL, which follows no link), so nothing that stands at a
// fixed name is ever written through.
int atomic_file_write(const char *path, const void *data, size_t len,
                      const struct atomic_file_options *options) {
  char target[PATH_MAX];
  if (options != nullptr && options->follow_link != 0) {
    if (const int error = atomic_file_resolve(path, target, sizeof target); error != 0)
      return error;
  } else if (!copy_path(target, sizeof target, path)) {
    return ENAMETOOLONG;
  }
  char temp[PATH_MAX];
  const int n = std::snprintf(temp, sizeof temp, "%s%s%s", target, kTempInfix, kTempPattern);
  if (n < 0 || static_cast<size_t>(n) >= sizeof temp) return ENAMETOOLONG;
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fill_temp(fd, temp, data, len, options);
  if (error == 0 && std::rename(temp, target) != 0) error = errno;
  if (error != 0) {
    unlink(temp);
    return error;
  }
  sync_directory(target);
  return 0;
}

// Only regular files of exactly the temporary name's form go.
void atomic_file_sweep(const char *path, atomic_file_report_fn report, void *context) {
  char dir[PATH_MAX];
  directory_of(dir, sizeof dir, path);
  const char *slash = std::strrchr(path, '/');
  const char *base = slash != nullptr ? slash + 1 : path;
  const size_t base_len = std::strlen(base);
  const size_t name_len = base_len + sizeof kTempInfix - 1 + sizeof kTempPattern - 1;
  const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR *d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return;
  }
  // readdir tells its end from a failure only by errno.
  for (errno = 0; const dirent *e = readdir(d); errno = 0) {
    if (std::strlen(e->d_name) != name_len || std::strncmp(e->d_name, base, base_len) != 0 ||
        std::strncmp(e->d_name + base_len, kTempInfix, sizeof kTempInfix - 1) != 0)
      continue;
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dfd, e->d_name, 0);
  }
  const int error = errno;
  closedir(d);
  if (error != 0 && report != nullptr) report(dir, error, context);
}
