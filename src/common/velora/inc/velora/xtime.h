// Time helpers: FILETIME/SYSTEMTIME/calendar-time conversions, fixed time texts, ASN.1 times,
// validity periods and durations.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "winport/types.h"

struct asn1_string_st;

// Seconds since 1970-01-01 00:00:00 UTC (the runtime's 64-bit calendar time).
typedef int64_t xtime64_t;

// A local time without the day of the week.
struct xtime_fields {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

// The current time with milliseconds.
struct xtime_timeb {
  xtime64_t time;
  uint16_t millitm;
};

struct xtime_date {
  int32_t year;
  int32_t month;
  int32_t day;
};

struct xtime_datetime {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
};

// Position of a time against a validity period.
enum xtime_period : int {
  xtime_before_start = 1,
  xtime_at_start = 2,
  xtime_inside = 3,
  xtime_at_end = 4,
  xtime_after_end = 5,
};

int xtime_check_period(FILETIME start, FILETIME time, FILETIME end);
BOOL xtime_get_utc_filetime(FILETIME* out);
void xtime_get_local_systemtime(SYSTEMTIME* out);
void xtime_get_local_fields(xtime_fields* out);
BOOL xtime_filetime_to_local_systemtime(FILETIME ft, SYSTEMTIME* out);
BOOL xtime_filetime_to_fields(xtime_fields* out, FILETIME ft);
void xtime_systemtime_to_fields(xtime_fields* out, const SYSTEMTIME& st);
// Local SYSTEMTIME to calendar time (milliseconds dropped).
xtime64_t xtime_systemtime_to_time(const SYSTEMTIME& st);

// Seconds since 1970 in UTC of the given UTC fields, or -1 for a year before 1970 or a field out
// of range. The day is not checked against the month.
xtime64_t xtime_make_time(int month, int year, int second, int day, int hour, int minute);
// UTCTime (23) or GeneralizedTime (24) to seconds since 1970, or -1 (also for 9999-12-31 23:59:59).
xtime64_t xtime_asn1_to_time(const asn1_string_st* s);

// "HH:MM:SS.mmm" of the current local time into `buf` (at least 32 bytes); returns `buf`.
char* xtime_get_clock_text(char* buf);
std::string xtime_get_clock_string();
// The selector's text (1-9) of the current local time into `buf` (32 wide characters); returns `buf`.
wchar_t* xtime_get_now_text_w(int selector, wchar_t* buf);
// The type's text (1-5) of `t` in local time; other types give the empty text.
std::string xtime_format(xtime64_t t, int type);
void xtime_format(xtime64_t t, int type, std::string& out);
std::wstring xtime_format_w(xtime64_t t, int type);
// A duration in microseconds as "%.3f" followed by us, ms or s; returns `buf` (at least 32 bytes).
char* xtime_format_us(uint32_t us, char* buf);
wchar_t* xtime_format_us_w(uint32_t us, wchar_t* buf);

// Dumps through the logger's raw lines (verbose, channel 0).
void xlog_dump_date(const char* name, const xtime_date& d);
void xlog_dump_time(const char* name, xtime64_t t);
void xlog_dump_datetime(const char* name, const xtime_datetime& d);

// Thin wrappers over the runtime's calendar calls.
bool xtime_localtime(xtime64_t t, struct tm* out);
xtime64_t xtime_mktime(struct tm* t);
void xtime_ftime(xtime_timeb* out);
int xtime_tm_second(const struct tm& t);
int xtime_tm_minute(const struct tm& t);
int xtime_tm_hour(const struct tm& t);
int xtime_tm_mday(const struct tm& t);
int xtime_tm_month(const struct tm& t);
int xtime_tm_year(const struct tm& t);
