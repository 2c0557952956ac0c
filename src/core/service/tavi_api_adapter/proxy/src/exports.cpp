// The 97 SAF exports of the proxy library. Each packs its arguments and hands them to one
// dispatcher; the call table decides what crosses the connection.
#include <cstring>

#include "app_context.h"
#include "channel.h"
#include "forward.h"
#include "velora/xlog.h"

namespace proxy {
namespace {

using adapter::ArgList;
using adapter::CallRow;
using adapter::CallShape;

// The application context of the process: its block, and the remote handle every request carries.
ContextMirror g_context;

// The lock is held from construction to destruction, so connecting and exchanging for one call run
// together while other threads' forwarded calls wait.
class ForwardedCall {
 public:
  explicit ForwardedCall(const CallRow& row)
      : row_(row), channel_(ClientSessionControl::instance()), lock_(channel_.call_lock()) {}
  // Connects when the channel is not connected.
  bool connect() { return channel_.connected() || channel_.Connect(); }
  bool exchange(const ArgList& request, ArgList& reply) { return channel_.Send(row_.api_type, request, reply); }

 private:
  const CallRow& row_;
  ClientSessionControl& channel_;
  // Must stay after channel_: members initialize in declaration order, and lock_ is built from
  // channel_.call_lock().
  std::lock_guard<std::mutex> lock_;
};

// The caller's pointed-to values are read once, and that one vector feeds the check, the request
// and the reply, so a capacity cannot differ between them; unusable arguments fail before
// connecting.
SAF_UINT forward(const CallRow& row, const Slot* args) {
  ForwardedCall call(row);
  std::vector<uint32_t> values = read_values(row, args);
  if (!arguments_usable(row, args, values)) return SAF_PROXY_FAILURE;
  if (!call.connect()) return SAF_PROXY_FAILURE;
  ArgList request = build_request(row, args, values, g_context.remote_handle());
  if (row.api_type == 112)
    XLOG_ERROR("SAF_GetCertificateInfo %s %u\n", args[1].p ? "not null" : "null", args[2].u);
  ArgList reply;
  if (!call.exchange(request, reply)) return SAF_PROXY_FAILURE;
  return apply_reply(row, args, values, reply);
}

// The request of a context row that carries only the remote application handle after the row's
// name.
ArgList handle_request(const CallRow& row) {
  ArgList request{std::string(row.name)};
  request.emplace_back(adapter::ULong32{g_context.remote_handle()});
  return request;
}

// Connects before the context block is prepared; the name goes without its terminator, its length
// bounded by strnlen, and a null name goes as an empty item; the reply is read into the handle at
// args[0].
SAF_UINT initialize(const CallRow& row, const Slot* args) {
  ForwardedCall call(row);
  if (!call.connect()) return SAF_PROXY_FAILURE;
  g_context.ensure_block();
  const char* name = static_cast<const char*>(args[1].p);
  ArgList request{std::string(row.name)};
  adapter::ArgCodec::AppendPtrLength(name, name ? int32_t(strnlen(name, 0x7FFFFFFF)) : 0, request);
  ArgList reply;
  if (!call.exchange(request, reply)) return SAF_PROXY_FAILURE;
  return g_context.read_initialize(reply, static_cast<SAF_HANDLE*>(const_cast<void*>(args[0].p)));
}

SAF_UINT finalize(const CallRow& row) {
  ForwardedCall call(row);
  if (!call.connect()) return SAF_PROXY_FAILURE;  // nothing released
  ArgList reply;
  bool answered = call.exchange(handle_request(row), reply);
  // Released whether or not the service answered, once connected; only a failed connect leaves the
  // context in place.
  g_context.release();
  if (!answered || !adapter::check_reply(row, reply)) return SAF_PROXY_FAILURE;
  return static_cast<SAF_UINT>(std::get<int32_t>(reply[1]));
}

SAF_UINT enumerate(const CallRow& row, const Slot* args) {
  ForwardedCall call(row);
  if (!call.connect()) return SAF_PROXY_FAILURE;
  ArgList reply;
  if (!call.exchange(handle_request(row), reply)) return SAF_PROXY_FAILURE;
  // Row 114 fills a certificate list; 115, the only other row sent here, fills a container list.
  void* list = const_cast<void*>(args[1].p);
  return row.api_type == 114 ? g_context.read_certificates(reply, static_cast<UserCertList*>(list))
                             : g_context.read_containers(reply, static_cast<ContainerInfoList*>(list));
}

SAF_UINT free_list(const CallRow& row, const Slot* args) {
  ForwardedCall call(row);
  if (!call.connect()) return SAF_PROXY_FAILURE;
  // Only counts and lengths cross, as one summary item: row 116 summarises a certificate list, the
  // others a container list.
  const SafListSummary summary =
      row.api_type == 116 ? ContextMirror::certificate_summary(static_cast<const UserCertList*>(args[1].p))
                          : ContextMirror::container_summary(static_cast<const ContainerInfoList*>(args[1].p));
  ArgList request = handle_request(row);
  adapter::ArgCodec::AppendPtrLength(&summary, int32_t(sizeof summary), request);
  ArgList reply;
  if (!call.exchange(request, reply) || !adapter::check_reply(row, reply)) return SAF_PROXY_FAILURE;
  return static_cast<SAF_UINT>(std::get<int32_t>(reply[1]));
}

SAF_UINT context_call(const CallRow& row, const Slot* args) {
  switch (row.api_type) {
    case 100: return initialize(row, args);
    case 101: return finalize(row);
    case 114:
    case 115: return enumerate(row, args);
    // Every context row other than 100, 101, 114 and 115 frees a list.
    default: return free_list(row, args);
  }
}

// The three exports that forward nothing (api_type 0, no row) answer the proxy's failure value
// without connecting or sending, and leave their outputs untouched.
SAF_UINT dispatch(uint16_t api_type, const Slot* args) noexcept {
  const CallRow* row = adapter::find_call(api_type);
  if (!row) return SAF_PROXY_FAILURE;
  // dispatch is noexcept, so any exception from forwarding becomes the failure value instead of
  // ending the process.
  try {
    return row->shape == CallShape::forward ? forward(*row, args) : context_call(*row, args);
  } catch (...) {
    XLOG_ERROR("SAF proxy->exception api_type = %d\n", api_type);
    return SAF_PROXY_FAILURE;
  }
}

}  // namespace
}  // namespace proxy

// Each export packs its parameters into slots and passes its row id to dispatch; SAF_EXPORTS
// expands this once per export.
#define SAF_DEFINE_EXPORT(id, name, parameters, arguments) \
  SAF_API SAF_UINT name parameters {                       \
    ADAPTER_CHECK_EXPORT_ROW(id, name);                    \
    const auto slots = proxy::pack arguments;              \
    return proxy::dispatch(id, slots.data());              \
  }
SAF_EXPORTS(SAF_DEFINE_EXPORT)
