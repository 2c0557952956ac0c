// tavi_ua: the user-action record library. Each report appends one line to
// "<common app data>/Tuaa/acts/actions_v2.txt" (client id, action number, local time, the action's
// own fields); signatures, and key data when asked, also wake the poster tavi_ua_post.
// Texts are narrow strings in the ANSI code page; every result is an int.
#pragma once

#ifdef __cplusplus
#define TVUA_API extern "C" __attribute__((visibility("default")))
#else
#define TVUA_API __attribute__((visibility("default")))
#endif

// Action numbers of the suite.
#define TVUA_ACTION_RUN_DOWNTOOL 18
#define TVUA_ACTION_SIGN 19
#define TVUA_ACTION_WRITE_KEY_DATA 20

// Result codes.
#define TVUA_OK 0
#define TVUA_FAILED (-1)
#define TVUA_SWITCHED_OFF (-18)
#define TVUA_NO_CLIENT (-20)
#define TVUA_NO_PRODUCT (-21)

// Finds or appends the entry "<number>:<text>" in the machine's clients.txt (another user's through
// root's upload server, not waited for when it does not take the connection at once); *id = its
// position (from 0). 0, or -1 (folder unavailable, entry longer than 31 characters or not one entry,
// null text or id, no room left for the user's entries or in the list, no server; *id untouched).
TVUA_API int tvua_set_client_info(int number, const char* text, int* id);
// Finds out the product's default client in this process unless it has one: root registers it; the
// records of another user (and root's, when its list did not take it) name it by its entry until
// root registers it as it stores them. 0, -1, or -21 when "MainSoftName" cannot be read.
TVUA_API int tvua_get_client_info(void);
// 1 when action `action` (from 1) is switched on in HKLM SOFTWARE\Tuaa "ActionSwitch", else 0.
TVUA_API int tvua_check_switch(int action);

// The four reports, each one line in the caller's own record file; none waits for root's servers.
// A client id of -1 is the process's default client. 0 written, -18 the action is off, -20 no
// default client (the product's values cannot be read), -1 no record path, or a record file that
// did not open or take the whole line (the poster is still woken as asked).
TVUA_API int tvua_add_service_action(int client_id, int action, const char* text, int code, const char* note);
// Never tests a switch.
TVUA_API int tvua_add_run_downtool_action(int client_id, const char* text, unsigned first, int second, int code,
                                          const char* note);
// Always wakes the poster after writing.
TVUA_API int tvua_add_sign_action(int client_id, const char* function, const char* certificate, int kind, int algorithm,
                                  const unsigned char* hash, unsigned hash_length, const unsigned char* signature,
                                  unsigned signature_length, int code, const char* note);
// Wakes the poster when `wake` is 1.
TVUA_API int tvua_add_write_key_data(int client_id, int first, int second, const char* text, unsigned value1,
                                     unsigned value2, unsigned value3, int code, const char* note, int wake);
