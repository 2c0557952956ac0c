/*
 * Converts between Unix clock readings, FILETIME counts of 100-nanosecond ticks offset by
 * kFileTimeUnixEpoch, SYSTEMTIME calendar fields and struct tm. Most conversions pass through the
 * 64-bit tick count: filetime_to_u64 and u64_to_filetime join and split its two DWORD halves, and
 * unix_to_filetime and filetime_to_unix scale seconds by 10,000,000 and add or remove the epoch
 * offset. Local-time conversions shift that count by the zone offset that localtime_r reports at
 * the instant being converted. Wall-clock functions read CLOCK_REALTIME, while the tick and
 * performance counters read CLOCK_MONOTONIC, so setting the system clock does not move them.
 */
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <thread>

#include "winport/error.h"
#include "winport/timing.h"

namespace winport {

ULONGLONG filetime_to_u64(const FILETIME& ft) {
  // The high half fills the upper 32 bits, so high 1 and low 2 give 4294967298.
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME u64_to_filetime(ULONGLONG v) {
  FILETIME ft;
  // This is the exact inverse of filetime_to_u64: the low 32 bits and the high 32 bits go to
  // separate fields.
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

FILETIME unix_to_filetime(int64_t seconds, uint32_t nanos) {
  // Each second is 10,000,000 ticks and each tick is 100 ns, so seconds 1 with nanos 250 give
  // 10,000,002 ticks plus the epoch; anything under 100 ns is truncated.
  return u64_to_filetime(static_cast<ULONGLONG>(seconds * 10000000LL + nanos / 100) + kFileTimeUnixEpoch);
}

int64_t filetime_to_unix(const FILETIME& ft) {
  // Truncating division drops the fraction of a second, so 15,000,000 ticks past the epoch give 1.
  return static_cast<int64_t>((filetime_to_u64(ft) - kFileTimeUnixEpoch) / 10000000ull);
}

struct tm systemtime_to_tm(const SYSTEMTIME& st) {
  // wDayOfWeek and wMilliseconds are not carried over; tm_isdst -1 lets mktime choose whether
  // daylight time applies, and timegm ignores it.
  struct tm t {};
  t.tm_year = st.wYear - 1900;
  t.tm_mon = st.wMonth - 1;
  t.tm_mday = st.wDay;
  t.tm_hour = st.wHour;
  t.tm_min = st.wMinute;
  t.tm_sec = st.wSecond;
  t.tm_isdst = -1;
  return t;
}

namespace {

void tm_to_systemtime(const struct tm& t, WORD ms, SYSTEMTIME* st) {
  // tm_wday is copied into wDayOfWeek, so values produced here always carry a weekday.
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = ms;
}

bool valid_systemtime(const SYSTEMTIME& st) {
  // February is listed as 29 and cut to 28 below for years that are not leap years.
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return false;
  int dim = days[st.wMonth - 1];
  // Gregorian rule: 2000 is a leap year but 1900 is not, so 29 February 1900 is rejected.
  // wDayOfWeek is never checked.
  bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  if (st.wMonth == 2 && !leap) dim = 28;
  return st.wDay <= dim && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

// Offset of local time from UTC (seconds) at a given UTC instant.
long local_offset_at(time_t utc) {
  // tm_gmtoff is the full offset in force at that instant, daylight saving included.
  struct tm lt;
  localtime_r(&utc, &lt);
  return lt.tm_gmtoff;
}

}  // namespace
}  // namespace winport

using namespace winport;

extern "C" void GetSystemTimeAsFileTime(LPFILETIME ft) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *ft = unix_to_filetime(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

extern "C" void GetSystemTime(LPSYSTEMTIME st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // Going through the FILETIME keeps the milliseconds, which are truncated from the nanoseconds.
  FileTimeToSystemTime(&ft, st);
}

extern "C" void GetLocalTime(LPSYSTEMTIME st) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  // The milliseconds are truncated, so 999,999,999 ns give 999.
  tm_to_systemtime(t, static_cast<WORD>(ts.tv_nsec / 1000000), st);
}

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || !valid_systemtime(*st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct tm t = systemtime_to_tm(*st);
  // timegm reads the fields as UTC; each millisecond then adds 10,000 ticks, so 5 ms give 50,000.
  int64_t secs = timegm(&t);
  *ft = u64_to_filetime(static_cast<ULONGLONG>(secs * 10000000LL + st->wMilliseconds * 10000LL) +
                        kFileTimeUnixEpoch);
  return TRUE;
}

extern "C" BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  // Counts with the top bit set are rejected because they would turn negative when cast to int64_t
  // below.
  if (!ft || !st || (ft->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG v = filetime_to_u64(*ft);
  int64_t rel = static_cast<int64_t>(v) - static_cast<int64_t>(kFileTimeUnixEpoch);
  // Floor division keeps rem between 0 and 9,999,999: rel -1 gives secs -1 and rem 9,999,999,
  // which is 999 ms into the previous second.
  int64_t secs = rel >= 0 ? rel / 10000000 : -((-rel + 9999999) / 10000000);
  int64_t rem = rel - secs * 10000000;
  time_t tt = static_cast<time_t>(secs);
  struct tm t;
  if (!gmtime_r(&tt, &t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tm_to_systemtime(t, static_cast<WORD>(rem / 10000), st);
  return TRUE;
}

extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
  if (!utc || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG v = filetime_to_u64(*utc);
  // The offset is taken at the UTC instant and converted to ticks: +3600 s adds 36,000,000,000. A
  // negative offset wraps in unsigned arithmetic and ends up as a subtraction.
  long off = local_offset_at(static_cast<time_t>(filetime_to_unix(*utc)));
  *local = u64_to_filetime(v + static_cast<LONGLONG>(off) * 10000000LL);
  return TRUE;
}

extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
  if (!local || !utc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG v = filetime_to_u64(*local);
  // The offset is looked up by reading the local count as though it were a UTC instant.
  long off = local_offset_at(static_cast<time_t>(filetime_to_unix(*local)));
  *utc = u64_to_filetime(v - static_cast<LONGLONG>(off) * 10000000LL);
  return TRUE;
}

// The zone argument is ignored and the process's local zone is used; the first step that fails
// returns FALSE with its own last error.
extern "C" BOOL SystemTimeToTzSpecificLocalTime(const void*, const SYSTEMTIME* utc, LPSYSTEMTIME local) {
  FILETIME ft, lft;
  if (!SystemTimeToFileTime(utc, &ft) || !FileTimeToLocalFileTime(&ft, &lft)) return FALSE;
  return FileTimeToSystemTime(&lft, local);
}

extern "C" BOOL TzSpecificLocalTimeToSystemTime(const void*, const SYSTEMTIME* local, LPSYSTEMTIME utc) {
  if (!local || !utc || !valid_systemtime(*local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct tm t = systemtime_to_tm(*local);
  // mktime reads the fields in the local zone and picks daylight time itself because tm_isdst is
  // -1; each millisecond becomes 1,000,000 ns.
  time_t secs = mktime(&t);
  FILETIME ft = unix_to_filetime(secs, local->wMilliseconds * 1000000u);
  return FileTimeToSystemTime(&ft, utc);
}

extern "C" LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  ULONGLONG x = filetime_to_u64(*a), y = filetime_to_u64(*b);
  // Compares the two as unsigned 64-bit counts and returns only -1, 0 or 1.
  return x < y ? -1 : (x > y ? 1 : 0);
}

extern "C" ULONGLONG GetTickCount64(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds on the monotonic clock, counted from a start point the system chooses.
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ull;
}

// Only the low 32 bits are kept, so the value wraps to zero every 2^32 ms, about 49.7 days.
extern "C" DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

extern "C" void Sleep(DWORD ms) {
  if (ms == INFINITE) {
    // INFINITE never returns; it sleeps in 24-hour steps forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

extern "C" BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The count is in nanoseconds, which matches the fixed frequency below; dividing a difference by
  // 1,000,000,000 gives seconds.
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

extern "C" BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  freq->QuadPart = 1000000000LL;
  return TRUE;
}
