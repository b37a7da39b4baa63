#include "core/DateFormat.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/ChildTestRun.h"

namespace core = vesk::core;
using core::DateFormatFailure;

namespace {

std::optional<long long> millisecondsOf(const core::Expected<core::Date, core::DateFormatError> &date) {
  if (!date)
    return std::nullopt;
  return std::llround(core::millisecondsSince1970(*date));
}

// Every case here must come out the same whatever the process's time zone
// and locale are; the environment test below runs it again under others.
void checkDateTables() {
  struct ParseCase {
    const char *pattern;
    const char *text;
    std::optional<long long> milliseconds;
  };
  for (const ParseCase &c : {
           ParseCase{"yyyy-MM-dd", "2025-04-05", 1743811200000},
           ParseCase{"yyyy-MM-dd", "2025-04-05x", std::nullopt}, // the whole text must be read
           ParseCase{"yyyy-MM-dd", "2025-4-5", std::nullopt},
           ParseCase{"yyyy-MM-dd", "2025-02-30", std::nullopt}, // not lenient
           ParseCase{"yyyy-MM-dd", "", std::nullopt},
           ParseCase{"yyyy-MM-dd HH:mm:ss.SSS", "2025-03-04 05:06:07.890", 1741064767890},
           ParseCase{"yyyy-MM-dd HH:mm:ss", "2025-03-04 05:06:07.890", std::nullopt},
           ParseCase{"yyyy-MM-dd HH:mm:ss", "2025-03-04 25:06:07", std::nullopt},
           ParseCase{"EEE, dd MMM yyyy HH:mm:ss", "Sat, 05 Apr 2025 23:30:00", 1743895800000},
       }) {
    auto format = core::DateFormat::make(c.pattern);
    ASSERT_TRUE(format) << c.pattern;
    EXPECT_EQ(millisecondsOf(format->parse(c.text)), c.milliseconds) << c.pattern << " / " << c.text;
  }

  struct FormatCase {
    const char *pattern;
    core::DateCalendar calendar;
    double seconds;
    std::string text;
  };
  for (const FormatCase &c : {
           // Half an hour before midnight in GMT is already the next day on
           // Kiritimati (UTC+14).
           FormatCase{"yyyy-MM-dd", core::DateCalendar::gregorian, 1743895800, "2025-04-05"},
           FormatCase{"yyyy-MM-dd HH:mm:ss.SSS", core::DateCalendar::gregorian, 1741064767.89,
                      "2025-03-04 05:06:07.890"},
           FormatCase{"EEE, dd MMM yyyy HH:mm:ss", core::DateCalendar::gregorian, 1743895800,
                      "Sat, 05 Apr 2025 23:30:00"},
           // Friday 2027-01-01: week 1 of 2027 when weeks start on Sunday and
           // need one day of the year, week 53 of 2026 in ISO 8601 weeks.
           FormatCase{"YYYY-'W'ww", core::DateCalendar::gregorian, 1798804800, "2027-W01"},
           FormatCase{"YYYY-'W'ww", core::DateCalendar::iso8601, 1798804800, "2026-W53"},
       }) {
    auto format = core::DateFormat::make(c.pattern, {.calendar = c.calendar});
    ASSERT_TRUE(format) << c.pattern;
    EXPECT_EQ(format->format(core::dateFromSecondsSince1970(c.seconds)), c.text) << c.pattern;
  }

  // 2025-03-04T15:04:05Z as each locale writes a time of day.
  struct TimeOfDayCase {
    const char *locale;
    const char *timeZone;
    std::string pattern;
    std::string text;
  };
  for (const TimeOfDayCase &c : {
           // Since CLDR 42 a narrow no-break space stands before the day period.
           TimeOfDayCase{"en_US", "GMT", "h:mm:ss\xE2\x80\xAF" "a", "3:04:05\xE2\x80\xAFPM"},
           TimeOfDayCase{"en_US", "America/New_York", "h:mm:ss\xE2\x80\xAF" "a", "10:04:05\xE2\x80\xAF" "AM"},
           TimeOfDayCase{"en_GB", "GMT", "HH:mm:ss", "15:04:05"},
           TimeOfDayCase{"de_DE", "Europe/Berlin", "HH:mm:ss", "16:04:05"},
           TimeOfDayCase{"ko_KR", "Asia/Seoul", "a h:mm:ss", "\xEC\x98\xA4\xEC\xA0\x84 12:04:05"},
       }) {
    auto pattern = core::DateFormat::patternForSkeleton("jmmss", c.locale);
    ASSERT_TRUE(pattern) << c.locale;
    EXPECT_EQ(*pattern, c.pattern) << c.locale;
    auto format = core::DateFormat::makeFromSkeleton("jmmss", {.locale = c.locale, .timeZone = c.timeZone});
    ASSERT_TRUE(format) << c.locale;
    EXPECT_EQ(format->format(core::dateFromSecondsSince1970(1741100645)), c.text) << c.locale << " " << c.timeZone;
  }

  struct InternetCase {
    const char *text;
    std::optional<long long> milliseconds;
  };
  for (const InternetCase &c : {
           InternetCase{"2025-03-04T05:06:07.890Z", 1741064767890},
           InternetCase{"2025-03-04T05:06:07Z", 1741064767000},
           InternetCase{"2025-03-04T05:06:07+05:30", 1741044967000},
           InternetCase{"2025-03-04T05:06:07.5-08:00", 1741093567500},
           InternetCase{"2025-03-04T05:06:07.123456Z", 1741064767123}, // kept to the millisecond
           InternetCase{"2025-03-04 05:06:07Z", std::nullopt},
           InternetCase{"2025-03-04T05:06:07", std::nullopt}, // no zone
           InternetCase{"2025-03-04T05:06:07Zjunk", std::nullopt},
           InternetCase{"2025-13-04T05:06:07Z", std::nullopt},
           InternetCase{"2025-03-04T05:06:07.Z", std::nullopt},
           InternetCase{"", std::nullopt},
       }) {
    EXPECT_EQ(millisecondsOf(core::parseInternetDateTime(c.text)), c.milliseconds) << c.text;
  }
}

TEST(DateFormat, ParsesStrictlyAndFormatsFixedPatterns) { checkDateTables(); }

TEST(DateFormat, RefusesBadPatternsUnknownZonesAndOverlongText) {
  for (const char *pattern : {"yyyy-MM-dd'", "yyyy-MM-dd tt", "I"}) {
    auto format = core::DateFormat::make(pattern);
    ASSERT_FALSE(format) << pattern;
    EXPECT_EQ(format.error().kind, DateFormatFailure::invalidPattern) << pattern;
  }
  EXPECT_TRUE(core::DateFormat::make("yyyy 'at' HH 'o''clock'"));

  for (const char *skeleton : {"", "jmm ss", "jmm'ss'", "jmmI"}) {
    auto format = core::DateFormat::makeFromSkeleton(skeleton, {.locale = "en_US"});
    ASSERT_FALSE(format) << skeleton;
    EXPECT_EQ(format.error().kind, DateFormatFailure::invalidPattern) << skeleton;
  }
  auto skeletonZone = core::DateFormat::makeFromSkeleton("jmmss", {.locale = "en_US", .timeZone = "Mars/Olympus_Mons"});
  ASSERT_FALSE(skeletonZone);
  EXPECT_EQ(skeletonZone.error().kind, DateFormatFailure::unknownTimeZone);

  auto zone = core::DateFormat::make("yyyy", {.timeZone = "Mars/Olympus_Mons"});
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().kind, DateFormatFailure::unknownTimeZone);

