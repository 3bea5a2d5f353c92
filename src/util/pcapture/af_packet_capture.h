// The SYN-ACK capture: an AF_PACKET ring on every interface that has an
// address, filtered in the kernel to SYN-ACK segments addressed to one of the
// interface's own addresses, each with a reader task that decodes what
// passes and queues it with its capture time.
//
// NewAFPacket, Reload, Close and AllClose are called from one task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/util/fd/unique_fd.h"
#include "util/pcapture/interfaces.h"
#include "util/pcapture/pcap.h"
#include "util/pcapture/tpacket.h"

namespace morvia::pcapture {

struct InterfaceInfo {
  std::vector<std::string> IP;  // "dst host <address>" per address
};

using InterfaceLister = std::function<result::Result<std::vector<ListedInterface>>()>;

class AFPacketCapture {
 public:
  // Logs the creation, makes the queue, finds the interfaces and opens a
  // filtered ring with a reader on each.
  static std::unique_ptr<AFPacketCapture> NewAFPacket(std::shared_ptr<logger::Logger> log, int channelSize,
                                                      int channelLimit,
                                                      InterfaceLister lister = ListInterfaces,
                                                      RingOptions ring = {});
  ~AFPacketCapture();
  AFPacketCapture(const AFPacketCapture&) = delete;
  AFPacketCapture& operator=(const AFPacketCapture&) = delete;

  // Fills the interface map from a fresh listing; a failed listing leaves it.
  void FindNetworkInterfaceInfo();
  // Stops one interface's capture; its reader ends at once.
  void Close(const std::string& name);
  void AllClose();
  // Opens interfaces that appeared, closes the ones that vanished.
  void Reload();

  std::shared_ptr<PcapChannel> PacketChans() const { return packetChans_; }

  // Known interfaces with their terms, and the ones being captured.
  std::map<std::string, InterfaceInfo> Interfaces() const { return ifaces_; }
  std::vector<std::string> Capturing() const;
  int ChannelLimit() const { return channelLimit_; }

 private:
  struct Reader {
    fd::UniqueFd wake;  // eventfd that cuts the reader's poll short
    std::jthread task;  // declared last: joined before the eventfd closes
  };

  AFPacketCapture(std::shared_ptr<logger::Logger> log, int channelSize, int channelLimit,
                  InterfaceLister lister, RingOptions ring);
  void newTPackets(int option);
  // Opens the ring; on success also attaches the filter (option 1) and
  // starts the reader.
  bool openInterface(const std::string& name, const InterfaceInfo& info, int option);
  void setBPFFilter(TPacket& ring, const std::string& expr, int snaplen);
  static void run(std::stop_token stop, std::unique_ptr<TPacket> ring, int wakeFd,
                  std::shared_ptr<PcapChannel> out, std::shared_ptr<logger::Logger> log, int channelLimit);

  std::map<std::string, InterfaceInfo> ifaces_;
  std::map<std::string, std::unique_ptr<Reader>> done_;  // one per capturing interface
  std::shared_ptr<PcapChannel> packetChans_;
  int option_ = 0;
  std::shared_ptr<logger::Logger> logger_;
  int channelLimit_ = 0;
  InterfaceLister lister_;
  RingOptions ring_;
};

}  // namespace morvia::pcapture
