// tavi_common: the shared key block, module status blocks and the data-signing function.
// Every function returns int; see each group for its codes.
#pragma once
#include "winport/types.h"

#define TVC_API extern "C" __attribute__((visibility("default")))

// Window notices posted to registered windows (wParam 0, lParam 0).
#define WM_UKEY_DEV_NO (WM_USER + 30)
#define WM_UKEY_DEV_TYPE (WM_USER + 31)
#define WM_UKEY_DEV_STATUS (WM_USER + 32)
#define WM_UKEY_DEV_SN (WM_USER + 33)

// Shared key block "Global\tvsm_ukey_share". Every call but init and release returns -1 when
// this process has no view of the block.
TVC_API int tvc_ukey_shared_init(void);
TVC_API int tvc_ukey_shared_release(void);
TVC_API int tvc_ukey_shared_increase_dev_no(void);
TVC_API int tvc_ukey_shared_set_dev_type(int type);
TVC_API int tvc_ukey_shared_set_dev_status(int status);
// Stores at most 15 bytes of the serial number (and its NUL).
TVC_API int tvc_ukey_shared_set_dev_sn(const char* serial);
TVC_API int tvc_ukey_shared_get_dev_no(int* out);
TVC_API int tvc_ukey_shared_get_dev_type(int* out);
TVC_API int tvc_ukey_shared_get_dev_status(int* out);
// `out` holds 16 bytes.
TVC_API int tvc_ukey_shared_get_dev_sn(char* out);
// Titles are stored as at most 31 UTF-16 units and compared in that form.
TVC_API int tvc_ukey_shared_register_window(const wchar_t* title);
TVC_API int tvc_ukey_shared_unregister_window(const wchar_t* title);
TVC_API int tvc_ukey_shared_notify(unsigned message, WPARAM wparam, LPARAM lparam);
// Root's holder of the block hands it to the console session's user, as every write does: a user
// who logged on after the last write can then open it. 0; -1 without a view.
TVC_API int tvc_ukey_shared_share(void);

// Module status block "tvsm_mi_<pid>" of this process.
TVC_API int tvc_module_status_init(int create);
TVC_API int tvc_module_status_set(const char* name, int value);
TVC_API int tvc_module_status_get(const char* name, int* value);
TVC_API int tvc_module_status_release(void);

// SM2 signature r || s (64 bytes) of `data`, over Z || data unless bit 0 of `flags` is set.
// 0, or -1 with *signature_length 0.
TVC_API int tvc_sign_data(int flags, const unsigned char* data, int length, unsigned char* signature,
                          int* signature_length);
