/*
 * Runs one reader thread that turns its source into ReceivedMessage values and puts them on a
 * bounded queue. Start reads the borrowed socket and StartTCP the capture queue; both store their
 * thread in the same member, so one channel serves one source. A stop of the parent token, Stop()
 * or the destructor all end in the channel's own stop source, which the reader checks on each
 * round.
 */
#include "traceroute/traceroute/listener_channel/listener_channel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace morvia::listener_channel {

ListenerChannel::ListenerChannel(int conn, std::shared_ptr<pcapture::PcapChannel> synackChan,
                                 std::stop_token parent)
    : conn_(conn), synackChan_(std::move(synackChan)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // If the parent is already stopped, the callback runs right here, and a reader started later
  // ends at once.
  parentLink_.emplace(parent, std::function<void()>([this] { ctx_.request_stop(); }));
}

ListenerChannel::~ListenerChannel() {
  // The reader uses the members of this object, so it is joined before they are destroyed.
  Stop();
  parentLink_.reset();
}

void ListenerChannel::Start() {
  reader_ = std::thread([this] { readSocket(ctx_.get_token()); });
}

void ListenerChannel::StartTCP() {
  reader_ = std::thread([this] { readCaptured(ctx_.get_token()); });
}

void ListenerChannel::Stop() {
  ctx_.request_stop();
  if (reader_.joinable()) reader_.join();
}

void ListenerChannel::readSocket(std::stop_token stop) {
  // poll cannot watch a stop token, so a stop writes to the eventfd. It is never read back and
  // stays readable, so a stop that comes just before poll is not missed.
  std::stop_callback wake(stop, [this] {
    uint64_t one = 1;
    (void)!write(wake_.Get(), &one, sizeof one);
  });
  std::vector<uint8_t> buf(kReadSize);
  while (!stop.stop_requested()) {
    pollfd p[2] = {{conn_, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(std::chrono::milliseconds(kReadDeadline).count()));
    if (n <= 0 || (p[1].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    // MSG_DONTWAIT matters when poll reported a datagram that is gone by now: a blocking read
    // would sit here out of the eventfd's reach.
    ssize_t got =
        recvfrom(conn_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (got < 0) continue;
    ReceivedMessage m;
    m.N = static_cast<int>(got);
    m.Msg.assign(buf.begin(), buf.begin() + got);
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    } else if (from.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
    }
    m.Peer = text;
    messages_.Put(std::move(m), stop);
  }
}

void ListenerChannel::readCaptured(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto p = synackChan_->Get(stop);
    if (!p) continue;
    const auto* tcp = p->Packet.TCPLayer();
    if (tcp == nullptr) continue;
    ReceivedMessage m;
    m.Ack = tcp->Ack;
    m.Time = p->Time;
    messages_.Put(std::move(m), stop);
  }
}

}  // namespace morvia::listener_channel
