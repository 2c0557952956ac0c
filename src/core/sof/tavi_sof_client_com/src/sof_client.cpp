// The methods of ISofClient: each converts its arguments, calls one SOF function and converts the
// results back (conversions.h).
#include "sof_client.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "conversions.h"

namespace tavi {
namespace sof_com {

namespace {

// Margins are passed with each length query, and fixed sizes are used for the one-shot calls and
// stack buffers below.
constexpr uint32_t kMargin = 512;      // most length queries
constexpr uint32_t kCertMargin = 1024;  // certificate information
constexpr uint32_t kDeviceInfoSize = 8192;
constexpr uint32_t kHashSize = 512;
constexpr uint32_t kDeviceListSize = 256;
constexpr uint32_t kVersionSize = 256;
// When SOF_VerifySignedMessage gets this code, it tries a second time with the plain text in
// UTF-8.
constexpr uint32_t kHashMismatch = SOR_HashErr;

// A conversion that throws does not cross the interface: the method returns its failure.
template <class F>
HRESULT guarded(F body) {
  // Each interface method runs its body here. A conversion that throws _com_error returns that
  // error's HRESULT. An allocation failure returns E_OUTOFMEMORY. Other exception types are not
  // caught. On success the HRESULT is S_OK, and failures from the SOF function itself are reported
  // only through the out value and the last result.
  try {
    body();
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Writes an out value only when the caller supplied a pointer. Because of this, every method
// accepts null out pointers.
template <class T>
void put(T* out, T value) {
  if (out) *out = value;
}

// Reinterprets a LONG from the caller as the library's unsigned type. A negative value becomes a
// large unsigned one instead of being rejected.
SOF_UINT u(LONG v) { return static_cast<SOF_UINT>(v); }

// False (with the argument error in the last result) when any required text is absent or empty.
bool required(std::initializer_list<BSTR> texts) {
  for (BSTR t : texts)
    if (!given(t)) {
      set_last_result(kArgumentError);
      return false;
    }
  return true;
}

// Same check as above, but for methods with a boolean result, which is set to VARIANT_FALSE on
// failure.
bool required(std::initializer_list<BSTR> texts, VARIANT_BOOL* result) {
  if (required(texts)) return true;
  put(result, VARIANT_FALSE);
  return false;
}

// Only SOR_OK gives VARIANT_TRUE. Any other code gives VARIANT_FALSE, and the exact code is kept
// as the last result so SOF_GetLastError can report it.
void bool_result(VARIANT_BOOL* out, uint32_t rv) {
  put(out, rv == SOR_OK ? VARIANT_TRUE : VARIANT_FALSE);
  set_last_result(rv);
}

// The caller receives the SOF code itself as a LONG, so SOR_OK and every failure code are returned
// unchanged.
void long_result(LONG* out, uint32_t rv) {
  put(out, static_cast<LONG>(rv));
  set_last_result(rv);
}

// Length query, then the bytes as Base64 or as text.
template <class Call>
void query_base64(Call call, uint32_t margin, BSTR* out) {
  // The output BSTR is written only on SOR_OK. On failure it is left as the caller passed it, and
  // only the last result changes.
  xbuffer buffer;
  const uint32_t rv = length_query(call, margin, buffer);
  set_last_result(rv);
  if (rv == SOR_OK) put_base64(out, buffer.data(), buffer.length());
}

template <class Call>
void query_text(Call call, uint32_t margin, BSTR* out) {
  xbuffer buffer;
  const uint32_t rv = length_query(call, margin, buffer);
  set_last_result(rv);
  if (rv == SOR_OK) put_text(out, buffer);
}

// One call into a fixed buffer of `size` bytes with the length `size`; the result as Base64.
template <class Call>
void fixed_base64(Call call, uint32_t size, BSTR* out) {
  // If the reported length is larger than the buffer, the length is set to 0 and an empty Base64
  // text is returned. For example, with size 512 a reported 600 gives 0 bytes, while a reported 32
  // gives 32 bytes.
  xbuffer buffer(size);
  SOF_UINT len = size;
  const uint32_t rv = call(buffer.data(), &len);
  set_last_result(rv);
  if (rv != SOR_OK) return;
  buffer.set_length(len <= size ? len : 0);
  put_base64(out, buffer.data(), buffer.length());
}

// The XML text of methods 48 to 50, in UTF-8 when it declares that encoding.
struct xml_arg {
  // When the XML declares UTF-8, its ANSI text is converted before the call. The utf8 flag lets
  // SOF_SignDataXML convert the signed result back.
  explicit xml_arg(BSTR text) : text(text_arg(text).str()) {
    if (declares_utf8(this->text)) {
      this->text = ansi_to_utf8_string(this->text);
      utf8 = true;
    }
  }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(text.c_str()); }
  SOF_UINT size() const { return static_cast<SOF_UINT>(text.size()); }
  std::string text;
  bool utf8 = false;
};

// The text part of a buffer: up to its length and its first zero byte.
std::string buffer_text(xbuffer& buffer) {
  // strnlen is bounded by the buffer length, so a result with no zero byte still stops at the
  // length.
  const char* text = buffer.c_str();
  return std::string(text, ::strnlen(text, buffer.length()));
}

}  // namespace

void* CSofClient::find_interface(REFIID iid) {
  // IDispatch requests get the ISofClient pointer, so late-bound callers reach the same methods.
  // Any other IID returns null.
  if (IsEqualIID(iid, IID_ISofClient) || IsEqualIID(iid, IID_IDispatch)) return static_cast<ISofClient*>(this);
  if (IsEqualIID(iid, IID_IObjectSafety)) return static_cast<IObjectSafety*>(this);
  return nullptr;
}

// Only an IID that this object answers in QueryInterface is accepted. The extra reference that the
// check takes is released straight away. For that IID, the untrusted-caller option is the only one
// reported as supported, and the currently enabled bits come from safety_.
HRESULT CSofClient::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) {
  if (!supported || !enabled) return E_POINTER;
  IUnknown* unknown = nullptr;
  HRESULT hr = static_cast<IObjectSafety*>(this)->QueryInterface(riid, reinterpret_cast<void**>(&unknown));
  if (FAILED(hr)) {
    *supported = *enabled = 0;
    return hr;
  }
  unknown->Release();
  *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
  *enabled = safety_;
  return S_OK;
}

// Fails with E_FAIL when any bit other than the untrusted-caller option is in the mask. Otherwise
// only the masked bits of safety_ change. For example, with safety_ 0, mask 1 and enabled 1,
// safety_ becomes 1. A later call with mask 1 and enabled 0 clears it again.
HRESULT CSofClient::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
  IUnknown* unknown = nullptr;
  if (FAILED(static_cast<IObjectSafety*>(this)->QueryInterface(riid, reinterpret_cast<void**>(&unknown))))
    return E_NOINTERFACE;
  unknown->Release();
  if (mask & ~DWORD(INTERFACESAFE_FOR_UNTRUSTED_CALLER)) return E_FAIL;
  safety_ = (safety_ & ~mask) | (enabled & mask);
  return S_OK;
}

// ---- frame and settings ----

HRESULT CSofClient::SOF_GetVersion(BSTR* psVersion) {
  return guarded([&] {
    // The zero-filled array ends with a zero byte even if the function writes no text. put_text
    // receives the whole array size.
    char buffer[kVersionSize] = {};
    ::SOF_GetVersion(buffer, kVersionSize);  // the text is returned whatever the result
    put_text(psVersion, buffer, sizeof buffer);
  });
}

HRESULT CSofClient::SOF_SetSignMethod(LONG lSignMethod, LONG* plRetVal) {
  return guarded([&] { long_result(plRetVal, ::SOF_SetSignMethod(u(lSignMethod))); });
}

HRESULT CSofClient::SOF_GetSignMethod(LONG* plSignMethod) {
  return guarded([&] { put(plSignMethod, static_cast<LONG>(::SOF_GetSignMethod())); });
}

HRESULT CSofClient::SOF_SetEncryptMethod(LONG lEncryptMethod, LONG* plRetVal) {
  return guarded([&] { long_result(plRetVal, ::SOF_SetEncryptMethod(u(lEncryptMethod))); });
}

HRESULT CSofClient::SOF_GetEncryptMethod(LONG* plEncryptMethod) {
  return guarded([&] { put(plEncryptMethod, static_cast<LONG>(::SOF_GetEncryptMethod())); });
}

HRESULT CSofClient::SOF_GetLastError(LONG* plRetVal) {
  return guarded([&] { put(plRetVal, static_cast<LONG>(last_result())); });
}

HRESULT CSofClient::SOF_Initialize(LONG* plRetVal) {
  return guarded([&] { long_result(plRetVal, ::SOF_Initialize()); });
}

HRESULT CSofClient::SOF_Finalize(LONG* plRetVal) {
  return guarded([&] { long_result(plRetVal, ::SOF_Finalize()); });
}

HRESULT CSofClient::SOF_Ext_SetEnvelopType(LONG lEnvType, LONG* plRetVal) {
  return guarded([&] { long_result(plRetVal, ::SOF_Ext_SetEnvelopType(u(lEnvType))); });
}

// A VT_I4 value is passed as the address and size of a LONG. A VT_BSTR value is passed as
// converted text with its size. In both cases the code of the setting goes to the caller and to
// the last result.
HRESULT CSofClient::SOF_Config(LONG setType, VARIANT setVal, LONG* plRetVal) {
  return guarded([&] {
    if (setVal.vt == VT_I4) {
      const LONG value = setVal.lVal;
      long_result(plRetVal, ::SOF_Config(u(setType), &value, sizeof value));
    } else if (setVal.vt == VT_BSTR) {
      text_arg value(setVal.bstrVal);
      long_result(plRetVal, ::SOF_Config(u(setType), value.c_str(), value.size()));
    }
    // Any other type, by-reference forms included, calls nothing.
  });
}

// ---- certificates and containers ----

HRESULT CSofClient::SOF_GetUserList(BSTR* psUserList) {
  return guarded([&] {
    // The first call passes no buffer and only asks for the length. A failure, or a length of 0,
    // stops here with the out text unchanged.
    SOF_UINT len = 0;
    uint32_t rv = ::SOF_GetUserList(nullptr, &len);
    set_last_result(rv);
    if (rv != SOR_OK || len == 0) return;
    // The list gets 1025 spare bytes beyond the reported length. The 64-bit sum guards the 32-bit
    // limit. For example, a reported 100 allocates 1125 zero bytes, and UINT32_MAX itself would
    // overflow, so it is reported as a memory error.
    const uint64_t size = uint64_t(len) + 1025;
    if (size > UINT32_MAX) return set_last_result(SOR_MemoryErr);
    std::string list(static_cast<size_t>(size), '\0');
    rv = ::SOF_GetUserList(&list[0], &len);  // the reported length, not the allocated size
    set_last_result(rv);
    // put_text receives the whole allocated string, including its trailing zero bytes.
    if (rv == SOR_OK) put_text(psUserList, list.data(), list.size());
  });
}

HRESULT CSofClient::SOF_ExportUserCert(BSTR sContainerName, BSTR* psCertB64) {
  return guarded([&] {
    if (!required({sContainerName})) return;
    text_arg container(sContainerName);
    query_base64([&](uint8_t* o, SOF_UINT* l) { return ::SOF_ExportUserCert(container.c_str(), o, l); }, kMargin,
                 psCertB64);
  });
}

HRESULT CSofClient::SOF_ExportExChangeUserCert(BSTR sContainerName, BSTR* psCertB64) {
  return guarded([&] {
    if (!required({sContainerName})) return;
    text_arg container(sContainerName);
    query_base64([&](uint8_t* o, SOF_UINT* l) { return ::SOF_ExportExChangeUserCert(container.c_str(), o, l); },
                 kMargin, psCertB64);
  });
}

HRESULT CSofClient::SOF_GetCertInfo(BSTR sCertB64, LONG InfoType, BSTR* psCertInfo) {
  return guarded([&] {
    if (!required({sCertB64})) return;
    b64_arg cert(sCertB64);
    auto call = [&](uint8_t* o, SOF_UINT* l) { return ::SOF_GetCertInfo(cert.data(), cert.size(), u(InfoType), o, l); };
    // Information types 8 and 9 are returned as Base64 and every other type as text. Both go
    // through a length query with the certificate margin.
    if (InfoType == 8 || InfoType == 9)
      query_base64(call, kCertMargin, psCertInfo);
    else
      query_text(call, kCertMargin, psCertInfo);
  });
}

HRESULT CSofClient::SOF_GetCertInfoByOid(BSTR sCertB64, BSTR sOID, BSTR* psOIDValue) {
  return guarded([&] {
    if (!required({sCertB64, sOID})) return;
    b64_arg cert(sCertB64);
    text_arg oid(sOID);
    query_text(
        [&](uint8_t* o, SOF_UINT* l) { return ::SOF_GetCertInfoByOid(cert.data(), cert.size(), oid.c_str(), o, l); },
        kCertMargin, psOIDValue);
  });
}

HRESULT CSofClient::SOF_ValidateCert(BSTR sCertB64, LONG* plRetVal) {
  return guarded([&] {
    // A missing certificate puts -6 in the result, while the last result holds the argument error.
    // In every other case the SOF code itself is returned.
    if (!required({sCertB64})) return put(plRetVal, LONG(-6));
    b64_arg cert(sCertB64);
    long_result(plRetVal, ::SOF_ValidateCert(cert.data(), cert.size()));
  });
}

// ---- signatures ----

HRESULT CSofClient::SOF_SignData(BSTR sContainerName, BSTR sInData, BSTR* psSignedDataB64) {
  return guarded([&] {
    if (!required({sContainerName, sInData})) return;
    text_arg container(sContainerName), data(sInData);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) { return ::SOF_SignData(container.c_str(), data.bytes(), data.size(), o, l); },
        kMargin, psSignedDataB64);
  });
}

