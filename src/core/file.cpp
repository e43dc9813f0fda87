/*
 * Reads a regular file with plain system calls, checking the type on the open descriptor so that
 * the check and the read concern the same file.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

const ErrorKind ErrNotRegularFile("not a regular file");

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open " + path, errno));
  // The returned error is built before this destructor runs, so close() cannot disturb the errno
  // being reported.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return fail(sysError("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error::withDetail(ErrNotRegularFile, path));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data; the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qv
