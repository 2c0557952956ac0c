/*
 * Tests the velora time helpers: building epoch seconds from calendar fields and from ASN.1 times,
 * classifying a FILETIME against a period, fixed-format text for given and current times, duration
 * text, conversions between FILETIME, SYSTEMTIME, field structs and struct tm, and the dump lines
 * written to the log. The fixture fixes TZ to a zone at UTC+8 without daylight saving before each
 * test. Local results can therefore be written as constants, such as 07:59:59 for an instant at
 * 23:59:59 UTC.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <string>

#include "log_capture.h"
#include "velora/xtime.h"
#include "winport/timing.h"

namespace {

class XTime : public ::testing::Test {
 protected:
  // A zone without daylight saving keeps the local conversions simple.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

// Wraps the text in an ASN.1 string of the given type, converts it and frees the string, so each
// case needs only a type and a text.
xtime64_t asn1_time(int type, const char* text) {
  ASN1_STRING* s = ASN1_STRING_type_new(type);
  ASN1_STRING_set(s, text, static_cast<int>(std::strlen(text)));
  xtime64_t t = xtime_asn1_to_time(s);
  ASN1_STRING_free(s);
  return t;
}

FILETIME ft(uint64_t v) { return winport::u64_to_filetime(v); }

}  // namespace

TEST_F(XTime, MakeTime) {
  struct {
    int year, month, day, hour, minute, second;
    xtime64_t expected;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2016, 2, 29, 23, 59, 59, 1456790399},
      {1969, 12, 31, 23, 59, 59, -1},
      {2015, 2, 31, 0, 0, 0, 1425340800},  // carries into 2015-03-03
      {2038, 1, 19, 3, 14, 7, 2147483647},
      {2038, 1, 19, 3, 14, 8, 2147483648LL},  // after the 32-bit range: still positive
      {2100, 3, 1, 0, 0, 0, 4107542400LL},    // 2100 is not a leap year
      {2000, 3, 1, 0, 0, 0, 951868800},       // 2000 is
      {2020, 13, 1, 0, 0, 0, -1},
      {2020, 0, 1, 0, 0, 0, -1},
      {2020, 1, 32, 0, 0, 0, -1},
      {2020, 1, 0, 0, 0, 0, -1},
      {2020, 1, 1, 24, 0, 0, -1},
      {2020, 1, 1, 0, 60, 0, -1},
      {2020, 1, 1, 0, 0, 61, -1},
      {2016, 12, 31, 23, 59, 60, 1483228800},  // a leap second is accepted
  };
  // Arguments go in the order month, year, second, day, hour, minute, not the struct's order, and
  // the result is UTC: 1970-01-01 gives 0 despite the UTC+8 zone.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, xtime_make_time(c.month, c.year, c.second, c.day, c.hour, c.minute))
        << c.year << "-" << c.month << "-" << c.day;
}

TEST_F(XTime, Asn1Times) {
  struct {
    int type;
    const char* text;
    xtime64_t expected;
  } cases[] = {
      {V_ASN1_UTCTIME, "490101000000Z", 2493072000LL},  // 2049
      {V_ASN1_UTCTIME, "500101000000Z", -1},            // 1950, before 1970
      {V_ASN1_UTCTIME, "700101000000Z", 0},
      {V_ASN1_UTCTIME, "380119031408Z", 2147483648LL},  // after 2038
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000LL},
      {V_ASN1_GENERALIZEDTIME, "19500101000000Z", -1},
      {V_ASN1_GENERALIZEDTIME, "20160229235959Z", 1456790399},
      {V_ASN1_GENERALIZEDTIME, "99991231235959Z", -1},  // no expiry
      {V_ASN1_GENERALIZEDTIME, "99991231235958Z", 253402300798LL},
      {V_ASN1_UTCTIME, "490101000000", -1},  // no 'Z'
      {V_ASN1_UTCTIME, "4901010000001", -1},
      {V_ASN1_GENERALIZEDTIME, "20490101000000+0800", -1},
      {V_ASN1_UTCTIME, "4901010000Z", -1},  // too short
      {V_ASN1_UTCTIME, "", -1},
      {V_ASN1_OCTET_STRING, "490101000000Z", -1},
  };
  // Two-digit UTC years from 49 map to 2049 and 50 to 1950, which is before 1970 and returns -1;
  // only a trailing 'Z' is accepted, not offsets or missing suffixes.
  for (const auto& c : cases) EXPECT_EQ(c.expected, asn1_time(c.type, c.text)) << c.text;
  EXPECT_EQ(-1, xtime_asn1_to_time(nullptr));
  ASN1_STRING* empty = ASN1_STRING_type_new(V_ASN1_UTCTIME);
  // An empty string of the right type returns -1, as a null pointer does.
  EXPECT_EQ(-1, xtime_asn1_to_time(empty));
  ASN1_STRING_free(empty);
}

TEST_F(XTime, CheckPeriod) {
  struct {
    uint64_t start, time, end;
    int expected;
  } cases[] = {
      {100, 50, 200, xtime_before_start}, {100, 100, 200, xtime_at_start}, {100, 150, 200, xtime_inside},
      {100, 200, 200, xtime_at_end},      {100, 250, 200, xtime_after_end}, {100, 100, 100, xtime_at_start},
  };
  // When start and end are equal and time matches both, the result is at_start.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, xtime_check_period(ft(c.start), ft(c.time), ft(c.end))) << c.time;
}

TEST_F(XTime, FormatsInLocalTime) {
  // 2016-02-29 23:59:59 UTC is 2016-03-01 07:59:59 at UTC+8.
  const xtime64_t t = 1456790399;
  EXPECT_EQ("2016-03-01 07:59:59", xtime_format(t, 1));
  EXPECT_EQ("2016/03/01 07:59:59", xtime_format(t, 2));
  EXPECT_EQ("2016-03-01", xtime_format(t, 3));
  EXPECT_EQ("2016/03/01", xtime_format(t, 4));
  EXPECT_EQ("07:59:59", xtime_format(t, 5));
  EXPECT_EQ("", xtime_format(t, 6));
  // Selectors outside 1 to 5 give an empty string.
  EXPECT_EQ("", xtime_format(t, 0));
  EXPECT_EQ(L"2016/03/01 07:59:59", xtime_format_w(t, 2));
  std::string out = "old";
  xtime_format(t, 6, out);
  // The output form clears the string on an unknown selector instead of keeping "old".
  EXPECT_EQ("", out);
  // After 2038.
  EXPECT_EQ("2049-01-01 08:00:00", xtime_format(2493072000LL, 1));
}

TEST_F(XTime, NowTexts) {
  wchar_t buf[32];
  for (int selector : {0, 10, -1}) {
    buf[0] = L'x';
    // For selectors outside 1 to 9 the text is empty, and buf[0] was set first so the call must
    // write the terminator.
    EXPECT_STREQ(L"", xtime_get_now_text_w(selector, buf)) << selector;
  }
  struct {
    int selector;
    size_t length;
    const wchar_t* shape;  // d digit, others literal
  } cases[] = {
      {1, 19, L"dddd-dd-dd dd:dd:dd"}, {2, 19, L"dddd/dd/dd dd:dd:dd"}, {3, 10, L"dddd/dd/dd"},
      {4, 10, L"dddd-dd-dd"},          {5, 8, L"dd:dd:dd"},             {6, 12, L"dd:dd:dd.ddd"},
      {7, 23, L"dddd-dd-dd dd:dd:dd.ddd"}, {8, 8, L"dddddddd"},         {9, 14, L"dddddddddddddd"},
  };
  for (const auto& c : cases) {
    std::wstring text = xtime_get_now_text_w(c.selector, buf);
    ASSERT_EQ(c.length, text.size()) << c.selector;
    for (size_t i = 0; i < text.size(); ++i) {
      if (c.shape[i] == L'd')
        EXPECT_TRUE(std::iswdigit(text[i])) << c.selector;
      else
        EXPECT_EQ(c.shape[i], text[i]) << c.selector;
    }
  }
  char clock[32];
  std::string s = xtime_get_clock_text(clock);
  // The clock text is hh:mm:ss.mmm, so the dot sits at index 8.
  ASSERT_EQ(12u, s.size());
  EXPECT_EQ('.', s[8]);
  EXPECT_EQ(12u, xtime_get_clock_string().size());
}

TEST_F(XTime, FormatDuration) {
  struct {
    uint32_t us;
    const char* text;
  } cases[] = {{0, "0.000us"},        {999, "999.000us"}, {1000, "1.000ms"},         {1500, "1.500ms"},
               {999999, "999.999ms"}, {1000000, "1.000s"}, {2500000, "2.500s"}, {4294967295u, "4294.967s"}};
  for (const auto& c : cases) {
    char buf[32];
    // Under 1000 us the unit is us, under one million ms, and s beyond that, always with three
    // decimals.
    EXPECT_STREQ(c.text, xtime_format_us(c.us, buf));
    wchar_t wbuf[32];
    std::wstring wide(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(wide, xtime_format_us_w(c.us, wbuf));
  }
}

TEST_F(XTime, ConversionsBetweenWindowsAndCalendarTimes) {
  // 2016-02-29 23:59:59.042 UTC.
  FILETIME t = winport::unix_to_filetime(1456790399, 42000000);
  SYSTEMTIME local;
  ASSERT_TRUE(xtime_filetime_to_local_systemtime(t, &local));
  EXPECT_EQ(2016, local.wYear);
  EXPECT_EQ(3, local.wMonth);
  EXPECT_EQ(1, local.wDay);
  EXPECT_EQ(7, local.wHour);
  EXPECT_EQ(42, local.wMilliseconds);
  xtime_fields f;
  ASSERT_TRUE(xtime_filetime_to_fields(&f, t));
  EXPECT_EQ(2016, f.year);
  EXPECT_EQ(3, f.month);
  EXPECT_EQ(1, f.day);
  EXPECT_EQ(7, f.hour);
  EXPECT_EQ(59, f.minute);
  EXPECT_EQ(59, f.second);
  EXPECT_EQ(42, f.milliseconds);
  EXPECT_EQ(1456790399, xtime_systemtime_to_time(local));
  xtime_fields copy;
  xtime_systemtime_to_fields(&copy, local);
  // Fields from the FILETIME path and from the SYSTEMTIME path match byte for byte.
  EXPECT_EQ(0, std::memcmp(&copy, &f, sizeof f));

  struct tm parts;
  ASSERT_TRUE(xtime_localtime(1456790399, &parts));
  EXPECT_EQ(59, xtime_tm_second(parts));
  EXPECT_EQ(59, xtime_tm_minute(parts));
  EXPECT_EQ(7, xtime_tm_hour(parts));
  EXPECT_EQ(1, xtime_tm_mday(parts));
  // struct tm months start at 0 and years count from 1900, so March 2016 reads 2 and 116.
  EXPECT_EQ(2, xtime_tm_month(parts));
  EXPECT_EQ(116, xtime_tm_year(parts));
  EXPECT_EQ(1456790399, xtime_mktime(&parts));
}

TEST_F(XTime, CurrentTimes) {
  FILETIME utc;
  ASSERT_TRUE(xtime_get_utc_filetime(&utc));
  xtime_timeb now;
  xtime_ftime(&now);
  // The two clocks are read one after the other and must agree within 2 seconds.
  EXPECT_LE(std::llabs(winport::filetime_to_unix(utc) - now.time), 2);
  xtime_fields f;
  xtime_get_local_fields(&f);
  struct tm parts;
  ASSERT_TRUE(xtime_localtime(now.time, &parts));
  EXPECT_EQ(parts.tm_year + 1900, f.year);
  EXPECT_GE(f.month, 1);
  EXPECT_LE(f.month, 12);
}

TEST_F(XTime, DumpsWriteRawLines) {
  velora_test::log_capture log(XLOG_LEVEL_VERBOSE);
  xlog_dump_date("date", xtime_date{2016, 2, 9});
  xlog_dump_time("time", 1456790399);
  xlog_dump_datetime("when", xtime_datetime{2049, 1, 2, 3, 4, 5});
  // Dump lines are raw "name = value" text; the time dump formats in local time, while the date
  // and datetime dumps print their fields as given.
  EXPECT_EQ("date = 2016-02-09\ntime = 2016-03-01 07:59:59\nwhen = 2049-01-02 03:04:05\n", log.text());
}
