/*
 * Wraps the TAVI device library, passing its return codes through as raised velora::exceptions or
 * as plain results. The "Ex" functions raise on any nonzero code with the device category and the
 * wrapper's name. The functions without "Ex" return the code or a bool so callers can test it.
 * Label numbers are turned into a name and label type through a fixed table before each label
 * call. Reads go into caller xbuffers whose capacity is the limit and whose length is set on
 * success. TvhApiScope pairs TVH_InitializeEx with TVH_FinalizeEx around device work.
 */
#include "tavi_api_cpp.h"

#include <cstring>
#include <exception>
#include <vector>

#include "tavi_api.h"
#include "velora/xencoding.h"
#include "velora/xlog.h"

// Every wrapper raises the same way: this module's name, the wrapper's name, the device category.
#define TVH_RAISE(code, ...) \
  throw velora::exception("tavi_api_cpp", __func__, __LINE__, velora::xcat_device, (code), __VA_ARGS__)

namespace {

// One row of the label table: the number callers use, the library's label name and the label type
// passed with it.
struct label_row {
  int number;
  const char* name;
  int type;
};

// Numbers 1, 10 and 11 share a name but pass different types, so the number alone selects the
// label. Numbers missing from the table give an empty name and type 0.
const label_row kLabels[] = {
    {1, "LAB_USERCERT_ENC", 8}, {2, "LAB_USERCERT_ENC_SN", 3}, {3, "LAB_USERCERT_SIG", 7},
    {4, "LAB_USERCERT_SIG_SN", 3}, {5, "CA_CERT", 9},          {6, "LAB_DISAID", 3},
    {7, "LAB_OPERATORID", 3},      {10, "LAB_USERCERT_ENC", 5}, {11, "LAB_USERCERT_ENC", 48},
    {12, "LAB_USERCERT_SIG", 47},
};

// Resolves a label number on construction. The default type is always overwritten by
// TVH_GetLabelName.
struct label {
  char name[32];
  int type = 3;
  explicit label(int number) { TVH_GetLabelName(number, name, &type); }
  int length() const { return int(std::strlen(name)); }
};

const unsigned char* bytes_of(const xbuffer& b) { return b.data(); }
// Lets string and xbuffer overloads hand the same unsigned byte pointer to the library.
const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Labels and the public key: a zeroed local buffer of the ceiling and an out length of 0; the
// value replaces `out` exactly, and an empty one leaves it alone.
void take_value(const std::vector<uint8_t>& local, unsigned len, xbuffer& out) {
  if (len) out.assign(local.data(), len);
}

}  // namespace

// The name and type are cleared first, so an unknown number yields "" and 0. Names are cut to 31
// characters plus a terminator.
void TVH_GetLabelName(int number, char name[32], int* type) {
  name[0] = 0;
  *type = 0;
  for (const auto& row : kLabels) {
    if (row.number != number) continue;
    std::strncpy(name, row.name, 31);
    name[31] = 0;
    *type = row.type;
  }
}

void TVH_InitializeEx(int deviceType) {
  // The device type must be set before TAVI_Initialize. A failure in either step raises, and
  // nothing is initialized when the first step fails.
  int r = TAVI_SetDeviceType(deviceType);
  if (r != 0) TVH_RAISE(r, "TAVI_SetDeviceType:%d", deviceType);
  r = TAVI_Initialize();
  if (r != 0) TVH_RAISE(r, "TAVI_Initialize");
}

void TVH_FinalizeEx() {
  int r = TAVI_Finalize();
  if (r != 0) TVH_RAISE(r, "TAVI_Finalize");
}

void TVH_LoginEx(int loginType, const char* pin) {
  // A null PIN is passed with length 0, not dereferenced.
  int r = TAVI_Login(loginType, pin, pin ? int(std::strlen(pin)) : 0);
  if (r != 0) TVH_RAISE(r, "TAVI_Login loginType:%d", loginType);
}

void TVH_LoginEx(int loginType, const std::string& pin) {
  int r = TAVI_Login(loginType, pin.data(), int(pin.size()));
  if (r != 0) TVH_RAISE(r, "TAVI_Login loginType:%d", loginType);
}

void TVH_LoginOutEx() {
  int r = TAVI_Logout();
  if (r != 0) TVH_RAISE(r, "TAVI_Logout");
}

void TVH_ChanngPinEx(const std::string& oldPin, const std::string& newPin) {
  // The PIN change always uses login type 2, whatever type was used to log in.
  int r = TAVI_ChangePin(2, oldPin.data(), int(oldPin.size()), newPin.data(), int(newPin.size()));
  if (r != 0) TVH_RAISE(r, "TAVI_ChangePin loginType:%d", 2);
}

