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

// How the service serves a row.
enum class Serve : uint8_t {
  plain,  // calls the library
  file,   // names a file: calls the library with the peer's file rights
  none,   // the proxy sends it; the service answers element 0 alone
};

struct CallRow {
  uint16_t api_type;
  const char* name;
  const char* params;
  CallShape shape;
  Serve serve;
  // The service's log line when the library fails: the fields after "......" (one conversion each,
  // rv last), and the request items (digits, 1 to 9) that the first non-handle fields show. Handle
  // fields show item 1, or the handle the call made (h and g); the other fields the values the call
  // left, in parameter order (p, q, d, s, n, N).
  const char* log = nullptr;
  const char* log_items = "";
};

inline constexpr CallRow kCallTable[] = {
    {100, "SAF_Initialize", "gz", CallShape::context, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {101, "SAF_Finalize", "a", CallShape::context, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {102, "SAF_GetVersion", "p", CallShape::forward, Serve::plain,
     "rv=0x%08X", ""},
    {103, "SAF_Login", "auiuiuq", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiRemainCount=%d,rv=0x%08X", ""},
    {104, "SAF_ChangePin", "auiuiuiuq", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiRemainCount=%d,rv=0x%08X", ""},
    {105, "SAF_Logout", "au", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {106, "SAF_GetRootCaCertificateCount", "ap", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiCount=%d,rv=0x%08X", ""},
    {107, "SAF_GetRootCaCertificate", "auon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiCertificateLen=%d,rv=0x%08X", ""},
    {108, "SAF_GetCaCertificateCount", "ap", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiCount=%d,rv=0x%08X", ""},
    {109, "SAF_GetCaCertificate", "auon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiCertificateLen=%d,rv=0x%08X", ""},
    {110, "SAF_VerifyCertificate", "aiu", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {111, "SAF_VerifyCertificateByCrl", "aiuiu", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {112, "SAF_GetCertificateInfo", "aiuuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiInfoType=%d,uiInfoLen=%d,rv=0x%08X", "4"},
    {113, "SAF_GetExtTypeInfo", "aiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiInfoType=%d,uiInfoLen=%d,rv=0x%08X", "4"},
    {114, "SAF_EnumCertificates", "ax", CallShape::context, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {115, "SAF_EnumKeyContainerInfo", "ax", CallShape::context, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {116, "SAF_EnumCertificatesFree", "aX", CallShape::context, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {117, "SAF_EnumKeyContainerInfoFree", "aX", CallShape::context, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {118, "SAF_Base64_Encode", "iuon", CallShape::forward, Serve::plain,
     "uiOutDataLen=%d,rv=0x%08X", ""},
    {119, "SAF_Base64_Decode", "iuon", CallShape::forward, Serve::plain,
     "uiOutDataLen=%d,rv=0x%08X", ""},
    {120, "SAF_Base64_CreateBase64Obj", "h", CallShape::forward, Serve::plain,
     "hBase64Obj=0x%02X,rv=0x%08X", ""},
    {121, "SAF_Base64_DestroyBase64Obj", "k", CallShape::forward, Serve::plain,
     "hBase64Obj=0x%02X,rv=0x%08X", ""},
    {122, "SAF_Base64_EncodeUpdate", "kiuon", CallShape::forward, Serve::plain,
     "hBase64Obj=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {123, "SAF_Base64_EncodeFinal", "kon", CallShape::forward, Serve::plain,
     "hBase64Obj=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {124, "SAF_Base64_DecodeUpdate", "kiuon", CallShape::forward, Serve::plain,
     "hBase64Obj=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {125, "SAF_Base64_DecodeFinal", "kon", CallShape::forward, Serve::plain,
     "hBase64Obj=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {126, "SAF_GenRandom", "cf", CallShape::forward, Serve::plain,
     "uiRandLen=%d,rv=0x%08X", "1"},
    {127, "SAF_Hash", "uiuiuiuon", CallShape::forward, Serve::plain,
     "uiAlgoType=%d,uiOutDataLen=%d,rv=0x%08X", "1"},
    {128, "SAF_CreateHashObj", "huiuiu", CallShape::forward, Serve::plain,
     "hHashObj=0x%02X,uiAlgorithmType=%d,rv=0x%08X", "2"},
    {129, "SAF_DestroyHashObj", "k", CallShape::forward, Serve::plain,
     "hHashObj=0x%02X,rv=0x%08X", ""},
    {130, "SAF_HashUpdate", "kiu", CallShape::forward, Serve::plain,
     "hHashObj=0x%02X,rv=0x%08X", ""},
    {131, "SAF_HashFinal", "kon", CallShape::forward, Serve::plain,
     "hHashObj=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {132, "SAF_RsaSign", "aiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignDataLen=%d,rv=0x%08X", ""},
    {133, "SAF_RsaSignFile", "aiuuzon", CallShape::forward, Serve::file,
     "hAppHandle=0x%02X,uiSignDataLen=%d,rv=0x%08X", ""},
    {134, "SAF_RsaVerifySignFile", "uiuziu", CallShape::forward, Serve::file,
     "uiHashAlgorithmID=%d,uiSignDataLen=%d,rv=0x%08X", "16"},
    {135, "SAF_VerifySignByCert", "uiuiuiu", CallShape::forward, Serve::plain,
     "uiHashAlgorithmID=%d,uiSignDataLen=%d,rv=0x%08X", "17"},
    {136, "SAF_RsaPublicKeyEncByCert", "iuiuon", CallShape::forward, Serve::plain,
     "uiOutDataLen=%d,rv=0x%08X", ""},
    {137, "SAF_EccSign", "aiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignDataLen=%d,rv=0x%08X", ""},
    {138, "SAF_EccPublicKeyEncByCert", "iuuiuon", CallShape::forward, Serve::plain,
     "uiAlgorithmID=%d,uiOutDataLen=%d,rv=0x%08X", "3"},
    {139, "SAF_EccVerifySignByCert", "uiuiuiu", CallShape::forward, Serve::plain,
     "uiAlgorithmID=%d,rv=0x%08X", "1"},
    {140, "SAF_CreateSymmKeyObj", "agiuiuuu", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,hSymmKeyObj=0x%02X,rv=0x%08X", ""},
    {141, "SAF_GenerateKeyWithEPK", "kiuong", CallShape::forward, Serve::plain,
     "hSymmKeyObj=0x%02X,hKeyHandle=0x%02X,uiSymmKeyLen=%d,rv=0x%08X", ""},
    {142, "SAF_ImportEncedKey", "kiug", CallShape::forward, Serve::plain,
     "hSymmKeyObj=0x%02X,hKeyHandle=0x%02X,rv=0x%08X", ""},
    {143, "SAF_DestroySymmKeyObj", "k", CallShape::forward, Serve::plain,
     "hSymmKeyObj=0x%02X,rv=0x%08X", ""},
    {144, "SAF_DestroyKeyHandle", "k", CallShape::forward, Serve::plain,
     "hKeyHandle=0x%02X,rv=0x%08X", ""},
    {145, "SAF_SymmEncrypt", "kiuon", CallShape::forward, Serve::plain,
     "hKeyHandle=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {146, "SAF_SymmEncryptUpdate", "kiuon", CallShape::forward, Serve::plain,
     "hKeyHandle=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {147, "SAF_SymmEncryptFinal", "kon", CallShape::forward, Serve::plain,
     "hKeyHandle=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {148, "SAF_SymmDecrypt", "kiuon", CallShape::forward, Serve::plain,
     "hKeyHandle=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {149, "SAF_SymmDecryptUpdate", "kiuon", CallShape::forward, Serve::plain,
     "hKeyHandle=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {150, "SAF_SymmDecryptFinal", "kon", CallShape::forward, Serve::plain,
     "hKeyHandle=0x%02X,uiOutDataLen=%d,rv=0x%08X", ""},
    {151, "SAF_Pkcs7_EncodeSignedData", "aiuuiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignKeyUsage=%d,uiDigestAlgorithms=%d,uiDerP7SignedDataLen=%d,rv=0x%08X", "47"},
    {152, "SAF_Pkcs7_DecodeSignedData", "aiuondonon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignerCertificateLen=%d,uiDigestAlgorithms=%d,uiDataLen=%d,uiSignLen=%d,rv=0x%08X", ""},
    {153, "SAF_Pkcs7_EncodeEnvelopedData", "aiuiuuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSymmAlgorithm=%d,uiDerP7EnvopedDataLen=%d,rv=0x%08X", "6"},
    {154, "SAF_Pkcs7_DecodeEnvelopedData", "aiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiDecKeyUsage=%d,uiDataLen=%d,rv=0x%08X", "4"},
    {155, "SAF_Pkcs7_EncodeDigestedData", "auiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiDigestAlgorithm=%d,uiDerP7DigestedDataLen=%d,rv=0x%08X", "2"},
    {156, "SAF_SM2_EncodeSignedData", "aiuuiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignKeyUsage%d,uiDigestAlgorithms=%d,uiDerSignedDataLen=%d,rv=0x%08X", "47"},
    {157, "SAF_SM2_DecodeSignedData", "aiuondonon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignerCertificateLen=%d,uiDigestAlgorithms=%d,uiDataLen=%d,uiSignLen=%d,rv=0x%08X", ""},
    {158, "SAF_SM2_EncodeEnvelopedData", "aiuiuuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSymmAlgorithm=%d,uiDerEnvopedDataLen=%d,rv=0x%08X", "6"},
    {159, "SAF_SM2_DecodeEnvelopedData", "aiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiDecKeyUsage=%d,uiDataLen=%d,rv=0x%08X", "4"},
    {160, "SAF_GetDeviceInfo", "aiur", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {161, "SAF_GetPinRetryCount", "aiuuq", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,ulRemainRetryCount=%d,rv=0x%08X", ""},
    {162, "SAF_Ext_isLogin", "aiuu", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {163, "SAF_Ext_ReadLabel", "aiuilloN", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,ulType=%d,ulOutDataLen=%d,rv=0x%08X", "6"},
    {164, "SAF_Ext_ReadUsrDataFile", "aiullllf", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,ulFileType=%d,ulFileIndex=%d,ulOffset=%d,ulReadLen=%d,rv=0x%08X", "4567"},
    {165, "SAF_Ext_WriteUsrDataFile", "aiuilllllj", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,ulFileType=%d,ulFileIndex=%d,ulOffset=%d,ulWriteLen=%d,rv=0x%08X", "6789"},
    {166, "SAF_Ext_HashFile", "lilililoN", CallShape::forward, Serve::file,
     "uiAlgorithmType=%d,ulOutDataLen=%d,rv=0x%08X", "1"},
    {167, "SAF_Ext_TspGetTime", "oN", CallShape::forward, Serve::plain,
     "ulTimeLen=%d,rv=0x%08X", ""},
    {168, "SAF_Ext_TspGetStamp", "aiuiloN", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,ulStampRespLen=%d,rv=0x%08X", ""},
    {169, "SAF_Ext_TspVerifyStamp", "ilililoN", CallShape::forward, Serve::plain,
     "ulTimeInfoLen=%d,rv=0x%08X", ""},
    {170, "SAF_Ext_TspGetFileStamp", "aiuiloN", CallShape::forward, Serve::file,
     "hAppHandle=0x%02X,ulStampRespLen=%d,rv=0x%08X", ""},
    // Not served (the service answers element 0 alone), so the call fails with 0xFFFFFFFF.
    {171, "SAF_Ext_TspVerifyFileStamp", "ilililoN", CallShape::forward, Serve::none},
    {172, "SAF_Ext_Pkcs7_EncodeSignedData", "aiuuiuueuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignKeyUsage=%d,uiDigestAlgorithms=%d,uiSignType=%d,uiDerP7SignedDataLen=%d,rv=0x%08X", "479"},
    {173, "SAF_Ext_SM2_EncodeSignedData", "aiuuiuueuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSignKeyUsage=%d,uiDigestAlgorithms=%d,uiSignType=%d,uiDerSignedDataLen=%d,rv=0x%08X", "479"},
    {174, "SAF_Ext_SignFile", "aiuuililon", CallShape::forward, Serve::file,
     "hAppHandle=0x%02X,uiHashAlgorithmID=%d,uiSignDataLen=%d,rv=0x%08X", "4"},
    {175, "SAF_Ext_VerifySignFile", "uiuililiu", CallShape::forward, Serve::file,
     "uiHashAlgorithmID=%d,rv=0x%08X", "1"},
    {176, "SAF_Ext_VerifySignFileByCert", "uiuililiu", CallShape::forward, Serve::file,
     "uiHashAlgorithmID=%d,rv=0x%08X", "1"},
    {177, "SAF_Ext_EncodeEnvelopedFile", "ailiuuubm", CallShape::forward, Serve::file,
     "hAppHandle=0x%02X,uiSymmAlgorithm=%d,uiDoSoftSymmAlgo=%d,rv=0x%08X", "67"},
    {178, "SAF_Ext_DecodeEnvelopedFile", "aiuuuilbm", CallShape::forward, Serve::file,
     "hAppHandle=0x%02X,uiDecKeyUsage=%d,uiDoSoftSymmAlgo=%d,rv=0x%08X", "45"},
    {179, "SAF_Ext_SymmEncryptFile", "lilililbm", CallShape::forward, Serve::file,
     "ulOption=%d,rv=0x%08X", "1"},
    {180, "SAF_Ext_SymmDecryptFile", "lilililbm", CallShape::forward, Serve::file,
     "ulOption=%d,rv=0x%08X", "1"},
    {181, "SAF_Ext_Pkcs7_ReadContentData", "aiussonon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiOptionalExist=%d,uiDigestAlgorithms=%d,uiDataLen=%d,uiHashLen=%d,rv=0x%08X", ""},
    {182, "SAF_Ext_XMLSign", "auiuuiuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiOption=%d,uiSignKeyUsage=%d,uiDigestAlgorithms=%d,uiXMLSignedDataLen=%d,rv=0x%08X", "258"},
    {183, "SAF_Ext_XMLVerify", "auiu", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiOption=%d,rv=0x%08X", "2"},
    {184, "SAF_Ext_XMLParse", "auiuonononononon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiOption=%d,uiXMLDataLen=%d,uiDigestLen=%d,uiSignLen=%d,uiSignerCertificateLen=%d,uiDigestAlgorithmsLen=%d,uiSignAlgorithmsLen=%d,rv=0x%08X", "2"},
    {185, "SAF_Ext_HashSign", "aiuuuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiAsymAlgId=%d,uiHashAlgorithmID=%d,uiSignDataLen=%d,rv=0x%08X", "45"},
    {186, "SAF_Ext_GM_Tsp_GetTime", "aoN", CallShape::forward, Serve::plain,
     "ulTimeLen=%d,rv=0x%08X", ""},
    {187, "SAF_Ext_GM_Tsp_SealTimeStamp", "auiloN", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,ulStampRespLen=%d,rv=0x%08X", ""},
    {188, "SAF_Ext_GM_Tsp_VerifyTimeStamp", "ailililoN", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,ulTimeInfoLen=%d,rv=0x%08X", ""},
    {189, "SAF_Ext_Control", "aiuiuiu", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,rv=0x%08X", ""},
    {190, "SAF_Ext_EnumDevice", "aon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiDeviceInfoLen=%d,rv=0x%08X", ""},
    {194, "SAF_Ext_CMS_EncodeEnvelopedData", "aiuiuuuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiSymmAlgorithm=%d,uiDerEnvopedDataLen=%d,rv=0x%08X", "7"},
    {195, "SAF_Ext_CMS_DecodeEnvelopedData", "aiuiuon", CallShape::forward, Serve::plain,
     "hAppHandle=0x%02X,uiDataLen=%d,rv=0x%08X", ""},
    {196, "SAF_Config", "uiu", CallShape::forward, Serve::plain,
     "uiSetType=%u, uiValLen=%u, rv=0x%08X", "13"},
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
