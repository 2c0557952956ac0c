// Provider parameters of the provider core: names, numbers, the two algorithm enumerations and the
// enumeration of the containers on the key; the PIN and the PFX import as parameters to set.
#include <cstring>

#include "full_internal.h"
#include "realcsp/devkeyfull.h"

using realcsp::fail;

namespace {

// The size every PP_ENUMCONTAINERS answer reports.
constexpr uint32_t kContainerAnswer = 260;

// Pairs a provider parameter with the line GetProvParam logs for it. It is used only for logging.
struct param_name {
  DWORD param;
  const char* log;
};

const param_name kNames[] = {
    {PP_ENUMALGS, "-------->get PP_ENUMALGS"},
    {PP_ENUMCONTAINERS, "-------->get PP_ENUMCONTAINERS"},
    {PP_IMPTYPE, "-------->get PP_IMPTYPE"},
    {PP_NAME, "-------->get PP_NAME"},
    {PP_VERSION, "-------->get PP_VERSION"},
    {PP_CONTAINER, "-------->get PP_CONTAINER"},
    {PP_KEYSET_SEC_DESCR, "-------->get PP_KEYSET_SEC_DESCR"},
    {PP_PROVTYPE, "-------->get PP_PROVTYPE"},
    {PP_ENUMALGS_EX, "-------->get PP_ENUMALGS_EX"},
    {PP_KEYSET_TYPE, "-------->get PP_KEYSET_TYPE"},
    {PP_SIG_KEYSIZE_INC, "-------->get PP_SIG_KEYSIZE_INC"},
    {PP_KEYX_KEYSIZE_INC, "-------->get PP_KEYX_KEYSIZE_INC"},
    {PP_UNIQUE_CONTAINER, "-------->get PP_UNIQUE_CONTAINER"},
    {PP_USE_HARDWARE_RNG, "-------->get PP_USE_HARDWARE_RNG"},
    {PP_KEYSPEC, "-------->get PP_KEYSPEC"},
};

BOOL put_u32(uint32_t value, BYTE* data, DWORD* len) {
  return realcsp::put_bytes(&value, sizeof value, data, len, "******>need more data");
}

// The terminating NUL is counted and copied with the text.
BOOL put_text(const char* text, BYTE* data, DWORD* len) {
  return realcsp::put_bytes(text, uint32_t(std::strlen(text) + 1), data, len, "******>need more data");
}

// One step of an algorithm enumeration over `count` rows of `size` bytes: the cursor and the
// length protocol; `write` puts the row at the cursor into data and says how many bytes it needs.
template <class Need, class Write>
BOOL enumerate(uint32_t& cursor, uint32_t count, uint32_t size, DWORD flags, BYTE* data, DWORD* len, Need need,
               Write write) {
  // CRYPT_FIRST always restarts at row 0. A call past the last row resets the cursor, sets *len to
  // 0 and fails with ERROR_NO_MORE_ITEMS, so the next call without CRYPT_FIRST starts over.
  if (flags & CRYPT_FIRST) {
    LOG("-------->CRYPT_FIRST");
    cursor = 0;
  } else if (cursor >= count) {
    cursor = 0;
    LOG("******>ERROR_NO_MORE_ITEMS");
    *len = 0;
    return fail(ERROR_NO_MORE_ITEMS);
  }
  // A length query reports the full row size and leaves the cursor where it is.
  if (!data) {
    LOG("-------->get rtn length");
    *len = size;
    return TRUE;
  }
  LOG_INT("-------->the in length=", *len);
  // need can be smaller than size, so a buffer shorter than the full structure can still take a
  // row. *len reports size on success as well as on ERROR_MORE_DATA.
  if (*len < need(cursor)) {
    LOG("******>need more data");
    *len = size;
    return fail(ERROR_MORE_DATA);
  }
  write(cursor, data);
  *len = size;
  ++cursor;
  return TRUE;
}

// Walks the container numbers loaded at CRYPT_FIRST, using ctx's cursor. It gives one name per
// call and reports the same length protocol as enumerate.
BOOL enum_containers(CSP_ProvContext* ctx, DWORD flags, BYTE* data, DWORD* len) {
  if (flags & CRYPT_FIRST) {
    LOG("-------->CRYPT_FIRST");
    ctx->containerCursor = 0;
    // Only CRYPT_FIRST reloads the list of container numbers. An empty list, or a failed load,
    // fails with ERROR_NO_MORE_ITEMS.
    if (CSP_Get_AllContainerNoArray(ctx) != 1 || ctx->containerCount == 0) {
      if (ctx->containerCount == 0) LOG("******>ERROR_NO_MORE_ITEMS");
      else LOG("******>CSP_Get_AllContainerNoArray");
      return fail(ERROR_NO_MORE_ITEMS);
    }
  } else if (ctx->containerCursor >= ctx->containerCount) {
    ctx->containerCursor = 0;
    LOG("******>ERROR_NO_MORE_ITEMS");
    *len = 0;
    return fail(ERROR_NO_MORE_ITEMS);
  }
  if (!data) {
    *len = kContainerAnswer;
    return TRUE;
  }
  for (uint32_t i = ctx->containerCursor; i < ctx->containerCount; ++i) {
    CSP_ContainerInfo record;
    // A record that cannot be read is skipped, and the walk goes on to the next number.
    if (Get_ContainerInfo_By_No(ctx, i, &record) != 1) continue;
    const uint32_t need = uint32_t(std::strlen(record.szContainer)) + 1;
    // The name must fit the caller's buffer; the cursor stays for a retry.
    if (*len < need) {
      LOG("******>need more data");
      *len = kContainerAnswer;
      return fail(ERROR_MORE_DATA);
    }
    std::memcpy(data, record.szContainer, need);
    *len = *len < kContainerAnswer ? need : kContainerAnswer;
    ctx->containerCursor = i + 1;
    return TRUE;
  }
  // Every remaining record failed to read, so the enumeration ends and the cursor goes back to 0.
  ctx->containerCursor = 0;
  LOG("******>ERROR_NO_MORE_ITEMS");
  *len = 0;
  return fail(ERROR_NO_MORE_ITEMS);
}

}  // namespace