HRESULT CSofClient::SOF_VerifySignedData(BSTR sSignCertB64, BSTR sOrignalData, BSTR sSignedData,
                                         VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sSignCertB64, sOrignalData, sSignedData}, plRetVal)) return;
    b64_arg cert(sSignCertB64), signature(sSignedData);
    text_arg data(sOrignalData);
    bool_result(plRetVal, ::SOF_VerifySignedData(cert.data(), cert.size(), data.bytes(), data.size(),
                                                 signature.data(), signature.size()));
  });
}

HRESULT CSofClient::SOF_SignFile(BSTR sContainerName, BSTR sInFilePath, BSTR* psSignedDataB64) {
  return guarded([&] {
    if (!required({sContainerName, sInFilePath})) return;
    text_arg container(sContainerName), path(sInFilePath);
    query_base64([&](uint8_t* o, SOF_UINT* l) { return ::SOF_SignFile(container.c_str(), path.c_str(), o, l); },
                 kMargin, psSignedDataB64);
  });
}

HRESULT CSofClient::SOF_VerifySignedFile(BSTR sSignCertB64, BSTR sInFilePath, BSTR sSignedDataB64,
                                         VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sSignCertB64, sInFilePath, sSignedDataB64}, plRetVal)) return;
    b64_arg cert(sSignCertB64), signature(sSignedDataB64);
    text_arg path(sInFilePath);
    bool_result(plRetVal, ::SOF_VerifySignedFile(cert.data(), cert.size(), path.c_str(), signature.data(),
                                                 signature.size()));
  });
}

