// The session's settings: the start-up options and the tunables, fixed once
// the session has started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/net/secure/tls.h"

namespace morvia::secure {

struct TcpSessionConfig {
  TcpSessionConfig();

  // Start-up options.
  std::shared_ptr<logger::Logger> Log;  // never null; discards by default
  std::string AccessKey;                // a credential: never logged
  std::vector<std::string> Servers;     // "host:port", in order
  std::string ObjectName = "{type}-{ip2}-{ip3}-{process}";
  TlsSettings Tls;                      // off: the frames go over plain TCP

  // Tunables.
  int32_t TcpSoTimeout = 120000;        // ms: handshake and every frame read
  int32_t TcpSoSendTimeout = 20000;     // ms: every frame write
  int32_t TcpConnectionTimeout = 5000;  // ms
  int32_t NetWriteBufferSize = 8388608;
  int32_t NetSendMaxBytes = 5242880;
  int32_t NetSendQueue1Size = 512;
  int32_t NetSendQueue2Size = 100000;
  // Queue 2 (raw session log, debug records) also stops at this many bytes,
  // so a long collector outage cannot grow the worker past its limit.
  int64_t NetSendQueue2Bytes = 32 << 20;
  // Queue 1 (reports, pings, parameters) stops where both queues together
  // would hold this many bytes; queued raw log records are evicted for it
  // first. About five minutes of 10,240-row reports queued in an outage.
  int64_t NetSendQueue1Bytes = 64 << 20;
  bool NetWriteLockEnabled = true;
  int32_t CypherLevel = 128;
  bool QueueLogEnabled = false;
  int32_t QueueTcpSenderThreadCount = 3;
  int64_t TimeSyncIntervalMs = 5000;
  bool DebugTcpSendEnabled = false;
  std::vector<std::string> DebugTcpSendPacks;
  bool DebugTcpFailoverEnabled = false;
  bool DebugTcpReadEnabled = false;
  bool DebugTcpSendTimeSyncEnabled = false;
  bool NetFailoverRetrySendDataEnabled = false;

  // How often the keeper looks at an open connection, and how long it waits
  // after a failed connect.
  int32_t KeeperCheckIntervalMs = 5000;
  int32_t ConnectRetryIntervalMs = 3000;

  // The buffered writer's size, 4096 when the setting is below 1.
  size_t WriteBufferSize() const;
  // Whether a send log line covers the pack name (trimmed, any case).
  bool DebugSendCovers(const std::string& packName) const;
};

using TcpSessionOption = std::function<void(TcpSessionConfig&)>;

TcpSessionOption WithLogger(std::shared_ptr<logger::Logger> log);
TcpSessionOption WithAccessKey(std::string accessKey);
TcpSessionOption WithServers(std::vector<std::string> servers);
TcpSessionOption WithObjectName(std::string objectName);
TcpSessionOption WithTls(TlsSettings tls);

}  // namespace morvia::secure
