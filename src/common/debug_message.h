// Numbered progress and failure events of the worker, sent to the collector
// as "#DebugMessage" records when the configuration asks for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/lang/pack/log_sink_pack.h"
#include "lib/logger/logger.h"
#include "lib/util/result/result.h"

namespace morvia::common {

// One event.
struct DMessage {
  int code = 0;
  std::string msg;
  std::optional<result::Error> err;
  int64_t firstTime = 0;
  std::string arg;
};

// The text of a code; codes outside the table give "".
std::string_view DebugText(int code);

// Creates the queue, switches the sink on and starts the sender.
void DebugInit(std::shared_ptr<logger::Logger> log, int capacity);
// Stops the sender and switches the sink off; events are dropped afterwards.
void DebugStop();
bool DebugEnabled();

// Raises one event; without waiting. Does nothing (and succeeds) while the
// sink is off; a full queue loses the event with an error.
result::Status DebugMessage(int code, std::optional<result::Error> err = std::nullopt,
                            std::string_view arg = {});

std::shared_ptr<pack::LogSinkPack> buildDebugPack(const DMessage& m, int64_t pcode, int32_t oid);

}  // namespace morvia::common