std::string TVH_Base64EncodeEx(const void* data, uint32_t length) {
  // Room for the Base64 form and a terminator.
  std::vector<char> text(4 * ((size_t(length) + 2) / 3) + 1, 0);
  unsigned len = unsigned(text.size());
  int r = TAVI_Base64Encode(static_cast<const unsigned char*>(data), length, text.data(), &len);
  if (r != 0) TVH_RAISE(r, "TAVI_Base64Encode");
  // Places the terminator at the reported length, or on the last slot if the library reports the
  // full buffer or more.
  text[len < text.size() ? len : text.size() - 1] = 0;
  return std::string(text.data());
}

std::string TVH_Base64EncodeEx(const xbuffer& data) { return TVH_Base64EncodeEx(data.data(), data.length()); }

namespace {
// The library's code; the size is set on success.
int base64_decode(const unsigned char* text, uint32_t length, xbuffer& out) {
  // The buffer's capacity goes in as the room available, and the decoded size comes back in `len`.
  unsigned len = out.capacity();
  int r = TAVI_Base64Decode(reinterpret_cast<const char*>(text), length, out.data(), &len);
  if (r == 0) out.set_length(len);
  return r;
}
}  // namespace

void TVH_Base64DecodeEx(const xbuffer& text, xbuffer& out) {
  int r = base64_decode(bytes_of(text), text.length(), out);
  if (r != 0) TVH_RAISE(r, "TAVI_Base64Decode");
}

void TVH_Base64DecodeEx(const std::string& text, xbuffer& out) {
  int r = base64_decode(bytes_of(text), uint32_t(text.size()), out);
  if (r != 0) TVH_RAISE(r, "TAVI_Base64Decode");
}

void TVH_ReadLableEx(int number, xbuffer& out) {
  label l(number);
  // A fixed 8,192-byte buffer receives the label value before it is copied into `out`.
  std::vector<uint8_t> local(8192, 0);
  unsigned len = 0;
  int r = TAVI_ReadLabel(l.name, l.length(), l.type, local.data(), &len);
  if (r != 0) TVH_RAISE(r, "TAVI_ReadLabel:[%s]", l.name);
  // A reported length over the buffer raises with code 0, so callers can tell it apart from
  // library failures.
  if (len > 8192) TVH_RAISE(0, "xbuffer overflow, buffer size: %u, write length:%u", 8192u, len);
  take_value(local, len, out);
}

void TVH_WriteLableEx(int number, const xbuffer& data, int flag) {
  label l(number);
  // `flag` is passed to the library unchanged.
  int r = TAVI_WriteLabel(l.name, l.length(), l.type, flag, data.data(), data.length());
  if (r != 0) TVH_RAISE(r, "TAVI_WriteLabel:[%s]", l.name);
}

void TVH_WriteLableEx(int number, const std::string& data, int flag) {
  label l(number);
  int r = TAVI_WriteLabel(l.name, l.length(), l.type, flag, bytes_of(data), uint32_t(data.size()));
  if (r != 0) TVH_RAISE(r, "TAVI_WriteLabel:[%s]", l.name);
}

void TVH_DeleteLableEx(int number) {
  label l(number);
  int r = TAVI_DeleteLabel(l.name, l.length(), l.type);
  if (r != 0) TVH_RAISE(r, "TAVI_DeleteLabel:lbName=%s iLbType=%d", l.name, l.type);
}

void TVH_WriteUserDataFileEx(int fileType, xbuffer& data) {
  // Writes the whole capacity of `data` starting at offset 0, whatever its current length.
  int r = TAVI_WriteUsrDataFile(unsigned(fileType), 1, 0, data.capacity(), data.data());
  if (r != 0) TVH_RAISE(r, "TAVI_WriteUsrDataFile:filetype:0x%02x", unsigned(fileType));
  // Afterwards the length equals the capacity, matching what was written.
  data.set_length(data.capacity());
}

void TVH_ReadFixLenDataEx(xbuffer& out) {
  unsigned len = out.capacity();
  int r = TAVI_ReadFixLenData(out.data(), &len);
  if (r != 0) TVH_RAISE(r, "TAVI_ReadFixLenData");
  // The library may report more than the buffer holds. That raises with code 0 instead of setting
  // an oversized length.
  if (len > out.capacity()) TVH_RAISE(0, "TAVI_ReadFixLenData:xbuffer's size is too small");
  out.set_length(len);
}

int TVH_OpkiVerifyData(const std::string& a, const std::string& b, const std::string& c, int p, int q) {
  // `c` is passed as the second data argument and `b` as the third, the reverse of the parameter
  // order here.
  return TAVI_OpkiVerifyData(bytes_of(a), unsigned(a.size()), bytes_of(c), unsigned(c.size()), bytes_of(b),
                             unsigned(b.size()), p, q);
}

