// The provider core's handshake and its context entry points: acquire (open, create, delete a
// container, or a verify context) and release.
#include <cstdio>
#include <cstring>
#include <string>

#include "full_internal.h"
#include "realcsp/devkeyfull.h"
#include "realcsp/handshake.h"
#include "realcsp/keylib.h"
#include "tavi_ua.h"
#include "velora/xstring.h"
#include "winport/module.h"

namespace realcsp {

// Creates, hands out and frees provider contexts. Acquire allocates a zeroed context, creates its
// device mutex, fills in fixed provider properties and algorithm tables, then deletes, creates or
// opens the named container. The context's address becomes the HCRYPTPROV handle. Every failure
// after allocation goes through drop_context, which destroys the mutex and frees the memory, so no
// half-built handle escapes; release undoes the same steps for a live handle. The helpers at the
// top serve logging, the handshake token's folder and the length protocol used by other entry
// points.
std::string module_folder() { return winport::image_folder_of(reinterpret_cast<const void*>(&module_folder)); }

// Example: a handle at address 0x1A2B prints as 00001A2B, padded to at least eight hex digits.
std::string handle_text(const void* handle) {
  return xstr_format("%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
}

// Example: need 20 with *len 16 gives ERROR_MORE_DATA and *len 20; with *len 32 it copies 20 bytes
// and sets *len to 20.
BOOL put_bytes(const void* src, uint32_t need, BYTE* data, DWORD* len, const char* short_log) {
  if (!len) return fail(ERROR_INVALID_PARAMETER);
  if (!data) {
    *len = need;
    return TRUE;
  }
  if (*len < need) {
    if (short_log) LOG(short_log);
    *len = need;
    return fail(ERROR_MORE_DATA);
  }
  // With need 0 nothing is copied, so src is not read.
  if (need) std::memcpy(data, src, need);
  *len = need;
  return TRUE;
}

}  // namespace realcsp

using realcsp::fail;

namespace {

// Names are copied with snprintf, so an overlong name is cut to the field and stays terminated; a
// null container leaves szContainer as zeroed by the caller's memset.
void fill_context(CSP_ProvContext* ctx, LPCSTR container, DWORD flags) {
  std::snprintf(ctx->szProvName, sizeof ctx->szProvName, "%s", CSP_PROVIDER_NAME);
  if (container) std::snprintf(ctx->szContainer, sizeof ctx->szContainer, "%s", container);
  ctx->version = 0x100;
  ctx->sigKeySizeInc = 0;
  ctx->keyxKeySizeInc = 0;
  ctx->impType = CRYPT_IMPL_HARDWARE;
  ctx->provType = PROV_RSA_FULL;
  std::memcpy(ctx->algs, g_cspAlgs, sizeof g_cspAlgs);
  std::memcpy(ctx->algsEx, g_cspAlgsEx, sizeof g_cspAlgsEx);
  ctx->algCount = CSP_ALG_COUNT;
  ctx->silent = (flags & CRYPT_SILENT) ? 1 : 0;
  if (flags & CRYPT_VERIFYCONTEXT) {
    ctx->verifyContext = 1;
    LOG("-------->CRYPT_VERIFYCONTEXT");
  } else {
    LOG("-------->need access private key");
  }
}

// The failure path after the context exists: its lock destroyed (a failure turns the error into
// NTE_FAIL), the context freed once, no handle.
BOOL drop_context(CSP_ProvContext* ctx, HCRYPTPROV* phProv, HRESULT code) {
  if (ctx->lock && TAVIIC_DestroyMutex(ctx->lock) != 0) {
    LOG("******>TAVIIC_DestroyMutex");
    code = NTE_FAIL;
  }
  ctx->lock = nullptr;
  // The context is wiped before freeing so its contents do not remain in released memory.
  std::memset(ctx, 0, sizeof *ctx);
  TAVIPR_Free(ctx);
  *phProv = 0;
  return fail(code);
}

BOOL hand_out(CSP_ProvContext* ctx, HCRYPTPROV* phProv) {
  *phProv = reinterpret_cast<HCRYPTPROV>(ctx);
  LOG_STR("-------->DevKeyFullCPAcquireContext:", realcsp::handle_text(ctx).c_str());
  tvua_get_client_info();
  return TRUE;
}

}  // namespace

// The buffer must hold kHandshakeTokenLength + 1 bytes, since the whole array is copied; the
// result is 1 either way, and a failed token is only logged.
CSP_FULL_API int DevKeyFullVerifyModule(char* buffer) {
  char token[realcsp::kHandshakeTokenLength + 1];
  if (!realcsp::handshake_token(realcsp::module_folder(), token)) LOG("******>handshake token setting");
  if (buffer) std::memcpy(buffer, token, sizeof token);
  LOG("-------->okook");
  return 1;
}

CSP_FULL_API BOOL DevKeyFullCPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                                             PVTableProvStruc) {
  CSP_LogLine(CSP_LOG_INFO, __FILE_NAME__, __LINE__, "DevKeyFullCPAcquireContext szContainer:%s  dwFlags:0x%08X\n",
              szContainer ? szContainer : "(null)", dwFlags);
  if (!phProv) return fail(ERROR_INVALID_PARAMETER);
  dwFlags &= ~0x00100000u;
  // The device-side name: the caller's name cut at "_MOBILE", which also switches mobile mode.
  std::string device_name = CSP_DEFAULT_CONTAINER;
  if (szContainer) {
    // Example: "Work_MOBILE1" gives the device name "Work" and turns mobile mode on, while "Work"
    // stays whole and turns it off; this is set before any flag check can fail.
    const char* mobile = std::strstr(szContainer, "_MOBILE");
    device_name = mobile ? std::string(szContainer, size_t(mobile - szContainer)) : std::string(szContainer);
    CSP_SetMobileMode(mobile ? 1 : 0);
  } else {
    LOG("-------->container is null");
  }
  if ((dwFlags & CRYPT_DELETEKEYSET) && (dwFlags & CRYPT_NEWKEYSET)) {
    LOG("******>dwFlags");
    *phProv = 0;
    return fail(NTE_BAD_FLAGS);
  }
  // The limit applies to the caller's full name, including any _MOBILE part.
  if (szContainer && std::strlen(szContainer) > CSP_MAX_CONTAINER_NAME) {
    LOG("******>container name len");
    *phProv = 0;
    return fail(NTE_BAD_FLAGS);
  }
  auto* ctx = static_cast<CSP_ProvContext*>(CSP_MALLOC(sizeof(CSP_ProvContext)));
  if (!ctx) {
    LOG("******>TAVIPR_Malloc");
    *phProv = 0;
    return fail(NTE_NO_MEMORY);
  }
  // Zeroing first lets drop_context see a null lock if mutex creation fails, and gives zero to
  // every field fill_context does not set.
  std::memset(ctx, 0, sizeof *ctx);
  if (TAVIIC_CreateMutex(&ctx->lock) != 0) {
    LOG("******>TAVIIC_CreateMutex");
    return drop_context(ctx, phProv, NTE_FAIL);
  }
  fill_context(ctx, szContainer, dwFlags);

  // Deleting answers no handle even on success; the context exists only to be passed to
  // Del_ContainerInfo and is then torn down.
  if (dwFlags & CRYPT_DELETEKEYSET) {
    if (Del_ContainerInfo(ctx, device_name.c_str()) != 1) {
      LOG("******>Del_ContainerInfo");
      return drop_context(ctx, phProv, NTE_BAD_FLAGS);
    }
    if (szContainer) LOG_STR("-------->Del container: ", device_name.c_str());
    else LOG("-------->Del default container");
    BOOL ok = TRUE;
    if (TAVIIC_DestroyMutex(ctx->lock) != 0) {
      LOG("******>TAVIIC_DestroyMutex");
      ok = fail(NTE_FAIL);
    }
    std::memset(ctx, 0, sizeof *ctx);
    TAVIPR_Free(ctx);
    *phProv = 0;
    return ok;
  }
  // After creation the flow falls through, so a new container is then opened like an existing one
  // unless this is a verify context.
  if (dwFlags & CRYPT_NEWKEYSET) {
    if (szContainer) LOG_STR("-------->Create container: ", device_name.c_str());
    else LOG("-------->Create default container");
    if (New_ContainerInfo(ctx, device_name.c_str()) != 1) {
      LOG("******>New_ContainerInfo");
      return drop_context(ctx, phProv, NTE_FAIL);
    }
  }
  // A verify context returns without scanning labels or reading the container.
  if (ctx->verifyContext) return hand_out(ctx, phProv);

  if (Scan_NewKeyLabels(ctx) != 1) {
    LOG("******>Del_ContainerInfo");
    return drop_context(ctx, phProv, NTE_BAD_FLAGS);
  }
  LOG("-------->get container");
  // A container that cannot be read answers NTE_BAD_KEYSET, and the context is dropped.
  if (Get_ContainerInfo(ctx, device_name.c_str(), &ctx->container) != 1) {
    LOG("******>Get_ContainerInfo");
    return drop_context(ctx, phProv, NTE_BAD_KEYSET);
  }
  LOG_INT("-------->The sign key id:", ctx->container.sign.privKeyId);
  LOG_INT("-------->The x key id:", ctx->container.exch.privKeyId);
  return hand_out(ctx, phProv);
}

