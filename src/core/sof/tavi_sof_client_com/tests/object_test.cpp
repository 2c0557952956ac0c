// The object in this process, created through HKCR after registration: interfaces, aggregation,
// IObjectSafety, the shared last result and the module's lock count.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "com_client.h"
#include "tavi_sof_client_com/sof_client_com.h"
#include "winport/text.h"

namespace {

class SofComObject : public ::testing::Test {
 protected:
  // Runs once before the suite's first test: regsvr32 with no options registers the class
  // machine-wide, and CoCreateInstance then finds CLSID_SofClient through HKCR; 0 is regsvr32's
  // success code.
  static void SetUpTestSuite() { ASSERT_EQ(0, com_client::regsvr32("")); }
  // Each test gets its own CoInitialize, balanced by CoUninitialize in TearDown, so every
  // interface a test takes must be released before it ends.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }

  // Asks for ISofClient directly from an in-process server; on failure the expectation fails
  // without stopping the test and null comes back, which is why callers ASSERT_NE on it.
  ISofClient* make() {
    ISofClient* client = nullptr;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SofClient, nullptr, CLSCTX_INPROC_SERVER, IID_ISofClient,
                                     reinterpret_cast<void**>(&client)));
    return client;
  }
};

// Checks COM identity: IUnknown asked through two different interfaces must give the same pointer,
// IDispatch must be the ISofClient pointer itself, and an interface the object lacks is refused.
TEST_F(SofComObject, InterfacesAndAggregation) {
  ISofClient* client = make();
  ASSERT_NE(nullptr, client);
  IUnknown *unknown = nullptr, *again = nullptr;
  IDispatch* dispatch = nullptr;
  IObjectSafety* safety = nullptr;
  ASSERT_EQ(S_OK, client->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  ASSERT_EQ(S_OK, client->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  ASSERT_EQ(S_OK, client->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)));
  ASSERT_EQ(S_OK, safety->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)));
  EXPECT_EQ(unknown, again);  // one identity
  // The cast compiles because ISofClient derives from IDispatch, and equality shows the object
  // hands out that same pointer for IID_IDispatch.
  EXPECT_EQ(static_cast<IDispatch*>(client), dispatch);
  void* none = nullptr;
  EXPECT_EQ(E_NOINTERFACE, client->QueryInterface(IID_IClassFactory, &none));
  // Drops the four references the QueryInterface calls added; the reference from make() is still
  // held.
  for (IUnknown* i : {static_cast<IUnknown*>(safety), again, unknown, static_cast<IUnknown*>(dispatch)}) i->Release();
  // make() gave one reference and the four added ones are gone, so this Release must return 0,
  // freeing the object.
  EXPECT_EQ(0u, client->Release());

}

// Takes ownership of b: it converts to UTF-8 and then frees the BSTR, so callers must not use b
// afterwards.
std::string text(BSTR b) {
  std::string out = winport::wide_to_utf8(winport::bstr_to_wide(b));
  SysFreeString(b);
  return out;
}

// The names GetNames gives for a member: its own, then its parameters'.
std::vector<std::string> names_of(ITypeInfo* info, MEMBERID id) {
  // Sixteen slots hold a member's name plus fifteen parameter names; GetNames writes the count
  // actually filled into n.
  BSTR names[16] = {};
  UINT n = 0;
  EXPECT_EQ(S_OK, info->GetNames(id, names, 16, &n));
  std::vector<std::string> out;
  for (UINT i = 0; i < n; ++i) out.push_back(text(names[i]));
  return out;
}

