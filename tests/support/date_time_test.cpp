/*
 * Checks date and time values kept as a double, whose whole part counts days and whose fraction is
 * the time of day. Fixed cases cover encoding, decoding, range checks, rounding and formatting.
 * The last test compares Now with a separate calculation from the system clock, made just before
 * and just after each call.
 */
#include "support/date_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "support/exception.h"

namespace qm {
namespace {

// The serial is the number of days since 1899-12-30, so 1900-01-01 is 2 and earlier dates are
// negative.
struct DateCase {
  int year, month, day;
  double serial;
};

TEST(DateTimeTest, EncodesAndDecodesKnownSerials) {
  const DateCase cases[] = {
      {1899, 12, 30, 0},   {1899, 12, 29, -1}, {1900, 1, 1, 2},         {2000, 2, 29, 36585},
      {2024, 1, 2, 45293}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.serial);
    const DateParts d = DecodeDate(c.serial);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
  }
}

// Values out of range are refused, not carried over: hour 24 does not become the next day.
// February 29 passes in 2024 but not in 2023.
TEST(DateTimeTest, RejectsImpossibleDatesAndTimes) {
  EXPECT_THROW(EncodeDate(2024, 13, 1), EConvertError);
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
  EXPECT_NO_THROW(EncodeDate(2024, 2, 29));
}

TEST(DateTimeTest, TimeRoundsToMillisecondAndCarriesIntoTheDay) {
  const TDateTime t = EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 678);
  const TimeParts p = DecodeTime(t);
  EXPECT_EQ(p.hour, 3);
  EXPECT_EQ(p.minute, 4);
  EXPECT_EQ(p.second, 5);
  EXPECT_EQ(p.millisecond, 678);
  // A value a hair below midnight rounds up into the next day.
  const TDateTime almost = EncodeDate(2024, 1, 2) + (86400000.0 - 0.1) / 86400000.0;
  // The time lies 0.1 ms before midnight and rounds to 86400000 ms, a full day. Date and time must
  // both carry, or the result would be midnight of the wrong day.
  EXPECT_EQ(DecodeDate(almost).day, 3);
  EXPECT_EQ(DecodeTime(almost).hour, 0);
}

// "mm" stands for the month and "nn" for the minutes. Parts are padded with zeros, so 6 ms prints
// as 006.
TEST(DateTimeTest, FormatsServerIdentityPattern) {
  const TDateTime t = EncodeDate(2026, 12, 10) + EncodeTime(9, 8, 7, 6);
  EXPECT_EQ(FormatDateTime("yymmddhhnnsszzz", t), "261210090807006");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", t), "2026-12-10 09:08:07");
}

// The local time of a system clock reading, worked out in full.
TDateTime LocalSerial(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  // Keeps only the milliseconds within the current second; anything finer is cut off.
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         EncodeTime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
}

// Now keeps the local second it worked out last: across second changes it must still follow
// the clock, never stall on the kept second nor go back.
TEST(DateTimeTest, NowFollowsTheLocalClockAcrossSeconds) {
  using namespace std::chrono;
  const double one_ms = 1.0 / 86400000.0;
  // 1100 ms is longer than a second, so the loop crosses at least one second boundary. The
  // starting second and the next one make the two expected below.
  const auto until = steady_clock::now() + milliseconds(1100);
  TDateTime last = 0;
  int seconds_seen = 0;
  std::time_t last_second = 0;
  while (steady_clock::now() < until) {
    const auto before = system_clock::now();
    const TDateTime now = Now();
    const auto after = system_clock::now();
    // The two clock readings enclose the call, so Now must fall between them, give or take one
    // millisecond for rounding.
    ASSERT_GE(now, LocalSerial(before) - one_ms);
    ASSERT_LE(now, LocalSerial(after) + one_ms);
    ASSERT_GE(now, last);
    last = now;
    if (system_clock::to_time_t(before) != last_second) {
      last_second = system_clock::to_time_t(before);
      ++seconds_seen;
    }
  }
  EXPECT_GE(seconds_seen, 2);
}

}  // namespace
}  // namespace qm
