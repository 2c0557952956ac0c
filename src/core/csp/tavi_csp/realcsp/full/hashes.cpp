// Hash objects of the provider core: the CryptoAPI state (new, running, finished) around the hash
// and MAC operation sets, which do the arithmetic in software.
#include <openssl/crypto.h>

#include <cstring>

#include "full_internal.h"
#include "realcsp/devkeyfull.h"

using realcsp::fail;

namespace {

// One row of kHashes: an algorithm id and the length of its value in bits. Each hash object copies
// the bits into hashBits, and every byte length in this file is hashBits / 8. For example, SHA1
// gives 160 / 8 = 20 bytes and CALG_SSL3_SHAMD5 gives 288 / 8 = 36 bytes.
struct hash_row {
  ALG_ID alg;
  uint32_t bits;
};

// The algorithms of hash objects and their value lengths in bits.
const hash_row kHashes[] = {
    {CALG_MD2, 128}, {CALG_MD5, 128}, {CALG_SHA1, 160}, {CALG_MAC, 32}, {CALG_SSL3_SHAMD5, 288}, {CALG_SHA_256, 256},
};

// A linear search of kHashes that returns nullptr for an id not in the table. CreateHash turns
// that into NTE_BAD_ALGID, and SetHashParam turns it into NTE_FAIL.
const hash_row* hash_row_of(ALG_ID alg) {
  for (const auto& r : kHashes)
    if (r.alg == alg) return &r;
  return nullptr;
}

// Stands for the data of an empty update.
const uint8_t kNoData[1] = {0};

// Only keys of these block ciphers can back a CALG_MAC object. CreateHash refuses a key of any
// other algorithm with NTE_BAD_UID.
bool mac_key_alg(ALG_ID a) { return a == CALG_DES || a == CALG_3DES || a == CALG_3DES_112 || a == CALG_RC2; }

// The MAC context from the MAC key's fields as they are now.
int acquire_mac(CSP_HashContext* h) {
  // The key's fields are read when the MAC state is first acquired, not when the hash object is
  // made. So a mode, IV, padding or effective length set on the key between CreateHash and the
  // first data or finish still takes effect. CSP_SetMode turns any mode other than CBC or ECB into
  // 0.
  const CSP_KeyContext* k = h->macKey;
  return h->macOps->Mac_AcquireMacContext(k->key, k->keyLen, k->iv, CSP_SetMode(k->mode), k->modeBits,
                                          k->effectiveKeyLen, k->padding, &h->state);
}

// Releases a running state through the object's own operations.
int release_state(CSP_HashContext* h, void* state) {
  // CreateHash gives an object either hashOps or macOps, never both. Checking hashOps first
  // therefore picks the release that belongs to the state's kind. An object with neither gets -1.
  if (h->hashOps) return h->hashOps->Hash_ReleaseContext(state);
  if (h->macOps) return h->macOps->C_ReleaseContext(state);
  return -1;
}

}  // namespace

// Computes the value into h->value once. Returns 0 on success, -1 when an operation fails and -2
// when the object has no operations (CALG_SSL3_SHAMD5). *failed names the failing step so the
// caller can log it. A finished object returns 0 at once and keeps its value, so reading it again,
// or deriving from it after reading, gives the same bytes.
int CSP_FinishHash(CSP_HashContext* h, const char** failed) {
  // The caller may pass null for failed; the local then takes the message so every failure path
  // can write *failed.
  const char* dummy = nullptr;
  if (!failed) failed = &dummy;
  if (h->finished) return 0;
  if (h->hashOps) {
    // An object that never got data has no state. It is acquired here and fed zero bytes, so
    // Hash_Final gives the hash of the empty message.
    if (!h->state) {
      if (h->hashOps->Hash_AcquireContext(&h->state) != 0) {
        // The state is nulled after a failed acquire so a later finish or HashData tries again and
        // DestroyHash does not release it.
        h->state = nullptr;
        *failed = "******>Hash_AcquireContext";
        return -1;
      }
      if (h->hashOps->Hash_Update(h->state, kNoData, 0) != 0) {
        *failed = "******>Hash_Update";
        return -1;
      }
    }
    if (h->hashOps->Hash_Final(h->state, h->value) != 0) {
      *failed = "******>Hash_Final";
      return -1;
    }
  } else if (h->macOps) {
    // A MAC that got no data is the MAC of the empty message.
    if (!h->state && acquire_mac(h) != 0) {
      h->state = nullptr;
      *failed = "******>Mac_AcquireMacContext";
      return -1;
    }
    // The MAC value is 4 bytes, which matches the 32 bits CALG_MAC has in kHashes and so what
    // GetHashParam copies out.
    uint32_t length = 4;
    if (h->macOps->Mac_Final(h->state, h->value, &length) != 0) {
      *failed = "******>Mac_Final";
      return -1;
    }
  } else {
    *failed = "******>bad alg id";
    return -2;
  }
  // finished is set only after a final succeeds. After a failure the state is kept, and a later
  // call tries again.
  h->finished = 1;
  return 0;
}