// Type information from the object and from the registered library: 58 methods with their DISPIDs,
// parameter names and types, the result parameter marked out and retval; the class SofClient.
TEST_F(SofComObject, TypeInformationListsTheMethodsAndTheirParameters) {
  ISofClient* client = make();
  ASSERT_NE(nullptr, client);
  UINT count = 0;
  ASSERT_EQ(S_OK, client->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  ITypeInfo* info = nullptr;
  // Index 0 is the only type information the object has; 1033 is the US English locale.
  ASSERT_EQ(S_OK, client->GetTypeInfo(0, 1033, &info));
  // Preset to a non-null sentinel so the check below shows a bad index also clears the out
  // pointer.
  ITypeInfo* none = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(DISP_E_BADINDEX, client->GetTypeInfo(1, 1033, &none));
  EXPECT_EQ(nullptr, none);

  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(attr->guid, IID_ISofClient));
  EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
  EXPECT_EQ(58, attr->cFuncs);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  info->ReleaseTypeAttr(attr);
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(S_OK, info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr));
  EXPECT_EQ("ISofClient", text(name));
  EXPECT_EQ("ISofClient 接口", text(doc));

  // Functions are in DISPID order: index i has DISPID i + 1, and GetNames gives the member name
  // plus one per parameter, hence cParams + 1 names.
  for (UINT i = 0; i < 58; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(S_OK, info->GetFuncDesc(i, &f));
    EXPECT_EQ(MEMBERID(i + 1), f->memid);
    std::vector<std::string> names = names_of(info, f->memid);
    ASSERT_EQ(size_t(f->cParams) + 1, names.size()) << i;
    // The last parameter is the result.
    const ELEMDESC& last = f->lprgelemdescParam[f->cParams - 1];
    // The result parameter is a pointer type with exactly the out and retval flags, no others.
    EXPECT_EQ(VT_PTR, last.tdesc.vt);
    EXPECT_EQ(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, last.paramdesc.wParamFlags);
    info->ReleaseFuncDesc(f);
  }
  // SOF_Login (8): two texts in, a VARIANT_BOOL out.
  EXPECT_EQ((std::vector<std::string>{"SOF_Login", "sContainerName", "sPassWord", "plRetVal"}), names_of(info, 8));
  FUNCDESC* login = nullptr;
  // Index 7 is DISPID 8, since each index is one less than its DISPID.
  ASSERT_EQ(S_OK, info->GetFuncDesc(7, &login));
  EXPECT_EQ(VT_BSTR, login->lprgelemdescParam[0].tdesc.vt);
  EXPECT_EQ(PARAMFLAG_FIN, login->lprgelemdescParam[0].paramdesc.wParamFlags);
  // The third parameter's own type is VT_PTR, so the pointed-to type, VT_BOOL, is read through
  // lptdesc.
  EXPECT_EQ(VT_BOOL, login->lprgelemdescParam[2].tdesc.lptdesc->vt);
  EXPECT_EQ(VT_HRESULT, login->elemdescFunc.tdesc.vt);
  info->ReleaseFuncDesc(login);
  // Names to ids, parameters by position.
  LPOLESTR ask[] = {const_cast<LPOLESTR>(L"sof_getpinretrycount"), const_cast<LPOLESTR>(L"sContainerName")};
  MEMBERID ids[2] = {};
  // Name lookup ignores case, so the lowercase name finds DISPID 9; a parameter name maps to its
  // zero-based position, 0 for the first.
  EXPECT_EQ(S_OK, info->GetIDsOfNames(ask, 2, ids));
  EXPECT_EQ(9, ids[0]);
  EXPECT_EQ(0, ids[1]);
  // A call through the type information reaches the object.
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none_args = {nullptr, nullptr, 0, 0};
  // The type information dispatches DISPID 24, with no arguments, into the object's own vtable and
  // returns a 4-byte integer.
  EXPECT_EQ(S_OK, info->Invoke(static_cast<IDispatch*>(client), 24, DISPATCH_METHOD, &none_args, &result, nullptr,
                               nullptr));
  EXPECT_EQ(VT_I4, result.vt);

  // The registered library: its name, the interface and the creatable class.
  ITypeLib* lib = nullptr;
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_sof_client_comLib, 1, 0, 1033, &lib));
  UINT index = 99;
  ITypeLib* containing = nullptr;
  ASSERT_EQ(S_OK, info->GetContainingTypeLib(&containing, &index));
  EXPECT_EQ(lib, containing);
  // Index -1 asks for the library's own name and help string, not a member's.
  ASSERT_EQ(S_OK, lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr));
  EXPECT_EQ("sof_client_comLib", text(name));
  EXPECT_EQ("tavi_sof_client 1.0 类型库", text(doc));
  ITypeInfo* coclass = nullptr;
  ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(CLSID_SofClient, &coclass));
  ASSERT_EQ(S_OK, coclass->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr));
  EXPECT_EQ("SofClient", text(name));
  EXPECT_EQ("SofClient Class", text(doc));
  HREFTYPE ref = 0;
  ITypeInfo* itf = nullptr;
  // The coclass's first implemented interface resolves to the very ITypeInfo the object returned.
  ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(0, &ref));
  ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, &itf));
  EXPECT_EQ(info, itf);
  // Sentinel again, to show a failed load clears the out pointer.
  ITypeLib* missing = reinterpret_cast<ITypeLib*>(1);
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(LIBID_sof_client_comLib, 2, 0, 1033, &missing));
  EXPECT_EQ(nullptr, missing);
  for (IUnknown* i : {static_cast<IUnknown*>(itf), static_cast<IUnknown*>(coclass), static_cast<IUnknown*>(lib),
                      static_cast<IUnknown*>(containing), static_cast<IUnknown*>(info)})
    i->Release();
  client->Release();
}

