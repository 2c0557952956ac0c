// The information system's reply as the SOAP client receives it: the input is what the server
// sends on the connection (HTTP status, headers and the SOAP envelope) before it closes. The call
// reads it or fails, and a failed call leaves the reply's items as they were.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "InfoSystem/InfoSystemService.h"
#include "fuzz_support.h"

namespace {

int g_peer_end = -1;  // the client's end of the pair, handed over as the connection

SOAP_SOCKET connect_pair(struct soap*, const char*, const char*, int) { return g_peer_end; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // within what one socket buffer holds
  int fds[2];
  if (!fuzz_support::peer_sent(data, size, fds)) return 0;
  g_peer_end = fds[0];
  {
    InfoSystemService service;
    service.soap_endpoint = "http://127.0.0.1:1/services/TAVIServiceRoomOnlineService";
    service.fopen = connect_pair;
    InfoSystemPayload request, reply;
    request.xml = "<root><cmd>query</cmd></root>";
    reply.items["\x01"] = "\x01";
    if (service.execClientCommand(request, reply) != 0 && (reply.items.size() != 1 || reply.items["\x01"] != "\x01"))
      std::abort();
  }
  if (::fcntl(fds[0], F_GETFD) != -1) ::close(fds[0]);  // when the client kept it
  ::close(fds[1]);
  return 0;
}
