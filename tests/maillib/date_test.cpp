// Date fields on the mail-date scale; the expected instants are counted day
// by day from the scale's start, independently of the parser (and of a
// time_t that ends in 2038 on the 32-bit device).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "leak_check.h"

namespace {

// Checks the date a mail header yields against an instant worked out separately from a plain UTC
// string. Each table row pairs a Date field with that string, or with null where no date may
// result. expected_date turns the string into seconds since the start of 2006, and the
// parameterized test compares it with the header's date, read in two ways, and with the result of
// computing it again. Tests without a row cover folded, repeated and missing fields. Zero stands
// for "no date" throughout, so the scale's first instant cannot be told from a failure.
struct DateCase {
  const char *name;
  const char *field;
  const char *utc;  // "YYYY-MM-DD hh:mm:ss", or nullptr for "no date" (0)
};

// GoogleTest finds this by argument type, so a failing row is shown by its name and not by its
// pointers.
void PrintTo(const DateCase &c, std::ostream *os) { *os << c.name; }

// The zone is subtracted to reach UTC: 23:30 at -0130 becomes 01:00 the next day. A three-digit
// year counts from 1900, so 107 is 2007; two digits up to 49 fall in the 2000s, and 50 means 1950,
// before the scale. The range is judged after the zone is applied, so 23:30 on 31 Dec 2005 at
// -0100 is a valid date. The last second is 2^32 - 1: 49710 days and 06:28:15 after the start.
const DateCase kDateCases[] = {
    {"full", "Tue, 1 Jan 2019 10:00:00 +0000", "2019-01-01 10:00:00"},
    {"positive_zone", "Tue, 1 Jan 2019 10:00:00 +0100", "2019-01-01 09:00:00"},
    {"negative_half_hour_zone", "Mon, 31 Dec 2018 23:30:00 -0130", "2019-01-01 01:00:00"},
    {"no_day_name", "1 Jan 2019 10:00:00 +0000", "2019-01-01 10:00:00"},
    {"full_day_and_month_names", "Tuesday, 1 January 2019 10:00:00 +0000", "2019-01-01 10:00:00"},
    {"lower_case", "tue, 01 jan 2019 10:00:00 +0000", "2019-01-01 10:00:00"},
    {"no_seconds", "Tue, 1 Jan 2019 10:00 +0000", "2019-01-01 10:00:00"},
    {"single_digit_hour", "1 Jan 2019 9:05:07 +0000", "2019-01-01 09:05:07"},
    {"leap_second", "Mon, 31 Dec 2018 23:59:60 +0000", "2019-01-01 00:00:00"},
    {"two_digit_year_20xx", "Tue, 01 Jan 19 10:00:00 GMT", "2019-01-01 10:00:00"},
    {"two_digit_year_49", "Fri, 1 Jan 49 10:00:00 GMT", "2049-01-01 10:00:00"},
    {"two_digit_year_19xx", "Sun, 1 Jan 50 10:00:00 GMT", nullptr},
    {"three_digit_year", "1 Jan 107 10:00:00 +0000", "2007-01-01 10:00:00"},
    {"zone_ut", "1 Jan 2019 10:00:00 UT", "2019-01-01 10:00:00"},
    {"zone_utc", "1 Jan 2019 10:00:00 UTC", "2019-01-01 10:00:00"},
    {"zone_est", "Fri, 3 Mar 2006 12:00:00 EST", "2006-03-03 17:00:00"},
    {"zone_edt", "1 Jul 2019 12:00:00 EDT", "2019-07-01 16:00:00"},
    {"zone_cst", "1 Jan 2019 12:00:00 CST", "2019-01-01 18:00:00"},
    {"zone_cdt", "1 Jul 2019 12:00:00 CDT", "2019-07-01 17:00:00"},
    {"zone_mst", "1 Jan 2019 12:00:00 mst", "2019-01-01 19:00:00"},
    {"zone_mdt", "1 Jul 2019 12:00:00 MDT", "2019-07-01 18:00:00"},
    {"zone_pst", "1 Jan 2019 12:00:00 PST", "2019-01-01 20:00:00"},
    {"zone_pdt", "Sat, 1 Jul 2006 12:00:00 PDT", "2006-07-01 19:00:00"},
    {"military_z", "1 Jan 2019 10:00:00 Z", "2019-01-01 10:00:00"},
    {"military_letter_is_unknown", "1 Jan 2019 10:00:00 A", "2019-01-01 10:00:00"},
    {"unknown_zone_name", "1 Jan 2019 10:00:00 CET", "2019-01-01 10:00:00"},
    {"zone_with_comment", "Tue, 1 Jan 2019 10:00:00 +0100 (CET)", "2019-01-01 09:00:00"},
    {"comment_does_not_override", "1 Jan 2019 10:00:00 -0500 (EST)", "2019-01-01 15:00:00"},
    {"comments_anywhere", "(x) Tue, (y (nested)) 1 Jan (z) 2019 10:00:00 +0000",
     "2019-01-01 10:00:00"},
    {"comment_hides_text", "1 Jan 2019 10:00:00 (+0500)", "2019-01-01 10:00:00"},
    {"zone_name_then_offset", "1 Jan 2019 10:00:00 GMT+0100", "2019-01-01 09:00:00"},
    {"colon_in_zone", "1 Jan 2019 10:00:00 +01:00", "2019-01-01 09:00:00"},
    {"impossible_zone_minutes", "1 Jan 2019 10:00:00 +0960", "2019-01-01 10:00:00"},
    {"no_zone", "Tue, 1 Jan 2019 10:00:00", "2019-01-01 10:00:00"},
    {"no_time", "1 Jan 2019", "2019-01-01 00:00:00"},
    {"asctime_order", "Tue Jan  1 10:00:00 2019", "2019-01-01 10:00:00"},
    {"dashes", "1-Jan-2019 10:00:00 +0000", "2019-01-01 10:00:00"},
    {"leap_day", "Sat, 29 Feb 2020 10:00:00 +0000", "2020-02-29 10:00:00"},
    {"no_leap_day", "29 Feb 2019 10:00:00 +0000", nullptr},
    {"no_leap_day_1900_rule", "29 Feb 2100 10:00:00 +0000", nullptr},
    {"thirty_first_april", "31 Apr 2019 10:00:00 +0000", nullptr},
    {"day_32", "32 Jan 2019 10:00:00 +0000", nullptr},
    {"day_zero", "0 Jan 2019 10:00:00 +0000", nullptr},
    {"hour_25", "1 Jan 2019 25:00:00 +0000", nullptr},
    {"minute_61", "1 Jan 2019 10:61 +0000", nullptr},
    {"unknown_month", "1 Foo 2019 10:00:00 +0000", nullptr},
    {"two_months", "1 Jan Feb 2019", nullptr},
    {"no_year", "Tue, 1 Jan 10:00:00 +0000", nullptr},
    {"five_digit_year", "1 Jan 20190 10:00:00 +0000", nullptr},
    {"empty", "", nullptr},
    {"nonsense", "not a date at all", nullptr},
    {"only_numbers", "12345678901234567890", nullptr},
    {"unix_epoch", "Thu, 1 Jan 1970 00:00:00 +0000", nullptr},
    {"before_scale", "31 Dec 2005 23:59:59 +0000", nullptr},
    {"start_of_scale", "1 Jan 2006 00:00:00 +0000", nullptr},
    {"first_second", "1 Jan 2006 00:00:01 +0000", "2006-01-01 00:00:01"},
    {"zone_moves_into_scale", "31 Dec 2005 23:30:00 -0100", "2006-01-01 00:30:00"},
    {"last_second", "7 Feb 2142 06:28:15 +0000", "2142-02-07 06:28:15"},
    {"past_the_scale", "7 Feb 2142 06:28:16 +0000", nullptr},
    {"far_future", "31 Dec 9999 23:59:59 +0000", nullptr},
};

// Seconds since 2006-01-01 00:00:00 UTC. "2007-01-01 10:00:00" gives 365 days and 10 hours,
// 31536000 + 36000 = 31572000. It checks no range, so a row's string must lie on the scale.
uint32_t expected_date(const char *utc) {
  if (utc == nullptr) return 0;
  int year, month, day, hour, minute, second;
  EXPECT_EQ(sscanf(utc, "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second), 6);
  // The full century rule matters here: the scale runs past 2100, which has no leap day.
  auto leap = [](int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 64 bits wide, because the seconds of the later rows do not fit a signed 32-bit number.
  int64_t days = day - 1;
  for (int y = 2006; y < year; ++y) days += leap(y) ? 366 : 365;
  // Only the months before the given one are added, so a leap day counts from March on; 29
  // February itself is reached through day.
  for (int m = 1; m < month; ++m) days += month_days[m - 1] + (m == 2 && leap(year) ? 1 : 0);
  return static_cast<uint32_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

class DateTest : public LeakCheck, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateTest, ComputesMailDate) {
  std::string line = std::string("Date: ") + GetParam().field;
  Header hdr{line.c_str()};
  uint32_t want = expected_date(GetParam().utc);
  // Read before the explicit compute call below, so the date has to be there without it. The macro
  // and the function must agree.
  EXPECT_EQ(MAILHDR_DATE(hdr.h), want);
  EXPECT_EQ(mailhdr_date(hdr.h), want);
  // 0 reports a date and 1 reports none, with the stored date at 0; a null header gives -1, as the
  // last test shows.
  EXPECT_EQ(mailhdr_compute_date(hdr.h), want != 0 ? 0 : 1);
}

// Row names become test names: unique, and only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dates, DateTest, ::testing::ValuesIn(kDateCases),
                         [](const auto &info) { return std::string(info.param.name); });

class DateFieldTest : public LeakCheck {};

TEST_F(DateFieldTest, FoldedDate) {
  // The leading tab makes the second line a continuation. Were it lost, the date would be midnight
  // and not 09:00.
  Header hdr{"Date: Tue, 1 Jan 2019", "\t10:00:00 +0100"};
  EXPECT_EQ(MAILHDR_DATE(hdr.h), expected_date("2019-01-01 09:00:00"));
}

TEST_F(DateFieldTest, FirstDateFieldCounts) {
  // The dates are a day apart, so taking the second field would be off by 86400.
  Header hdr{"Date: 2 Jan 2019 00:00:00 +0000", "Date: 3 Jan 2019 00:00:00 +0000"};
  EXPECT_EQ(MAILHDR_DATE(hdr.h), expected_date("2019-01-02 00:00:00"));
}

TEST_F(DateFieldTest, NoDateFieldLeavesZero) {
  Header hdr{"Subject: no date"};
  EXPECT_EQ(MAILHDR_DATE(hdr.h), 0u);
  EXPECT_EQ(mailhdr_compute_date(nullptr), -1);
}

}  // namespace