// The COM client program lists the methods from the type information, as a script host's browser
// would.
TEST_F(SofComObject, ClientProgramListsTheMethods) {
  // LD_LIBRARY_PATH lets the client program find the 32-bit libraries; --typeinfo makes it print
  // one line per method, DISPID then a tab then the signature.
  const std::string line = "LD_LIBRARY_PATH='" TAVI_LIB32_DIR "' '" TAVI_SOF_COM_CLIENT "' --typeinfo";
  FILE* p = ::popen(line.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> lines;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
  EXPECT_EQ(0, ::pclose(p));
  // One line per method, so lines[k - 1] describes DISPID k.
  ASSERT_EQ(58u, lines.size());
  EXPECT_EQ("8\tSOF_Login(BSTR sContainerName, BSTR sPassWord, [out, retval] VARIANT_BOOL* plRetVal)\n", lines[7]);
  EXPECT_EQ("58\tSOF_Config(LONG setType, VARIANT setVal, [out, retval] LONG* plRetVal)\n", lines[57]);
}

// An outer object that counts the references its inner object's interfaces pass on to it.
struct Outer final : IUnknown {
  // Stands in for an outer object on the stack: it answers only IUnknown, starts with one
  // reference and never deletes itself.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = IsEqualIID(iid, IID_IUnknown) ? this : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
};

TEST_F(SofComObject, MayBeAggregatedThroughItsOwnUnknown) {
  Outer outer;
  void* out = nullptr;
  // With an outer object only IID_IUnknown may be requested, so asking for ISofClient is refused.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_SofClient, &outer, CLSCTX_INPROC_SERVER, IID_ISofClient, &out));
  IUnknown* inner = nullptr;
  // This returns the inner object's own unknown, whose count is separate from the outer's.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SofClient, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)));
  ISofClient* client = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_ISofClient, reinterpret_cast<void**>(&client)));
  EXPECT_EQ(2u, outer.refs);  // the interface's reference went to the outer object
  client->Release();
  // Releasing the delegating interface also went to the outer object.
  EXPECT_EQ(1u, outer.refs);
  // The inner unknown held the inner object's only reference, so this frees it.
  EXPECT_EQ(0u, inner->Release());
}

TEST_F(SofComObject, ReportsSafeForUntrustedCallers) {
  ISofClient* client = make();
  ASSERT_NE(nullptr, client);
  IObjectSafety* safety = nullptr;
  ASSERT_EQ(S_OK, client->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)));
  // Preset to 9 so the checks show both outputs are written.
  DWORD supported = 9, enabled = 9;
  EXPECT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
  EXPECT_EQ(DWORD(INTERFACESAFE_FOR_UNTRUSTED_CALLER), supported);
  EXPECT_EQ(0u, enabled);
  EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(IID_ISofClient, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                    INTERFACESAFE_FOR_UNTRUSTED_CALLER));
  EXPECT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_ISofClient, &supported, &enabled));
  EXPECT_EQ(DWORD(INTERFACESAFE_FOR_UNTRUSTED_CALLER), enabled);
  // Safety for data is not offered; an interface the object lacks is refused.
  EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                      INTERFACESAFE_FOR_UNTRUSTED_DATA));
  // For an interface the object lacks, both calls fail and Get clears both outputs.
  EXPECT_EQ(E_NOINTERFACE, safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1));
  EXPECT_EQ(E_NOINTERFACE, safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled));
  EXPECT_EQ(0u, supported);
  EXPECT_EQ(0u, enabled);
  // Clearing within the mask.
  EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER, 0));
  EXPECT_EQ(S_OK, safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled));
  EXPECT_EQ(0u, enabled);
  safety->Release();
  client->Release();
}

// Two objects share one last result; every method answers S_OK, and a null result pointer is no
// crash.
TEST_F(SofComObject, ObjectsShareTheLastResult) {
  // Two separate objects, so the checks below show the last result is shared between them.
  ISofClient* a = make();
  ISofClient* b = make();
  ASSERT_TRUE(a && b);
  BSTR text = nullptr;
  // A null input still returns S_OK, leaves the output null and sets the last result that b reads.
  EXPECT_EQ(S_OK, a->SOF_ExportUserCert(nullptr, &text));
  EXPECT_EQ(nullptr, text);
  LONG last = 0;
  EXPECT_EQ(S_OK, b->SOF_GetLastError(&last));
  EXPECT_EQ(0x0B000201, last);
  // Preset to 7 so the check shows the result is written.
  VARIANT_BOOL ok = 7;
  EXPECT_EQ(S_OK, b->SOF_Login(nullptr, nullptr, &ok));
  EXPECT_EQ(VARIANT_FALSE, ok);
  // A null result pointer is accepted without a crash, and the failing call below leaves the same
  // last result.
  EXPECT_EQ(S_OK, a->SOF_GetLastError(nullptr));
  EXPECT_EQ(S_OK, a->SOF_GenRandom(-1, nullptr));
  EXPECT_EQ(S_OK, a->SOF_GetLastError(&last));
  EXPECT_EQ(0x0B000201, last);
  a->Release();
  b->Release();
}

}  // namespace
