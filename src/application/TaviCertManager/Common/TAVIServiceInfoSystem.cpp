// The information-system query of the device and certificate service.
#include "InfoSystem/InfoSystemService.h"
#include "TAVIService.h"
#include "tavi_api_cpp.h"

namespace {
// The signing certificate of an RSA-1024 key.
constexpr int kQueryCertType = Cert::kSignRsa1024;
}  // namespace

int TAVIService::QueryInfoSystem(std::string& appInfo, std::string& skinPath) {
  // The network call runs without the service's lock; the certificate is held by its pointer.
  DevicePtr device = GetDevice();
  CertPtr cert = device ? device->GetCert(kQueryCertType) : CertPtr();
  if (!cert) return -1;
  InfoSystemService service;
  InfoSystemPayload request, reply;
  request.items["version"] = "1";
  request.items["command"] = "1";
  request.items["usercert"] = TVH_Base64EncodeEx(cert->GetDer());
  request.ToXml();
  service.execClientCommand(request, reply);
  auto item = [&reply](const char* key) {
    auto it = reply.items.find(key);
    return it == reply.items.end() ? std::string() : it->second;
  };
  if (item("error_no") == "0") {
    appInfo = item("appinfo");
    skinPath = item("skinpath");
  }
  return 0;
}
