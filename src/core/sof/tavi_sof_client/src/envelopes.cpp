// Digital envelopes for a certificate's holder, opened with the key's exchange key, and whole-file
// encryption: through the SAF side's file functions or by reading the file here.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "certificates.h"
#include "envelope_probe.h"
#include "signing.h"
#include "velora/xfile.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/text.h"

using namespace sof;

namespace {

// kAsymRsa and kIgnoredBit share the value 0x10000 but are used apart: the first is the asymmetric
// selector given to the CMS encoder, the second a bit masked off the method setting.
constexpr SAF_UINT kSm4Ecb = 0x401;
constexpr SAF_UINT kSm4Cbc = 0x402;
constexpr SAF_UINT kTripleDes = 0x2002;
constexpr SAF_UINT kAsymSm2 = 0x20100;
constexpr SAF_UINT kAsymRsa = 0x10000;
constexpr SAF_UINT kIgnoredBit = 0x10000;
constexpr SAF_UINT kExchangeUsage = 1;
constexpr SAF_UINT kSoftSymm = 1;
// Values of g_uEnvelopType: 1 picks the PKCS#7/SM2 encoders in SOF_EncryptData (any other value
// picks CMS), and 2 sends SOF_EncryptFile down the read-it-whole path.
constexpr uint32_t kEnvelopeTypePkcs7 = 1;
constexpr uint32_t kEnvelopeTypeWholeFile = 2;
constexpr uint32_t kFileMargin = 0x100000;
constexpr uint64_t kMaxFileSize = 0x80000000u;  // the whole-file path keeps sizes below 2 GiB

// One line in the crypto wrapper's log for an envelope the probe cannot read.
void log_probe_failure(const char* file, int line, const EnvelopeProbeFailure& f) {
  // The log is opened and closed for each message, so nothing stays open between failures; when it
  // cannot be opened the message is dropped without any other report.
  FILE* out = winport::open_shared_log(winport::drive_path("c:\\tavi_openssl_api.log"));
  if (!out) return;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const char* base = std::strrchr(file, '/');
  std::fprintf(out, "[%s][%d-%02d-%02d %02d:%02d:%02d][%s][%d] ", "ERR", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
               t.tm_hour, t.tm_min, t.tm_sec, base ? base + 1 : file, line);
  std::fprintf(out, "TAVI_Openssl_CMS_Envelop_DetectVersion, %s 0x%02X\n", f.step, f.tag);
  std::fclose(out);
}

// The envelope's version, or -59 (logged to the wrapper's log).
int detect_version(const uint8_t* der, uint32_t len) {
  EnvelopeProbeFailure failure;
  int v = envelope_version(der, len, &failure);
  // Only the sentinel is logged; any readable version, including ones other than 0 or 1, passes
  // back silently for the caller to branch on.
  if (v == kEnvelopeUnreadable) log_probe_failure(__FILE__, __LINE__, failure);
  return v;
}

// A whole input file for the library's own file path: 0x0B000411 when it cannot be opened or
// read (also at 2 GiB or more), 0x0B000200 when it is empty.
SOF_UINT read_input_file(const char* fn, const char* path, std::unique_ptr<uint8_t[]>& data, uint32_t* size) {
  // stat runs before xfile_get_size fills the 32-bit size, so a file of 2 GiB or more is refused
  // first; when stat itself fails this check is skipped and xfile_get_size decides.
  struct stat st{};
  const std::string native = winport::file_place(winport::path_from_acp(path), winport::file_call::look);
  if (::stat(native.c_str(), &st) == 0 && uint64_t(st.st_size) >= kMaxFileSize) {
    XLOG_ERROR("%s->file too large [%s] %lld\n", fn, path, static_cast<long long>(st.st_size));
    return SOR_FileOpenErr;
  }
  int rc = xfile_get_size(path, size);
  if (rc) {
    XLOG_ERROR("%s->xfile_get_size [%s] %d\n", fn, path, rc);
    return SOR_FileOpenErr;
  }
  if (*size == 0) {
    XLOG_ERROR("%s->in file is empty!\n", fn);
    return SOR_IndataLenErr;
  }
  // nothrow new gives null instead of throwing, which the next check turns into SOR_MemoryErr; the
  // caller's unique_ptr owns the buffer on every path.
  data.reset(new (std::nothrow) uint8_t[*size]);
  if (!data) {
    XLOG_ERROR("%s->malloc in file data buffer %u\n", fn, *size);
    return SOR_MemoryErr;
  }
  rc = xfile_read_bin(size, path, data.get());
  if (rc) {
    XLOG_ERROR("%s->xfile_read_bin [%s] %d\n", fn, path, rc);
    return SOR_FileOpenErr;
  }
  return SOR_OK;
}

// The output buffer of the library's own file path: the input size plus 1 MiB.
SOF_UINT output_buffer(const char* fn, uint32_t size, std::unique_ptr<uint8_t[]>& out, SOF_UINT* capacity) {
  *capacity = size + kFileMargin;
  // capacity goes to the SAF call as the buffer's size and is afterwards used as the length to
  // write.
  out.reset(new (std::nothrow) uint8_t[*capacity]);
  if (out) return SOR_OK;
  XLOG_ERROR("%s->malloc out file data buffer %u\n", fn, *capacity);
  return SOR_MemoryErr;
}

SOF_UINT write_output_file(const char* fn, const char* path, const uint8_t* data, SOF_UINT len) {
  int rc = xfile_write_bin(path, data, len, "wb");
  if (!rc) return SOR_OK;
  XLOG_ERROR("%s->xfile_write_bin %d [%s] %u\n", fn, rc, path, len);
  return SOR_FileWriteErr;
}

// The first entry of the application's certificate list, which the SAF file functions use:
// 0x0B000201 without an application, 0x0B000310 for an empty list.
SOF_UINT first_entry(const char* fn, UserListRef* users) {
  *users = user_list().list;
  // user_list() yields a null list when no application is open; that case is reported under the
  // g_hAppHandle name and mapped to SOR_IndataErr.
  if (!*users) {
    XLOG_ERROR("%s, \"NULL==g_hAppHandle\" 0x%08X \n", fn, SOR_IndataErr);
    return SOR_IndataErr;
  }
  // Both callers read entry 0 without a further check, so an empty list must stop here.
  if ((*users)->list().certCount == 0) {
    XLOG_ERROR("%s certCount == 0, 0x%08X \n", fn, SOR_CertNotFoundErr);
    return SOR_CertNotFoundErr;
  }
  return SOR_OK;
}

}  // namespace