HRESULT CSofClient::SOF_SignDataXML(BSTR sContainerName, BSTR sOrignalData, BSTR* psSignedDataB64) {
  return guarded([&] {
    // The signed XML comes back as text, not Base64, despite the name of the out parameter. It is
    // cut at its first zero byte and converted back to ANSI only when the input was converted to
    // UTF-8.
    if (!required({sContainerName, sOrignalData})) return;
    text_arg container(sContainerName);
    xml_arg xml(sOrignalData);
    xbuffer buffer;
    const uint32_t rv = length_query(
        [&](uint8_t* o, SOF_UINT* l) { return ::SOF_SignDataXML(container.c_str(), xml.bytes(), xml.size(), o, l); },
        kMargin, buffer);
    set_last_result(rv);
    if (rv != SOR_OK) return;
    const std::string signed_xml = buffer_text(buffer);
    put_text(psSignedDataB64, xml.utf8 ? utf8_to_ansi_string(signed_xml) : signed_xml);
  });
}

HRESULT CSofClient::SOF_VerifySignedDataXML(BSTR sSignedDataB64, VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sSignedDataB64}, plRetVal)) return;
    xml_arg xml(sSignedDataB64);
    bool_result(plRetVal, ::SOF_VerifySignedDataXML(xml.bytes(), xml.size()));
  });
}

