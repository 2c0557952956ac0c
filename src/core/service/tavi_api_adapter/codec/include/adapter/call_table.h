// The call table of the adapter protocol: one row per SAF function that crosses the connection.
// The same row drives the proxy (which builds the request from the C arguments and reads the
// reply back into them) and the service (which checks the request against the row, calls the SAF
// library and builds the reply), in the manner of p11-kit's RPC call table.
//
// A row's `params` holds one code per C parameter, in C order:
//   a  application handle        request H (ulong): the remote application handle
//   k  object handle             request L (ulong): its low 32 bits
//   u  32-bit value              request U (uint)
//   l  32-bit value              request L (ulong)
//   c  count of an f             request U; reply U: the count the service made
//   i  input bytes               request P: the bytes, counted by the next parameter (u or l), which
//                                follows as the P's length item
//   j  input bytes               request P: the bytes, counted by the parameter before (u or l); no
//                                length item follows
//   z  zero-terminated text      request P: the characters without the zero; no length item
//   o  output bytes              request P: the caller's buffer over the capacity the next parameter
//                                (n or N) points at, empty for a null buffer (a length query);
//                                reply P: the bytes
//   n  in/out length of an o     request U: the capacity; reply U: the length
//   N  in/out length of an o     as n, as ulong items
//   f  output bytes              reply P: as many bytes as the parameter before (c, u or l) gives,
//                                which is the capacity (for a c, the reply's count); nothing sent
//   b  in/out bytes              request P: the caller's bytes over the next parameter's value;
//                                reply P: those bytes as the library left them
//   m  value length of a b       request L; reply L: the length of the returned bytes
//   r  device record             request P: the caller's 288-byte SAF_DEVINFO, empty for null;
//                                reply P: the record
//   e  extra certificates        request P: the 260-byte list block of the BLOB_LIST, and after
//                                the row's other items one P per entry below the count, empty for
//                                a null or zero entry, so entry i is always item (row items) + 1 + i
//   p  out value (uint*)         reply U
//   q  in/out value              request U: the value pointed at (0 for null); reply U
//   d  in/out value              as q; the proxy stores a reply of 0 nowhere (a digest algorithm)
//   s  in value behind a pointer request U: the value pointed at (0 for null); never replied
//   h  in/out handle             request L: the handle pointed at; reply L. A null pointer fails
//                                the call before anything is sent
//   g  out handle                reply L
//   x  list to fill              reply P: the list's 772-byte summary, then per-entry items
//   X  list to hand back         request P: the list's 772-byte summary
// Every reply then carries rv (int) after the items above; rows of shape `context` (the
// application context and the lists) have further items after rv, read by their own code.
//
// For the service: a request P of an i, j or b holds at least the bytes its length item gives; a
// non-empty summary, record or list block is whole; an o's P only says whether there is a buffer;
// q, d, s and h items seed the variable the library gets the address of, a g's variable starts at
// 0; c, u and l of an f give the capacity of a fresh buffer; a b's bytes go in as a writable copy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adapter/arg_codec.h"