void TVH_OpkiVerifyDataEx(const std::string& a, const std::string& b, const std::string& c, int p, int q) {
  int r = TVH_OpkiVerifyData(a, b, c, p, q);
  if (r != 0) TVH_RAISE(r, "TAVI_OpkiVerifyData");
}

int TVH_VerifyCertCode(const xbuffer& cert, const xbuffer& ca) {
  // The CA goes first, then the certificate. A return of 0 means it verified.
  return TAVI_VerifyCert(ca.data(), ca.length(), cert.data(), cert.length());
}

bool TVH_VerifyCert(const xbuffer& cert, const xbuffer& ca) { return TVH_VerifyCertCode(cert, ca) == 0; }

void TVH_VerifyCertEx(const xbuffer& cert, const xbuffer& ca) {
  int r = TVH_VerifyCertCode(cert, ca);
  if (r != 0) TVH_RAISE(r, "TAVI_VerifyCert");
}

void TVH_VerifyCertCAEx(const xbuffer& cert, const xbuffer& ca) {
  // Runs the same check and raises the same way as TVH_VerifyCertEx.
  int r = TVH_VerifyCertCode(cert, ca);
  if (r != 0) TVH_RAISE(r, "TAVI_VerifyCert");
}

void TVH_ReadPublicKeyEx(xbuffer& out) {
  std::vector<uint8_t> local(1024, 0);
  unsigned len = 0;
  // Reads the public key of the label named here directly, with length 16 and type 4, not through
  // the label table.
  int r = TAVI_GetPubLicKey("LAB_USERCERT_SIG", 16, 4, local.data(), &len);
  if (r != 0) TVH_RAISE(r, "TAVI_GetPubLicKey");
  // An oversized length raises with code 0. An empty key leaves `out` unchanged.
  if (len > 1024) TVH_RAISE(0, "xbuffer overflow, buffer size: %u, write length:%u", 1024u, len);
  take_value(local, len, out);
}

void TVH_OpenPkcs7EnvelopeEx(const std::string& text, int value, const xbuffer& input, xbuffer& out) {
  unsigned len = out.capacity();
  // `out`'s capacity is the limit, and its length is set only when the call succeeds.
  int r = TAVI_OpenPkcs7Envelope(text.data(), int(text.size()), value, input.data(), input.length(), out.data(), &len);
  if (r != 0) TVH_RAISE(r, "TAVI_OpenPkcs7Envelope");
  out.set_length(len);
}

void TVH_ValidateCertFromCAEx(const std::string& text, int value, const xbuffer& cert) {
  int r = TAVI_ValidateCertFromCA(text.data(), int(text.size()), value, cert.data(), cert.length());
  if (r != 0) TVH_RAISE(r, "TAVI_ValidateCertFromCA");
}

namespace {
int value_by_oid(const xbuffer& cert, const char* oid, xbuffer& out) {
  unsigned len = out.capacity();
  // Item 2 and the final 0 are fixed for both OID lookups. On failure `out` keeps its previous
  // length.
  int r = TAVI_GetInfoByOID(cert.data(), cert.length(), 2, oid, int(std::strlen(oid)), 0, out.data(), &len);
  if (r == 0) out.set_length(len);
  return r;
}
}  // namespace

void TVH_GetValueByOIDEx(const xbuffer& cert, xbuffer& out) {
  // This OID's value is required and raises when missing. The 1.1 lookup below only returns the
  // code.
  int r = value_by_oid(cert, "1.2.86.21.1.3", out);
  if (r != 0) TVH_RAISE(r, "TAVI_GetInfoByOID");
}

int TVH_GetValueByOID(const xbuffer& cert, xbuffer& out) { return value_by_oid(cert, "1.2.86.21.1.1", out); }

void TVH_CreateApplicationEx(int value) {
  // The second argument picks the operation: 1 creates the application and 2 deletes it.
  int r = TAVI_CreateDeleteApplication(value, 1);
  if (r != 0) TVH_RAISE(r, "TAVI_CreateDeleteApplication");
}

void TVH_DeleteApplicationEx(int value) {
  int r = TAVI_CreateDeleteApplication(value, 2);
  if (r != 0) TVH_RAISE(r, "TAVI_CreateDeleteApplication");
}

void TVH_ValidateRsaKeyPairFromCA(const std::string& data) {
  int r = TAVI_ValidateRsaKeyPairFromCA(data.data(), int(data.size()));
  if (r != 0) TVH_RAISE(r, "TAVI_ValidateRsaKeyPairFromCA");
}

