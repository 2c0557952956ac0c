// Exports that need no key: Base64 (one shot and objects), random numbers and hashes.
#include <openssl/rand.h>

#include "call.h"
#include "objects.h"

using namespace tavi_saf;

namespace {

// Shared by EncodeUpdate and EncodeFinal: an update encodes in and emits the text ready so far,
// while final ignores in and n and asks the encoder for its closing text.
SAF_UINT encode_step(SAF_HANDLE h, uint8_t* out, SAF_UINT* len, const uint8_t* in, size_t n, bool final) {
  return guarded([&]() -> SAF_UINT {
    // The handle must name a live object of the Base64 kind; a hash object's handle here gives
    // SAR_ObjErr.
    auto o = find<base64_object>(h, kind_base64);
    if (!o) return SAR_ObjErr;
    // n always comes from a SAF_UINT in the callers, so the cast loses nothing.
    if (!input_ok(in, SAF_UINT(n))) return SAR_IndataErr;
    // stream_step runs the step on the object's encoder state and delivers what it produced
    // through out and len.
    return stream_step(o->enc, out, len, [&](b64_encoder& s, tavi_saf::bytes& produced) {
      std::string t;
      if (final) b64_encode_final(s, t);
      else b64_encode_update(s, in, n, t);
      // The encoder yields text; it is copied into bytes for stream_step.
      produced.assign(t.begin(), t.end());
      return SAR_OK;
    });
  });
}

// Mirror of encode_step on the object's separate decoder state, so encoding and decoding on one
// object keep their own progress.
SAF_UINT decode_step(SAF_HANDLE h, uint8_t* out, SAF_UINT* len, const uint8_t* in, size_t n, bool final) {
  return guarded([&]() -> SAF_UINT {
    auto o = find<base64_object>(h, kind_base64);
    if (!o) return SAR_ObjErr;
    if (!input_ok(in, SAF_UINT(n))) return SAR_IndataErr;
    return stream_step(o->dec, out, len, [&](b64_decoder& s, tavi_saf::bytes& produced) {
      // Malformed Base64, in an update or at the end, becomes SAR_IndataErr.
      bool ok = final ? b64_decode_final(s, produced) : b64_decode_update(s, in, n, produced);
      return ok ? SAR_OK : SAR_IndataErr;
    });
  });
}

// A hash of a known size: the length is answered before any work; the digest is made only when
// it can be delivered.
template <class Make>
SAF_UINT digest_out(size_t size, uint8_t* out, SAF_UINT* len, Make make) {
  SAF_UINT rv = SAR_OK;
  // When the length alone answers the call, make never runs, so for SAF_HashFinal a size query
  // leaves the hash object unfinished and the call can be repeated with a buffer.
  if (answered_by_room(size, out, len, rv)) return rv;
  tavi_saf::bytes digest;
  rv = make(digest);
  return rv == SAR_OK ? put_out(digest, out, len) : rv;
}

}  // namespace