namespace adapter {

enum class CallShape : uint8_t {
  forward,  // request and reply exactly as the codes say
  context,  // the application context and list rows: the codes give the fixed part
};

struct CallRow {
  uint16_t api_type;
  const char* name;
  const char* params;
  CallShape shape;
  bool served = true;  // false: the proxy sends it, the service answers element 0 alone
};

inline constexpr CallRow kCallTable[] = {
    {100, "SAF_Initialize", "gz", CallShape::context},
    {101, "SAF_Finalize", "a", CallShape::context},
    {102, "SAF_GetVersion", "p", CallShape::forward},
    {103, "SAF_Login", "auiuiuq", CallShape::forward},
    {104, "SAF_ChangePin", "auiuiuiuq", CallShape::forward},
    {105, "SAF_Logout", "au", CallShape::forward},
    {106, "SAF_GetRootCaCertificateCount", "ap", CallShape::forward},
    {107, "SAF_GetRootCaCertificate", "auon", CallShape::forward},
    {108, "SAF_GetCaCertificateCount", "ap", CallShape::forward},
    {109, "SAF_GetCaCertificate", "auon", CallShape::forward},
    {110, "SAF_VerifyCertificate", "aiu", CallShape::forward},
    {111, "SAF_VerifyCertificateByCrl", "aiuiu", CallShape::forward},
    {112, "SAF_GetCertificateInfo", "aiuuon", CallShape::forward},
    {113, "SAF_GetExtTypeInfo", "aiuuiuon", CallShape::forward},
    {114, "SAF_EnumCertificates", "ax", CallShape::context},
    {115, "SAF_EnumKeyContainerInfo", "ax", CallShape::context},
    {116, "SAF_EnumCertificatesFree", "aX", CallShape::context},
    {117, "SAF_EnumKeyContainerInfoFree", "aX", CallShape::context},
    {118, "SAF_Base64_Encode", "iuon", CallShape::forward},
    {119, "SAF_Base64_Decode", "iuon", CallShape::forward},
    {120, "SAF_Base64_CreateBase64Obj", "h", CallShape::forward},
    {121, "SAF_Base64_DestroyBase64Obj", "k", CallShape::forward},
    {122, "SAF_Base64_EncodeUpdate", "kiuon", CallShape::forward},
    {123, "SAF_Base64_EncodeFinal", "kon", CallShape::forward},
    {124, "SAF_Base64_DecodeUpdate", "kiuon", CallShape::forward},
    {125, "SAF_Base64_DecodeFinal", "kon", CallShape::forward},
    {126, "SAF_GenRandom", "cf", CallShape::forward},
    {127, "SAF_Hash", "uiuiuiuon", CallShape::forward},
    {128, "SAF_CreateHashObj", "huiuiu", CallShape::forward},
    {129, "SAF_DestroyHashObj", "k", CallShape::forward},
    {130, "SAF_HashUpdate", "kiu", CallShape::forward},
    {131, "SAF_HashFinal", "kon", CallShape::forward},
    {132, "SAF_RsaSign", "aiuuiuon", CallShape::forward},
    {133, "SAF_RsaSignFile", "aiuuzon", CallShape::forward},
    {134, "SAF_RsaVerifySignFile", "uiuziu", CallShape::forward},
    {135, "SAF_VerifySignByCert", "uiuiuiu", CallShape::forward},
    {136, "SAF_RsaPublicKeyEncByCert", "iuiuon", CallShape::forward},
    {137, "SAF_EccSign", "aiuuiuon", CallShape::forward},
    {138, "SAF_EccPublicKeyEncByCert", "iuuiuon", CallShape::forward},
    {139, "SAF_EccVerifySignByCert", "uiuiuiu", CallShape::forward},
    {140, "SAF_CreateSymmKeyObj", "agiuiuuu", CallShape::forward},
    {141, "SAF_GenerateKeyWithEPK", "kiuong", CallShape::forward},
    {142, "SAF_ImportEncedKey", "kiug", CallShape::forward},
    {143, "SAF_DestroySymmKeyObj", "k", CallShape::forward},
    {144, "SAF_DestroyKeyHandle", "k", CallShape::forward},
    {145, "SAF_SymmEncrypt", "kiuon", CallShape::forward},
    {146, "SAF_SymmEncryptUpdate", "kiuon", CallShape::forward},
    {147, "SAF_SymmEncryptFinal", "kon", CallShape::forward},
    {148, "SAF_SymmDecrypt", "kiuon", CallShape::forward},
    {149, "SAF_SymmDecryptUpdate", "kiuon", CallShape::forward},
    {150, "SAF_SymmDecryptFinal", "kon", CallShape::forward},
    {151, "SAF_Pkcs7_EncodeSignedData", "aiuuiuuiuon", CallShape::forward},
    {152, "SAF_Pkcs7_DecodeSignedData", "aiuondonon", CallShape::forward},
    {153, "SAF_Pkcs7_EncodeEnvelopedData", "aiuiuuon", CallShape::forward},
    {154, "SAF_Pkcs7_DecodeEnvelopedData", "aiuuiuon", CallShape::forward},
    {155, "SAF_Pkcs7_EncodeDigestedData", "auiuon", CallShape::forward},
    {156, "SAF_SM2_EncodeSignedData", "aiuuiuuiuon", CallShape::forward},
    {157, "SAF_SM2_DecodeSignedData", "aiuondonon", CallShape::forward},
    {158, "SAF_SM2_EncodeEnvelopedData", "aiuiuuon", CallShape::forward},
    {159, "SAF_SM2_DecodeEnvelopedData", "aiuuiuon", CallShape::forward},
    {160, "SAF_GetDeviceInfo", "aiur", CallShape::forward},
    {161, "SAF_GetPinRetryCount", "aiuuq", CallShape::forward},
    {162, "SAF_Ext_isLogin", "aiuu", CallShape::forward},
    {163, "SAF_Ext_ReadLabel", "aiuilloN", CallShape::forward},
    {164, "SAF_Ext_ReadUsrDataFile", "aiullllf", CallShape::forward},
    {165, "SAF_Ext_WriteUsrDataFile", "aiuilllllj", CallShape::forward},
    {166, "SAF_Ext_HashFile", "lilililoN", CallShape::forward},
    {167, "SAF_Ext_TspGetTime", "oN", CallShape::forward},
    {168, "SAF_Ext_TspGetStamp", "aiuiloN", CallShape::forward},
    {169, "SAF_Ext_TspVerifyStamp", "ilililoN", CallShape::forward},
    {170, "SAF_Ext_TspGetFileStamp", "aiuiloN", CallShape::forward},
    // Not served (the service answers element 0 alone), so the call fails with 0xFFFFFFFF.
    {171, "SAF_Ext_TspVerifyFileStamp", "ilililoN", CallShape::forward, false},
    {172, "SAF_Ext_Pkcs7_EncodeSignedData", "aiuuiuueuiuon", CallShape::forward},
    {173, "SAF_Ext_SM2_EncodeSignedData", "aiuuiuueuiuon", CallShape::forward},
    {174, "SAF_Ext_SignFile", "aiuuililon", CallShape::forward},
    {175, "SAF_Ext_VerifySignFile", "uiuililiu", CallShape::forward},
    {176, "SAF_Ext_VerifySignFileByCert", "uiuililiu", CallShape::forward},
    {177, "SAF_Ext_EncodeEnvelopedFile", "ailiuuubm", CallShape::forward},
    {178, "SAF_Ext_DecodeEnvelopedFile", "aiuuuilbm", CallShape::forward},
    {179, "SAF_Ext_SymmEncryptFile", "lilililbm", CallShape::forward},
    {180, "SAF_Ext_SymmDecryptFile", "lilililbm", CallShape::forward},
    {181, "SAF_Ext_Pkcs7_ReadContentData", "aiussonon", CallShape::forward},
    {182, "SAF_Ext_XMLSign", "auiuuiuuiuon", CallShape::forward},
    {183, "SAF_Ext_XMLVerify", "auiu", CallShape::forward},
    {184, "SAF_Ext_XMLParse", "auiuonononononon", CallShape::forward},
    {185, "SAF_Ext_HashSign", "aiuuuiuon", CallShape::forward},
    {186, "SAF_Ext_GM_Tsp_GetTime", "aoN", CallShape::forward},
    {187, "SAF_Ext_GM_Tsp_SealTimeStamp", "auiloN", CallShape::forward},
    {188, "SAF_Ext_GM_Tsp_VerifyTimeStamp", "ailililoN", CallShape::forward},
    {189, "SAF_Ext_Control", "aiuiuiu", CallShape::forward},
    {190, "SAF_Ext_EnumDevice", "aon", CallShape::forward},
    {194, "SAF_Ext_CMS_EncodeEnvelopedData", "aiuiuuuon", CallShape::forward},
    {195, "SAF_Ext_CMS_DecodeEnvelopedData", "aiuiuon", CallShape::forward},
    {196, "SAF_Config", "uiu", CallShape::forward},
};

// The row of an api_type, or null when no row serves it.
constexpr const CallRow* find_call(uint16_t api_type) {
  for (const CallRow& row : kCallTable)
    if (row.api_type == api_type) return &row;
  return nullptr;
}

// Every code known; every i followed by its length (u or l), every o by its in/out length (n or
// N), every b by its m and every c by its f, each length preceded by what it measures; a j and an
// f preceded by a value that is nobody else's length; at most one e.
constexpr bool row_is_well_formed(const CallRow& row) {
  constexpr const char* kCodes = "akulcijzonNfbmrepqdshgxX";
  int lists = 0;
  for (size_t i = 0; row.params[i]; ++i) {
    const char c = row.params[i], next = row.params[i + 1], prev = i ? row.params[i - 1] : 0;
    const char before_prev = i > 1 ? row.params[i - 2] : 0;
    bool known = false;
    for (const char* k = kCodes; *k; ++k) known = known || *k == c;
    if (!known) return false;
    if (c == 'i' && next != 'u' && next != 'l') return false;
    if (c == 'o' && next != 'n' && next != 'N') return false;
    if ((c == 'n' || c == 'N') && prev != 'o') return false;
    if (c == 'b' && next != 'm') return false;
    if (c == 'm' && prev != 'b') return false;
    if (c == 'c' && next != 'f') return false;
    if (c == 'j' && ((prev != 'u' && prev != 'l') || before_prev == 'i')) return false;
    if (c == 'f' && ((prev != 'c' && prev != 'u' && prev != 'l') || before_prev == 'i')) return false;
    if (c == 'e') ++lists;
  }
  return lists <= 1;
}

constexpr bool table_is_well_formed() {
  uint16_t last = 0;
  for (const CallRow& row : kCallTable) {
    if (row.api_type <= last || !row_is_well_formed(row)) return false;
    last = row.api_type;
  }
  return true;
}
static_assert(table_is_well_formed(), "the call table's rows follow the parameter codes");

// Bytes of the list summary that the x and X codes carry, of the device record of an r and of the
// list block of an e.
constexpr uint32_t kListSummarySize = 772;
constexpr uint32_t kDeviceRecordSize = 288;
constexpr uint32_t kListBlockSize = 260;

// Kinds of the items a row puts on the wire.
enum class ItemKind : uint8_t { uint_item, ulong_item, bytes_item };

struct WireItem {
  ItemKind kind;
  char code;                   // the parameter code the item comes from
  int param;                   // index of that C parameter
  int measures = -1;           // for the length item of an i: the index of the P it counts
  uint32_t min_bytes = 0;      // a P that must hold at least this many bytes (the summaries)
};

// Items after element 0 of a row's request, and of its reply before rv.
std::vector<WireItem> request_items(const CallRow& row);
std::vector<WireItem> reply_items(const CallRow& row);

// Whether `list` is a request the row can serve: element 0 a text, every item present with its
// kind, each length item no larger than the P it counts, a handed-back summary of 772 bytes whose
// count is at most 64, a device record of 288 bytes, and a list block of 260 bytes whose count is
// at most 64 and whose entries each have an item holding at least their length (all of these may
// also be empty). Items beyond those the row reads are ignored.
bool check_request(const CallRow& row, const ArgList& list);
// Whether `list` is a reply the row can read: element 0 a text, every reply item present with its
// kind (P items may be empty unless a size is required), then rv as an int. Items after rv are the
// context rows' own.
bool check_reply(const CallRow& row, const ArgList& list);

}  // namespace adapter
