// The server module: its exports, the class factory of SofClient and its self-registration.
#include <iterator>

#include "sof_client.h"

namespace {

using winport::com::reg_force_remove;
using winport::com::reg_no_remove;

// The single server-module object. Its address is handed to the registration data below as an
// untyped pointer, and the export macro at the end of the file also receives it.
winport::com::server_module g_module;

// There is one creatable class. A request for CLSID_SofClient is served by a factory that makes
// tavi::sof_com::CSofClient objects.
const winport::com::class_entry kClasses[] = {
    {&CLSID_SofClient, &winport::com::make_factory<tavi::sof_com::CSofClient>},
};

// The GUIDs are spliced into registry paths by wide-literal concatenation, so each macro must stay
// a wide string literal. For example, L"CLSID\\" SOF_CLSID becomes one path, and SOF_CLSID is also
// the value written under each ProgID's CLSID key.
#define SOF_APPID L"{51655B45-08E3-4A7E-9AEE-A0EA7A8A961D}"
#define SOF_CLSID L"{BFEAA574-D032-49EE-BAB4-D09D0D511D52}"
#define SOF_LIBID L"{B05451AF-81EB-4EB6-A6FC-B43611B4AA11}"

// The application registration and the class registration, written in this order.
const winport::com::registry_entry kScript[] = {
    {L"AppID", nullptr, nullptr, reg_no_remove},
    {L"AppID\\" SOF_APPID, nullptr, L"tavi_sof_com", 0},
    {L"AppID\\tavi_sof_com.DLL", L"AppID", SOF_APPID, 0},
    {SOF_CLIENT_PROGID_1, nullptr, L"SofMain Class", 0},
    {SOF_CLIENT_PROGID_1 L"\\CLSID", nullptr, SOF_CLSID, 0},
    {SOF_CLIENT_PROGID, nullptr, L"SofMain Class", 0},
    {SOF_CLIENT_PROGID L"\\CLSID", nullptr, SOF_CLSID, 0},
    {SOF_CLIENT_PROGID L"\\CurVer", nullptr, SOF_CLIENT_PROGID_1, 0},
    {L"CLSID", nullptr, nullptr, reg_no_remove},
    {L"CLSID\\" SOF_CLSID, nullptr, L"SofMain Class", reg_force_remove},
    {L"CLSID\\" SOF_CLSID L"\\ProgID", nullptr, SOF_CLIENT_PROGID_1, 0},
    {L"CLSID\\" SOF_CLSID L"\\VersionIndependentProgID", nullptr, SOF_CLIENT_PROGID, 0},
    {L"CLSID\\" SOF_CLSID L"\\Programmable", nullptr, nullptr, reg_force_remove},
    {L"CLSID\\" SOF_CLSID L"\\InprocServer32", nullptr, L"%MODULE%", 0},
    {L"CLSID\\" SOF_CLSID L"\\InprocServer32", L"ThreadingModel", L"Apartment", 0},
    {L"CLSID\\" SOF_CLSID L"\\TypeLib", nullptr, SOF_LIBID, 0},
    {L"CLSID\\" SOF_CLSID L"\\Version", nullptr, L"1.0", 0},
};

// The single automation interface takes its member table and its member count from tavi::sof_com,
// so this file stays in step with sof_client.
const winport::com::type_library::automation_interface kInterfaces[] = {
    {&IID_ISofClient, L"ISofClient", L"ISofClient 接口", tavi::sof_com::members(), tavi::sof_com::kMemberCount}};
// The single coclass that the type library describes, using the same CLSID as the factory table.
const winport::com::type_library::creatable_class kCoclasses[] = {
    {&CLSID_SofClient, L"SofClient", L"SofClient Class", 0}};
// The library has version 1 and 0 and lists one interface and one coclass. Its counts come from
// std::size, so adding entries to either array updates them.
const winport::com::type_library kLibrary = {&LIBID_sof_client_comLib,
                                             1,
                                             0,
                                             1033,
                                             L"tavi_sof_client 1.0 类型库",
                                             kInterfaces,
                                             std::size(kInterfaces),
                                             L"sof_client_comLib",
                                             kCoclasses,
                                             std::size(kCoclasses)};

// Bundles the registry script with its length and the type library. The module object is passed as
// an untyped context pointer.
const winport::com::self_registration kRegistration = {kScript, std::size(kScript), &kLibrary,
                                                        reinterpret_cast<const void*>(&g_module)};

}  // namespace

// Gives other code in sof_com the same type-library description that is used for registration.
const winport::com::type_library& tavi::sof_com::sof_type_library() { return kLibrary; }

// Produces the server's exports from the module object, the class table and the registration data.
WINPORT_COM_SERVER_EXPORTS(g_module, kClasses, kRegistration)
