// Exports whose work is not built yet: envelopes and signed messages, public-key encryption,
// symmetric keys, labels and user files, time stamps, XML signatures. Each checks its handle as
// the built ones do (SAR_NotInitializeErr, SAR_ObjErr) and answers SAR_NotSupportYetErr.
#include "call.h"
#include "objects.h"

using namespace tavi_saf;

namespace {

// Every caller passes its own export name as op. The lambda ignores the app and key and always
// answers SAR_NotSupportYetErr, so any other result can only come from app_call's handling of the
// handle.
SAF_UINT not_yet_in_app(const char* op, SAF_HANDLE h) {
  return app_call(op, h, "", [](app&, vkey::key*) { return SAR_NotSupportYetErr; });
}

// No such object can have been made yet, so every handle is an unknown one.
SAF_UINT not_yet_on_object(SAF_HANDLE h, object_kind kind) {
  // The lookup runs inside guarded. find_object checks kind, slot and generation under the table
  // lock, so a handle of another kind, such as a hash object given as a key handle, gets
  // SAR_ObjErr.
  return guarded([&] { return find_object(h, kind) ? SAR_NotSupportYetErr : SAR_ObjErr; });
}

}  // namespace

extern "C" {

// No handle is taken, so nothing is checked. Every input, null pointers included, gets
// SAR_NotSupportYetErr, and the output length is never written.
SAF_UINT SAF_RsaPublicKeyEncByCert(const uint8_t*, SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return SAR_NotSupportYetErr;
}

// As with the RSA form, all arguments, including the algorithm code, are ignored.
SAF_UINT SAF_EccPublicKeyEncByCert(const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return SAR_NotSupportYetErr;
}

// The new-object pointer is never written, so the caller's handle variable keeps whatever it held
// before.
SAF_UINT SAF_CreateSymmKeyObj(SAF_HANDLE hAppHandle, SAF_HANDLE*, const uint8_t*, SAF_UINT, const uint8_t*, SAF_UINT,
                              SAF_UINT, SAF_UINT) {
  return not_yet_in_app("SAF_CreateSymmKeyObj", hAppHandle);
}

// Checked against the symmetric-key kind; neither the output buffer nor the new key handle is
// written.
SAF_UINT SAF_GenerateKeyWithEPK(SAF_HANDLE hSymmKeyObj, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*, SAF_HANDLE*) {
  return not_yet_on_object(hSymmKeyObj, kind_symm_key);
}

// Also checked against the symmetric-key kind, and the key handle output stays untouched.
SAF_UINT SAF_ImportEncedKey(SAF_HANDLE hSymmKeyObj, const uint8_t*, SAF_UINT, SAF_HANDLE*) {
  return not_yet_on_object(hSymmKeyObj, kind_symm_key);
}

// Nothing is removed from the table here; the call only reports on the handle.
SAF_UINT SAF_DestroySymmKeyObj(SAF_HANDLE hSymmKeyObj) { return not_yet_on_object(hSymmKeyObj, kind_symm_key); }

// Checked against the key kind, the kind that every symmetric cipher call below also expects.
SAF_UINT SAF_DestroyKeyHandle(SAF_HANDLE hKeyHandle) { return not_yet_on_object(hKeyHandle, kind_key); }

// No output is produced, and *len is left as given, even when the buffer is null.
SAF_UINT SAF_SymmEncrypt(SAF_HANDLE hKeyHandle, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_on_object(hKeyHandle, kind_key);
}

// A stream step would normally go through stream_step; here no state exists to advance.
SAF_UINT SAF_SymmEncryptUpdate(SAF_HANDLE hKeyHandle, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_on_object(hKeyHandle, kind_key);
}

// The final step writes nothing, whatever the length pointer holds.
SAF_UINT SAF_SymmEncryptFinal(SAF_HANDLE hKeyHandle, uint8_t*, SAF_UINT*) {
  return not_yet_on_object(hKeyHandle, kind_key);
}

// Decryption checks the same key kind as encryption.
SAF_UINT SAF_SymmDecrypt(SAF_HANDLE hKeyHandle, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_on_object(hKeyHandle, kind_key);
}

// Like the encrypt update, this leaves the output and its length untouched.
SAF_UINT SAF_SymmDecryptUpdate(SAF_HANDLE hKeyHandle, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_on_object(hKeyHandle, kind_key);
}

// The last of the key-handle calls; it answers only through not_yet_on_object.
SAF_UINT SAF_SymmDecryptFinal(SAF_HANDLE hKeyHandle, uint8_t*, SAF_UINT*) {
  return not_yet_on_object(hKeyHandle, kind_key);
}

// The signing key, digest and certificate arguments are ignored; only the app handle is looked at.
SAF_UINT SAF_Pkcs7_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*, SAF_UINT,
                                    SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Pkcs7_EncodeSignedData", hAppHandle);
}

