// Device hub, SetupAPI device-interface enumeration and HID report calls.
// The hub holds one entry per present device: root's (the machine's) in a folder of the runtime
// folder that only root writes, each other user's in a folder of its own runtime folder; readable
// hidraw devices are added through libudev.
#pragma once
#include "winport/file.h"

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// cbSize must be sizeof of the struct (the fixed part with one path character).
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

typedef struct _SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

WINPORT_EXTERN_C WINPORT_API HDEVINFO SetupDiGetClassDevsA(const GUID* cls, LPCSTR enumerator, HWND parent,
                                                           DWORD flags);
WINPORT_EXTERN_C WINPORT_API HDEVINFO SetupDiGetClassDevsW(const GUID* cls, LPCWSTR enumerator, HWND parent,
                                                           DWORD flags);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* cls,
                                                              DWORD index, PSP_DEVICE_INTERFACE_DATA data);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                                                   DWORD size, PDWORD required,
                                                                   PSP_DEVINFO_DATA info);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                                   DWORD size, PDWORD required,
                                                                   PSP_DEVINFO_DATA info);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// Device nodes of a list: a USB device interface list holds each present key's USB device
// ("USB\VID_xxxx&PID_xxxx\<serial>"), a HID interface list its HID device; both are of the
// HIDClass setup class. Texts are answered in characters; properties are REG_SZ in bytes.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_DRIVER 0x00000009
#define SPDRP_FRIENDLYNAME 0x0000000C
#ifndef ERROR_INVALID_CLASS
#define ERROR_INVALID_CLASS 0xE0000209u
#endif

// ERROR_NO_MORE_ITEMS past the last node.
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA info, PSTR id,
                                                              DWORD size, PDWORD required);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA info, PWSTR id,
                                                              DWORD size, PDWORD required);
// ERROR_INVALID_CLASS for a class it does not know.
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetClassDescriptionA(const GUID* cls, PSTR text, DWORD size,
                                                              PDWORD required);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetClassDescriptionW(const GUID* cls, PWSTR text, DWORD size,
                                                              PDWORD required);
// SPDRP_DEVICEDESC, SPDRP_DRIVER, SPDRP_FRIENDLYNAME; a property the node lacks gives
// ERROR_INVALID_DATA.
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA info,
                                                                    DWORD property, PDWORD type, PBYTE buffer,
                                                                    DWORD size, PDWORD required);
WINPORT_EXTERN_C WINPORT_API BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA info,
                                                                    DWORD property, PDWORD type, PBYTE buffer,
                                                                    DWORD size, PDWORD required);

// HID.
typedef USHORT USAGE;
typedef LONG NTSTATUS_HIDP;
typedef struct _HIDP_PREPARSED_DATA* PHIDP_PREPARSED_DATA;

#define HIDP_STATUS_SUCCESS ((NTSTATUS)0x00110000)
#define HIDP_STATUS_INVALID_PREPARSED_DATA ((NTSTATUS)0xC0110001)

typedef struct _HIDD_ATTRIBUTES {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
} HIDD_ATTRIBUTES, *PHIDD_ATTRIBUTES;

typedef struct _HIDP_CAPS {
  USAGE Usage;
  USAGE UsagePage;
  USHORT InputReportByteLength;
  USHORT OutputReportByteLength;
  USHORT FeatureReportByteLength;
  USHORT Reserved[17];
  USHORT NumberLinkCollectionNodes;
  USHORT NumberInputButtonCaps;
  USHORT NumberInputValueCaps;
  USHORT NumberInputDataIndices;
  USHORT NumberOutputButtonCaps;
  USHORT NumberOutputValueCaps;
  USHORT NumberOutputDataIndices;
  USHORT NumberFeatureButtonCaps;
  USHORT NumberFeatureValueCaps;
  USHORT NumberFeatureDataIndices;
} HIDP_CAPS, *PHIDP_CAPS;

