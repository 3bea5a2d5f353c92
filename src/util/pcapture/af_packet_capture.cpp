/*
 * Keeps a packet ring and a reader thread for each captured interface and feeds the decoded frames
 * of all readers into one shared queue. The factory lists the interfaces into ifaces_ and then
 * opens their rings; Reload compares a fresh listing with that map and opens or closes the
 * difference. ifaces_ holds the known interfaces and done_ the opened ones, so a name can be in
 * one map without the other. A reader owns its ring, shares the queue and logger, and ends through
 * its stop token together with an eventfd that interrupts its wait.
 */
#include "util/pcapture/af_packet_capture.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>

#include "lib/logger/empty_logger.h"

namespace morvia::pcapture {

std::unique_ptr<AFPacketCapture> AFPacketCapture::NewAFPacket(std::shared_ptr<logger::Logger> log,
                                                              int channelSize, int channelLimit,
                                                              InterfaceLister lister, RingOptions ring) {
  if (!log) log = std::make_shared<logger::EmptyLogger>();
  log->Printf("AF_PACKET", "AF Packet Capture Create (channel size : %d, channelLimit : %d) ", channelSize,
              channelLimit);
  std::unique_ptr<AFPacketCapture> c(
      new AFPacketCapture(std::move(log), channelSize, channelLimit, std::move(lister), ring));
  c->FindNetworkInterfaceInfo();
  // Has to be set before the rings are opened: only option 1 attaches the filter and starts a
  // reader. Reload passes the same stored value for interfaces that appear later.
  c->option_ = 1;
  c->newTPackets(c->option_);
  return c;
}

AFPacketCapture::AFPacketCapture(std::shared_ptr<logger::Logger> log, int channelSize, int channelLimit,
                                 InterfaceLister lister, RingOptions ring)
    : packetChans_(std::make_shared<PcapChannel>(channelSize)),
      logger_(std::move(log)),
      channelLimit_(channelLimit),
      lister_(lister ? std::move(lister) : InterfaceLister(ListInterfaces)),
      ring_(ring) {}

// Destroying a Reader destroys its jthread first, which requests the stop and joins, so no reader
// is left running when the other members go.
AFPacketCapture::~AFPacketCapture() { done_.clear(); }

void AFPacketCapture::FindNetworkInterfaceInfo() {
  auto listed = lister_();
  if (!listed.ok()) return;
  std::map<std::string, InterfaceInfo> m;
  std::string text;
  for (const auto& li : *listed) {
    InterfaceInfo info{FilterTerms(li.addresses)};
    // Without an address the filter would end in "and ()", which does not compile, so such an
    // interface is not recorded.
    if (info.IP.empty()) continue;
    text = text.empty() ? logger::Sprintf("%s(%s)", li.name, BracketList(info.IP))
                        : logger::Sprintf("%s, %s(%s)", text, li.name, BracketList(info.IP));
    m[li.name] = std::move(info);
  }
  ifaces_ = std::move(m);
  logger_->Println("AF_PACKTE_FIND_INTERFACE", text);
}

std::vector<std::string> AFPacketCapture::Capturing() const {
  std::vector<std::string> names;
  for (const auto& [name, r] : done_) names.push_back(name);
  return names;
}

void AFPacketCapture::newTPackets(int option) {
  // Joins the readers of an earlier round first, so that no interface is read by two threads.
  done_.clear();
  for (const auto& [name, info] : ifaces_) {
    if (!openInterface(name, info, option)) break;
  }
}

bool AFPacketCapture::openInterface(const std::string& name, const InterfaceInfo& info, int option) {
  auto ring = TPacket::Open(name, ring_);
  if (!ring.ok()) {
    std::printf("AF_PACKET open %s: %s\n", name.c_str(), ring.error().message.c_str());
    return false;
  }
  auto reader = std::make_unique<Reader>();
  reader->wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (option == 1) {
    // Filter, start and thread follow in this order, so the filter is in place, if it can be
    // attached, before the reader takes its first frame. A failed start returns with done_
    // untouched, and the ring and eventfd are released by their owners.
    setBPFFilter(**ring, CaptureFilter(info.IP), kSnapLen);
    auto started = (*ring)->Start();
    if (!started.ok()) {
      std::printf("AF_PACKET start %s: %s\n", name.c_str(), started.error().message.c_str());
      return false;
    }
    logger_->Println(logger::Sprintf("AF_PACKET_RUN(%s)", name), logger::Sprintf("AF_PACKET Run(%s)", name));
    // The thread takes over the ring but borrows the eventfd as a plain number. That holds because
    // the Reader keeps the descriptor open until the thread has been joined.
    reader->task =
        std::jthread(run, std::move(*ring), reader->wake.Get(), packetChans_, logger_, channelLimit_);
  }
  done_[name] = std::move(reader);
  return true;
}

void AFPacketCapture::setBPFFilter(TPacket& ring, const std::string& expr, int snaplen) {
  // A filter that cannot be compiled or attached leaves the ring unfiltered;
  // the forwarder still passes on only packets from traced destinations.
  auto prog = CompileFilter(expr, snaplen);
  if (!prog.ok()) return;
  (void)ring.SetBPF(*prog);
}

void AFPacketCapture::run(std::stop_token stop, std::unique_ptr<TPacket> ring, int wakeFd,
                          std::shared_ptr<PcapChannel> out, std::shared_ptr<logger::Logger> log,
                          int channelLimit) {
  // Runs in the thread that requests the stop, or right here if the stop came earlier. Without it
  // the loop would notice a stop only after its current wait had ended.
  std::stop_callback wake(stop, [wakeFd] {
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    Frame f;
    // Any result other than a frame, a wake-up included, goes back to the loop condition, where
    // the stop is seen.
    if (ring->ZeroCopyReadPacketData(f, wakeFd) != TPacket::Read::kFrame) continue;
    // Decoding copies the frame's bytes, so the queued packet does not depend on ring memory.
    Pcap p{decode::Packet::DecodeEthernet(f.data), f.time};
    // The limit only triggers a log line and drops nothing: with 100, logging starts at 101
    // waiting packets, and a negative limit counts as 0. Put then waits while the queue is full,
    // which also pauses reading from the ring, until there is room or a stop.
    if (out->Size() > static_cast<size_t>(channelLimit < 0 ? 0 : channelLimit)) {
      log->Println("AF_PACKET Run", "AF_PACKET Channel overflow");
    }
    out->Put(std::move(p), stop);
  }
  ring.reset();
  log->Println("AFPacketClose", "AFPacket Close");
}

void AFPacketCapture::Close(const std::string& name) {
  logger_->Println("AF_PACKTE_CLOSE", logger::Sprintf("AF_PACKET(interface: %s) Close", name));
  // Forgetting the name lets a later Reload treat the interface as new if it is still listed. A
  // name in neither map costs only the log line.
  ifaces_.erase(name);
  auto it = done_.find(name);
  if (it != done_.end()) {
    if (it->second->task.joinable()) it->second->task.request_stop();
    done_.erase(it);  // joins the reader, which has been woken
  }
}

void AFPacketCapture::AllClose() {
  // The names are copied because Close erases from both maps, which would invalidate an iterator
  // walking them and a reference to the erased key.
  std::vector<std::string> names;
  for (const auto& [name, info] : ifaces_) names.push_back(name);
  // FindNetworkInterfaceInfo can replace ifaces_ without touching the readers, so done_ may hold
  // names that are no longer known.
  for (const auto& [name, r] : done_) {
    if (!ifaces_.count(name)) names.push_back(name);
  }
  for (const auto& n : names) Close(n);
}

void AFPacketCapture::Reload() {
  auto listed = lister_();
  if (!listed.ok()) {
    std::printf("%s\n", listed.error().message.c_str());
    std::fflush(stdout);
    return;
  }
  // Starts with all known names and loses each one that is still listed; what remains has
  // vanished. With eth0 and eth1 known and eth1 and eth2 listed, eth2 is opened and eth0 closed.
  std::map<std::string, bool> candidates;
  for (const auto& [name, info] : ifaces_) candidates[name] = true;
  std::string text;
  bool opened = false;
  for (const auto& li : *listed) {
    if (ifaces_.count(li.name)) {
      candidates.erase(li.name);
      continue;
    }
    InterfaceInfo info{FilterTerms(li.addresses)};
    if (info.IP.empty()) continue;
    ifaces_[li.name] = info;
    if (!openInterface(li.name, info, option_)) continue;
    opened = true;
    text = text.empty() ? logger::Sprintf("%s(%s)", li.name, BracketList(info.IP))
                        : logger::Sprintf("%s, %s(%s)", text, li.name, BracketList(info.IP));
  }
  if (opened) logger_->Println("AF_PACKTE_FIND_NEW_INTERFACE", text);
  for (const auto& [name, unused] : candidates) Close(name);
}

}  // namespace morvia::pcapture
