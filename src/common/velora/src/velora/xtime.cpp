/*
 * Converts between the time forms the program uses: Windows FILETIME and SYSTEMTIME, the flat
 * xtime_fields record, POSIX seconds in xtime64_t, struct tm and ASN.1 certificate times. It also
 * renders the current time, or a given time, as short text. Local-time paths go through
 * xtime_localtime and xtime_mktime, which wrap localtime_r and mktime. xtime_make_time instead
 * computes UTC seconds by its own calendar arithmetic, and ASN.1 times are fed through it.
 * Current-time text reads the clock once through xtime_ftime, so the seconds and the milliseconds
 * always agree.
 */
#include "velora/xtime.h"

#include <openssl/asn1.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "velora/xlog.h"
#include "winport/timing.h"

namespace {

// Gregorian rule: 2024 and 2000 are leap years, but 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Leap years in [1, y).
int64_t leaps_before(int64_t y) { return (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400; }

// Days in a common year before the first of each month, indexed by month minus one. March is 59
// (31 + 28); xtime_make_time adds the leap day itself.
const int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int two_digits(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Reads the clock once, so the local broken-down time and the milliseconds written to ms come from
// the same instant. A null ms skips the milliseconds, and the tm stays zeroed if local conversion
// fails.
struct tm local_now(uint16_t* ms) {
  xtime_timeb now;
  xtime_ftime(&now);
  struct tm t;
  std::memset(&t, 0, sizeof t);
  xtime_localtime(now.time, &t);
  if (ms) *ms = now.millitm;
  return t;
}

void fields_from_systemtime(xtime_fields* out, const SYSTEMTIME& st) {
  out->year = st.wYear;
  out->month = st.wMonth;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
  out->milliseconds = st.wMilliseconds;
}

}  // namespace

// Before start is tested first, then strictly between, then after end; what remains is equality. A
// time equal to start reports at_start even when it also equals end, and a time equal only to end
// reports at_end.
int xtime_check_period(FILETIME start, FILETIME time, FILETIME end) {
  LONG vs_start = CompareFileTime(&time, &start);
  LONG vs_end = CompareFileTime(&time, &end);
  if (vs_start < 0) return xtime_before_start;
  if (vs_start > 0 && vs_end < 0) return xtime_inside;
  if (vs_end > 0) return xtime_after_end;
  return vs_start != 0 ? xtime_at_end : xtime_at_start;
}

BOOL xtime_get_utc_filetime(FILETIME* out) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  return SystemTimeToFileTime(&st, out);
}

void xtime_get_local_systemtime(SYSTEMTIME* out) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  SystemTimeToTzSpecificLocalTime(nullptr, &st, out);
}

void xtime_get_local_fields(xtime_fields* out) {
  SYSTEMTIME st;
  xtime_get_local_systemtime(&st);
  fields_from_systemtime(out, st);
}

BOOL xtime_filetime_to_local_systemtime(FILETIME ft, SYSTEMTIME* out) {
  FILETIME local;
  FileTimeToLocalFileTime(&ft, &local);
  return FileTimeToSystemTime(&local, out);
}

BOOL xtime_filetime_to_fields(xtime_fields* out, FILETIME ft) {
  SYSTEMTIME st;
  // Zeroed so that a failed conversion leaves all-zero fields in out while FALSE is returned.
  std::memset(&st, 0, sizeof st);
  BOOL ok = xtime_filetime_to_local_systemtime(ft, &st);
  fields_from_systemtime(out, st);
  return ok;
}

void xtime_systemtime_to_fields(xtime_fields* out, const SYSTEMTIME& st) { fields_from_systemtime(out, st); }

xtime64_t xtime_systemtime_to_time(const SYSTEMTIME& st) {
  struct tm t = winport::systemtime_to_tm(st);
  return xtime_mktime(&t);
}