// None of the content, signer certificate or digest outputs is written.
SAF_UINT SAF_Pkcs7_DecodeSignedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*, SAF_UINT*,
                                    uint8_t*, SAF_UINT*, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Pkcs7_DecodeSignedData", hAppHandle);
}

// The recipient certificate and cipher code are ignored.
SAF_UINT SAF_Pkcs7_EncodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_UINT,
                                       SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Pkcs7_EncodeEnvelopedData", hAppHandle);
}

// The private-key index and the envelope are ignored.
SAF_UINT SAF_Pkcs7_DecodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*,
                                       SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Pkcs7_DecodeEnvelopedData", hAppHandle);
}

// write_digested is not reached from here.
SAF_UINT SAF_Pkcs7_EncodeDigestedData(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Pkcs7_EncodeDigestedData", hAppHandle);
}

// Only the app handle reaches app_call; the SM2 signing arguments are dropped.
SAF_UINT SAF_SM2_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*, SAF_UINT,
                                  SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_SM2_EncodeSignedData", hAppHandle);
}

// The outputs are left as the caller set them.
SAF_UINT SAF_SM2_DecodeSignedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*, SAF_UINT*,
                                  uint8_t*, SAF_UINT*, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_SM2_DecodeSignedData", hAppHandle);
}

// The SM2 envelope export goes through the same app check.
SAF_UINT SAF_SM2_EncodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_UINT,
                                     SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_SM2_EncodeEnvelopedData", hAppHandle);
}

// Ignores the envelope and the key usage.
SAF_UINT SAF_SM2_DecodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*,
                                     SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_SM2_DecodeEnvelopedData", hAppHandle);
}

// The label name and the length fields are unused.
SAF_UINT SAF_Ext_ReadLabel(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_ULONG, SAF_ULONG,
                           uint8_t*, SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_ReadLabel", hAppHandle);
}

// The file name, the offsets and the buffer are unused.
SAF_UINT SAF_Ext_ReadUsrDataFile(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_ULONG, SAF_ULONG, SAF_ULONG,
                                 SAF_ULONG, uint8_t*) {
  return not_yet_in_app("SAF_Ext_ReadUsrDataFile", hAppHandle);
}

// Nothing is written to any file.
SAF_UINT SAF_Ext_WriteUsrDataFile(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_ULONG, SAF_ULONG,
                                  SAF_ULONG, SAF_ULONG, SAF_ULONG, const uint8_t*) {
  return not_yet_in_app("SAF_Ext_WriteUsrDataFile", hAppHandle);
}

// There is no handle, so this answers at once without app_call.
SAF_UINT SAF_Ext_TspGetTime(uint8_t*, SAF_ULONG*) { return SAR_NotSupportYetErr; }

// The time stamp request is checked only for its app handle.
SAF_UINT SAF_Ext_TspGetStamp(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_ULONG, uint8_t*,
                             SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_TspGetStamp", hAppHandle);
}

// There is no handle, so every input gets SAR_NotSupportYetErr directly.
SAF_UINT SAF_Ext_TspVerifyStamp(const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG,
                                uint8_t*, SAF_ULONG*) {
  return SAR_NotSupportYetErr;
}

// The file stamp takes the app path like the data stamp.
SAF_UINT SAF_Ext_TspGetFileStamp(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_ULONG, uint8_t*,
                                 SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_TspGetFileStamp", hAppHandle);
}

// As with the data-stamp verifier, no handle is checked.
SAF_UINT SAF_Ext_TspVerifyFileStamp(const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG,
                                    uint8_t*, SAF_ULONG*) {
  return SAR_NotSupportYetErr;
}

// The BLOB_LIST of extra certificates is ignored.
SAF_UINT SAF_Ext_Pkcs7_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*,
                                        SAF_UINT, SAF_UINT, BLOB_LIST*, SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*,
                                        SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_Pkcs7_EncodeSignedData", hAppHandle);
}

// Same as the PKCS#7 form, for SM2.
SAF_UINT SAF_Ext_SM2_EncodeSignedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*,
                                      SAF_UINT, SAF_UINT, BLOB_LIST*, SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*,
                                      SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_SM2_EncodeSignedData", hAppHandle);
}