HRESULT CSofClient::SOF_GetXMLSignatureInfo(BSTR sSignedDataB64, LONG lType, BSTR* psInfo) {
  return guarded([&] {
    if (!required({sSignedDataB64})) return;
    xml_arg xml(sSignedDataB64);
    xbuffer buffer;
    const uint32_t rv = length_query(
        [&](uint8_t* o, SOF_UINT* l) { return ::SOF_GetXMLSignatureInfo(xml.bytes(), xml.size(), u(lType), o, l); },
        kMargin, buffer);
    set_last_result(rv);
    if (rv != SOR_OK) return;
    const std::string info = buffer_text(buffer);
    // Information of type 1 is converted from UTF-8 to ANSI. Every other type is returned as the
    // bytes up to the first zero.
    put_text(psInfo, lType == 1 ? utf8_to_ansi_string(info) : info);
  });
}

// ---- signed messages ----

HRESULT CSofClient::SOF_SignMessage(LONG lFlag, BSTR sContainerName, BSTR sOrignalData, BSTR* psSignedDataB64) {
  return guarded([&] {
    if (!required({sContainerName, sOrignalData})) return;
    text_arg container(sContainerName), data(sOrignalData);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_SignMessage(u(lFlag), container.c_str(), data.bytes(), data.size(), o, l);
        },
        kMargin, psSignedDataB64);
  });
}

HRESULT CSofClient::SOF_VerifySignedMessage(BSTR sSignedDataB64, BSTR sPlainData, VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sSignedDataB64}, plRetVal)) return;
    b64_arg message(sSignedDataB64);
    if (!given(sPlainData))  // the message carries its content
      return bool_result(plRetVal, ::SOF_VerifySignedMessage(message.data(), message.size(), nullptr, 0));
    text_arg plain(sPlainData);
    // With plain text given, the ANSI bytes are tried first. The result of a UTF-8 retry replaces
    // the first code, so the hash error stays only when both attempts fail.
    uint32_t rv = ::SOF_VerifySignedMessage(message.data(), message.size(), plain.bytes(), plain.size());
    if (rv == kHashMismatch) {  // the content may have been signed as UTF-8
      text_arg utf8(ansi_to_utf8_string(plain.str()));
      rv = ::SOF_VerifySignedMessage(message.data(), message.size(), utf8.bytes(), utf8.size());
    }
    bool_result(plRetVal, rv);
  });
}

HRESULT CSofClient::SOF_GetInfoFromSignedMessage(BSTR sSignedDataB64, LONG lType, BSTR* psInfo) {
  return guarded([&] {
    if (!required({sSignedDataB64})) return;
    b64_arg message(sSignedDataB64);
    auto call = [&](uint8_t* o, SOF_UINT* l) {
      return ::SOF_GetInfoFromSignedMessage(message.data(), message.size(), u(lType), o, l);
    };
    // Type 1 is returned as text and every other type as Base64, which is the reverse of the split
    // in SOF_GetCertInfo.
    if (lType == 1)
      query_text(call, kMargin, psInfo);
    else
      query_base64(call, kMargin, psInfo);
  });
}

// ---- envelopes and files ----

HRESULT CSofClient::SOF_EncryptData(BSTR sEncryptCertB64, BSTR sPlainData, BSTR* psEncryptedData) {
  return guarded([&] {
    if (!required({sEncryptCertB64, sPlainData})) return;
    b64_arg cert(sEncryptCertB64);
    text_arg data(sPlainData);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_EncryptData(cert.data(), cert.size(), data.bytes(), data.size(), o, l);
        },
        kMargin, psEncryptedData);
  });
}

