// PKCS #7 messages handed to the verifier and the decrypter: any bytes are refused or read within
// their length. The decrypter gets no store, so no provider is reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "winport/cryptmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<BYTE> blob(data, data + size);  // exactly the input, so reads past it are caught
  CRYPT_VERIFY_MESSAGE_PARA v{};
  v.cbSize = sizeof v;
  v.dwMsgAndCertEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
  DWORD n = 0;
  PCCERT_CONTEXT signer = nullptr;
  if (CryptVerifyMessageSignature(&v, 0, blob.data(), DWORD(blob.size()), nullptr, &n, &signer) && signer)
    CertFreeCertificateContext(signer);
  CRYPT_DECRYPT_MESSAGE_PARA d{};
  d.cbSize = sizeof d;
  d.dwMsgAndCertEncodingType = v.dwMsgAndCertEncodingType;
  n = 0;
  CryptDecryptMessage(&d, blob.data(), DWORD(blob.size()), nullptr, &n, nullptr);
  return 0;
}
