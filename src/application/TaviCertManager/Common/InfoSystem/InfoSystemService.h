// The information system's SOAP client: the generated proxy (itself the gSOAP context) bound to
// the endpoint of the settings ("info_system_endpoint" in "TaviCertManager" of cert_manager.json).
// One object serves one call, on one thread.
#pragma once
#include <string>

#include "InfoSystem/InfoSystemPayload.h"
#include "soapTAVIServiceRoomOnlineServiceSoapBindingProxy.h"

class InfoSystemService : public TAVIServiceRoomOnlineServiceSoapBindingProxy {
 public:
  InfoSystemService();
  ~InfoSystemService() override;
  InfoSystemService(const InfoSystemService&) = delete;
  InfoSystemService& operator=(const InfoSystemService&) = delete;

  // Sends the request's `xml` as "req"; 0 when the call completed and its "return" text (empty
  // when absent) was read into the reply's items; -1 (logged, reply untouched) for any transport,
  // HTTP or SOAP failure or a returned text that is not well-formed XML.
  int execClientCommand(const InfoSystemPayload& request, InfoSystemPayload& reply);

 private:
  // The generated calls stay in scope (not hidden by the one above) but out of the callers' reach.
  using TAVIServiceRoomOnlineServiceSoapBindingProxy::execClientCommand;

  // The endpoint text the proxy points at; it lives as long as the proxy.
  std::string endpoint_;
};