HRESULT CSofClient::SOF_DecryptData(BSTR sContainerName, BSTR sEncryptedDataB64, BSTR* psOrignalData) {
  return guarded([&] {
    if (!required({sContainerName, sEncryptedDataB64})) return;
    text_arg container(sContainerName);
    b64_arg envelope(sEncryptedDataB64);
    // The decrypted content is returned as text, not Base64.
    query_text(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_DecryptData(container.c_str(), envelope.data(), envelope.size(), o, l);
        },
        kMargin, psOrignalData);
  });
}

HRESULT CSofClient::SOF_EncryptFile(BSTR sEncryptCertB64, BSTR sInFilePath, BSTR sOutFilePath,
                                    VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sEncryptCertB64, sInFilePath, sOutFilePath}, plRetVal)) return;
    b64_arg cert(sEncryptCertB64);
    text_arg in(sInFilePath), out(sOutFilePath);
    bool_result(plRetVal, ::SOF_EncryptFile(cert.data(), cert.size(), in.c_str(), out.c_str()));
  });
}

HRESULT CSofClient::SOF_DecryptFile(BSTR sContainerName, BSTR sInFilePath, BSTR sOutFilePath,
                                    VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sContainerName, sInFilePath, sOutFilePath}, plRetVal)) return;
    text_arg container(sContainerName), in(sInFilePath), out(sOutFilePath);
    bool_result(plRetVal, ::SOF_DecryptFile(container.c_str(), in.c_str(), out.c_str()));
  });
}

namespace {
template <class F>
void symmetric_file(F function, LONG lOption, BSTR bsOptionB64, BSTR bsKeyB64, BSTR bsInFilePath,
                    BSTR bsOutFilePath, VARIANT_BOOL* plRetVal) {
  // The option must be present but may be empty.
  if (!bsOptionB64) {
    set_last_result(kArgumentError);
    return put(plRetVal, VARIANT_FALSE);
  }
  if (!required({bsKeyB64, bsInFilePath, bsOutFilePath}, plRetVal)) return;
  b64_arg option(bsOptionB64), key(bsKeyB64);
  text_arg in(bsInFilePath), out(bsOutFilePath);
  // The same argument order serves both the encrypting and the decrypting function.
  bool_result(plRetVal, function(u(lOption), option.data(), option.size(), key.data(), key.size(), in.c_str(),
                                 out.c_str()));
}
}  // namespace

HRESULT CSofClient::SOF_Ext_SymmEncryptFile(LONG lOption, BSTR bsOptionB64, BSTR bsKeyB64, BSTR bsInFilePath,
                                            BSTR bsOutFilePath, VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    symmetric_file(::SOF_Ext_SymmEncryptFile, lOption, bsOptionB64, bsKeyB64, bsInFilePath, bsOutFilePath, plRetVal);
  });
}

HRESULT CSofClient::SOF_Ext_SymmDecryptFile(LONG lOption, BSTR bsOptionB64, BSTR bsKeyB64, BSTR bsInFilePath,
                                            BSTR bsOutFilePath, VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    symmetric_file(::SOF_Ext_SymmDecryptFile, lOption, bsOptionB64, bsKeyB64, bsInFilePath, bsOutFilePath, plRetVal);
  });
}

// ---- device, login and key data ----

HRESULT CSofClient::SOF_Login(BSTR sContainerName, BSTR sPassWord, VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sContainerName, sPassWord}, plRetVal)) return;
    text_arg container(sContainerName), pin(sPassWord);
    bool_result(plRetVal, ::SOF_Login(container.c_str(), pin.c_str()));
  });
}

HRESULT CSofClient::SOF_UserLogin(BSTR sContainerName, LONG lUsrType, BSTR sPassWord, VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sContainerName, sPassWord}, plRetVal)) return;
    // Login types outside 0x01000000 to 0x01FFFFFF fail with the argument error before any call.
    // For example, 0x01000001 passes and 0x02000000 fails. The login call itself receives only the
    // container and the PIN.
    if (lUsrType < 0x01000000 || lUsrType > 0x01FFFFFF) {
      set_last_result(kArgumentError);
      return put(plRetVal, VARIANT_FALSE);
    }
    text_arg container(sContainerName), pin(sPassWord);
    bool_result(plRetVal, ::SOF_Login(container.c_str(), pin.c_str()));
  });
}

HRESULT CSofClient::SOF_GetPinRetryCount(BSTR sContainerName, LONG* plRetVal) {
  return guarded([&] {
    if (!required({sContainerName})) return;
    text_arg container(sContainerName);
    SOF_UINT count = 0;
    const uint32_t rv = ::SOF_GetPinRetryCount(container.c_str(), &count);
    // The caller gets the count on success and -1 on any failure. The actual code is kept as the
    // last result.
    put(plRetVal, rv == SOR_OK ? static_cast<LONG>(count) : LONG(-1));
    set_last_result(rv);
  });
}

