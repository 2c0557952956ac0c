// COM and OLE Automation: apartments, in-process servers found through HKCR, IUnknown, IClassFactory,
// IDispatch, BSTR and VARIANT. Interfaces are C++ classes with pure virtual methods in slot order and
// no virtual destructor. The helpers for writing an in-process server are in winport/com_server.h.
#pragma once
#include "winport/error.h"
#include "winport/guid.h"
#include "winport/types.h"
#ifdef __cplusplus
#include <cstring>
#include <memory>
#include <string>
#endif

typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef LONG DISPID;
typedef LONG SCODE;
typedef double DOUBLE;
typedef BSTR* LPBSTR;
typedef CLSID* LPCLSID;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF
};

// HRESULTs of the COM runtime, the class registry and late binding.
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0u)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3u)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9u)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106u)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)
#define SELFREG_E_TYPELIB ((HRESULT)0x80040200u)
#define SELFREG_E_CLASS ((HRESULT)0x80040201u)
#define DISP_E_UNKNOWNINTERFACE ((HRESULT)0x80020001u)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003u)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004u)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005u)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006u)
#define DISP_E_NONAMEDARGS ((HRESULT)0x80020007u)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008u)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009u)
#define DISP_E_OVERFLOW ((HRESULT)0x8002000Au)
#define DISP_E_BADINDEX ((HRESULT)0x8002000Bu)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000Eu)
#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802Bu)
#define TYPE_E_LIBNOTREGISTERED ((HRESULT)0x8002801Du)
#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4Au)

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_HANDLER | CLSCTX_SERVER)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_UNKNOWN ((DISPID)-1)

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x1
#define VARIANT_ALPHABOOL 0x2

#define INTERFACESAFE_FOR_UNTRUSTED_CALLER 0x00000001
#define INTERFACESAFE_FOR_UNTRUSTED_DATA 0x00000002

#ifdef __cplusplus
struct IUnknown;
struct IDispatch;
struct ITypeInfo;
struct ITypeLib;

// The 64-bit layout: 8 bytes of type and reserved words, then a 16-byte value.
typedef struct tagVARIANT VARIANT;
struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BYTE bVal;
    CHAR cVal;
    SHORT iVal;
    USHORT uiVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    PVOID byref;
    LONGLONG* pllVal;
    ULONGLONG* pullVal;
    LONG* plVal;
    ULONG* pulVal;
    INT* pintVal;
    UINT* puintVal;
    BYTE* pbVal;
    CHAR* pcVal;
    SHORT* piVal;
    USHORT* puiVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    VARIANT* pvarVal;
    void* record_[2];  // the record form's two pointers give the value its 16 bytes
  };
};
typedef VARIANT VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANTARG* LPVARIANTARG;

typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;  // the arguments, last one first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO;

WINPORT_EXTERN_C WINPORT_API const IID GUID_NULL;
WINPORT_EXTERN_C WINPORT_API const IID IID_NULL;
WINPORT_EXTERN_C WINPORT_API const CLSID CLSID_NULL;
WINPORT_EXTERN_C WINPORT_API const IID IID_IUnknown;         // {00000000-0000-0000-C000-000000000046}
WINPORT_EXTERN_C WINPORT_API const IID IID_IClassFactory;    // {00000001-0000-0000-C000-000000000046}
WINPORT_EXTERN_C WINPORT_API const IID IID_IDispatch;        // {00020400-0000-0000-C000-000000000046}
WINPORT_EXTERN_C WINPORT_API const IID IID_IObjectSafety;    // {CB5BDC81-93C1-11CF-8F20-00805F2CD064}
WINPORT_EXTERN_C WINPORT_API const IID IID_ITypeInfo;        // {00020401-0000-0000-C000-000000000046}
WINPORT_EXTERN_C WINPORT_API const IID IID_ITypeLib;         // {00020402-0000-0000-C000-000000000046}

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  // With an outer object only IID_IUnknown may be asked for (CLASS_E_NOAGGREGATION otherwise).
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                  DISPID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                           VARIANT* result, EXCEPINFO* exception, UINT* arg_error) = 0;
};

struct IObjectSafety : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) = 0;
};

// ---- type information (what a client reads of an automation interface and its library) ----

typedef DISPID MEMBERID;
typedef DWORD HREFTYPE;
#define MEMBERID_NIL DISPID_UNKNOWN

enum TYPEKIND { TKIND_ENUM, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS,
                TKIND_ALIAS, TKIND_UNION };