// Base64 input is decoded first when g_bInDataBase64 is set, the certificate's key algorithm picks
// SM2 or RSA encoders, and g_uEnvelopType picks PKCS#7/SM2 (1) or CMS. pEncryptedData may be null;
// pEncryptedDataLen goes to the encoder as is.
SOF_UINT SOF_EncryptData(const uint8_t* pEncryptCert, SOF_UINT uEncryptCertLen, const uint8_t* pPlainData,
                         SOF_UINT uPlainDataLen, uint8_t* pEncryptedData, SOF_UINT* pEncryptedDataLen) {
  if (any_null({{"pEncryptCert", pEncryptCert}, {"pPlainData", pPlainData}, {"pEncryptedDataLen", pEncryptedDataLen}}))
    return SOR_NullPointerErr;
  InputData data;
  if (SOF_UINT r = data.prepare(pPlainData, uPlainDataLen, "SOF_EncryptData")) return r;
  // A certificate that does not decode is taken as RSA; the SAF encoder then refuses it.
  uint32_t code = SOF_ALG_RSA1024;
  cert_key_algorithm(pEncryptCert, uEncryptCertLen, &code);
  const bool sm2 = code == SOF_ALG_SM2;
  // For a non-SM2 key either SM4 setting becomes kTripleDes, compared with kIgnoredBit masked off:
  // 0x10401 compares as 0x401 and is rewritten as 0x2002. The global keeps this for later calls,
  // including SOF_EncryptFile's file-to-file path.
  if (!sm2) {
    const SAF_UINT method = g_uEncryptMethod & ~kIgnoredBit;
    if (method == kSm4Ecb || method == kSm4Cbc) g_uEncryptMethod = kTripleDes;
  }
  SAF_UINT rv = 0;
  const char* encoder = "SAF_Ext_CMS_EncodeEnvelopedData";
  if (g_uEnvelopType == kEnvelopeTypePkcs7) {
    encoder = sm2 ? "SAF_SM2_EncodeEnvelopedData" : "SAF_Pkcs7_EncodeEnvelopedData";
    // Both branches pass fixed symmetric values chosen by key type (kSm4Ecb or kSm4Cbc for SM2,
    // kTripleDes otherwise), not g_uEncryptMethod.
    rv = (sm2 ? SAF_SM2_EncodeEnvelopedData : SAF_Pkcs7_EncodeEnvelopedData)(
        g_hAppHandle, data.data(), data.length(), pEncryptCert, uEncryptCertLen, sm2 ? kSm4Ecb : kTripleDes,
        pEncryptedData, pEncryptedDataLen);
  } else {
    rv = SAF_Ext_CMS_EncodeEnvelopedData(g_hAppHandle, data.data(), data.length(), pEncryptCert, uEncryptCertLen,
                                         sm2 ? kAsymSm2 : kAsymRsa, sm2 ? kSm4Cbc : kTripleDes, pEncryptedData,
                                         pEncryptedDataLen);
  }
  return rv ? saf_failure(encoder, rv) : SOR_OK;
}

