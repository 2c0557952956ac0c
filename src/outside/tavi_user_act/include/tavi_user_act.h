// tavi_user_act, stand-in for the maker's upload library. "Posting" moves every whole record line
// of "<common app data>/Tuaa/acts/actions_v2.txt" to "<common app data>/Tuaa/uploaded/actions.txt"
// and notes the call as one line "<pid> <records>" in ".../uploaded/calls.txt", so tests can read
// what was handed on. Posts take turns by the upload file's lock. Root's post swaps the record file
// for a new empty one, marks the old one's end and moves every record before the mark; another
// user's post, under the record file's lock held alone, moves the records and punches out the
// bytes it moved. Neither removes a byte it has not read.
#pragma once

// The mark a retired record file ends with: a line a writer finds added after it was not posted,
// and is written again under the record file's name. No record holds a zero byte.
#define UA_RETIRED_MARK "\0\0ua retired\0\r\n"
#define UA_RETIRED_MARK_SIZE (sizeof UA_RETIRED_MARK - 1)

#ifdef __cplusplus
extern "C" {
#endif

// 0 (also when there was nothing to post), or -1 when the records could not be read, stored or
// cleared; records that were not stored stay in the record file.
__attribute__((visibility("default"))) int ua_post_action(void);

#ifdef __cplusplus
}
#endif
