// Turns a raw socket, or the queue of captured SYN-ACK packets, into a queue
// of messages that the trace takes until it is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/fd/unique_fd.h"
#include "util/pcapture/channel.h"
#include "util/pcapture/pcap.h"

namespace morvia::listener_channel {

inline constexpr int kMessagesCapacity = 50;
inline constexpr size_t kReadSize = 1500;
inline constexpr std::chrono::seconds kReadDeadline{2};

struct ReceivedMessage {
  int N = 0;                                   // bytes read
  std::string Peer;                            // sender address
  std::vector<uint8_t> Msg;                    // the bytes
  uint32_t Ack = 0;                            // captured segment: its acknowledgment number
  std::chrono::system_clock::time_point Time;  // captured segment: its capture time
};

class ListenerChannel {
 public:
  // `conn` is borrowed and must outlive the channel; `parent` cancels it too.
  ListenerChannel(int conn, std::shared_ptr<pcapture::PcapChannel> synackChan, std::stop_token parent = {});
  ~ListenerChannel();
  ListenerChannel(const ListenerChannel&) = delete;
  ListenerChannel& operator=(const ListenerChannel&) = delete;

  // Reads datagrams from the socket into Messages.
  void Start();
  // Takes captured packets with a TCP layer into Messages.
  void StartTCP();
  // Cancels the reader and waits for it.
  void Stop();

  pcapture::Channel<ReceivedMessage>& Messages() { return messages_; }
  std::stop_token Token() const { return ctx_.get_token(); }

 private:
  void readSocket(std::stop_token stop);
  void readCaptured(std::stop_token stop);

  int conn_;
  std::shared_ptr<pcapture::PcapChannel> synackChan_;
  std::stop_source ctx_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
  fd::UniqueFd wake_;
  pcapture::Channel<ReceivedMessage> messages_{kMessagesCapacity};
  std::thread reader_;
};

}  // namespace morvia::listener_channel