HRESULT CSofClient::SOF_ChangePassWd(BSTR sContainerName, BSTR sOldPassWord, BSTR sNewPassWord,
                                     VARIANT_BOOL* plRetVal) {
  return guarded([&] {
    if (!required({sContainerName, sOldPassWord, sNewPassWord}, plRetVal)) return;
    text_arg container(sContainerName), old_pin(sOldPassWord), new_pin(sNewPassWord);
    bool_result(plRetVal, ::SOF_ChangePassWd(container.c_str(), old_pin.c_str(), new_pin.c_str()));
  });
}

HRESULT CSofClient::SOF_GetDeviceInfo(BSTR sContainerName, LONG InfoType, BSTR* psDeviceInfo) {
  return guarded([&] {
    if (!required({sContainerName})) return;
    text_arg container(sContainerName);
    // This is one call into a buffer of 8192 bytes, with no length query.
    xbuffer buffer(kDeviceInfoSize);
    SOF_UINT len = kDeviceInfoSize;
    const uint32_t rv = ::SOF_GetDeviceInfo(container.c_str(), u(InfoType), reinterpret_cast<char*>(buffer.data()),
                                            &len);
    set_last_result(rv);
    if (rv != SOR_OK) return;
    buffer.set_length(len);  // a longer report leaves the length at 0: an empty text
    put_text(psDeviceInfo, buffer);
  });
}

HRESULT CSofClient::SOF_Ext_GetDeviceType(LONG* plRetVal) {
  return guarded([&] {
    // The type starts at 0 and is written to the caller whether or not the call succeeds. Only the
    // last result shows a failure.
    SOF_UINT type = 0;
    const uint32_t rv = ::SOF_Ext_GetDeviceType(&type);
    put(plRetVal, static_cast<LONG>(type));
    set_last_result(rv);
  });
}

HRESULT CSofClient::SOF_Ext_isLogin(BSTR sContainerName, LONG lLoginType, VARIANT_BOOL* pbRetVal) {
  return guarded([&] {
    if (!required({sContainerName}, pbRetVal)) return;
    text_arg container(sContainerName);
    bool_result(pbRetVal, ::SOF_Ext_isLogin(container.c_str(), u(lLoginType)));
  });
}

HRESULT CSofClient::SOF_Ext_Logout(BSTR sContainerName, LONG lLoginType, LONG* plRetVal) {
  return guarded([&] {
    if (!required({sContainerName})) return;
    text_arg container(sContainerName);
    long_result(plRetVal, ::SOF_Ext_Logout(container.c_str(), u(lLoginType)));
  });
}

HRESULT CSofClient::SOF_Ext_ReadLabel(BSTR sContainerName, BSTR sName, LONG lType, BSTR* psOutData) {
  return guarded([&] {
    if (!required({sContainerName, sName})) return;
    text_arg container(sContainerName), name(sName);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_ReadLabel(container.c_str(), name.bytes(), name.size(), u(lType), o, l);
        },
        kMargin, psOutData);
  });
}

HRESULT CSofClient::SOF_Ext_ReadUsrDataFile(BSTR sContainerName, LONG lFileType, LONG lFileIndex, LONG lOffset,
                                            LONG lReadLen, BSTR* psReadData) {
  return guarded([&] {
    if (!required({sContainerName})) return;
    // The buffer has room for the requested length plus the margin, so a length of 0 still
    // allocates 512 bytes. An empty buffer therefore means the allocation failed.
    if (lReadLen < 0) return set_last_result(kArgumentError);  // nothing is allocated for it
    text_arg container(sContainerName);
    xbuffer buffer(static_cast<uint32_t>(lReadLen) + kMargin);
    if (buffer.empty()) return set_last_result(SOR_MemoryErr);
    const uint32_t rv = ::SOF_Ext_ReadUsrDataFile(container.c_str(), u(lFileType), u(lFileIndex), u(lOffset),
                                                  u(lReadLen), buffer.data());
    set_last_result(rv);
    // Exactly the requested number of bytes is encoded, whatever the function placed in the
    // margin.
    if (rv == SOR_OK) put_base64(psReadData, buffer.data(), static_cast<uint32_t>(lReadLen));
  });
}

HRESULT CSofClient::SOF_Ext_WriteUsrDataFile(BSTR sContainerName, BSTR sPin, LONG lFileType, LONG lFileIndex,
                                             LONG lOffset, BSTR sWriteData, LONG* plRetVal) {
  return guarded([&] {
    if (!required({sContainerName, sPin, sWriteData})) return;
    text_arg container(sContainerName), pin(sPin), data(sWriteData);  // the data passes as its Base64 text
    long_result(plRetVal, ::SOF_Ext_WriteUsrDataFile(container.c_str(), pin.bytes(), pin.size(), u(lFileType),
                                                     u(lFileIndex), u(lOffset), data.size(), data.bytes()));
  });
}

HRESULT CSofClient::SOF_Ext_EnumDevice(BSTR* psDevInfo) {
  return guarded([&] {
    // One byte more than the length given, so a full list still has room for its terminator.
    char buffer[kDeviceListSize + 1] = {};
    SOF_UINT len = kDeviceListSize;
    const uint32_t rv = ::SOF_Ext_EnumDevice(reinterpret_cast<uint8_t*>(buffer), &len);
    set_last_result(rv);
    if (rv != SOR_OK) return;
    // A reported length above 256 returns an empty text. A length of 0 hands put_text all 256
    // bytes. Any other length hands that many bytes.
    if (len > kDeviceListSize) return put_text(psDevInfo, std::string());
    put_text(psDevInfo, buffer, len ? len : kDeviceListSize);
  });
}

