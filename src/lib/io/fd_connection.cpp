/*
 * Reads from a descriptor and reports end of stream, timeout and failure alike as 0, with the
 * cause in *err.
 */
#include "lib/io/fd_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvia::io {

size_t FdConnection::Read(uint8_t* dst, size_t n, std::string* err) {
  for (;;) {
    const ssize_t r = ::read(fd_, dst, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      *err = "EOF";
      return 0;
    }
    // A signal interrupted the call before data arrived, so the stream is still intact.
    if (errno == EINTR) continue;
    *err = (errno == EAGAIN || errno == EWOULDBLOCK) ? "i/o timeout" : std::strerror(errno);
    return 0;
  }
}

}  // namespace morvia::io
