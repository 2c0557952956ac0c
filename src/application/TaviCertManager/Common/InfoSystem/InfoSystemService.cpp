#include "InfoSystem/InfoSystemService.h"

#include "AppContext.h"
#include "AppSettings.h"
#include "velora/xlog.h"

namespace {
const char kLogSource[] = "..\\Common\\InfoSystem\\InfoSystemService";
}  // namespace

#define INFOSYSTEM_ERROR(...) xlog_printf(XLOG_ATTR_ERROR, "", kLogSource, __LINE__, "", __VA_ARGS__)

InfoSystemService::InfoSystemService()
    : endpoint_(AppSettings::Get(AppContext::GetInstance()->GetConfig(), AppSettings::kInfoSystemEndpoint)) {
  // The generated table (the one the runtime also falls back on).
  soap_set_namespaces(this, namespaces);
  soap_endpoint = endpoint_.c_str();
}

InfoSystemService::~InfoSystemService() = default;

int InfoSystemService::execClientCommand(const InfoSystemPayload& request, InfoSystemPayload& reply) {
  std::string req = request.xml;
  ns1__execClientCommandResponse result{};
  const int rc = TAVIServiceRoomOnlineServiceSoapBindingProxy::execClientCommand(nullptr, nullptr, &req, result);
  if (rc != SOAP_OK) {
    const char* fault = soap_fault_string();
    if (fault && *fault)
      INFOSYSTEM_ERROR("InfoSystemService::execClientCommand:%d %s\n", rc, fault);
    else
      INFOSYSTEM_ERROR("InfoSystemService::execClientCommand:%d\n", rc);
    return -1;
  }
  // A reply that is not well-formed XML ends the call as failed, leaving the reply untouched.
  if (!reply.FromXml(result.return_ ? *result.return_ : std::string())) {
    INFOSYSTEM_ERROR("InfoSystemService::execClientCommand:reply is not well-formed XML\n");
    return -1;
  }
  return 0;
}
