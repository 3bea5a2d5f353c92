// Both sides of the collector link from the other side's bytes: the agent's
// reading of a key exchange reply and of a time sync, the collector's frame
// reader and key request check. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/io/data_input_x.h"
#include "lib/io/read_error.h"
#include "lib/logger/empty_logger.h"
#include "lib/net/secure/receiver.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/security_session.h"
#include "lib/util/dateutil/server_time.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/frame_io.h"
#include "tools/collector/key_exchange.h"

using namespace morvia;

namespace {

const std::string& AccessKey() {
  static const std::string key = [] {
    const std::string secret = "fuzz-project-key";
    return collector::MakeAccessKey(4242, io::ByteView(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto log = std::make_shared<logger::EmptyLogger>();
  static secure::SecurityMaster master(log);
  static const bool applied = (master.ApplyAccessKey(AccessKey(), 128), true);
  (void)applied;
  if (size == 0) return 0;
  const io::ByteView body(data + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        // Level from the second byte: 0, 128 or 256.
        const int level = body.empty() ? 128 : (body[0] % 3) * 128;
        secure::SecuritySession session;
        auto keys = session.UpdateNetCypherKey(body, master, level, log);
        if (level > 0 && keys->SECURE_KEY.size() != static_cast<size_t>(level / 8)) std::abort();
        break;
      }
      case 1:
        secure::Receiver::ApplyTimeSync(body, dateutil::SystemNow());
        dateutil::SetServerTime(dateutil::SystemNow(), 1);
        break;
      case 2: {
        io::DataInputX in(body);
        while (in.Available() > 0) (void)collector::ReadFrame(in, 1 << 20);
        break;
      }
      case 3: {
        io::DataInputX in(body);
        const collector::Frame f = collector::ReadFrame(in, 64 * 1024);
        (void)collector::OpenKeyRequest(f, crypto::Parse(AccessKey()));
        break;
      }
    }
  } catch (const io::ReadError&) {
  }
  return 0;
}
