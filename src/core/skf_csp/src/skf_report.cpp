// Signatures made with Microsoft-held keys through Microsoft's AES provider go to the
// user-action log; the outcome never changes the signature's result.
#include "skf_internal.h"
#include "tavi_ua.h"

namespace skf {

void report_signature(const BYTE* hash, ULONG hash_len, const BYTE* signature, ULONG sig_len) {
  int urv = tvua_add_sign_action(-1, "CryptSignHash_SKF", nullptr, 1, 4, hash, hash_len, signature, sig_len, 0, nullptr);
  if (urv != 0) SKF_LOG("SKF_RSASignData->tvua_add_sign_action urv = %d\n", urv);
}

}  // namespace skf