// Allocates a zeroed object and chooses its operations. A MAC object keeps the key's pointer and
// gets the MAC set of the key's algorithm; any other algorithm gets its hash set. The state stays
// null until the first data or finish. The handle given back is the object's address.
CSP_FULL_API BOOL DevKeyFullCPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD, HCRYPTHASH* phHash) {
  LOG("--->DevKeyFullCPCreateHash");
  if (realcsp::null_provider(hProv)) return FALSE;
  if (!phHash) return fail(ERROR_INVALID_PARAMETER);
  *phHash = 0;
  const hash_row* row = hash_row_of(Algid);
  if (!row) {
    LOG("******>bad alg id");
    CSP_LogAlgName(Algid);
    return fail(NTE_BAD_ALGID);
  }
  auto* h = static_cast<CSP_HashContext*>(CSP_MALLOC(sizeof(CSP_HashContext)));
  if (!h) {
    LOG("******>TAVIPR_Malloc");
    return fail(NTE_NO_MEMORY);
  }
  // The zeroed memory means state is null, finished is 0 and both operation pointers are null,
  // which the other functions test.
  std::memset(h, 0, sizeof *h);
  h->algId = Algid;
  h->hashBits = row->bits;
  if (Algid == CALG_MD5) LOG("-------->MD5");
  if (Algid == CALG_MAC) {
    // The key handle is the key object's address. It is checked only for null before its algId is
    // read.
    auto* key = reinterpret_cast<CSP_KeyContext*>(hKey);
    const char* refusal = !key ? "******>bad key handler" : !mac_key_alg(key->algId) ? "******>algId" : nullptr;
    if (refusal) {
      LOG(refusal);
      TAVIPR_Free(h);
      return fail(NTE_BAD_UID);
    }
    h->macKey = key;
    h->macOps = csp_mac_set_of(key->algId);
  } else {
    h->hashOps = csp_hash_set_of(Algid);  // none for CALG_SSL3_SHAMD5
  }
  *phHash = reinterpret_cast<HCRYPTHASH>(h);
  return TRUE;
}

// Adds data to an open object, acquiring its state on the first call. After CSP_FinishHash or
// SetHashParam has set finished, the call fails with NTE_BAD_HASH_STATE.
CSP_FULL_API BOOL DevKeyFullCPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD) {
  LOG("--->DevKeyFullCPHashData");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hHash, realcsp::kBadHash)) return FALSE;
  auto* h = reinterpret_cast<CSP_HashContext*>(hHash);
  if (h->finished) {
    LOG("******>hash already finished");
    return fail(NTE_BAD_HASH_STATE);
  }
  // Null data is accepted only with length 0. kNoData then stands in, so the operations never get
  // a null pointer.
  if (dwDataLen && !pbData) return fail(ERROR_INVALID_PARAMETER);
  if (!pbData) pbData = kNoData;
  if (h->hashOps) {
    switch (h->algId) {
      case CALG_MD5: LOG("-------->hash with MD5"); break;
      case CALG_SHA_256: LOG("-------->hash with CALG_SHA_256"); break;
      case CALG_SHA1: LOG("-------->hash with SHA1"); break;
      default: break;
    }
    if (!h->state && h->hashOps->Hash_AcquireContext(&h->state) != 0) {
      h->state = nullptr;
      LOG("******>Hash_AcquireContext");
      return fail(NTE_FAIL);
    }
    if (h->hashOps->Hash_Update(h->state, pbData, dwDataLen) != 0) {
      LOG("******>Hash_Update");
      return fail(NTE_FAIL);
    }
    return TRUE;
  }
  if (h->macOps) {
    if (!h->state && acquire_mac(h) != 0) {
      h->state = nullptr;
      LOG("******>Mac_AcquireMacContext");
      return fail(NTE_FAIL);
    }
    if (h->macOps->Mac_Update(h->state, pbData, dwDataLen) != 0) {
      LOG("******>Mac_Update");
      return fail(NTE_FAIL);
    }
    return TRUE;
  }
  // Reached by objects without operations, such as CALG_SSL3_SHAMD5.
  LOG("******>bad alg id");
  return fail(NTE_BAD_UID);
}

// Always returns FALSE and never calls fail.
CSP_FULL_API BOOL DevKeyFullCPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
  LOG("******>DevKeyFullCPHashSessionKey");
  return FALSE;
}