enum FUNCKIND { FUNC_VIRTUAL, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
enum INVOKEKIND { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };
enum CALLCONV { CC_FASTCALL, CC_CDECL, CC_MSCPASCAL, CC_PASCAL = CC_MSCPASCAL, CC_MACPASCAL, CC_STDCALL };
enum SYSKIND { SYS_WIN16, SYS_WIN32, SYS_MAC, SYS_WIN64 };

#define VT_PTR 26
#define VT_HRESULT 25
#define VT_SAFEARRAY 27
#define VT_USERDEFINED 29

#define TYPEFLAG_FAPPOBJECT 0x1
#define TYPEFLAG_FCANCREATE 0x2
#define TYPEFLAG_FDUAL 0x40
#define TYPEFLAG_FNONEXTENSIBLE 0x80
#define TYPEFLAG_FOLEAUTOMATION 0x100
#define TYPEFLAG_FDISPATCHABLE 0x1000

#define PARAMFLAG_NONE 0x0
#define PARAMFLAG_FIN 0x1
#define PARAMFLAG_FOUT 0x2
#define PARAMFLAG_FRETVAL 0x8

#define IMPLTYPEFLAG_FDEFAULT 0x1

typedef struct tagTYPEDESC {
  union {
    struct tagTYPEDESC* lptdesc;  // VT_PTR: the pointed-to type
    HREFTYPE hreftype;
  };
  VARTYPE vt;
} TYPEDESC;

typedef struct tagPARAMDESC {
  void* pparamdescex;
  USHORT wParamFlags;
} PARAMDESC;

typedef struct tagIDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
} IDLDESC;

typedef struct tagELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
} ELEMDESC;

typedef struct tagTYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
} TYPEATTR;

typedef struct tagFUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;  // cParams entries
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
} FUNCDESC;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR;

// ITypeInfo of one interface or class. GetTypeComp, GetVarDesc, GetDllEntry, AddressOfMember,
// CreateInstance and GetMops answer E_NOTIMPL (or TYPE_E_ELEMENTNOTFOUND): no variables, modules or
// binding by name here.
struct ITypeInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(void** comp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, void** desc) = 0;
  // The member's name, then its parameters' names.
  virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                                           VARIANT* result, EXCEPINFO* exception, UINT* arg_error) = 0;
  // id MEMBERID_NIL: the type itself. Any out pointer may be null.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* context,
                                                     BSTR* help_file) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID id, INVOKEKIND kind, BSTR* dll, BSTR* name,
                                                WORD* ordinal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID id, INVOKEKIND kind, PVOID* address) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, PVOID* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMops(MEMBERID id, BSTR* mops) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* desc) = 0;
  virtual void STDMETHODCALLTYPE ReleaseVarDesc(void* desc) = 0;
};

// A type library: its interfaces and classes in library order.
struct ITypeLib : IUnknown {
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(void** comp) = 0;
  // index -1: the library itself.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context,
                                                     BSTR* help_file) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG hash, BOOL* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR name, ULONG hash, ITypeInfo** infos, MEMBERID* ids,
                                             USHORT* found) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) = 0;
};

// The library registered as HKCR\TypeLib\{libid}\<major>.<minor>\<lcid>\win64 (the given locale,
// then locale 0, then any registered one). The module named there is loaded and hands its library
// out through its export DllGetTypeLib. TYPE_E_LIBNOTREGISTERED without a registration,
// TYPE_E_CANTLOADLIBRARY when the module does not load or has no library.
WINPORT_EXTERN_C WINPORT_API HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);

// Apartments: counted per thread. S_OK the first time, S_FALSE when already initialised in the same
// model, RPC_E_CHANGED_MODE (not counted) in the other one. A thread that never initialised may use
// COM while any thread of the process holds the multithreaded apartment.
WINPORT_EXTERN_C WINPORT_API HRESULT CoInitialize(LPVOID reserved);
WINPORT_EXTERN_C WINPORT_API HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
WINPORT_EXTERN_C WINPORT_API void CoUninitialize(void);

// In-process servers only: HKCR\CLSID\{clsid}\InprocServer32's default value names the module (a full
// path, or "X.dll" by the module-name rule), which is loaded once and asked through DllGetClassObject.
// REGDB_E_CLASSNOTREG without a registration (or without CLSCTX_INPROC_SERVER), CO_E_NOTINITIALIZED
// outside an apartment, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) for a missing module, CO_E_ERRORINDLL
// for one that does not load or has no DllGetClassObject. ThreadingModel is not enforced.
WINPORT_EXTERN_C WINPORT_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID server_info,
                                                      REFIID riid, LPVOID* object);
WINPORT_EXTERN_C WINPORT_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context,
                                                      REFIID riid, LPVOID* object);
// Unloads the loaded servers whose DllCanUnloadNow answers S_OK.
WINPORT_EXTERN_C WINPORT_API void CoFreeUnusedLibraries(void);

WINPORT_EXTERN_C WINPORT_API LPVOID CoTaskMemAlloc(SIZE_T size);
WINPORT_EXTERN_C WINPORT_API LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);
WINPORT_EXTERN_C WINPORT_API void CoTaskMemFree(LPVOID block);

// HKCR\<progid>\CLSID; CO_E_CLASSSTRING for an unknown ProgID or a bad CLSID text.
WINPORT_EXTERN_C WINPORT_API HRESULT CLSIDFromProgID(LPCOLESTR progid, LPCLSID clsid);
// HKCR\CLSID\{clsid}\ProgID into a CoTaskMemAlloc'd text; REGDB_E_CLASSNOTREG when absent.
WINPORT_EXTERN_C WINPORT_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", or a ProgID; a null text is CLSID_NULL. CO_E_CLASSSTRING.
WINPORT_EXTERN_C WINPORT_API HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// The braced upper-case text: 39 characters with the NUL, or 0 when `chars` is smaller.
WINPORT_EXTERN_C WINPORT_API int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars);
WINPORT_EXTERN_C WINPORT_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

