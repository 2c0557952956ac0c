// The request dispatcher's engine: one request list in, one reply list out, driven by the call
// table's row of the request's api_type. No connection here.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "adapter/call_args.h"

namespace adapter_service {

// The SAF library as the dispatcher calls it: the export of a row with one argument per parameter.
class SafLibrary {
 public:
  virtual ~SafLibrary() = default;
  virtual SAF_UINT call(const adapter::CallRow& row, const adapter::Slot* args) = 0;
};

// Who sent the request: the peer's file identity when it could be found.
struct Peer {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct DispatchLimits {
  // The largest output capacity a request may ask for (and the service allocate).
  uint32_t max_capacity = 64u << 20;
  // The application contexts one peer user may hold open at a time.
  uint32_t contexts_per_user = 1024;
};

// An object a connection made: the application it was made under (0 for none) and the container
// of a symmetric-key object (its key handles take it over).
struct SessionObject {
  uint32_t app = 0;
  std::string container;
};

// What one connection made through the library: its application contexts and objects. Another
// connection's handles are refused (as unknown), and what is left is released when it closes.
struct SessionObjects {
  std::set<uint32_t> apps;
  std::map<uint32_t, SessionObject> objects;
};

// Releases what a connection left: its objects destroyed, its contexts finalised, each context
// taken off its user's count.
void ReleaseSession(SessionObjects& session, SafLibrary& library, const Peer& peer);

// Ends the logins made through the service by every user `kept` does not keep (a user that lost
// the console logs in again once it is served again).
void EndLogins(const std::function<bool(uid_t)>& kept);

// A request that cannot be read at all (element 0 not a text, or an item of another kind where the
// row reads a number): nothing is replied and the connection is closed.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Performs one request: element 0 copied, the row's items read, the library called (calls of
// several connections at once; file rows with the peer's file rights) and the row's reply items appended,
// then rv and the context items of rows 100, 114 and 115. A type no row serves, and a request the
// row refuses (too few items, a length beyond its bytes, a count over 64, a capacity over the
// limit, no memory), get element 0 alone. A failed call is logged with the row's fields.
// With a session, the call is also held to what belongs to the peer: handles the session did not
// make are refused as unknown (0x02000011, 0x02000012), a peer over its context bound gets
// 0x02000100, and private-key use, logout and the login state of the present key need a login of
// the peer's own user through the service (0x02000403 otherwise); the usual reply shape with
// empty outputs goes back. Throws RequestError.
void Dispatch(uint16_t api_type, const adapter::ArgList& request, adapter::ArgList& reply, SafLibrary& library,
              const Peer& peer, const DispatchLimits& limits, SessionObjects* session = nullptr);

// The log fields of a failed call of `row` (the text after "......"): `request` the request list,
// `made` the handles the call made (h and g) and `after` the values it left (p, q, d, s, n, N), both
// in parameter order.
std::string log_fields(const adapter::CallRow& row, const adapter::ArgList& request, const uint32_t* made,
                       size_t made_count, const uint32_t* after, size_t after_count, SAF_UINT rv);

}  // namespace adapter_service
