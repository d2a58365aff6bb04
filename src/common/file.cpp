#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/text.hpp"

namespace pricing {

namespace {

// Owns a file descriptor and closes it at scope end.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "open <path>: no such file or directory": the system's text with its first letter lowered, so
// it reads as the tail of our sentence.
Error osError(std::string_view op, const std::string& path, int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return Error(std::string(op) + " " + path + ": " + text);
}

// What a path that is not a plain file names instead, for the error text.
std::string_view fileKind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (S_ISCHR(st.st_mode)) return "is a character device";
#ifdef S_ISFIFO
  if (S_ISFIFO(st.st_mode)) return "is a named pipe";
#endif
#ifdef S_ISBLK
  if (S_ISBLK(st.st_mode)) return "is a block device";
#endif
#ifdef S_ISSOCK
  if (S_ISSOCK(st.st_mode)) return "is a socket";
#endif
  return "is a special file";
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, size_t maxMiB) {
  // Binary mode: the bytes as they are on disk, CR LF included, on every platform. Non-blocking:
  // opening a named pipe would otherwise wait for a writer that may never come (and a start that
  // hangs there ignores the stop signal); the type check below then refuses it.
  int flags = O_RDONLY;
#ifdef O_BINARY
  flags |= O_BINARY;
#endif
#ifdef O_NONBLOCK
  flags |= O_NONBLOCK;
#endif
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
  errno = 0;
  Descriptor file(::open(path.c_str(), flags));
  if (file.get() < 0) return std::unexpected(osError("open", path, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(osError("read", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail("read " + path + ": " + std::string(fileKind(st)) + ", not a regular file");
  }
  const size_t maxBytes = maxMiB * 1024 * 1024;
  auto tooLarge = [&] { return fail("read " + path + ": larger than " + std::to_string(maxMiB) + " MiB"); };
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  std::string content;
  char buf[16 * 1024];
  for (;;) {
    errno = 0;
    auto n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("read", path, errno));
    }
    if (n == 0) return content;
    // The file may grow after the size check.
    if (content.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace pricing