void TVH_ImportRsaKeyPairCA(int number, const std::string& data) {
  label l(number);
  int r = TAVI_ImportRsaKeyPairCA(l.name, l.length(), l.type, data.data(), int(data.size()));
  if (r != 0) TVH_RAISE(r, "TAVI_ImportRsaKeyPairCA");
}

void TVH_FormatDeviceEx(const char* text1, const char* text2) {
  // A null text is passed with length 0.
  int r = TAVI_FormatDevice(text1, text1 ? int(std::strlen(text1)) : 0, text2, text2 ? int(std::strlen(text2)) : 0);
  if (r != 0) TVH_RAISE(r, "TAVI_FormatDevice");
}

int TVH_ReadUserDataFileCode(uint32_t fileId, xbuffer& buffer) {
  // Reads as many bytes as the buffer's capacity from offset 0. On success the length is set to
  // the full capacity, not to the size of the file's content.
  int r = TAVI_ReadUsrDataFile(fileId, 1, 0, buffer.capacity(), buffer.data());
  if (r == 0) buffer.set_length(buffer.capacity());
  return r;
}

bool TVH_ReadUserDataFile(uint32_t fileId, xbuffer& buffer) { return TVH_ReadUserDataFileCode(fileId, buffer) == 0; }

namespace {
// A certificate item into a 4,096-byte buffer: the text ends at the out length (a length of
// exactly 4,096 grows the buffer for the terminator; a longer one gives the empty text). False on
// a device error.
bool cert_item(const xbuffer& cert, int item, std::string& text) {
  xbuffer local(4096);
  std::memset(local.data(), 0, 4096);
  unsigned len = 0;
  if (TAVI_GetCertificateInfo(cert.data(), cert.length(), item, reinterpret_cast<char*>(local.data()), &len) != 0)
    return false;
  if (len > local.capacity()) {
    text.clear();
    return true;
  }
  local.set_length(len);
  text.assign(local.c_str());
  return true;
}
}  // namespace

// Item 8 is read as narrow text. A device error leaves `text` as it was, because the result is
// ignored.
void TVH_GetCertInfoText(const xbuffer& cert, std::string& text) { cert_item(cert, 8, text); }

void TVH_GetCertInfoTextW(const xbuffer& cert, std::wstring& text) {
  std::string narrow;
  // Item 3, widened with xstr_a2w. On a device error `text` is left as it was.
  if (!cert_item(cert, 3, narrow)) return;
  xstr_a2w wide(narrow.c_str());
  text.assign(wide.c_str());
}

std::wstring TVH_GetCertOidText(const xbuffer& cert) {
  xbuffer first(32), second(32);
  TVH_GetValueByOID(cert, first);  // a missing first value stays empty
  // The second value must exist and raises otherwise. The result is the two values joined and
  // widened.
  TVH_GetValueByOIDEx(cert, second);
  xbuffer joined = first + second;
  xstr_a2w wide(joined.c_str());
  return wide.c_str();
}

// Returns 2 when label 7 can be read and 1 when the library reports it missing. Any other failure
// is re-raised to the caller.
int TVH_HasOperatorLabel() {
  xbuffer value(64);
  try {
    TVH_ReadLableEx(7, value);
    return 2;
  } catch (const velora::exception& e) {
    if (e.code() == TAVI_ERR_NO_LABEL) return 1;
    throw;
  }
}

bool TVH_ProbePublicKey(int deviceType) {
  // Device type -1 and types 40 to 50 return false without starting the library.
  if (deviceType == -1 || (deviceType >= 40 && deviceType <= 50)) return false;
  try {
    // The scope finalizes the library on both paths, and any failure, finalizing included, becomes
    // false.
    TvhApiScope scope(deviceType);
    xbuffer key(1024);
    TVH_ReadPublicKeyEx(key);
    return true;
  } catch (...) {
    return false;
  }
}

// Records how many exceptions were already in flight, so the destructor can tell whether it runs
// during unwinding.
TvhApiScope::TvhApiScope(int deviceType) : unwinding_(std::uncaught_exceptions()) { TVH_InitializeEx(deviceType); }

TvhApiScope::~TvhApiScope() noexcept(false) {
  // Only an exception thrown after construction raises the count, and only then is a finalize
  // failure logged instead of raised.
  if (std::uncaught_exceptions() > unwinding_) {
    // A second exception now would end the program.
    try {
      TVH_FinalizeEx();
    } catch (const velora::exception& e) {
      xlog_printf(XLOG_ATTR_ERROR, "", "tavi_api_cpp", __LINE__, "", "%s\n", e.message ? e.message : "");
    }
    return;
  }
  TVH_FinalizeEx();
}