// The file names and the flags are unused.
SAF_UINT SAF_Ext_EncodeEnvelopedFile(SAF_HANDLE hAppHandle, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_UINT,
                                     SAF_UINT, SAF_UINT, uint8_t*, SAF_ULONG) {
  return not_yet_in_app("SAF_Ext_EncodeEnvelopedFile", hAppHandle);
}

// The decode checks only the app handle.
SAF_UINT SAF_Ext_DecodeEnvelopedFile(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT, SAF_UINT,
                                     const uint8_t*, SAF_ULONG, uint8_t*, SAF_ULONG) {
  return not_yet_in_app("SAF_Ext_DecodeEnvelopedFile", hAppHandle);
}

// There is no handle; the algorithm, key, IV and file arguments are all ignored.
SAF_UINT SAF_Ext_SymmEncryptFile(SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*,
                                 SAF_ULONG, uint8_t*, SAF_ULONG) {
  return SAR_NotSupportYetErr;
}

// Mirrors the encrypt file export.
SAF_UINT SAF_Ext_SymmDecryptFile(SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG, const uint8_t*,
                                 SAF_ULONG, uint8_t*, SAF_ULONG) {
  return SAR_NotSupportYetErr;
}

// No content or type output is written.
SAF_UINT SAF_Ext_Pkcs7_ReadContentData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, SAF_UINT*, SAF_UINT*, uint8_t*,
                                       SAF_UINT*, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_Pkcs7_ReadContentData", hAppHandle);
}

// The XML signing arguments are ignored after the app check.
SAF_UINT SAF_Ext_XMLSign(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_UINT, SAF_UINT, const uint8_t*, SAF_UINT,
                         SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_XMLSign", hAppHandle);
}

// Only the app handle decides the result.
SAF_UINT SAF_Ext_XMLVerify(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_UINT) {
  return not_yet_in_app("SAF_Ext_XMLVerify", hAppHandle);
}

// None of the six output pairs is written.
SAF_UINT SAF_Ext_XMLParse(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*, uint8_t*,
                          SAF_UINT*, uint8_t*, SAF_UINT*, uint8_t*, SAF_UINT*, uint8_t*, SAF_UINT*, uint8_t*,
                          SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_XMLParse", hAppHandle);
}

// Unlike SAF_Ext_TspGetTime, this one checks an app handle first.
SAF_UINT SAF_Ext_GM_Tsp_GetTime(SAF_HANDLE hAppHandle, uint8_t*, SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_GM_Tsp_GetTime", hAppHandle);
}

// The seal type and the data are unused.
SAF_UINT SAF_Ext_GM_Tsp_SealTimeStamp(SAF_HANDLE hAppHandle, SAF_UINT, const uint8_t*, SAF_ULONG, uint8_t*,
                                      SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_GM_Tsp_SealTimeStamp", hAppHandle);
}

// The stamp, the data and the certificate are unused.
SAF_UINT SAF_Ext_GM_Tsp_VerifyTimeStamp(SAF_HANDLE hAppHandle, const uint8_t*, SAF_ULONG, const uint8_t*, SAF_ULONG,
                                        const uint8_t*, SAF_ULONG, uint8_t*, SAF_ULONG*) {
  return not_yet_in_app("SAF_Ext_GM_Tsp_VerifyTimeStamp", hAppHandle);
}

// The CMS envelope takes the app path.
SAF_UINT SAF_Ext_CMS_EncodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_UINT,
                                         SAF_UINT, SAF_UINT, uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_CMS_EncodeEnvelopedData", hAppHandle);
}

// The CMS decode mirrors the encode.
SAF_UINT SAF_Ext_CMS_DecodeEnvelopedData(SAF_HANDLE hAppHandle, const uint8_t*, SAF_UINT, const uint8_t*, SAF_UINT,
                                         uint8_t*, SAF_UINT*) {
  return not_yet_in_app("SAF_Ext_CMS_DecodeEnvelopedData", hAppHandle);
}

// No handle is taken, and replace_content_types is not called, so every input gets
// SAR_NotSupportYetErr.
SAF_UINT SAF_Ext_ReplaceSM2Pkcs7SignedOID(SAF_UINT, const uint8_t*, SAF_UINT, uint8_t*, SAF_UINT*) {
  return SAR_NotSupportYetErr;
}

}  // extern "C"
