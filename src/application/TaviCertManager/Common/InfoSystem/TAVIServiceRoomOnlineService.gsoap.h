// The information system's service contract, from which soapcpp2 makes the client proxy and the
// tests' server double: one operation, SOAP 1.2, action "urn:execClientCommand", one optional text
// each way.
//gsoap ns1 service name: TAVIServiceRoomOnlineServiceSoapBinding
//gsoap ns1 service type: TAVIServiceRoomOnlineServicePortType
//gsoap ns1 service namespace: http://is.ca.example.cn/services/TAVIServiceRoomOnlineService
//gsoap ns1 service location: https://is.ca.example.cn/services/TAVIServiceRoomOnlineService
//gsoap ns1 schema namespace: http://is.ca.example.cn/services/TAVIServiceRoomOnlineService
//gsoap ns1 schema elementForm: qualified
//gsoap ns1 service method-action: execClientCommand urn:execClientCommand
#include <string>

struct ns1__execClientCommandResponse {
  std::string* return_;
};

//gsoap ns1 service method: execClientCommand
int ns1__execClientCommand(std::string* req, struct ns1__execClientCommandResponse& result);
