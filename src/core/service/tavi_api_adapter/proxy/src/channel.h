// The proxy's call channel: the one connection to the adapter service, its settings and log, and
// the lock that keeps one forwarded call at a time on it. Created at the first SAF call of the
// process, never in a library constructor.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/arg_codec.h"
#include "velora/xbuffer.h"
#include "velora/xconfig.h"
#include "velora/xnetwork.h"

namespace proxy {

// [main] of tavi_api_adapter.ini. log_level is written back when missing; the others are read only.
struct AdapterSettings {
  int log_level = 2;
  uint16_t port = 6001;
  uint32_t max_body = 64u << 20;          // max_body_mib
  int connect_timeout_s = 5;               // connect_timeout_s
  uint32_t request_timeout_ms = 0xFFFFF;   // request_timeout_ms: send and receive of one request
};

// The configuration: created with the channel, kept for the life of the process.
class AdapterEnvironment {
 public:
  static AdapterEnvironment& instance();
  std::shared_ptr<xconfig> config;
  AdapterSettings settings;
};

class ClientSessionControl {
 public:
  // The channel; the first call reads the configuration, opens the log and starts Winsock.
  static ClientSessionControl& instance();

  // Held for the whole of each forwarded call.
  std::mutex& call_lock() { return call_lock_; }
  bool connected() const { return connected_; }

  // Connects a fresh session when not connected; a server end owned by another user than root or
  // this process's user is refused before a byte is sent. Remembers and returns the result.
  bool Connect();
  // One request and its reply. False (reply empty) when not connected, when the request is over
  // the body cap, or when the exchange or the reply's decoding fails. A connection the service
  // ends before its first reply is logged as the service's refusal.
  bool Send(int api_type, const adapter::ArgList& request, adapter::ArgList& reply);
  void OnEvent(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code);
  // Library unload: closes the connection, Winsock and the log.
  void Unload();

 private:
  ClientSessionControl();
  void initialize();
  bool server_owner_allowed(SOCKET s, uint16_t port);

  bool connected_ = false;
  bool answered_ = false;          // a reply came on this connection
  bool ended_by_service_ = false;  // the service closed or reset this connection
  std::shared_ptr<xtcp_session> session_;
  xbuffer request_;
  xbuffer reply_;
  std::mutex call_lock_;
};

}  // namespace proxy
