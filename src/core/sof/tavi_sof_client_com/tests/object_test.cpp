// The object in this process, created through HKCR after registration: interfaces, aggregation,
// IObjectSafety, the shared last result and the module's lock count.
#include <gtest/gtest.h>

#include "com_client.h"
#include "tavi_sof_client_com/sof_client_com.h"

namespace {

class SofComObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, com_client::regsvr32("")); }
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }

  ISofClient* make() {
    ISofClient* client = nullptr;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SofClient, nullptr, CLSCTX_INPROC_SERVER, IID_ISofClient,
                                     reinterpret_cast<void**>(&client)));
    return client;
  }
};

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
  EXPECT_EQ(static_cast<IDispatch*>(client), dispatch);
  void* none = nullptr;
  EXPECT_EQ(E_NOINTERFACE, client->QueryInterface(IID_IClassFactory, &none));
  for (IUnknown* i : {static_cast<IUnknown*>(safety), again, unknown, static_cast<IUnknown*>(dispatch)}) i->Release();
  EXPECT_EQ(0u, client->Release());

}

// An outer object that counts the references its inner object's interfaces pass on to it.
struct Outer final : IUnknown {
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
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_SofClient, &outer, CLSCTX_INPROC_SERVER, IID_ISofClient, &out));
  IUnknown* inner = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SofClient, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)));
  ISofClient* client = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_ISofClient, reinterpret_cast<void**>(&client)));
  EXPECT_EQ(2u, outer.refs);  // the interface's reference went to the outer object
  client->Release();
  EXPECT_EQ(1u, outer.refs);
  EXPECT_EQ(0u, inner->Release());
}

TEST_F(SofComObject, ReportsSafeForUntrustedCallers) {
  ISofClient* client = make();
  ASSERT_NE(nullptr, client);
  IObjectSafety* safety = nullptr;
  ASSERT_EQ(S_OK, client->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)));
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
  ISofClient* a = make();
  ISofClient* b = make();
  ASSERT_TRUE(a && b);
  BSTR text = nullptr;
  EXPECT_EQ(S_OK, a->SOF_ExportUserCert(nullptr, &text));
  EXPECT_EQ(nullptr, text);
  LONG last = 0;
  EXPECT_EQ(S_OK, b->SOF_GetLastError(&last));
  EXPECT_EQ(0x0B000201, last);
  VARIANT_BOOL ok = 7;
  EXPECT_EQ(S_OK, b->SOF_Login(nullptr, nullptr, &ok));
  EXPECT_EQ(VARIANT_FALSE, ok);
  EXPECT_EQ(S_OK, a->SOF_GetLastError(nullptr));
  EXPECT_EQ(S_OK, a->SOF_GenRandom(-1, nullptr));
  EXPECT_EQ(S_OK, a->SOF_GetLastError(&last));
  EXPECT_EQ(0x0B000201, last);
  a->Release();
  b->Release();
}

}  // namespace