HRESULT CSofClient::SOF_Ext_Control(BSTR sContainerName, BSTR sControlName, BSTR sControlCommand, LONG* plRetVal) {
  return guarded([&] {
    // Only the control name and the command are checked. The container is converted as it is
    // given.
    if (!required({sControlName, sControlCommand})) return;
    text_arg container(sContainerName), name(sControlName), command(sControlCommand);
    long_result(plRetVal, ::SOF_Ext_Control(container.c_str(), name.c_str(), command.c_str()));
  });
}

// ---- random numbers, hashes, Base64 and time stamps ----

HRESULT CSofClient::SOF_GenRandom(LONG lRandomLen, BSTR* psRandomDataB64) {
  return guarded([&] {
    if (lRandomLen < 0) return set_last_result(kArgumentError);  // nothing is allocated for it
    // A length of 0 makes an empty vector, and the result is then an empty Base64 text on success.
    std::vector<uint8_t> random(static_cast<size_t>(lRandomLen));
    const uint32_t rv = ::SOF_GenRandom(u(lRandomLen), random.data());
    set_last_result(rv);
    if (rv == SOR_OK) put_base64(psRandomDataB64, random.data(), static_cast<uint32_t>(random.size()));
  });
}

HRESULT CSofClient::SOF_Ext_HashFile(LONG uiAlgorithmType, BSTR sPublicKey, BSTR sID, BSTR sInFile,
                                     BSTR* psOutData) {
  return guarded([&] {
    if (!required({sInFile})) return;
    text_arg path(sInFile);
    // Every algorithm other than 1 ignores the key and the identifier and passes nulls with zero
    // lengths. The path goes with its length.
    if (uiAlgorithmType != 1) {
      return fixed_base64(
          [&](uint8_t* o, SOF_UINT* l) {
            return ::SOF_Ext_HashFile(u(uiAlgorithmType), nullptr, 0, nullptr, 0, path.c_str(), path.size(), o, l);
          },
          kHashSize, psOutData);
    }
    // SM3 with the signer's public key and identifier.
    if (!required({sPublicKey, sID})) return;
    b64_arg key(sPublicKey);
    text_arg id(sID);
    fixed_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_HashFile(1, key.data(), key.size(), id.bytes(), id.size(), path.c_str(), path.size(), o, l);
        },
        kHashSize, psOutData);
  });
}

HRESULT CSofClient::SOF_Ext_HashData(LONG lHashAlg, BSTR sInDataBase64, BSTR sPublicKeyBase64, BSTR sUserIDBase64,
                                     BSTR* psOutData) {
  return guarded([&] {
    if (!required({sInDataBase64})) return;
    b64_arg data(sInDataBase64);
    // Each decode is checked before going on. The data must be present, while an absent or empty
    // key or identifier is decoded from null. Its result must still be SOR_OK for the hash to run.
    if (data.result() != SOR_OK) return;
    b64_arg key(given(sPublicKeyBase64) ? sPublicKeyBase64 : nullptr);
    if (key.result() != SOR_OK) return;
    b64_arg id(given(sUserIDBase64) ? sUserIDBase64 : nullptr);
    if (id.result() != SOR_OK) return;
    fixed_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_HashData(u(lHashAlg), data.data(), data.size(), key.data(), key.size(), id.data(), id.size(),
                                    o, l);
        },
        kHashSize, psOutData);
  });
}

HRESULT CSofClient::SOF_Ext_Base64Encode(BSTR sInData, BSTR* psOutData) {
  return guarded([&] {
    if (!required({sInData})) return;
    text_arg data(sInData);
    // The encoder's output is returned as text.
    query_text([&](uint8_t* o, SOF_UINT* l) { return ::SOF_Ext_Base64Encode(data.bytes(), data.size(), o, l); },
               kMargin, psOutData);
  });
}

HRESULT CSofClient::SOF_Ext_Base64Decode(BSTR sInData, BSTR* psOutData) {
  return guarded([&] {
    if (!required({sInData})) return;
    text_arg data(sInData);
    // The decoded bytes are returned as text, so binary content is handed to put_text as it is.
    query_text([&](uint8_t* o, SOF_UINT* l) { return ::SOF_Ext_Base64Decode(data.bytes(), data.size(), o, l); },
               kMargin, psOutData);
  });
}

HRESULT CSofClient::SOF_Ext_TspGetTime(BSTR* psTime) {
  // There are no arguments. The time comes back from a length query as Base64.
  return guarded([&] { query_base64([](uint8_t* o, SOF_UINT* l) { return ::SOF_Ext_TspGetTime(o, l); }, kMargin, psTime); });
}

HRESULT CSofClient::SOF_Ext_TspGetStamp(BSTR sContainerName, BSTR sInData, BSTR* psStampResp) {
  return guarded([&] {
    if (!required({sContainerName, sInData})) return;
    text_arg container(sContainerName), data(sInData);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_TspGetStamp(container.c_str(), data.bytes(), data.size(), o, l);
        },
        kMargin, psStampResp);
  });
}

