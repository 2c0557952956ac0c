// Exports of public-key encryption to a certificate and of symmetric keys: key objects bound to a
// container's exchange pair, session keys made for a public key or opened with the pair, one-shot
// and streamed encryption and decryption, and symmetric encryption of files.
#include "call.h"
#include "container_key.h"
#include "files.h"
#include "objects.h"
#include "symmetric.h"

using namespace tavi_saf;
using tavi_saf::bytes;

namespace {

// A symmetric-key object: the algorithm, IV and direction, and the container whose exchange pair
// opens session keys.
struct symm_key_object : object {
  // Set from `cipher_of` at creation and never null afterwards. It supplies the key and IV lengths
  // checked later.
  const cipher_def* cipher = nullptr;
  // Empty for a cipher whose `iv_len` is 0; otherwise exactly `iv_len` bytes.
  bytes iv;
  // True for `uiEncOrDec` 1. Every key handle made from this object inherits the direction.
  bool encrypt = true;
  // Only the name is kept. `SAF_ImportEncedKey` looks the exchange pair up again by it.
  std::string container;
};

// A session key with its running stream.
struct key_object : object {
  const cipher_def* cipher = nullptr;
  bytes key, iv;
  // Started once in `add_key` and advanced by the update and final exports. `one_shot` does not
  // use it.
  symm_stream stream;
  // The session key is cleansed when the handle is destroyed.
  ~key_object() override { OPENSSL_cleanse(key.data(), key.size()); }
};

// Makes the key handle of a session key for the key object's algorithm, IV and direction.
SAF_UINT add_key(const symm_key_object& o, bytes& session, SAF_HANDLE* ph) {
  // Copies `session`, so the caller may wipe its buffer afterwards. The new handle takes its owner
  // from the key object.
  auto k = std::make_unique<key_object>();
  k->owner = o.owner;
  k->cipher = o.cipher;
  k->key = session;
  k->iv = o.iv;
  // The stream is started before registration, so a failure frees the object with the `unique_ptr`
  // and no handle appears.
  SAF_UINT rv = k->stream.start(*o.cipher, o.encrypt, k->key.data(), k->key.size(), k->iv.data(), k->iv.size());
  if (rv != SAR_OK) return rv;
  SAF_HANDLE h = add_object(kind_key, std::move(k));
  // A null handle from `add_object` is reported as a memory failure.
  if (!h) return SAR_MemoryErr;
  *ph = h;
  return SAR_OK;
}

// One whole buffer with a key handle in its own direction.
SAF_UINT one_shot(SAF_HANDLE h, bool encrypt, const uint8_t* in, SAF_UINT n, uint8_t* out, SAF_UINT* len) {
  return guarded([&]() -> SAF_UINT {
    auto k = find<key_object>(h, kind_key);
    if (!k) return SAR_ObjErr;
    // Using an encrypting handle to decrypt, or the reverse, is reported as bad data.
    if (k->stream.encrypting() != encrypt || !input_ok(in, n)) return SAR_IndataErr;
    bytes result;
    SAF_UINT rv = symm_crypt(*k->cipher, encrypt, k->key, k->iv, in, n, result);
    return rv == SAR_OK ? put_out(result, out, len) : rv;
  });
}

// One step of a key handle's stream: an update with input, or the final block.
SAF_UINT stream(SAF_HANDLE h, bool encrypt, bool final, const uint8_t* in, SAF_UINT n, uint8_t* out, SAF_UINT* len) {
  return guarded([&]() -> SAF_UINT {
    auto k = find<key_object>(h, kind_key);
    if (!k) return SAR_ObjErr;
    if (k->stream.encrypting() != encrypt || !input_ok(in, n)) return SAR_IndataErr;
    return stream_step(k->stream, out, len, [&](symm_stream& s, bytes& produced) -> SAF_UINT {
      // A failed finish is reported by direction; a failed update has only `SAR_UnknownErr`.
      if (final) return s.finish(produced) ? SAR_OK : encrypt ? SAR_EncryptErr : SAR_DecryptErr;
      return s.update(in, n, produced) ? SAR_OK : SAR_UnknownErr;
    });
  });
}

// One-shot file encryption or decryption with a caller-given key. `option` picks the cipher
// through `cipher_of`.
SAF_UINT file_crypt(bool encrypt, SAF_ULONG option, const uint8_t* key, SAF_ULONG key_len, const uint8_t* opt,
                    SAF_ULONG opt_len, const uint8_t* in_file, SAF_ULONG in_len, const uint8_t* out_file,
                    SAF_ULONG out_len) {
  return guarded([&]() -> SAF_UINT {
    const cipher_def* c = cipher_of(option);
    if (!c) return SAR_NotSupportYetErr;
    if (!input_ok(key, key_len) || !input_ok(opt, opt_len)) return SAR_IndataErr;
    // The option data is the IV of a CBC cipher; ECB takes none.
    bytes iv = c->iv_len ? input(opt, opt_len) : bytes(), k = input(key, key_len);
    // The local key copy is wiped when the call leaves, on every path.
    wipe_on_exit wipe(k);
    // Both names are counted bytes and are turned into paths by `file_path`.
    return symm_crypt_file(*c, encrypt, k, iv, file_path(in_file, in_len), file_path(out_file, out_len));
  });
}

// Encryption to a certificate's key of the wanted kind.
SAF_UINT encrypt_to_cert(key_family want, const uint8_t* cert, SAF_UINT cert_len, const uint8_t* in, SAF_UINT n,
                         uint8_t* out, SAF_UINT* len) {
  pkey_ptr key(nullptr, EVP_PKEY_free);
  SAF_UINT rv = cert_key(cert, cert_len, key);
  if (rv != SAR_OK) return rv;
  // The certificate's key family must match the export. An RSA export given an SM2 certificate
  // fails with `SAR_AlgoTypeErr`, and the same holds the other way.
  if (is_sm2(key.get()) != (want == sm2_key)) return SAR_AlgoTypeErr;
  if (!input_ok(in, n)) return SAR_IndataErr;
  // A zero bound means the key cannot encrypt `n` bytes, and that is reported before the length
  // query is answered.
  size_t most = public_encrypt_size(key.get(), n);
  if (!most) return SAR_IndataErr;
  if (answered_by_room(most, out, len, rv)) return rv;
  bytes result;
  rv = public_encrypt(key.get(), in, n, result);
  return rv == SAR_OK ? put_out(result, out, len) : rv;
}

}  // namespace