WINPORT_EXTERN_C WINPORT_API void HidD_GetHidGuid(LPGUID guid);
WINPORT_EXTERN_C WINPORT_API BOOLEAN HidD_GetAttributes(HANDLE h, PHIDD_ATTRIBUTES attrs);
WINPORT_EXTERN_C WINPORT_API BOOLEAN HidD_GetPreparsedData(HANDLE h, PHIDP_PREPARSED_DATA* data);
WINPORT_EXTERN_C WINPORT_API BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data);
WINPORT_EXTERN_C WINPORT_API NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps);
WINPORT_EXTERN_C WINPORT_API BOOLEAN HidD_SetFeature(HANDLE h, PVOID report, ULONG size);
WINPORT_EXTERN_C WINPORT_API BOOLEAN HidD_GetFeature(HANDLE h, PVOID report, ULONG size);
WINPORT_EXTERN_C WINPORT_API BOOLEAN HidD_FlushQueue(HANDLE h);

#ifdef __cplusplus
#include <string>
#include <vector>
namespace winport {

// {A5DCBF10-6530-11D2-901F-00C04FB951ED} and {4D1E55B2-F16F-11CF-88CB-001111000030}.
WINPORT_API const GUID& usb_device_interface_guid();
WINPORT_API const GUID& hid_interface_guid();
// The HIDClass setup class {745A17A0-74D3-11D0-B6FE-00A0C90F57DA}.
WINPORT_API const GUID& hid_setup_class_guid();

// One present device as the hub lists it.
struct hub_entry {
  std::string name;          // entry file name; sorts in insertion order
  std::string id;            // publisher's device id (a simulated key's id, or "hidrawN")
  uint16_t vid = 0, pid = 0, version = 0;
  std::string serial;
  std::string usb_path, hid_path;          // "\\?\usb#vid_...#{a5dcbf10-...}", "\\?\hid#vid_...#{4d1e55b2-...}"
  std::string usb_instance, hid_instance;  // "USB\VID_...\serial", "HID\VID_...\..."
  uint16_t feature_len = 65, input_len = 65, output_len = 65;
  std::string description, friendly_name, driver_key;
  std::string endpoint;  // a key server's socket ("sock:<its key folder>/<name>"), or a hidraw node ("hidraw:<path>")
  uint64_t generation = 0;
};

// The machine's hub folder, of root's entries (`<runtime>/devhub`, root's, 0755; made by root on
// first use): empty, with ERROR_ACCESS_DENIED, when it cannot be trusted, and with
// ERROR_FILE_NOT_FOUND for a user whose runtime folder is its own (every device there is its own).
WINPORT_API std::string hub_dir();
// The caller's own hub folder, where it publishes: root's is hub_dir(); a user's is `devhub` in
// its own runtime folder (0700, made on first use). Empty with ERROR_ACCESS_DENIED when none can
// be trusted.
WINPORT_API std::string own_hub_dir();
// The folders the caller lists, in order: the machine's and, for a user other than root, its own.
WINPORT_API std::vector<std::string> hub_folders();
// The folder of a key's own files beside the caller's entries ("<own hub>/<id>.key", this user's
// alone, made on first use): a hub entry's endpoint must be a socket in it, owned by the entry's
// user. Empty with the last error set when the id is not a plain name or another user holds the
// folder.
WINPORT_API std::string hub_key_dir(const std::string& id);
// Connects to the socket `name` of a hub entry's key folder (the key's HID server, or its
// operations) with a socket of `type` (SOCK_STREAM, SOCK_SEQPACKET): a connected descriptor, the
// caller's to close. The entry must be root's or the caller's own; the folder, the socket and the
// entry must be one user's and the listening process must run as that user; another user's folder
// must be owner-only, root's may carry an access ACL that lets the console user through (its group
// bits then show the ACL's mask, search alone). -1 with ERROR_ACCESS_DENIED when a check or the
// connection is refused, ERROR_TIMEOUT when the server does not take it within 5 s,
// ERROR_DEVICE_NOT_CONNECTED when nothing serves there. A SOCK_SEQPACKET descriptor's sends wait
// 5 s at most.
WINPORT_API int hub_key_connect(const hub_entry& e, const std::string& name, int type);
// Publishes an entry in the caller's own hub folder (atomically); fills in its name and returns
// true.
WINPORT_API bool hub_publish(hub_entry& e);
// Withdraws an entry of the caller's own by name; later opens of its paths fail with
// ERROR_FILE_NOT_FOUND.
WINPORT_API bool hub_withdraw(const std::string& name);
// The present devices the caller reaches, each group in insertion order: root's hub entries, the
// readable hidraw devices, then, for a caller other than root, its own entries. A device is its
// owner's: no other user's entry is listed, and no folder another user can write is read.
// Devices are named once: the caller's own entry that names (by id, serial, interface path or
// instance id, in any case) what an entry of root's or a hidraw device names is left out.
WINPORT_API std::vector<hub_entry> hub_list();

// A cheap sign of change of the present devices: the identity and change time of each folder the
// caller lists, and while hidraw devices count (WINPORT_HIDRAW is not "0") the change time of
// /dev, where their nodes come and go; read with an lstat each (nothing opened or read). The
// kernel sets the change time at every entry made, renamed or removed in a folder and no user can
// set it back; only the folder's own user (and root) makes names there. A mark is settled when its
// change times lie further from the clock than the file system's timestamp granularity, so that a
// later change cannot share them.
struct hub_mark {
  struct stamp {
    int64_t sec = 0, nsec = 0;
    bool operator==(const stamp& o) const { return sec == o.sec && nsec == o.nsec; }
  };
  struct folder {
    uint64_t dev = 0, ino = 0;
    stamp change;
    bool operator==(const folder& o) const { return dev == o.dev && ino == o.ino && change == o.change; }
  };
  folder machine, own;   // the machine's hub folder; the caller's own (a user other than root)
  stamp nodes;           // /dev's change time (zero while hidraw is off)
  bool known = false;    // the folders were there to look at
  bool settled = false;
};
WINPORT_API hub_mark hub_change_mark();
// True when no device can have come or gone between the two marks: `then` was settled and `now`
// is the same. Otherwise the caller reads the hub again (hub_list).
inline bool hub_unchanged(const hub_mark& then, const hub_mark& now) {
  return then.known && then.settled && now.known && then.machine == now.machine && then.own == now.own &&
         then.nodes == now.nodes;
}

// The interface paths a simulated key of this model and serial gets.
WINPORT_API std::string usb_interface_path(uint16_t vid, uint16_t pid, const std::string& serial);
WINPORT_API std::string hid_interface_path(uint16_t vid, uint16_t pid, const std::string& serial);

// Report lengths (report id byte included, as Windows counts) from a HID report descriptor;
// false when it does not parse.
WINPORT_API bool hid_report_lengths(const uint8_t* desc, size_t n, uint16_t& input, uint16_t& output,
                                    uint16_t& feature, bool& uses_ids);

// The report channel between winport's HID handles and a simulated key: each message is
// u8 op, u16 length (big-endian), payload; every request gets one answer with the same framing.
namespace hidwire {
enum op : uint8_t {
  HELLO = 1,        // payload: u32 access (GENERIC_READ/WRITE bits); answer: caps
  SET_FEATURE = 2,  // payload: report; answer: u8 status (0 ok)
  GET_FEATURE = 3,  // answer: report
  WRITE = 4,        // payload: report; answer: u8 status
  READ = 5,         // answer: report (blocks until one is queued for this connection)
  FLUSH = 6,        // answer: u8 status; empties this connection's input queue
};
// HELLO answer: vid, pid, version, input, output, feature lengths (u16 BE each), u64 BE generation.
constexpr size_t kCapsSize = 20;
}  // namespace hidwire
}  // namespace winport
#endif