CSP_FULL_API BOOL DevKeyFullCPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                           DWORD dwFlags) {
  LOG("--->DevKeyFullCPGetProvParam");
  if (!hProv) {
    LOG("******>bad CSP handler");
    return fail(NTE_BAD_UID);
  }
  if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  for (const auto& n : kNames)
    if (n.param == dwParam) LOG(n.log);
  switch (dwParam) {
    case PP_ENUMALGS:
      return enumerate(
          ctx->algCursor, ctx->algCount, sizeof(PROV_ENUMALGS), dwFlags, pbData, pdwDataLen,
          [&](uint32_t row) { return 12 + ctx->algs[row].dwNameLen; },
          [&](uint32_t row, BYTE* out) { std::memcpy(out, &ctx->algs[row], 12 + ctx->algs[row].dwNameLen); });
    case PP_ENUMALGS_EX:
      return enumerate(
          ctx->algExCursor, ctx->algCount, sizeof(PROV_ENUMALGS_EX), dwFlags, pbData, pdwDataLen,
          [](uint32_t) { return uint32_t(sizeof(PROV_ENUMALGS_EX)); },
          [&](uint32_t row, BYTE* out) { std::memcpy(out, &ctx->algsEx[row], sizeof(PROV_ENUMALGS_EX)); });
    case PP_ENUMCONTAINERS: return enum_containers(ctx, dwFlags, pbData, pdwDataLen);
    case PP_IMPTYPE: LOG_INT("PP_IMPTYPE = ", ctx->impType); return put_u32(ctx->impType, pbData, pdwDataLen);
    case PP_NAME: return put_text(ctx->szProvName, pbData, pdwDataLen);
    case PP_VERSION: return put_u32(ctx->version, pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      // An empty container name answers with CSP_DEFAULT_CONTAINER.
      return put_text(ctx->szContainer[0] ? ctx->szContainer : CSP_DEFAULT_CONTAINER, pbData, pdwDataLen);
    case PP_KEYSET_SEC_DESCR:
      if (dwFlags & 0x1) LOG("-------->get OWNER_SECURITY_INFORMATION");
      if (dwFlags & 0x2) LOG("-------->get GROUP_SECURITY_INFORMATION");
      if (dwFlags & 0x4) LOG("-------->get DACL_SECURITY_INFORMATION");
      if (dwFlags & 0x8) LOG("-------->get SACL_SECURITY_INFORMATION");
      // After its flags are logged, the security descriptor is answered like PP_KEYSET_TYPE, with
      // 0.
      [[fallthrough]];
    case PP_KEYSET_TYPE: LOG_INT("PP_KEYSET_TYPE = ", 0); return put_u32(0, pbData, pdwDataLen);
    case PP_PROVTYPE: return put_u32(ctx->provType, pbData, pdwDataLen);
    case PP_SIG_KEYSIZE_INC: return put_u32(ctx->sigKeySizeInc, pbData, pdwDataLen);
    case PP_KEYX_KEYSIZE_INC: return put_u32(ctx->keyxKeySizeInc, pbData, pdwDataLen);
    // Succeeds without writing anything or changing *pdwDataLen.
    case PP_USE_HARDWARE_RNG: return TRUE;
    case PP_KEYSPEC: return put_u32(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
    default:
      LOG_INT("******>bad dwParam type:", dwParam);
      *pdwDataLen = 0;
      return fail(NTE_BAD_TYPE);
  }
}

// Only the PIN parameters and the PFX import are carried out, and each needs pbData.
// PP_KEYSET_SEC_DESCR is logged and then fails with NTE_BAD_TYPE like any other parameter.
CSP_FULL_API BOOL DevKeyFullCPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD) {
  LOG("--->DevKeyFullCPSetProvParam");
  if (realcsp::null_provider(hProv)) return FALSE;
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  switch (dwParam) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
      if (!pbData) return fail(ERROR_INVALID_PARAMETER);
      return CSP_SetPinParam(ctx, pbData);
    case CSP_PARAM_PFX:
      if (!pbData) return fail(ERROR_INVALID_PARAMETER);
      return CSP_ImportPfx(ctx, pbData);
    case PP_KEYSET_SEC_DESCR:
      LOG("-------->set PP_KEYSET_SEC_DESCR");
      LOG("******>set PP_KEYSET_SEC_DESCR");
      break;
    default: break;
  }
  LOG_INT("******>bad dwParam", dwParam);
  return fail(NTE_BAD_TYPE);
}