extern "C" {

SAF_UINT SAF_RsaPublicKeyEncByCert(const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, const uint8_t* pucInData,
                                   SAF_UINT uiInDataLen, uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return guarded([&] {
    return encrypt_to_cert(rsa_key, pucCertificate, uiCertificateLen, pucInData, uiInDataLen, pucOutData,
                           puiOutDataLen);
  });
}

SAF_UINT SAF_EccPublicKeyEncByCert(const uint8_t* pucCertificate, SAF_UINT uiCertificateLen, SAF_UINT uiAlgorithmID,
                                   const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,
                                   SAF_UINT* puiOutDataLen) {
  return guarded([&]() -> SAF_UINT {
    // Either SM2 ID is accepted.
    if (uiAlgorithmID != kAlgSm2 && uiAlgorithmID != kAlgSm2Enc) return SAR_NotSupportYetErr;
    return encrypt_to_cert(sm2_key, pucCertificate, uiCertificateLen, pucInData, uiInDataLen, pucOutData,
                           puiOutDataLen);
  });
}

// Creates a key object. The container must already hold an exchange pair, but only its name is
// stored for later imports.
SAF_UINT SAF_CreateSymmKeyObj(SAF_HANDLE hAppHandle, SAF_HANDLE* phSymmKeyObj, const uint8_t* pucContainerName,
                              SAF_UINT uiContainerNameLen, const uint8_t* pucIV, SAF_UINT uiIVLen,
                              SAF_UINT uiEncOrDec, SAF_UINT uiCryptoAlgID) {
  std::string summary = "cont=" + name_for_log(pucContainerName, uiContainerNameLen) +
                        " alg=" + std::to_string(uiCryptoAlgID) + " enc=" + std::to_string(uiEncOrDec);
  return app_call("SAF_CreateSymmKeyObj", hAppHandle, summary, [&](app& a, vkey::key* k) -> SAF_UINT {
    const cipher_def* c = cipher_of(uiCryptoAlgID);
    if (!c) return SAR_NotSupportYetErr;
    // An IV cipher needs exactly `iv_len` bytes; for example, with `iv_len` 16, an 8-byte IV is
    // refused. A cipher without an IV ignores the given one. Any `uiEncOrDec` above 1 is refused.
    if (!phSymmKeyObj || uiEncOrDec > 1 || !input_ok(pucIV, uiIVLen) || (c->iv_len && uiIVLen != c->iv_len))
      return SAR_IndataErr;
    container_key pair;
    SAF_UINT rv = find_container_key(k, pucContainerName, uiContainerNameLen, any_key, pair, vkey::usage_exchange);
    if (rv != SAR_OK) return rv;
    auto o = std::make_unique<symm_key_object>();
    // The owner is the application's block, passed on to every key handle made from this object.
    o->owner = a.block;
    o->cipher = c;
    o->iv = c->iv_len ? input(pucIV, uiIVLen) : bytes();
    o->encrypt = uiEncOrDec == 1;
    o->container = text(pucContainerName, uiContainerNameLen);
    SAF_HANDLE h = add_object(kind_symm_key, std::move(o));
    if (!h) return SAR_MemoryErr;
    *phSymmKeyObj = h;
    return SAR_OK;
  });
}

// Generates a random session key, encrypts it to the given public key for the caller, and makes a
// key handle from it. The object's container is not used here.
SAF_UINT SAF_GenerateKeyWithEPK(SAF_HANDLE hSymmKeyObj, const uint8_t* pucPublicKey, SAF_UINT uiPublicKeyLen,
                                uint8_t* pucSymmKey, SAF_UINT* puiSymmKeyLen, SAF_HANDLE* phKeyHandle) {
  return guarded([&]() -> SAF_UINT {
    auto o = find<symm_key_object>(hSymmKeyObj, kind_symm_key);
    if (!o) return SAR_ObjErr;
    if (!input_ok(pucPublicKey, uiPublicKeyLen) || !phKeyHandle) return SAR_IndataErr;
    pkey_ptr key = public_key(pucPublicKey, uiPublicKeyLen);
    if (!key) return SAR_IndataErr;
    // A length query makes no key.
    SAF_UINT rv = SAR_OK;
    // The bound uses the cipher's key length. For a length query, this returns before any key or
    // handle is made.
    if (answered_by_room(public_encrypt_size(key.get(), o->cipher->key_len), pucSymmKey, puiSymmKeyLen, rv)) return rv;
    bytes session, iv, wrapped;
    // The plain session key is wiped when the call ends. The handle keeps its own copy.
    wipe_on_exit wipe(session);
    if (!random_key(*o->cipher, session, iv)) return SAR_GenRandErr;
    rv = public_encrypt(key.get(), session.data(), session.size(), wrapped);
    if (rv != SAR_OK) return rv;
    SAF_HANDLE h = nullptr;
    rv = add_key(*o, session, &h);
    // The handle is made only after the session key has been encrypted.
    if (rv != SAR_OK) return rv;
    *phKeyHandle = h;
    return put_out(wrapped, pucSymmKey, puiSymmKeyLen);
  });
}

// Opens a session key with the exchange pair of the container named at object creation, using
// `present_key()` rather than an application handle.
SAF_UINT SAF_ImportEncedKey(SAF_HANDLE hSymmKeyObj, const uint8_t* pucSymmKey, SAF_UINT uiSymmKeyLen,
                            SAF_HANDLE* phKeyHandle) {
  return guarded([&]() -> SAF_UINT {
    auto o = find<symm_key_object>(hSymmKeyObj, kind_symm_key);
    if (!o) return SAR_ObjErr;
    // Here only null or empty input is refused; no `input_ok` check is made.
    if (!pucSymmKey || !uiSymmKeyLen || !phKeyHandle) return SAR_IndataErr;
    vkey::key* k = present_key();
    container_key pair;
    SAF_UINT rv = find_container_key(k, reinterpret_cast<const uint8_t*>(o->container.data()),
                                     SAF_UINT(o->container.size()), any_key, pair, vkey::usage_exchange);
    if (rv != SAR_OK) return rv;
    bytes session;
    wipe_on_exit wipe(session);
    // The token decrypts with the exchange pair's row and usage found just above.
    int r = vkey::saf_decrypt(*k, pair.row, pair.usage, input(pucSymmKey, uiSymmKeyLen), session);
    // A decrypted key of the wrong size counts as a decryption failure, the same as bad data. For
    // example, 24 bytes for a cipher with a 16-byte key is refused. Other token codes go through
    // `from_key`.
    if (r == vkey::k_bad_data || (r == vkey::k_ok && session.size() != o->cipher->key_len)) rv = SAR_DecryptErr;
    else if (r != vkey::k_ok) rv = from_key(r);
    else rv = add_key(*o, session, phKeyHandle);
    return rv;
  });
}

// The kind must match, so a key handle passed here fails with `SAR_ObjErr` and is not destroyed.
SAF_UINT SAF_DestroySymmKeyObj(SAF_HANDLE hSymmKeyObj) {
  return guarded([&] { return remove_object(hSymmKeyObj, kind_symm_key) ? SAR_OK : SAR_ObjErr; });
}

// Only objects of kind `kind_key` are removed here.
SAF_UINT SAF_DestroyKeyHandle(SAF_HANDLE hKeyHandle) {
  return guarded([&] { return remove_object(hKeyHandle, kind_key) ? SAR_OK : SAR_ObjErr; });
}

// One-shot encryption; the handle's stream is left as it was.
SAF_UINT SAF_SymmEncrypt(SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,
                         SAF_UINT* puiOutDataLen) {
  return one_shot(hKeyHandle, true, pucInData, uiInDataLen, pucOutData, puiOutDataLen);
}

// One update step of the handle's encrypting stream.
SAF_UINT SAF_SymmEncryptUpdate(SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen,
                               uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return stream(hKeyHandle, true, false, pucInData, uiInDataLen, pucOutData, puiOutDataLen);
}

// Finishes the encrypting stream with no further input.
SAF_UINT SAF_SymmEncryptFinal(SAF_HANDLE hKeyHandle, uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return stream(hKeyHandle, true, true, nullptr, 0, pucOutData, puiOutDataLen);
}

// One-shot decryption from the stored key and IV.
SAF_UINT SAF_SymmDecrypt(SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,
                         SAF_UINT* puiOutDataLen) {
  return one_shot(hKeyHandle, false, pucInData, uiInDataLen, pucOutData, puiOutDataLen);
}

// One update step of the handle's decrypting stream.
SAF_UINT SAF_SymmDecryptUpdate(SAF_HANDLE hKeyHandle, const uint8_t* pucInData, SAF_UINT uiInDataLen,
                               uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return stream(hKeyHandle, false, false, pucInData, uiInDataLen, pucOutData, puiOutDataLen);
}

// Finishes the decrypting stream with no further input.
SAF_UINT SAF_SymmDecryptFinal(SAF_HANDLE hKeyHandle, uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return stream(hKeyHandle, false, true, nullptr, 0, pucOutData, puiOutDataLen);
}

// Encrypts a whole file; for an IV cipher, `pucOptData` is the IV.
SAF_UINT SAF_Ext_SymmEncryptFile(SAF_ULONG ulOption, const uint8_t* pucKey, SAF_ULONG ulKeyLen,
                                 const uint8_t* pucOptData, SAF_ULONG ulOptDataLen, const uint8_t* pucInFile,
                                 SAF_ULONG ulInFileLen, uint8_t* pucOutFile, SAF_ULONG ulOutFileLen) {
  return file_crypt(true, ulOption, pucKey, ulKeyLen, pucOptData, ulOptDataLen, pucInFile, ulInFileLen, pucOutFile,
                    ulOutFileLen);
}

// Decrypts a whole file with the same option, key and IV rules as `SAF_Ext_SymmEncryptFile`.
SAF_UINT SAF_Ext_SymmDecryptFile(SAF_ULONG ulOption, const uint8_t* pucKey, SAF_ULONG ulKeyLen,
                                 const uint8_t* pucOptData, SAF_ULONG ulOptDataLen, const uint8_t* pucInFile,
                                 SAF_ULONG ulInFileLen, uint8_t* pucOutFile, SAF_ULONG ulOutFileLen) {
  return file_crypt(false, ulOption, pucKey, ulKeyLen, pucOptData, ulOptDataLen, pucInFile, ulInFileLen, pucOutFile,
                    ulOutFileLen);
}

}  // extern "C"
