// Clocks, FILETIME/SYSTEMTIME conversions and Sleep.
#pragma once
#include "winport/types.h"

// GetSystemTime fills UTC calendar fields and GetLocalTime local ones; a FILETIME holds the same
// instant as a count of 100 ns intervals.
WINPORT_EXTERN_C WINPORT_API void GetSystemTime(LPSYSTEMTIME st);
WINPORT_EXTERN_C WINPORT_API void GetLocalTime(LPSYSTEMTIME st);
WINPORT_EXTERN_C WINPORT_API void GetSystemTimeAsFileTime(LPFILETIME ft);
WINPORT_EXTERN_C WINPORT_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
WINPORT_EXTERN_C WINPORT_API BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
WINPORT_EXTERN_C WINPORT_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
WINPORT_EXTERN_C WINPORT_API BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);
WINPORT_EXTERN_C WINPORT_API BOOL SystemTimeToTzSpecificLocalTime(const void* tz, const SYSTEMTIME* utc,
                                                                  LPSYSTEMTIME local);
WINPORT_EXTERN_C WINPORT_API BOOL TzSpecificLocalTimeToSystemTime(const void* tz, const SYSTEMTIME* local,
                                                                  LPSYSTEMTIME utc);
WINPORT_EXTERN_C WINPORT_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
// The DWORD of milliseconds wraps to 0 after 2^32 ms, about 49.7 days; subtracting two readings as
// DWORD still gives the span across one wrap.
WINPORT_EXTERN_C WINPORT_API DWORD GetTickCount(void);
WINPORT_EXTERN_C WINPORT_API ULONGLONG GetTickCount64(void);
WINPORT_EXTERN_C WINPORT_API void Sleep(DWORD ms);
// Elapsed seconds = (later count - earlier count) / frequency.
WINPORT_EXTERN_C WINPORT_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
WINPORT_EXTERN_C WINPORT_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);

#ifdef __cplusplus
#include <ctime>
namespace winport {
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;
// Joins the FILETIME into one 64-bit count so times compare and subtract as numbers;
// u64_to_filetime splits it back.
WINPORT_API ULONGLONG filetime_to_u64(const FILETIME& ft);
WINPORT_API FILETIME u64_to_filetime(ULONGLONG v);
// seconds 0 gives kFileTimeUnixEpoch itself, 11644473600 s of 100 ns intervals; nanos 500 adds 5.
WINPORT_API FILETIME unix_to_filetime(int64_t seconds, uint32_t nanos = 0);
// The result is whole seconds, so a round trip drops the sub-second part.
WINPORT_API int64_t filetime_to_unix(const FILETIME& ft);
// The calendar fields of a SYSTEMTIME as a struct tm for mktime/timegm (tm_isdst = -1; the day of
// the week and of the year are left 0).
WINPORT_API struct tm systemtime_to_tm(const SYSTEMTIME& st);
}  // namespace winport
#endif
