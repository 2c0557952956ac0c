// Thin C++ wrappers of the device API (tavi_api). Each builds the library's arguments from the
// certificate manager's types, calls it once and turns a non-zero device code into a thrown
// velora::exception (file "tavi_api_cpp", the wrapper's name, category 26, the code). They write no
// log line: the catching code does. Also the label table, the initialize/finalize scope guard and
// the certificate text functions.
#pragma once
#include <cstdint>
#include <string>

#include "velora/exception.h"
#include "velora/xbuffer.h"

// The key label of a label number: its name (into 32 bytes, terminated) and its label type;
// numbers outside the table give the empty name and type 0.
void TVH_GetLabelName(int number, char name[32], int* type);

// Session.
void TVH_InitializeEx(int deviceType);
void TVH_FinalizeEx();
void TVH_LoginEx(int loginType, const char* pin);
void TVH_LoginEx(int loginType, const std::string& pin);
void TVH_LoginOutEx();
// Changes the user PIN (login type 2).
void TVH_ChanngPinEx(const std::string& oldPin, const std::string& newPin);

// Base64 of the bytes (text without terminator from the library).
std::string TVH_Base64EncodeEx(const xbuffer& data);
std::string TVH_Base64EncodeEx(const void* data, uint32_t length);
// Decodes into `out` (its capacity bounds the result); the size is set when it fits.
void TVH_Base64DecodeEx(const xbuffer& text, xbuffer& out);
void TVH_Base64DecodeEx(const std::string& text, xbuffer& out);

// Reads the label of `number` (at most 8,192 bytes). An empty value leaves `out` as it was;
// otherwise `out` becomes exactly the value (capacity = size = its length).
void TVH_ReadLableEx(int number, xbuffer& out);
void TVH_WriteLableEx(int number, const xbuffer& data, int flag);
void TVH_WriteLableEx(int number, const std::string& data, int flag);
void TVH_DeleteLableEx(int number);

// Writes the buffer's whole capacity to user data file `fileType`; its size becomes its capacity.
void TVH_WriteUserDataFileEx(int fileType, xbuffer& data);
// Fills `out` up to its capacity; a larger reported length raises with code 0.
void TVH_ReadFixLenDataEx(xbuffer& out);
void TVH_OpkiVerifyDataEx(const std::string& a, const std::string& b, const std::string& c, int p, int q);
// Verifies `cert` against the CA certificate `ca`.
void TVH_VerifyCertEx(const xbuffer& cert, const xbuffer& ca);
void TVH_VerifyCertCAEx(const xbuffer& cert, const xbuffer& ca);
// The public key of the signing pair "LAB_USERCERT_SIG" (at most 1,024 bytes), as for labels.
void TVH_ReadPublicKeyEx(xbuffer& out);
void TVH_OpenPkcs7EnvelopeEx(const std::string& text, int value, const xbuffer& input, xbuffer& out);
void TVH_ValidateCertFromCAEx(const std::string& text, int value, const xbuffer& cert);
// The value of "1.2.86.21.1.3" into `out` (its capacity bounds it); size set.
void TVH_GetValueByOIDEx(const xbuffer& cert, xbuffer& out);
void TVH_CreateApplicationEx(int value);
void TVH_DeleteApplicationEx(int value);
void TVH_ValidateRsaKeyPairFromCA(const std::string& data);
void TVH_ImportRsaKeyPairCA(int number, const std::string& data);
void TVH_FormatDeviceEx(const char* text1, const char* text2);

// Members that return the device code instead of raising.
// User data file `fileId` into the buffer's capacity; on success the size becomes the capacity.
bool TVH_ReadUserDataFile(uint32_t fileId, xbuffer& buffer);
int TVH_ReadUserDataFileCode(uint32_t fileId, xbuffer& buffer);
int TVH_OpkiVerifyData(const std::string& a, const std::string& b, const std::string& c, int p, int q);
bool TVH_VerifyCert(const xbuffer& cert, const xbuffer& ca);
int TVH_VerifyCertCode(const xbuffer& cert, const xbuffer& ca);
// As TVH_GetValueByOIDEx, for "1.2.86.21.1.1".
int TVH_GetValueByOID(const xbuffer& cert, xbuffer& out);

// Certificate texts. On a device error the output is left as it was (the O text raises instead).
// Item 8: the public key as text (130 characters for SM2, 280 for RSA-1024).
void TVH_GetCertInfoText(const xbuffer& cert, std::string& text);
// Item 3: the display text, from code page 936.
void TVH_GetCertInfoTextW(const xbuffer& cert, std::wstring& text);
// The values of "1.2.86.21.1.1" (empty when missing) and "1.2.86.21.1.3" (raises when missing).
std::wstring TVH_GetCertOidText(const xbuffer& cert);

// 2 when the key has the operator label, 1 when it has none (-204); other failures raise.
int TVH_HasOperatorLabel();
// False for type -1 and types 40 to 50; otherwise opens the device API and reads the public key:
// true, or false when anything raised.
bool TVH_ProbePublicKey(int deviceType);

// Opens the device API for a device type and closes it when the scope ends. A failing close
// raises, except while another exception unwinds: then it is logged and swallowed.
class TvhApiScope {
 public:
  explicit TvhApiScope(int deviceType);
  ~TvhApiScope() noexcept(false);
  TvhApiScope(const TvhApiScope&) = delete;
  TvhApiScope& operator=(const TvhApiScope&) = delete;

 private:
  int unwinding_;
};
