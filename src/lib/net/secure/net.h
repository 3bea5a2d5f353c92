// The process-wide secure session: the only way the agent sends packs to the
// collector and takes the packs it answers with.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/lang/pack/pack.h"
#include "lib/net/secure/tcp_manager.h"
#include "lib/util/result/result.h"

namespace morvia::secure {

// The process-wide session, created on first call with the given options.
TcpManager& GetInstanceTcpManager(const std::vector<TcpSessionOption>& options = {});

// Brings the session up with the options (logger, access key, servers, object
// name) and returns once the first connection is established.
result::Status StartNet(const std::vector<TcpSessionOption>& options);

// Queue a pack for the collector; both return at once and drop the pack when
// the queue is full. Send serves report, ping, param and meter packs ahead of
// SendProfile's bulk log traffic.
bool Send(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush);
bool SendProfile(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush);

// Packs received from the collector; each is taken by exactly one consumer.
RecvQueue& RecvBuffer();

// The identity: producers fill pack headers from it and send nothing while
// PCODE() or OID() is 0.
SecurityMaster& GetSecurityMaster();
SecuritySession& GetSecuritySession();
TcpSession& GetTcpSession();

// Stops the process-wide session and drops it, so the next call starts a new
// one. For tests; references taken before are invalid afterwards.
void ResetNet();

}  // namespace morvia::secure
