// The in-process server of the COM tests: class "Calc" (may be aggregated) and class "Plain" (may
// not), both offering the dual interface ITestCalc.
#pragma once
#include "winport/com.h"

// {8DAD537E-74C2-47BD-811F-B83B74B4396B}
inline const CLSID CLSID_TestCalc = {0x8DAD537E, 0x74C2, 0x47BD, {0x81, 0x1F, 0xB8, 0x3B, 0x74, 0xB4, 0x39, 0x6B}};
// {FC3F6E7C-8357-4D8A-B63A-7350DB4C55A5}
inline const CLSID CLSID_TestPlain = {0xFC3F6E7C, 0x8357, 0x4D8A, {0xB6, 0x3A, 0x73, 0x50, 0xDB, 0x4C, 0x55, 0xA5}};
// {3D91B027-78F2-4C2C-9851-C02D37FB3E8E}
inline const IID IID_ITestCalc = {0x3D91B027, 0x78F2, 0x4C2C, {0x98, 0x51, 0xC0, 0x2D, 0x37, 0xFB, 0x3E, 0x8E}};
// {24017D39-2888-4181-8D60-C5A88E1A8524}
inline const GUID LIBID_TestCalc = {0x24017D39, 0x2888, 0x4181, {0x8D, 0x60, 0xC5, 0xA8, 0x8E, 0x1A, 0x85, 0x24}};

// DISPIDs 1 to 9 in slot order.
struct ITestCalc : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) = 0;
  // The two texts one after the other; a null BSTR counts as empty.
  virtual HRESULT STDMETHODCALLTYPE Join(BSTR a, BSTR b, BSTR* joined) = 0;
  virtual HRESULT STDMETHODCALLTYPE Negate(VARIANT_BOOL value, VARIANT_BOOL* negated) = 0;
  // The VARTYPE of the VARIANT as it arrived.
  virtual HRESULT STDMETHODCALLTYPE TypeOf(VARIANT value, LONG* vt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Twice(ULONG value, ULONG* doubled) = 0;
  // The 936 byte count of the text, through _bstr_t (which throws _com_error when it does not convert).
  virtual HRESULT STDMETHODCALLTYPE Narrow(BSTR text, LONG* bytes) = 0;
  // Returns `code` as its HRESULT.
  virtual HRESULT STDMETHODCALLTYPE Fail(LONG code) = 0;
  // The file the server was loaded from.
  virtual HRESULT STDMETHODCALLTYPE Module(BSTR* path) = 0;
  // Property "Calls": the calls this object has answered before.
  virtual HRESULT STDMETHODCALLTYPE get_Calls(LONG* calls) = 0;
};