// Opens an envelope with the container's key: a version probe decides whether CMS is tried first,
// then the exchange certificate's key algorithm picks the SM2 or PKCS#7 decoder.
SOF_UINT SOF_DecryptData(const char* szContainerName, const uint8_t* pEncryptedData, SOF_UINT uEncryptedDataLen,
                         uint8_t* pPlainData, SOF_UINT* pPlainDataLen) {
  if (any_null({{"szContainerName", szContainerName}, {"pEncryptedData", pEncryptedData}, {"pPlainDataLen", pPlainDataLen}}))
    return SOR_NullPointerErr;
  const uint8_t* name = text_bytes(szContainerName);
  const SAF_UINT name_len = text_len(szContainerName);
  // Versions 0 and 1 go straight to the PKCS#7/SM2 decoders; any other, including
  // kEnvelopeUnreadable (-59), tries CMS first, so version 2 reaches the CMS decoder and version 0
  // never does.
  const int version = detect_version(pEncryptedData, uEncryptedDataLen);
  if (version != 0 && version != 1) {
    // A CMS attempt that fails is silent; the caller's capacity is kept for the next decoder.
    SAF_UINT capacity = *pPlainDataLen;
    if (SAF_Ext_CMS_DecodeEnvelopedData(g_hAppHandle, name, name_len, pEncryptedData, uEncryptedDataLen, pPlainData,
                                        pPlainDataLen) == 0)
      return SOR_OK;
    *pPlainDataLen = capacity;
  }
  WorkBuffer cert;
  SOF_UINT cert_len = 0;
  // SOR_MemoryErr is passed back without the export message below; any other failure is logged
  // under the export name and returned.
  SOF_UINT r = fetch_user_cert(szContainerName, kUsageExchange, "SOF_DecryptData", cert, &cert_len, "uEncryptCertLen");
  if (r == SOR_MemoryErr) return r;
  if (r) {
    XLOG_ERROR("\"SI_ExportExChangeUserCert\" 0x%08X \n", r);
    return r;
  }
  uint32_t code = 0;
  // Unlike the encrypt side, a certificate whose algorithm cannot be read stops here, and its
  // nonzero code is returned as is, not through SI_MapSafError.
  if (int rc = cert_key_algorithm(cert.data(), cert_len, &code)) {
    XLOG_ERROR("\"Do_GetCertPublicKeyStruAndAlgoType\" 0x%08X \n", uint32_t(rc));
    return uint32_t(rc);
  }
  const bool sm2 = code == SOF_ALG_SM2;
  SAF_UINT rv = (sm2 ? SAF_SM2_DecodeEnvelopedData : SAF_Pkcs7_DecodeEnvelopedData)(
      g_hAppHandle, name, name_len, kExchangeUsage, pEncryptedData, uEncryptedDataLen, pPlainData, pPlainDataLen);
  return rv ? saf_failure(sm2 ? "SAF_SM2_DecodeEnvelopedData" : "SAF_Pkcs7_DecodeEnvelopedData", rv) : SOR_OK;
}

