// tavi_user_act, stand-in for the maker's upload library. "Posting" stores every whole record line
// of the caller's own record file ("<common app data>/Tuaa/acts/actions_v2.txt", another user's
// below its profile) in root's upload store "<common app data>/Tuaa/uploaded/actions.txt" and notes
// the call as one line "<pid> <records>" in ".../uploaded/calls.txt", so tests can read what was
// handed on; what is stored is then taken out of the record file. Root stores its records itself;
// another user's post sends them to root's upload server (tavi_user_act_server), which stores them
// as that user's. Every record is stored once, wherever a post or the server is stopped. A record
// that names its client by its entry (written before the client was registered) is stored with the
// id the machine's client list gives it in the entry's place.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 0 (also when there was nothing to post), or -1 when the records could not be read or stored (no
// upload server answers, for a user other than root); records that were not stored stay in the
// record file.
__attribute__((visibility("default"))) int ua_post_action(void);

#ifdef __cplusplus
}
#endif
