/*
 * Builds the process-wide adapter environment and the one client session that talks to the local
 * service over framed TCP. ClientSessionControl::instance() creates the environment first, then
 * the control, whose initialize() loads the settings, opens the log and starts the socket layer.
 * Connect() must succeed before Send() does anything; it opens the session and accepts the service
 * only when its listener and peer are owned by root or by this process's effective user. Send()
 * carries one encoded request and decodes its reply. OnEvent() and Send() share the answered_ and
 * ended_by_service_ flags to tell a refused connection from other failures.
 */
#include "channel.h"

#include <unistd.h>

#include <atomic>

#include "velora/exception.h"
#include "velora/xconfig_ini.h"
#include "velora/xlog.h"
#include "velora/xstring.h"

namespace proxy {

namespace {

constexpr const char* kServiceAddress = "127.0.0.1";
constexpr const char* kConfigPath = "{commonappdata}/TAVI/config/tavi_api_adapter.ini";
constexpr const char* kLogPath = "{commonappdata}/TAVI/log/tavi_api_adapter.log";
constexpr uint32_t kBufferSize = 1048576;

std::once_flag g_environment_once;
AdapterEnvironment* g_environment = nullptr;
std::once_flag g_control_once;
std::atomic<ClientSessionControl*> g_control{nullptr};

// Reads an integer from the "main" section and falls back to def when it lies outside [least,
// most]; for example, port 0 or 70000 both give 6001.
int setting(xconfig& config, const char* key, int def, int least, int most) {
  int v = config.get_int("main", key, nullptr, def, false);
  return v < least || v > most ? def : v;
}

void log_exception(const velora::exception& e) {
  xlog_printf(XLOG_ATTR_ERROR, "", e.file.c_str(), e.line, "", "%s\n", e.message ? e.message : "");
}

void log_exception(const velora::exceptionw& e) {
  xlog_printf_w(XLOG_ATTR_ERROR, L"", e.file.c_str(), e.line, L"", L"%ls\n", e.message ? e.message : L"");
}

}  // namespace

AdapterEnvironment& AdapterEnvironment::instance() {
  // call_once makes concurrent first callers share one environment, which is never deleted.
  std::call_once(g_environment_once, [] {
    auto* env = new AdapterEnvironment();
    env->config = xconfig_create_ini();
    g_environment = env;
  });
  return *g_environment;
}

namespace {

// Unloading the library (or ending the process) closes the connection, so the service sees it
// end. Made after the logger's own statics, so it is destroyed before them.
struct UnloadHook {
  ~UnloadHook() {
    if (ClientSessionControl* control = g_control.load()) control->Unload();
  }
};

}  // namespace

ClientSessionControl& ClientSessionControl::instance() {
  std::call_once(g_control_once, [] {
    // The environment must exist first, because initialize() reads its config and fills its
    // settings.
    AdapterEnvironment::instance();
    auto* control = new ClientSessionControl();  // lives until the process ends
    g_control = control;
    control->initialize();
    // A function-local static, so it is built only on the first call, and its destructor runs
    // Unload() when statics are torn down.
    static UnloadHook hook;
  });
  return *g_control.load();
}

ClientSessionControl::ClientSessionControl() : request_(kBufferSize), reply_(kBufferSize) {}

void ClientSessionControl::initialize() {
  AdapterEnvironment& env = AdapterEnvironment::instance();
  std::string path;
  xstr_get_real_path(kConfigPath, path);
  xconfig& config = *env.config;
  // The log first, so that a settings file that is not used is reported.
  xlog_set_file(0, kLogPath);
  config.set_path(path, "[main]\n");
  config.load();
  AdapterSettings& s = env.settings;
  // Unlike the settings below, the log level is not range-checked through setting().
  s.log_level = config.get_int("main", "log_level", nullptr, 2, true);
  s.port = uint16_t(setting(config, "port", 6001, 1, 65535));
  // The MiB count is shifted into bytes: 64 gives 67108864. The limit of 4095 keeps the result
  // below 2^32 (4095 << 20 = 4293918720).
  s.max_body = uint32_t(setting(config, "max_body_mib", 64, 1, 4095)) << 20;
  s.connect_timeout_s = setting(config, "connect_timeout_s", 5, 1, 3600);
  // The default 0xFFFFF is 1048575 ms.
  s.request_timeout_ms = uint32_t(setting(config, "request_timeout_ms", 0xFFFFF, 1, 0x7FFFFFFF));

  xlog_set_level(s.log_level);
  xlog_open();

  int rc = xsocket_init_env();
  if (rc != 0) XLOG_ERROR("ClientSessionControl::initialize->xnet_init_env %d\n", rc);
}

bool ClientSessionControl::server_owner_allowed(SOCKET s, uint16_t port) {
  const uint32_t mine = uint32_t(::geteuid());
  // The listening socket decides: a connection it has not accepted yet (a listener that waits for
  // data before it accepts) shows no owner of its own.
  uint32_t owners[16];
  const int listeners = winport_loopback_listener_uids(port, owners, 16);
  // Zero listeners, an error, or more owners than the 16-slot array can hold all count as not
  // allowed.
  if (listeners <= 0 || listeners > 16) {
    XLOG_ERROR("ClientSessionControl::Connect->listeners of port %u: %d\n", unsigned(port), listeners);
    return false;
  }
  for (int i = 0; i < listeners; ++i) {
    // Every listener on the port must belong to root (uid 0) or to this process's effective user,
    // or the connection is refused.
    if (owners[i] != 0 && owners[i] != mine) {
      XLOG_ERROR("ClientSessionControl::Connect->listening socket of port %u owned by uid %u, not root or %u\n",
                 unsigned(port), owners[i], mine);
      return false;
    }
  }
  uint32_t uid = 0;
  // After the listeners pass, the connected peer's own uid must pass the same root-or-self rule.
  if (winport_peer_uid(s, &uid) != 0) {
    XLOG_ERROR("ClientSessionControl::Connect->winport_peer_uid %d\n", WSAGetLastError());
    return false;
  }
  if (uid == 0 || uid == mine) return true;
  XLOG_ERROR("ClientSessionControl::Connect->server end owned by uid %u, not root or %u\n", uid, mine);
  return false;
}

bool ClientSessionControl::Connect() {
  if (connected_) return true;
  try {
    const AdapterSettings& s = AdapterEnvironment::instance().settings;
    session_ = xtcp_session_create();
    session_->set_event_handler([this](xtcp_event_t e, std::shared_ptr<xtcp_session> session, int code) {
      OnEvent(e, session, code);
    });
    session_->set_receive_thread(false);
    session_->set_mode(XTCP_MODE_FRAMED);
    session_->set_connect_timeout(s.connect_timeout_s);
    session_->set_max_body(s.max_body);
    // The socket is made here so that the server end's owner can be checked before any byte goes.
    const SOCKET socket = xsocket_create_stream();
    if (socket == INVALID_SOCKET) {
      XLOG_ERROR("ClientSessionControl::Connect->socket %d\n", WSAGetLastError());
      return false;
    }
    session_->set_socket(socket);
    // Cleared before connecting, so events from an earlier session cannot mark this one as
    // refused.
    answered_ = ended_by_service_ = false;
    bool ok = session_->connect(kServiceAddress, s.port);
    // A failed owner check closes the session before any request bytes are written.
    if (ok && !server_owner_allowed(socket, s.port)) {
      session_->close();
      ok = false;
    }
    // If an exception occurs, connected_ is not set here and stays false, because an already
    // connected control returned early.
    connected_ = ok;
  } catch (const velora::exception& e) {
    log_exception(e);
  } catch (const velora::exceptionw& e) {
    log_exception(e);
  }
  return connected_;
}

bool ClientSessionControl::Send(int api_type, const adapter::ArgList& request, adapter::ArgList& reply) {
  reply.clear();
  if (!connected_) {
    XLOG_ERROR("ClientSessionControl::Send->not connect api_type=%d\n", api_type);
    return false;
  }
  if (!session_) {
    XLOG_ERROR("ClientSessionControl::Send->session is invalid api_type = %d\n", api_type);
    return false;
  }
  try {
    const AdapterSettings& s = AdapterEnvironment::instance().settings;
    request_.set_length(0);
    reply_.set_length(0);
    // A request over the cap is not sent; the connection stays as it is.
    if (adapter::ArgCodec::EncodedSize(request) > s.max_body || !adapter::ArgCodec::Serialize(request, request_)) {
      XLOG_ERROR("ClientSessionControl::Send->request too large api_type = %d\n", api_type);
      return false;
    }
    uint16_t type = 0;
    if (!session_->request(uint16_t(api_type), request_.data(), request_.length(), &type, reply_,
                           s.request_timeout_ms)) {
      // The refusal message is logged only when the service closed the connection and no reply has
      // ever arrived on it.
      if (ended_by_service_ && !answered_)
        XLOG_ERROR("ClientSessionControl::Send->the service refused this connection: it closed it before any "
                   "reply (a user the service does not serve) api_type = %d\n",
                   api_type);
      XLOG_ERROR("ClientSessionControl::Send->request api_type = %d\n", api_type);
      // Whatever is left of that reply on the connection must never be read as a later one.
      session_->close();
      return false;
    }
    // Once set, later failures are no longer reported as a refusal.
    answered_ = true;
    // An empty list counts as unreadable too, and the reply is cleared so the caller never sees a
    // partial result.
    if (!adapter::ArgCodec::Deserialize(reply_.data(), reply_.length(), reply) || reply.empty()) {
      XLOG_ERROR("ClientSessionControl::Send->reply unreadable api_type = %d\n", api_type);
      reply.clear();
      return false;
    }
    return true;
  } catch (const velora::exception& e) {
    log_exception(e);
  } catch (const velora::exceptionw& e) {
    log_exception(e);
  } catch (...) {
    XLOG_ERROR("ClientSessionControl::Send->other exception api_type=%d\n", api_type);
  }
  reply.clear();
  return false;
}

void ClientSessionControl::OnEvent(xtcp_event_t event, const std::shared_ptr<xtcp_session>& session, int code) {
  if (!session) return;
  // The service ended the connection: it closed it, or a send met its reset.
  if (event == XTCP_EVENT_CLOSED || (event == XTCP_EVENT_ERROR && code == WSAECONNRESET))
    ended_by_service_ = true;
  if (event == XTCP_EVENT_CONNECTED)
    xlog_raw_printf(XLOG_ATTR_VERBOSE, "new session %u connected[%s:%d] \n", session->get_id(),
                    session->get_remote_address().c_str(), session->get_remote_port());
  else if (event == XTCP_EVENT_CLOSED)
    xlog_raw_printf(XLOG_ATTR_VERBOSE, "session %u disconnected[%s:%d] \n", session->get_id(),
                    session->get_remote_address().c_str(), session->get_remote_port());
}

// Closes the session, marks the control unconnected, and tears down the socket layer and the log,
// in that order.
void ClientSessionControl::Unload() {
  if (session_) session_->close();
  connected_ = false;
  WSACleanup();
  xlog_close();
}

}  // namespace proxy