// BSTRs. The A/W text given is converted to UTF-16; lengths are in UTF-16 units (a character outside
// the BMP counts 2) and byte lengths twice that. A null BSTR is the empty string.
WINPORT_EXTERN_C WINPORT_API BSTR SysAllocString(const OLECHAR* text);
// `chars` wide characters (NULs included); a null text gives `chars` zeroed UTF-16 units.
WINPORT_EXTERN_C WINPORT_API BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);
// `bytes` raw bytes (zeroed for a null source) and a terminating NUL unit.
WINPORT_EXTERN_C WINPORT_API BSTR SysAllocStringByteLen(LPCSTR source, UINT bytes);
WINPORT_EXTERN_C WINPORT_API void SysFreeString(BSTR text);
WINPORT_EXTERN_C WINPORT_API UINT SysStringLen(BSTR text);
WINPORT_EXTERN_C WINPORT_API UINT SysStringByteLen(BSTR text);

// VARIANTs of the scalar types above, BSTR, the two interface types and their by-reference forms;
// other types give DISP_E_BADVARTYPE.
WINPORT_EXTERN_C WINPORT_API void VariantInit(VARIANTARG* v);
WINPORT_EXTERN_C WINPORT_API HRESULT VariantClear(VARIANTARG* v);
// Deep copy (a new BSTR, an added reference); the destination is cleared first.
WINPORT_EXTERN_C WINPORT_API HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);
// As VariantCopy, taking the value a by-reference source points at.
WINPORT_EXTERN_C WINPORT_API HRESULT VariantCopyInd(VARIANT* dst, const VARIANTARG* src);
// Converts between EMPTY, the integer types, R4, R8, BOOL and BSTR (by-reference sources are read
// through). Integers out of range give DISP_E_OVERFLOW, reals round half to even, texts are decimal
// numbers or True/False; BOOL becomes "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL. Other
// pairs give DISP_E_TYPEMISMATCH. dst may be src.
WINPORT_EXTERN_C WINPORT_API HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags,
                                                       VARTYPE vt);

// A COM failure raised as a C++ exception by the conversions below.
class WINPORT_API _com_error {
 public:
  explicit _com_error(HRESULT hr) noexcept : hr_(hr) {}
  HRESULT Error() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

// Throws _com_error(hr).
[[noreturn]] WINPORT_API void _com_issue_error(HRESULT hr);

namespace _com_util {
// 936 text of a BSTR (new[], the caller deletes it); null for a null BSTR. Throws _com_error when a
// character does not convert.
WINPORT_API char* ConvertBSTRToString(BSTR text);
// BSTR of 936 text; null for a null text. Throws _com_error when the text does not convert.
WINPORT_API BSTR ConvertStringToBSTR(const char* text);
}  // namespace _com_util

// An owned BSTR with the wide and 936 views the suite reads it through. Copies are deep.
class WINPORT_API _bstr_t {
 public:
  _bstr_t() noexcept;
  _bstr_t(const _bstr_t& other);
  _bstr_t(_bstr_t&& other) noexcept;
  _bstr_t(const char* text);     // 936; throws _com_error when it does not convert
  _bstr_t(const wchar_t* text);
  _bstr_t(BSTR text, bool copy);  // copy false: takes ownership
  ~_bstr_t();

  _bstr_t& operator=(const _bstr_t& other);
  _bstr_t& operator=(_bstr_t&& other) noexcept;
  _bstr_t& operator=(const char* text);
  _bstr_t& operator=(const wchar_t* text);
  _bstr_t& operator+=(const _bstr_t& other);
  _bstr_t operator+(const _bstr_t& other) const;

  // Views kept until the string changes; null for a null string. The 936 view throws _com_error
  // when a character does not convert.
  operator const wchar_t*() const;
  operator const char*() const;
  bool operator!() const noexcept { return str_ == nullptr; }
  bool operator==(const _bstr_t& other) const noexcept;
  bool operator!=(const _bstr_t& other) const noexcept { return !(*this == other); }
  bool operator==(const wchar_t* other) const;
  bool operator!=(const wchar_t* other) const { return !(*this == other); }

  // UTF-16 units, as SysStringLen.
  unsigned int length() const noexcept;
  BSTR GetBSTR() const noexcept { return str_; }
  // Frees the string and gives its slot to an out parameter.
  BSTR* GetAddress();
  // A new BSTR the caller frees (copy true), or the string itself (copy false).
  BSTR copy(bool copy = true) const;
  void Attach(BSTR text);
  BSTR Detach() noexcept;

 private:
  void reset(BSTR text);
  BSTR str_ = nullptr;
  mutable std::unique_ptr<std::wstring> wide_;
  mutable std::unique_ptr<std::string> narrow_;
};

namespace winport {
// The whole text of a BSTR by its length (embedded NULs kept, surrogate pairs joined); empty for null.
WINPORT_API std::wstring bstr_to_wide(BSTR text);
}  // namespace winport
#endif
