// The provider core's own runtime: log writers that append one line per call to the core's log
// file, an allocator that records every block it hands out, and the cross-process device lock, the
// named mutex "SemTaviDal".
#pragma once
#include <stdint.h>

// The core's log file; every caller passes it. Drive paths map below the machine root, and the
// folder is never created: without "c:\tavicsp" nothing is logged.
#define CSP_LOG_PATH "c:\\tavicsp\\tavi_csp.log"
// The file written when the log path is NULL (a path on the current drive).
#define CSP_LOG_FALLBACK "c:\\usr\\tavicsp.log"

// Each call opens the file for appending, writes its whole line with one write and closes it; a
// file that does not open is skipped silently.
// "File %s; Line %d # %s\n"
void CSP_Log(const char* logPath, const char* sourceFile, int line, const char* text);
// "File %s; Line %d # %s %s\n"
void CSP_LogStr(const char* logPath, const char* sourceFile, int line, const char* text, const char* text2);
// "File %s; Line %d # " + text + "%d" + "\n"
void CSP_LogInt(const char* logPath, const char* sourceFile, int line, const char* text, int number);
// "File %s; Line %d # " + text + "%d,%d,%d,%d" + "\n"
void CSP_LogInts(const char* logPath, const char* sourceFile, int line, const char* text, int a, int b, int c, int d);
// "\n" and `indent` blanks, then "%02X " per byte with a new line and indent before every 16th
// byte after the first, then "\n".
void CSP_LogHex(const char* logPath, const uint8_t* data, uint32_t length, int indent);
// printf-style text to the core's log file, nothing added.
void CSP_LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Allocator: 1,024 slots, each with the block, its size and the caller's source line and file name
// (its first 31 characters). NULL when every slot is taken (no counter changes) or the heap is
// exhausted (the request is still counted). Blocks are not cleared.
void* TAVIPR_Malloc(const char* sourceFile, int line, uint32_t size);
// Frees a block the table holds. A block it does not hold is reported ("free error...\n" on
// standard output and in the core's log) and left alone; the process goes on.
void TAVIPR_Free(void* block);
// The counters and every occupied slot, on standard output.
void TAVIPR_PrintMemInfo(void);

// The in-process lock: a critical section in a tracked holder (no caller in the core).
typedef struct TAVIPR_CriticalLock TAVIPR_CriticalLock;
// 0, or -500 when the holder cannot be allocated (no holder is returned).
int TAVIPR_CreateLock(TAVIPR_CriticalLock** lock);
// Deletes the critical section and frees the holder; NULL is ignored. 0.
int TAVIPR_DestroyLock(TAVIPR_CriticalLock* lock);
// Enters the critical section (recursive for the owning thread). 0.
int TAVIPR_Lock(TAVIPR_CriticalLock* lock);
// Leaves it. 0.
int TAVIPR_Unlock(TAVIPR_CriticalLock* lock);

// The process lock: one handle of the named mutex "SemTaviDal", shared by every process of the
// session that loads the core. Its owner is a thread: Lock and Unlock are called on the same
// thread, and a holder (thread or process) that ends holding it leaves it abandoned, so the next
// waiter takes it over.
typedef struct TAVIPR_PLock TAVIPR_PLock;
// 0, or -500 when the holder cannot be allocated or the mutex cannot be created or opened
// (logged; no holder is returned).
int TAVIPR_CreatePLock(TAVIPR_PLock** lock);
// Closes the handle and frees the holder; NULL is ignored. 0.
int TAVIPR_DestroyPLock(TAVIPR_PLock* lock);
// milliseconds 0 waits without limit; otherwise at most that long: -493 when the wait timed out.
// A lock taken over from a holder that ended is logged and counts as taken (0).
int TAVIPR_LockPLock(TAVIPR_PLock* lock, uint32_t milliseconds);
// Lets it go. 0.
int TAVIPR_UnlockPLock(TAVIPR_PLock* lock);

// The tracked allocation of the calling source line.
#define CSP_MALLOC(size) TAVIPR_Malloc(__FILE_NAME__, __LINE__, (size))