// With g_uEnvelopType 2 the file is read whole, enveloped through SOF_EncryptData and written; any
// other setting hands the paths to the SAF side to encrypt file to file.
SOF_UINT SOF_EncryptFile(const uint8_t* pEncryptCert, SOF_UINT uEncryptCertLen, const char* pszInFilePath,
                         const char* pszOutFilePath) {
  static const char* const kFn = "SOF_EncryptFile";
  if (any_null({{"pEncryptCert", pEncryptCert}, {"pszInFilePath", pszInFilePath}, {"pszOutFilePath", pszOutFilePath}}))
    return SOR_NullPointerErr;
  uint32_t code = SOF_ALG_RSA1024;
  cert_key_algorithm(pEncryptCert, uEncryptCertLen, &code);
  // An SM2 certificate sets the global to kSm4Ecb for this and later calls; otherwise the setting
  // stays, and SOF_EncryptData may still rewrite it.
  if (code == SOF_ALG_SM2) g_uEncryptMethod = kSm4Ecb;
  if (g_uEnvelopType == kEnvelopeTypeWholeFile) {
    std::unique_ptr<uint8_t[]> in, out;
    uint32_t size = 0;
    SOF_UINT capacity = 0;
    if (SOF_UINT r = read_input_file(kFn, pszInFilePath, in, &size)) return r;
    if (SOF_UINT r = output_buffer(kFn, size, out, &capacity)) return r;
    // SOF_EncryptData honours g_bInDataBase64, so under that setting the file's bytes are taken as
    // Base64 text; its errors are returned unchanged.
    if (SOF_UINT r = SOF_EncryptData(pEncryptCert, uEncryptCertLen, in.get(), size, out.get(), &capacity)) return r;
    return write_output_file(kFn, pszOutFilePath, out.get(), capacity);
  }
  // The SAF side envelopes for the key's first certificate; the caller's only chose the method.
  UserListRef users;
  if (SOF_UINT r = first_entry(kFn, &users)) return r;
  const UserCertList* list = &users->list();
  // Paths go as narrow bytes without the NUL, the output path cast to the non-const pointer the
  // SAF signature takes; the method is the global as set above.
  SAF_UINT rv = SAF_Ext_EncodeEnvelopedFile(g_hAppHandle, text_bytes(pszInFilePath), text_len(pszInFilePath),
                                            list->certificate[0], list->certificateLen[0], g_uEncryptMethod, kSoftSymm,
                                            reinterpret_cast<uint8_t*>(const_cast<char*>(pszOutFilePath)),
                                            text_len(pszOutFilePath));
  return rv ? saf_failure("SAF_Ext_EncodeEnvelopedFile", rv) : SOR_OK;
}

