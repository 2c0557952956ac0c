// Items 26 to 29: PKCS #7 signature, verification, envelope and decryption through the CryptoAPI
// with the key's certificates as registered in the user's store.
#include <vector>

#include "KeyCheck.h"
#include "KeyCheckRun.h"
#include "winport/cryptmsg.h"
#include "winport/error.h"

namespace {

constexpr DWORD kEncoding = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;

// Size query, then the output into a buffer of that size.
template <class Call>
bool Sized(std::vector<BYTE>& out, Call call) {
  DWORD len = 0;
  if (!call(nullptr, &len)) return false;
  out.assign(len, 0);
  if (!call(out.data(), &len)) return false;
  out.resize(len);
  return true;
}

}  // namespace

void KeyCheck::CryptoApiItems(Run& run) {
  // The store's own contexts: they carry the key-provider property the registration gave them.
  PCCERT_CONTEXT sig = run.sig_registered, enc = run.enc_registered;
  BYTE data[256] = "TAVI_TEST_DATA";
  DWORD data_len = 14;

  // 26 and 27: an attached signature with the registered signing certificate, then its check.
  std::vector<BYTE> message;
  CRYPT_SIGN_MESSAGE_PARA sign{};
  sign.cbSize = sizeof sign;
  sign.dwMsgEncodingType = kEncoding;
  sign.pSigningCert = sig;
  sign.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.840.113549.1.1.5");
  sign.cMsgCert = 1;
  sign.rgpMsgCert = &sig;
  const BYTE* parts[] = {data};
  DWORD sizes[] = {data_len};
  bool signed_ok = sig && Sized(message, [&](BYTE* out, DWORD* len) {
                     return CryptSignMessage(&sign, FALSE, 1, parts, sizes, out, len) != FALSE;
                   });
  if (signed_ok) {
    Line(L"第26项[使用注册的签名证书进行PKCS#7签名]测试成功!", true);
    CRYPT_VERIFY_MESSAGE_PARA verify{};
    verify.cbSize = sizeof verify;
    verify.dwMsgAndCertEncodingType = kEncoding;
    std::vector<BYTE> content;
    if (Sized(content, [&](BYTE* out, DWORD* len) {
          return CryptVerifyMessageSignature(&verify, 0, message.data(), DWORD(message.size()), out, len, nullptr) !=
                 FALSE;
        }))
      Line(L"第27项[使用注册的签名证书进行PKCS#7验签]测试成功!", true);
    else
      AppendOutput(L"使用注册的签名证书进行PKCS#7验签失败!");
  } else {
    AppendOutput(L"使用注册的签名证书进行PKCS#7签名失败!");
  }

  // 28 and 29: an envelope for the registered encryption certificate, opened through the store.
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, 0) &&
      (GetLastError() != DWORD(NTE_BAD_KEYSET) ||
       !CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)))
    prov = 0;
  std::vector<BYTE> envelope;
  CRYPT_ENCRYPT_MESSAGE_PARA seal{};
  seal.cbSize = sizeof seal;
  seal.dwMsgEncodingType = kEncoding;
  seal.hCryptProv = prov;
  seal.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>("1.2.840.113549.3.7");
  PCCERT_CONTEXT recipients[] = {enc};
  bool sealed = prov && enc && Sized(envelope, [&](BYTE* out, DWORD* len) {
                  return CryptEncryptMessage(&seal, 1, recipients, data, data_len, out, len) != FALSE;
                });
  if (prov) CryptReleaseContext(prov, 0);
  if (!sealed) {
    AppendOutput(L"使用注册的加密证书进行PKCS#7加密失败!");
    return;
  }
  Line(L"第28项[使用注册的加密证书进行PKCS#7加密]测试成功!", true);
  HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
  CRYPT_DECRYPT_MESSAGE_PARA open{};
  open.cbSize = sizeof open;
  open.dwMsgAndCertEncodingType = kEncoding;
  open.cCertStore = 1;
  open.rghCertStore = &store;
  std::vector<BYTE> plain;
  bool opened = store && Sized(plain, [&](BYTE* out, DWORD* len) {
                  return CryptDecryptMessage(&open, envelope.data(), DWORD(envelope.size()), out, len, nullptr) != FALSE;
                });
  if (store) CertCloseStore(store, 0);
  if (opened)
    Line(L"第29项[使用注册的加密证书进行PKCS#7解密]测试成功!", true);
  else
    AppendOutput(L"使用注册的加密证书进行PKCS#7解密失败!");
}