  auto day = core::DateFormat::make("yyyy-MM-dd");
  ASSERT_TRUE(day);
  auto unparsable = day->parse("tomorrow");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind, DateFormatFailure::unparsable);
  auto overlong = core::parseInternetDateTime("2025-03-04T05:06:07." + std::string(300, '1') + "Z");
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().kind, DateFormatFailure::textTooLong);
  EXPECT_EQ(day->format(core::dateFromSecondsSince1970(std::nan(""))), "");

  // ICU itself divides by zero on a fraction this long, in ASCII digits or
  // in full-width ones.
  std::string fullWidthFives;
  for (int i = 0; i < 40; ++i)
    fullWidthFives += "\xEF\xBC\x95";
  // Or on a shorter one with an exponent, which ICU reads as part of it.
  for (const std::string &fraction :
       {std::string(40, '5'), fullWidthFives, std::string("5555555555555554e55555555555555555555555"), std::string("5e+55555")}) {
    auto crashing = core::parseInternetDateTime("1-03-04T0:06:07." + fraction + "Z");
    ASSERT_FALSE(crashing);
    EXPECT_EQ(crashing.error().kind, DateFormatFailure::unparsable);
  }
}

TEST(DateFormat, ASharedFormatServesSeveralThreadsAtOnce) {
  auto format = core::DateFormat::make("yyyy-MM-dd HH:mm:ss.SSS");
  ASSERT_TRUE(format);
  // Each thread formats and parses its own dates through one shared format
  // and the shared internet parser, and must get its own dates back.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        double seconds = 1'700'000'000.0 + t * 86'400.0 * 400 + i * 3'601.001;
        std::string text = format->format(core::dateFromSecondsSince1970(seconds));
        auto back = format->parse(text);
        if (!back || std::llround(core::millisecondsSince1970(*back)) != std::llround(seconds * 1000))
          ++mismatches[static_cast<std::size_t>(t)];
        if (!core::parseInternetDateTime("2025-03-04T05:06:07Z"))
          ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

// ICU reads the process's time zone and locale once, on first use, so this
// runs the tables again in a child process of this test binary that starts
// with another zone and locale.
TEST(DateFormat, ResultsDoNotDependOnTheProcessTimeZoneOrLocale) {
  if (std::getenv("VESK_DATE_FORMAT_CHILD")) {
    std::string zone;
    icu::UnicodeString zoneID;
    std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault())->getID(zoneID).toUTF8String(zone);
    ASSERT_EQ(zone, "Pacific/Kiritimati"); // else the environment did not reach ICU
    ASSERT_EQ(std::string(icu::Locale::getDefault().getLanguage()), "de");
    checkDateTables();
    return;
  }
  vesk::testing::expectTestPassesInChild(
      "TZ=Pacific/Kiritimati LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 VESK_DATE_FORMAT_CHILD=1",
      "DateFormat.ResultsDoNotDependOnTheProcessTimeZoneOrLocale");
}

} // namespace