extern "C" {

SAF_UINT SAF_Base64_Encode(const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,
                           SAF_UINT* puiOutDataLen) {
  return guarded([&]() -> SAF_UINT {
    // One shot: the whole input is encoded and copied out in a single call, with no object kept.
    if (!input_ok(pucInData, uiInDataLen)) return SAR_IndataErr;
    return put_out(b64_encode(pucInData, uiInDataLen), pucOutData, puiOutDataLen);
  });
}

SAF_UINT SAF_Base64_Decode(const uint8_t* pucInData, SAF_UINT uiInDataLen, uint8_t* pucOutData,
                           SAF_UINT* puiOutDataLen) {
  return guarded([&]() -> SAF_UINT {
    tavi_saf::bytes out;
    // Bad input buffers and undecodable text both give SAR_IndataErr.
    if (!input_ok(pucInData, uiInDataLen) || !b64_decode(pucInData, uiInDataLen, out)) return SAR_IndataErr;
    return put_out(out, pucOutData, puiOutDataLen);
  });
}

SAF_UINT SAF_Base64_CreateBase64Obj(SAF_HANDLE* phBase64Obj) {
  return guarded([&]() -> SAF_UINT {
    if (!phBase64Obj) return SAR_IndataErr;
    // The registry owns the object from here; a zero handle means it could not be added.
    SAF_HANDLE h = add_object(kind_base64, std::make_unique<base64_object>());
    if (!h) return SAR_MemoryErr;
    *phBase64Obj = h;
    return SAR_OK;
  });
}

SAF_UINT SAF_Base64_DestroyBase64Obj(SAF_HANDLE hBase64Obj) {
  // Fails with SAR_ObjErr for an unknown handle or a handle of another kind.
  return guarded([&] { return remove_object(hBase64Obj, kind_base64) ? SAR_OK : SAR_ObjErr; });
}

SAF_UINT SAF_Base64_EncodeUpdate(SAF_HANDLE hBase64Obj, const uint8_t* pucInData, SAF_UINT uiInDataLen,
                                 uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return encode_step(hBase64Obj, pucOutData, puiOutDataLen, pucInData, uiInDataLen, false);
}

SAF_UINT SAF_Base64_EncodeFinal(SAF_HANDLE hBase64Obj, uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  // Final has no input, so null and 0 are passed.
  return encode_step(hBase64Obj, pucOutData, puiOutDataLen, nullptr, 0, true);
}

SAF_UINT SAF_Base64_DecodeUpdate(SAF_HANDLE hBase64Obj, const uint8_t* pucInData, SAF_UINT uiInDataLen,
                                 uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return decode_step(hBase64Obj, pucOutData, puiOutDataLen, pucInData, uiInDataLen, false);
}

SAF_UINT SAF_Base64_DecodeFinal(SAF_HANDLE hBase64Obj, uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return decode_step(hBase64Obj, pucOutData, puiOutDataLen, nullptr, 0, true);
}

SAF_UINT SAF_GenRandom(SAF_UINT uiRandLen, uint8_t* pucRand) {
  return guarded([&]() -> SAF_UINT {
    // Asking for zero bytes succeeds at once, even with a null buffer.
    if (uiRandLen == 0) return SAR_OK;
    // RAND_bytes takes an int length, so anything above INT32_MAX is refused rather than cast
    // down.
    if (!pucRand || uiRandLen > INT32_MAX) return SAR_IndataErr;
    // RAND_bytes returns 1 only on success; any other value becomes SAR_GenRandErr.
    return RAND_bytes(pucRand, int(uiRandLen)) == 1 ? SAR_OK : SAR_GenRandErr;
  });
}

SAF_UINT SAF_Hash(SAF_UINT uiAlgoType, const uint8_t* pucInData, SAF_UINT uiInDataLen, const uint8_t* pucPublicKey,
                  SAF_UINT uiPublicKeyLen, const uint8_t* pucID, SAF_UINT uiIDLen, uint8_t* pucOutData,
                  SAF_UINT* puiOutDataLen) {
  return guarded([&]() -> SAF_UINT {
    if (!input_ok(pucInData, uiInDataLen) || !input_ok(pucPublicKey, uiPublicKeyLen) || !input_ok(pucID, uiIDLen))
      return SAR_IndataErr;
    hasher h;
    // The hasher is started first so its digest size is known for the length answer; an
    // unsupported algorithm or bad key fails here.
    SAF_UINT rv = h.start(uiAlgoType, pucPublicKey, uiPublicKeyLen, pucID, uiIDLen);
    if (rv != SAR_OK) return rv;
    return digest_out(h.size(), pucOutData, puiOutDataLen, [&](tavi_saf::bytes& d) {
      // The data is hashed only when the digest can be delivered, so a length-only call does no
      // hashing.
      return h.update(pucInData, uiInDataLen) && h.finish(d) ? SAR_OK : SAR_UnknownErr;
    });
  });
}

SAF_UINT SAF_CreateHashObj(SAF_HANDLE* phHashObj, SAF_UINT uiAlgorithmType, const uint8_t* pucPublicKey,
                           SAF_UINT uiPublicKeyLen, const uint8_t* pucID, SAF_UINT uiIDLen) {
  return guarded([&]() -> SAF_UINT {
    if (!phHashObj || !input_ok(pucPublicKey, uiPublicKeyLen) || !input_ok(pucID, uiIDLen)) return SAR_IndataErr;
    auto o = std::make_unique<hash_object>();
    // Starting before registering means a failed start leaves no object behind.
    SAF_UINT rv = o->h.start(uiAlgorithmType, pucPublicKey, uiPublicKeyLen, pucID, uiIDLen);
    if (rv != SAR_OK) return rv;
    SAF_HANDLE h = add_object(kind_hash, std::move(o));
    if (!h) return SAR_MemoryErr;
    *phHashObj = h;
    return SAR_OK;
  });
}

SAF_UINT SAF_DestroyHashObj(SAF_HANDLE hHashObj) {
  return guarded([&] { return remove_object(hHashObj, kind_hash) ? SAR_OK : SAR_ObjErr; });
}

SAF_UINT SAF_HashUpdate(SAF_HANDLE hHashObj, const uint8_t* pucInData, SAF_UINT uiInDataLen) {
  return guarded([&]() -> SAF_UINT {
    auto o = find<hash_object>(hHashObj, kind_hash);
    if (!o) return SAR_ObjErr;
    if (!input_ok(pucInData, uiInDataLen)) return SAR_IndataErr;
    // A failure inside the hasher becomes SAR_UnknownErr.
    return o->h.update(pucInData, uiInDataLen) ? SAR_OK : SAR_UnknownErr;
  });
}

SAF_UINT SAF_HashFinal(SAF_HANDLE hHashObj, uint8_t* pucOutData, SAF_UINT* puiOutDataLen) {
  return guarded([&]() -> SAF_UINT {
    auto o = find<hash_object>(hHashObj, kind_hash);
    if (!o) return SAR_ObjErr;
    // The hash is finished only when there is room for the digest; see digest_out.
    return digest_out(o->h.size(), pucOutData, puiOutDataLen,
                      [&](tavi_saf::bytes& d) { return o->h.finish(d) ? SAR_OK : SAR_UnknownErr; });
  });
}

SAF_UINT SAF_Ext_HashFile(SAF_ULONG ulAlgoType, const uint8_t* pucPublicKey, SAF_ULONG ulPublicKeyLen,
                          const uint8_t* pucID, SAF_ULONG ulIDLen, const uint8_t* pucInFile, SAF_ULONG ulInFileLen,
                          uint8_t* pucOutData, SAF_ULONG* pulOutDataLen) {
  return guarded([&]() -> SAF_UINT {
    if (!input_ok(pucPublicKey, ulPublicKeyLen) || !input_ok(pucID, ulIDLen) || !input_ok(pucInFile, ulInFileLen))
      return SAR_IndataErr;
    hasher h;
    SAF_UINT rv = h.start(ulAlgoType, pucPublicKey, ulPublicKeyLen, pucID, ulIDLen);
    if (rv != SAR_OK) return rv;
    // The file name is turned into a native path; an empty result is SAR_FileErr before anything
    // is read.
    std::string path = native_path(text(pucInFile, ulInFileLen));
    if (path.empty()) return SAR_FileErr;
    return digest_out(h.size(), pucOutData, pulOutDataLen, [&](tavi_saf::bytes& d) {
      SAF_UINT r = h.update_file(path);
      // A file error from update_file is returned unchanged; otherwise the digest is finished.
      return r != SAR_OK ? r : h.finish(d) ? SAR_OK : SAR_UnknownErr;
    });
  });
}

}  // extern "C"
