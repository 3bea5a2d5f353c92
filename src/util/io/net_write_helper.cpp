/*
 * Sends a buffer in a loop of poll and non-blocking send, so that waiting happens in poll, where
 * the timeout applies.
 */
#include "util/io/net_write_helper.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace morvia::util::io {

using result::Error;
using result::Status;

Status NetWriteHelper::WriteBytes(std::span<const uint8_t> buf, std::chrono::milliseconds timeout) {
  // Resets the caller's own descriptor through the reference, since part of the buffer may already
  // be sent; later writes then stop at the check below.
  auto fail = [this](Error e) {
    conn_.Reset();
    return Status(std::move(e));
  };
  if (!conn_) return Error{"connection is closed"};
  size_t sent = 0;
  while (sent < buf.size()) {
    pollfd p{conn_.Get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("poll"));
    }
    if (ready == 0) return fail(Error{"write timeout", ETIMEDOUT});
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
    ssize_t w = ::send(conn_.Get(), buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::FromErrno("write"));
    }
    sent += static_cast<size_t>(w);
  }
  return Status::Ok();
}

}  // namespace morvia::util::io