// The wide-character entry always clears the handle and answers FALSE.
CSP_FULL_API BOOL DevKeyFullCPAcquireContextW(HCRYPTPROV* phProv, LPCWSTR, DWORD, PVTableProvStruc) {
  LOG("******>DevKeyFullCPAcquireContextW");
  if (phProv) *phProv = 0;
  return FALSE;
}

CSP_FULL_API BOOL DevKeyFullCPReleaseContext(HCRYPTPROV hProv, DWORD) {
  LOG("--->DevKeyFullCPReleaseContext");
  // A null handle counts as already released.
  if (!hProv) return TRUE;
  auto* ctx = reinterpret_cast<CSP_ProvContext*>(hProv);
  BOOL ok = TRUE;
  if (ctx->lock) {
    if (TAVIIC_DestroyMutex(ctx->lock) != 0) {
      LOG("******>TAVIIC_DestroyMutex");
      ok = fail(NTE_FAIL);
    }
    ctx->lock = nullptr;
  }
  TAVIIC_CallRelease();
  // The handle text is taken before the wipe, because the log line comes after the memory is
  // freed.
  const std::string handle = realcsp::handle_text(ctx);
  std::memset(ctx, 0, sizeof *ctx);
  TAVIPR_Free(ctx);
  LOG_STR("-------->DevKeyFullCPReleaseContext:", handle.c_str());
  return ok;
}