// Takes UTC calendar fields and returns seconds since 1970 without consulting any time zone; the
// parameter order starts with month and year. Out-of-range fields give -1, and second may be 60.
xtime64_t xtime_make_time(int month, int year, int second, int day, int hour, int minute) {
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return -1;
  // Whole days from 1970 to January 1 of year. For 2000 this is 365 * 30 + (484 - 477) leap days =
  // 10957, so midnight gives 946684800 seconds.
  int64_t days = 365 * (int64_t(year) - 1970) + leaps_before(year) - leaps_before(1970);
  days += kDaysBeforeMonth[month - 1];
  // The leap day counts only from March on, so 2024-03-01 lands on day 59 + 1 = 60 of the year.
  if (month > 2 && is_leap(year)) days += 1;
  days += day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// Parses the text of an ASN.1 UTCTime (YYMMDDHHMMSSZ) or GeneralizedTime (YYYYMMDDHHMMSSZ) into
// UTC seconds. Null input, other types, short text, a missing Z or a year before 1970 give -1.
xtime64_t xtime_asn1_to_time(const asn1_string_st* s) {
  if (!s) return -1;
  const unsigned char* p = ASN1_STRING_get0_data(s);
  if (!p) return -1;
  int len = ASN1_STRING_length(s);
  int year;
  int year_digits;
  switch (ASN1_STRING_type(s)) {
    case V_ASN1_UTCTIME:
      year_digits = 2;
      if (len < year_digits + 11) return -1;
      year = two_digits(p);
      // Two-digit years below 50 are 20xx and the others are 19xx. So 49 is 2049, while 50 is
      // 1950, which xtime_make_time then rejects.
      year += year < 50 ? 2000 : 1900;
      break;
    case V_ASN1_GENERALIZEDTIME:
      year_digits = 4;
      if (len < year_digits + 11) return -1;
      year = two_digits(p) * 100 + two_digits(p + 2);
      break;
    default:
      return -1;
  }
  const unsigned char* f = p + year_digits;
  // f points at MMDDHHMMSS, so index 10 must be the Z; fractional seconds and zone offsets are
  // refused.
  if (f[10] != 'Z') return -1;
  int month = two_digits(f);
  int day = two_digits(f + 2);
  int hour = two_digits(f + 4);
  int minute = two_digits(f + 6);
  int second = two_digits(f + 8);
  // That exact last second of year 9999 returns -1, the same as a parse failure.
  if (year == 9999 && month == 12 && day == 31 && hour == 23 && minute == 59 && second == 59) return -1;
  return xtime_make_time(month, year, second, day, hour, minute);
}

char* xtime_get_clock_text(char* buf) {
  uint16_t ms = 0;
  struct tm t = local_now(&ms);
  // buf must hold 32 chars. The pattern gives 9 characters, and the milliseconds complete it, e.g.
  // 14:05:09.042.
  size_t n = std::strftime(buf, 32, "%H:%M:%S.", &t);
  std::snprintf(buf + n, 32 - n, "%03d", ms);
  return buf;
}

std::string xtime_get_clock_string() {
  char buf[32];
  return xtime_get_clock_text(buf);
}

wchar_t* xtime_get_now_text_w(int selector, wchar_t* buf) {
  static const wchar_t* const kPatterns[] = {
      L"",
      L"%Y-%m-%d %H:%M:%S",
      L"%Y/%m/%d %H:%M:%S",
      L"%Y/%m/%d",
      L"%Y-%m-%d",
      L"%H:%M:%S",
      L"%H:%M:%S.",
      L"%Y-%m-%d %H:%M:%S.",
      L"%Y%m%d",
      L"%Y%m%d%H%M%S",
  };
  const size_t kChars = 32;
  buf[0] = 0;
  // Index 0 is never formatted, and selectors outside 1..9 return an empty string. buf must hold
  // at least 32 wide characters.
  if (selector < 1 || selector > 9) return buf;
  uint16_t ms = 0;
  struct tm t = local_now(&ms);
  size_t n = std::wcsftime(buf, kChars, kPatterns[selector], &t);
  buf[n] = 0;
  // Only the two patterns ending in a dot get the 3-digit milliseconds.
  if (selector == 6 || selector == 7) std::swprintf(buf + n, kChars - n, L"%03d", ms);
  return buf;
}

void xtime_format(xtime64_t t, int type, std::string& out) {
  out.clear();
  struct tm lt;
  std::memset(&lt, 0, sizeof lt);
  // If the time cannot be broken down, out stays empty; unknown types also leave it empty.
  if (!xtime_localtime(t, &lt)) return;
  char buf[64];
  int y = lt.tm_year + 1900, mo = lt.tm_mon + 1;
  switch (type) {
    case 1:
      std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", y, mo, lt.tm_mday, lt.tm_hour, lt.tm_min,
                    lt.tm_sec);
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "%d/%02d/%02d %02d:%02d:%02d", y, mo, lt.tm_mday, lt.tm_hour, lt.tm_min,
                    lt.tm_sec);
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "%d-%02d-%02d", y, mo, lt.tm_mday);
      break;
    case 4:
      std::snprintf(buf, sizeof buf, "%d/%02d/%02d", y, mo, lt.tm_mday);
      break;
    case 5:
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
      break;
    default:
      return;
  }
  // At most 31 characters, as in a 32-character buffer.
  out.assign(buf, std::min<size_t>(std::strlen(buf), 31));
}