HRESULT CSofClient::SOF_Ext_TspVerifyStamp(BSTR sInData, BSTR sStamp, BSTR sTsaCert, BSTR* psTimeInfo) {
  return guarded([&] {
    if (!required({sInData, sStamp, sTsaCert})) return;
    // The data passes as text, while the stamp and the TSA certificate are decoded from Base64.
    text_arg data(sInData);
    b64_arg stamp(sStamp), tsa(sTsaCert);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_TspVerifyStamp(data.bytes(), data.size(), stamp.data(), stamp.size(), tsa.data(), tsa.size(),
                                          o, l);
        },
        kMargin, psTimeInfo);
  });
}

HRESULT CSofClient::SOF_Ext_TspGetFileStamp(BSTR sContainerName, BSTR sInFile, BSTR* psStampResp) {
  return guarded([&] {
    if (!required({sContainerName, sInFile})) return;
    text_arg container(sContainerName), path(sInFile);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          // The path passes with its length, as in the time-stamp verification below.
          return ::SOF_Ext_TspGetFileStamp(container.c_str(), path.c_str(), path.size(), o, l);
        },
        kMargin, psStampResp);
  });
}

HRESULT CSofClient::SOF_Ext_TspVerifyFileStamp(BSTR sInFile, BSTR sStamp, BSTR sTsaCert, BSTR* psTimeInfo) {
  return guarded([&] {
    if (!required({sInFile, sStamp, sTsaCert})) return;
    text_arg path(sInFile);
    b64_arg stamp(sStamp), tsa(sTsaCert);
    query_base64(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_TspVerifyFileStamp(path.c_str(), path.size(), stamp.data(), stamp.size(), tsa.data(),
                                              tsa.size(), o, l);
        },
        kMargin, psTimeInfo);
  });
}

namespace {
// The GM time-stamp methods: last result 0 unless a call fails (the server's general failure).
template <class Call>
void gm_query_text(Call call, BSTR* out) {
  // On any failure the library's own code is replaced by kGmTspError and the out text is left
  // unchanged. Success does not touch the last result, so it is the callers that set SOR_OK first.
  xbuffer buffer;
  if (length_query(call, kMargin, buffer) != SOR_OK) return set_last_result(kGmTspError);
  put_text(out, buffer);
}
}  // namespace

HRESULT CSofClient::SOF_Ext_GM_Tsp_GetTime(BSTR* psTime) {
  return guarded([&] {
    set_last_result(SOR_OK);
    gm_query_text([](uint8_t* o, SOF_UINT* l) { return ::SOF_Ext_GM_Tsp_GetTime(o, l); }, psTime);
  });
}

HRESULT CSofClient::SOF_Ext_GM_Tsp_SealTimeStamp(LONG algType, BSTR sInData, VARIANT_BOOL bInDataIsBase64,
                                                 BSTR* psStampRespB64) {
  return guarded([&] {
    set_last_result(SOR_OK);
    if (!required({sInData})) return;
    std::vector<uint8_t> data;
    // Any nonzero VARIANT_BOOL counts as Base64. Otherwise the text goes through plain_arg and is
    // copied byte for byte.
    if (bInDataIsBase64 != VARIANT_FALSE) {
      b64_arg decoded(sInData);
      if (decoded.result() != SOR_OK) return;  // the decode's code stays the last result
      data = decoded.bytes();
    } else {
      const std::string plain = plain_arg(sInData);
      data.assign(plain.begin(), plain.end());
    }
    gm_query_text(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_GM_Tsp_SealTimeStamp(u(algType), data.data(), static_cast<SOF_UINT>(data.size()), o, l);
        },
        psStampRespB64);
  });
}

HRESULT CSofClient::SOF_Ext_GM_Tsp_VerifyTimeStamp(BSTR sInData, VARIANT_BOOL bInDataIsBase64, BSTR sStampB64,
                                                   BSTR sTsaCertB64, BSTR* psTimeInfo) {
  return guarded([&] {
    set_last_result(SOR_OK);
    if (!required({sInData, sStampB64})) return;
    std::vector<uint8_t> data;
    if (bInDataIsBase64 != VARIANT_FALSE) {
      // Unlike SOF_Ext_GM_Tsp_SealTimeStamp, the decode's result is not checked here.
      data = b64_arg(sInData).bytes();  // a failing decode goes on with no bytes
    } else {
      const std::string plain = plain_arg(sInData);
      data.assign(plain.begin(), plain.end());
    }
    // The stamp and the certificate pass as their Base64 text.
    text_arg stamp(sStampB64), tsa(sTsaCertB64);
    gm_query_text(
        [&](uint8_t* o, SOF_UINT* l) {
          return ::SOF_Ext_GM_Tsp_VerifyTimeStamp(data.data(), static_cast<SOF_UINT>(data.size()), stamp.bytes(),
                                                  stamp.size(), tsa.bytes(), tsa.size(), o, l);
        },
        psTimeInfo);
  });
}

}  // namespace sof_com
}  // namespace tavi
