// The COM tests' in-process server: registration, class factories and ITestCalc over a method table.
#include "test_server.h"

#include <cstring>
#include <cwchar>
#include <iterator>

#include "winport/com_server.h"

namespace {

using winport::com::method;
using winport::com::property_get;

// The module object whose address locates this file at run time: Module() and kRegistration pass
// it to find the loaded file's path, and it is handed to the exports at the end.
winport::com::server_module g_module;

// Binds each ITestCalc slot to its script name and DISPID, 1 to 9 in slot order; name lookup
// ignores case, so "add" finds DISPID 1, and only the property_get entry answers
// DISPATCH_PROPERTYGET.
const winport::com::dispatch_member kMembers[] = {
    method<&ITestCalc::Add>(L"Add", 1),
    method<&ITestCalc::Join>(L"Join", 2),
    method<&ITestCalc::Negate>(L"Negate", 3),
    method<&ITestCalc::TypeOf>(L"TypeOf", 4),
    method<&ITestCalc::Twice>(L"Twice", 5),
    method<&ITestCalc::Narrow>(L"Narrow", 6),
    method<&ITestCalc::Fail>(L"Fail", 7),
    method<&ITestCalc::Module>(L"Module", 8),
    property_get<&ITestCalc::get_Calls>(L"Calls", 9),
};

const winport::com::type_library::automation_interface kInterfaces[] = {
    {&IID_ITestCalc, L"ITestCalc", nullptr, kMembers, std::size(kMembers)}};
// Version 1.0 with the one interface above; registration writes the description text under
// TypeLib\{LIBID}\1.0.
const winport::com::type_library kLibrary = {&LIBID_TestCalc, 1, 0, 0, L"winport test 1.0", kInterfaces, 1};

// The plain class describes itself through the type library; the aggregatable one has none.
template <bool Aggregatable>
class calc : public winport::com::dispatch_impl<ITestCalc> {
 public:
  static constexpr bool aggregatable = Aggregatable;
  // Only the plain class gets the library, so Calc reports no type information (GetTypeInfoCount
  // gives 0) while Plain answers GetTypeInfo.
  calc() : dispatch_impl(kMembers, Aggregatable ? nullptr : &kLibrary, &IID_ITestCalc) {}

  // ITestCalc and IDispatch get the same pointer, so both queries on one object compare equal; any
  // other IID gives nullptr, which callers see as E_NOINTERFACE.
  void* find_interface(REFIID iid) {
    if (IsEqualIID(iid, IID_ITestCalc) || IsEqualIID(iid, IID_IDispatch)) return static_cast<ITestCalc*>(this);
    return nullptr;
  }

  HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
    // Every method but get_Calls counts its call, so Calls tells how many calls this object has
    // answered.
    ++calls_;
    *sum = a + b;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Join(BSTR a, BSTR b, BSTR* joined) override {
    ++calls_;
    // bstr_to_wide turns a null BSTR into empty text, so a null argument counts as empty; the
    // explicit length keeps embedded NULs.
    std::wstring text = winport::bstr_to_wide(a) + winport::bstr_to_wide(b);
    *joined = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *joined ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE Negate(VARIANT_BOOL value, VARIANT_BOOL* negated) override {
    ++calls_;
    *negated = value ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }
  // The VARIANT is reported as it arrived, so a VT_BYREF | VT_I4 argument gives 16387.
  HRESULT STDMETHODCALLTYPE TypeOf(VARIANT value, LONG* vt) override {
    ++calls_;
    *vt = value.vt;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Twice(ULONG value, ULONG* doubled) override {
    ++calls_;
    *doubled = value * 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Narrow(BSTR text, LONG* bytes) override {
    ++calls_;
    // The narrow view converts through code page 936 and may throw _com_error; a null BSTR gives a
    // null pointer and so 0 bytes. Example: "中文a" is 5 bytes.
    _bstr_t copy(text, true);
    const char* narrow = copy;
    *bytes = narrow ? static_cast<LONG>(std::strlen(narrow)) : 0;
    return S_OK;
  }
  // A failure code is returned; a positive Windows error is thrown as a _com_error.
  HRESULT STDMETHODCALLTYPE Fail(LONG code) override {
    ++calls_;
    // _com_issue_error throws, so a positive code never returns; zero gives S_OK and a negative
    // code comes back as that failing HRESULT.
    if (code > 0) _com_issue_error(HRESULT_FROM_WIN32(static_cast<DWORD>(code)));
    return static_cast<HRESULT>(code);
  }
  HRESULT STDMETHODCALLTYPE Module(BSTR* path) override {
    ++calls_;
    *path = SysAllocString(winport::com::module_path_of(reinterpret_cast<const void*>(&g_module)).c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Calls(LONG* calls) override {
    *calls = calls_;
    return S_OK;
  }

 private:
  LONG calls_ = 0;
};

// Calc is created aggregatable and Plain not; a CLSID missing here gets CLASS_E_CLASSNOTAVAILABLE
// from this module.
const winport::com::class_entry kClasses[] = {
    {&CLSID_TestCalc, &winport::com::make_factory<calc<true>>},
    {&CLSID_TestPlain, &winport::com::make_factory<calc<false>>},
};

// Each row is key, value name (nullptr for the default value), data and flags, relative to the
// machine's or the user's Classes root; %MODULE% becomes this file's canonical path.
// reg_force_remove replaces the class key whole, dropping stray subkeys, and reg_no_remove keeps
// the shared CLSID parent on unregistering.
const winport::com::registry_entry kScript[] = {
    {L"WinportTest.Calc.1", nullptr, L"Calc Class", 0},
    {L"WinportTest.Calc.1\\CLSID", nullptr, L"{8DAD537E-74C2-47BD-811F-B83B74B4396B}", 0},
    {L"WinportTest.Calc", nullptr, L"Calc Class", 0},
    {L"WinportTest.Calc\\CLSID", nullptr, L"{8DAD537E-74C2-47BD-811F-B83B74B4396B}", 0},
    {L"WinportTest.Calc\\CurVer", nullptr, L"WinportTest.Calc.1", 0},
    {L"WinportTest.Plain", nullptr, L"Plain Class", 0},
    {L"WinportTest.Plain\\CLSID", nullptr, L"{FC3F6E7C-8357-4D8A-B63A-7350DB4C55A5}", 0},
    {L"CLSID", nullptr, nullptr, winport::com::reg_no_remove},
    {L"CLSID\\{8DAD537E-74C2-47BD-811F-B83B74B4396B}", nullptr, L"Calc Class", winport::com::reg_force_remove},
    {L"CLSID\\{8DAD537E-74C2-47BD-811F-B83B74B4396B}\\ProgID", nullptr, L"WinportTest.Calc.1", 0},
    {L"CLSID\\{8DAD537E-74C2-47BD-811F-B83B74B4396B}\\VersionIndependentProgID", nullptr, L"WinportTest.Calc", 0},
    {L"CLSID\\{8DAD537E-74C2-47BD-811F-B83B74B4396B}\\InprocServer32", nullptr, L"%MODULE%", 0},
    {L"CLSID\\{8DAD537E-74C2-47BD-811F-B83B74B4396B}\\InprocServer32", L"ThreadingModel", L"Apartment", 0},
    {L"CLSID\\{FC3F6E7C-8357-4D8A-B63A-7350DB4C55A5}", nullptr, L"Plain Class", winport::com::reg_force_remove},
    {L"CLSID\\{FC3F6E7C-8357-4D8A-B63A-7350DB4C55A5}\\ProgID", nullptr, L"WinportTest.Plain", 0},
    {L"CLSID\\{FC3F6E7C-8357-4D8A-B63A-7350DB4C55A5}\\InprocServer32", nullptr, L"%MODULE%", 0},
};

// The library makes registration also write the TypeLib and Interface keys; the module address is
// what %MODULE% is resolved from.
const winport::com::self_registration kRegistration = {kScript, std::size(kScript), &kLibrary,
                                                        reinterpret_cast<const void*>(&g_module)};

}  // namespace

// Produces the exports the tests call by name, DllRegisterServer, DllUnregisterServer and
// DllInstall, with class objects made from kClasses.
WINPORT_COM_SERVER_EXPORTS(g_module, kClasses, kRegistration)
