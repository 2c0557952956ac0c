// tavi_user_act, stand-in for the maker's upload library. "Posting" moves every whole record line
// of "<common app data>/Tuaa/acts/actions_v2.txt" to "<common app data>/Tuaa/uploaded/actions.txt"
// and notes the call as one line "<pid> <records>" in ".../uploaded/calls.txt", so tests can read
// what was handed on. Posts take turns by the upload file's lock; the record file is cleared under
// its lock held alone, which writers share without waiting.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 0 (also when there was nothing to post), or -1 when the records could not be read, stored or
// cleared; records that were not stored stay in the record file.
__attribute__((visibility("default"))) int ua_post_action(void);

#ifdef __cplusplus
}
#endif