// Only HP_HASHVAL is handled. It copies hashBits / 8 bytes from pbData into value and marks the
// object finished, so GetHashParam returns these bytes and HashData is refused. For example, a
// SHA1 object takes 20 bytes. A running state is not released here; DestroyHash releases it.
CSP_FULL_API BOOL DevKeyFullCPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                           DWORD) {
  LOG("--->DevKeyFullCPSetHashParam");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hHash, realcsp::kBadHash)) return FALSE;
  auto* h = reinterpret_cast<CSP_HashContext*>(hHash);
  if (dwParam != HP_HASHVAL) {
    LOG_INT("******>bad dwParam", dwParam);
    return fail(NTE_BAD_TYPE);
  }
  LOG("-------->Set HP_HASHVAL");
  if (!hash_row_of(h->algId)) {
    LOG("******>bad dwParam");
    return fail(NTE_FAIL);
  }
  if (!pbData) return fail(ERROR_INVALID_PARAMETER);
  std::memcpy(h->value, pbData, h->hashBits / 8);
  h->finished = 1;
  return TRUE;
}

CSP_FULL_API BOOL DevKeyFullCPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                           DWORD* pdwDataLen, DWORD) {
  LOG("--->DevKeyFullCPGetHashParam");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hHash, realcsp::kBadHash)) return FALSE;
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  auto* h = reinterpret_cast<CSP_HashContext*>(hHash);
  switch (dwParam) {
    case HP_ALGID:
      LOG("-------->Get HP_ALGID");
      return realcsp::put_bytes(&h->algId, sizeof h->algId, pbData, pdwDataLen, "******>need more data");
    case HP_HASHSIZE: {
      const uint32_t size = h->hashBits / 8;
      return realcsp::put_bytes(&size, sizeof size, pbData, pdwDataLen, "******>need more data");
    }
    case HP_HASHVAL: {
      const uint32_t size = h->hashBits / 8;
      // For a length query or a short buffer, put_bytes gets the size without the object being
      // finished. So asking for the length does not close the object to more data.
      if (!pbData || *pdwDataLen < size) return realcsp::put_bytes(h->value, size, pbData, pdwDataLen,
                                                                   "******>need more data");
      // This is checked before finishing, so an object without operations fails with NTE_BAD_UID
      // and never reaches CSP_FinishHash's -2.
      if (!h->hashOps && !h->macOps) {
        LOG("******>bad alg id");
        return fail(NTE_BAD_UID);
      }
      const char* failed = nullptr;
      // The first full read finishes the object. After that, HashData is refused and later reads
      // return the same value.
      if (CSP_FinishHash(h, &failed) != 0) {
        LOG(failed);
        return fail(NTE_FAIL);
      }
      // No message is passed because the buffer is already known to hold size bytes.
      return realcsp::put_bytes(h->value, size, pbData, pdwDataLen, nullptr);
    }
    default:
      LOG_INT("******>bad dwParam", dwParam);
      return fail(NTE_BAD_TYPE);
  }
}

// Releases the running state through the object's operations, then wipes and frees the object. If
// the release fails, the object is not freed and FALSE is returned. A MAC object's key is only
// pointed to, so it is not freed here.
CSP_FULL_API BOOL DevKeyFullCPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  LOG("--->DevKeyFullCPDestroyHash");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hHash, realcsp::kBadHash)) return FALSE;
  auto* h = reinterpret_cast<CSP_HashContext*>(hHash);
  if (h->state && release_state(h, h->state) != 0) {
    LOG("******>Hash_ReleaseContext");
    return fail(NTE_FAIL);
  }
  // The wipe clears the value and the state pointer before the memory is given back.
  OPENSSL_cleanse(h, sizeof *h);
  TAVIPR_Free(h);
  return TRUE;
}

// The copy shares the operation sets and the MAC key pointer, and it takes the value and finished
// flag as they are. A running state is duplicated through the operations, so the two objects go on
// independently.
CSP_FULL_API BOOL DevKeyFullCPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD*, DWORD, HCRYPTHASH* phHash) {
  LOG("--->DevKeyFullCPDuplicateHash");
  if (realcsp::null_provider(hProv) || realcsp::null_object(hHash, realcsp::kBadHash)) return FALSE;
  if (!phHash) return fail(ERROR_INVALID_PARAMETER);
  *phHash = 0;
  auto* h = reinterpret_cast<CSP_HashContext*>(hHash);
  auto* copy = static_cast<CSP_HashContext*>(CSP_MALLOC(sizeof(CSP_HashContext)));
  if (!copy) {
    LOG("******>TAVIPR_Malloc");
    return fail(NTE_NO_MEMORY);
  }
  *copy = *h;
  // The state is cleared before duplication, so the failure path can free the copy without
  // touching the original's state.
  copy->state = nullptr;
  if (h->state) {
    // A state is only ever acquired through hashOps or macOps, so an object with a state always
    // has one of them.
    const int r = h->hashOps ? h->hashOps->Hash_DuplicateContext(h->state, &copy->state)
                             : h->macOps->C_DuplicateContext(h->state, &copy->state);
    if (r != 0) {
      LOG("******>Hash_DuplicateContext");
      TAVIPR_Free(copy);
      return fail(NTE_FAIL);
    }
  }
  *phHash = reinterpret_cast<HCRYPTHASH>(copy);
  return TRUE;
}