std::string xtime_format(xtime64_t t, int type) {
  std::string out;
  xtime_format(t, type, out);
  return out;
}

std::wstring xtime_format_w(xtime64_t t, int type) {
  std::string narrow = xtime_format(t, type);
  return std::wstring(narrow.begin(), narrow.end());
}

namespace {
void scale_us(uint32_t us, double* value, const char** unit) {
  if (us < 1000u) {
    *value = us * 1.0;
    *unit = "us";
  } else if (us < 1000000u) {
    *value = us * 0.001;
    *unit = "ms";
  } else {
    *value = us * 0.000001;
    *unit = "s";
  }
}
}  // namespace

char* xtime_format_us(uint32_t us, char* buf) {
  double v;
  const char* unit;
  scale_us(us, &v, &unit);
  // Fits in 32 chars even at the largest input, 4294967295, which prints as 4294.967s.
  std::snprintf(buf, 32, "%.3f%s", v, unit);
  return buf;
}

wchar_t* xtime_format_us_w(uint32_t us, wchar_t* buf) {
  double v;
  const char* unit;
  scale_us(us, &v, &unit);
  std::swprintf(buf, 32, L"%.3f%s", v, unit);
  return buf;
}

namespace {
// Raw dump lines: verbose, channel 0, console and file.
constexpr xlog_attr kDumpAttr = xlog_make_attr(XLOG_LEVEL_VERBOSE, 0, XLOG_OUT_CONSOLE | XLOG_OUT_FILE);
}  // namespace

void xlog_dump_date(const char* name, const xtime_date& d) {
  xlog_raw_printf(kDumpAttr, "%s = %d-%02d-%02d\n", name ? name : "", d.year, d.month, d.day);
}

void xlog_dump_time(const char* name, xtime64_t t) {
  struct tm lt;
  std::memset(&lt, 0, sizeof lt);
  char text[64] = "";
  if (xtime_localtime(t, &lt)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  xlog_raw_printf(kDumpAttr, "%s = %s\n", name ? name : "", text);
}

void xlog_dump_datetime(const char* name, const xtime_datetime& d) {
  xlog_raw_printf(kDumpAttr, "%s = %d-%02d-%02d %02d:%02d:%02d\n", name ? name : "", d.year, d.month, d.day,
                  d.hour, d.minute, d.second);
}

bool xtime_localtime(xtime64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

// mktime reads t as local time and may normalise its fields in place.
xtime64_t xtime_mktime(struct tm* t) { return static_cast<xtime64_t>(std::mktime(t)); }

void xtime_ftime(xtime_timeb* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  out->time = ts.tv_sec;
  out->millitm = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

int xtime_tm_second(const struct tm& t) { return t.tm_sec; }
int xtime_tm_minute(const struct tm& t) { return t.tm_min; }
int xtime_tm_hour(const struct tm& t) { return t.tm_hour; }
int xtime_tm_mday(const struct tm& t) { return t.tm_mday; }
// Returns struct tm's raw value, so months count from 0 and, in the next accessor, years from
// 1900.
int xtime_tm_month(const struct tm& t) { return t.tm_mon; }
int xtime_tm_year(const struct tm& t) { return t.tm_year; }