// Tries the SAF side's file envelope first; only SAR_EnvelopeFileErr falls back to reading the
// file whole and decoding it as CMS, the form SOF_EncryptFile's whole-file path writes. Other
// failures return at once.
SOF_UINT SOF_DecryptFile(const char* pszContainerName, const char* pszInFilePath, const char* pszOutFilePath) {
  static const char* const kFn = "SOF_DecryptFile";
  if (any_null({{"pszContainerName", pszContainerName},
                {"pszInFilePath", pszInFilePath},
                {"pszOutFilePath", pszOutFilePath}}))
    return SOR_NullPointerErr;
  UserListRef users;
  if (SOF_UINT r = first_entry(kFn, &users)) return r;
  const UserCertList* list = &users->list();
  const uint8_t* name = text_bytes(pszContainerName);
  const SAF_UINT name_len = text_len(pszContainerName);
  // The key usage passed is that of the list's first entry, whatever container is named.
  SAF_UINT rv = SAF_Ext_DecodeEnvelopedFile(g_hAppHandle, name, name_len, list->keyUsage[0], kSoftSymm,
                                            text_bytes(pszInFilePath), text_len(pszInFilePath),
                                            reinterpret_cast<uint8_t*>(const_cast<char*>(pszOutFilePath)),
                                            text_len(pszOutFilePath));
  if (rv == 0) return SOR_OK;
  if (rv != SAR_EnvelopeFileErr) return saf_failure("SAF_Ext_DecodeEnvelopedFile", rv);
  // Not the SAF side's file form: an envelope made by the library's own whole-file path.
  std::unique_ptr<uint8_t[]> in, out;
  uint32_t size = 0;
  SOF_UINT capacity = 0;
  if (SOF_UINT r = read_input_file(kFn, pszInFilePath, in, &size)) return r;
  if (SOF_UINT r = output_buffer(kFn, size, out, &capacity)) return r;
  // Only the CMS decoder is tried here, with no version probe, no PKCS#7/SM2 fallback and no
  // Base64 step.
  rv = SAF_Ext_CMS_DecodeEnvelopedData(g_hAppHandle, name, name_len, in.get(), size, out.get(), &capacity);
  if (rv) return saf_failure("SAF_Ext_CMS_DecodeEnvelopedData", rv);
  return write_output_file(kFn, pszOutFilePath, out.get(), capacity);
}

namespace {

using SymmFileFn = SAF_UINT (*)(SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*,
                                SAF_ULONG, uint8_t*, SAF_ULONG);

// Checks the key and both paths (option data may be null), then calls fn with the key before the
// option data, unlike this function's parameter order, and maps any nonzero result.
SOF_UINT symm_file(SymmFileFn fn, const char* fn_name, SOF_UINT option, const uint8_t* option_data,
                   SOF_UINT option_len, const uint8_t* key, SOF_UINT key_len, const char* in, const char* out) {
  if (any_null({{"pbSymmKey", key}, {"pszInFilePath", in}, {"pszOutFilePath", out}})) return SOR_NullPointerErr;
  SAF_UINT rv = fn(option, key, key_len, option_data, option_len, text_bytes(in), text_len(in),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(out)), text_len(out));
  return rv ? saf_failure(fn_name, rv) : SOR_OK;
}

}  // namespace

SOF_UINT SOF_Ext_SymmEncryptFile(SOF_UINT ulOption, const uint8_t* pbOption, SOF_UINT ulOptionLen,
                                 const uint8_t* pbSymmKey, SOF_UINT ulSymmKeyLen, const char* pszInFilePath,
                                 const char* pszOutFilePath) {
  return symm_file(SAF_Ext_SymmEncryptFile, "SAF_Ext_SymmEncryptFile", ulOption, pbOption, ulOptionLen, pbSymmKey,
                   ulSymmKeyLen, pszInFilePath, pszOutFilePath);
}

SOF_UINT SOF_Ext_SymmDecryptFile(SOF_UINT ulOption, const uint8_t* pbOption, SOF_UINT ulOptionLen,
                                 const uint8_t* pbSymmKey, SOF_UINT ulSymmKeyLen, const char* pszInFilePath,
                                 const char* pszOutFilePath) {
  return symm_file(SAF_Ext_SymmDecryptFile, "SAF_Ext_SymmDecryptFile", ulOption, pbOption, ulOptionLen, pbSymmKey,
                   ulSymmKeyLen, pszInFilePath, pszOutFilePath);
}
