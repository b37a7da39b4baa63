#pragma once

// Fixed-pattern dates on ICU: a format is made once from a pattern
// ("yyyy-MM-dd HH:mm:ss.SSS"), a locale (en_US_POSIX, so that digits, month
// names and the calendar never follow the user's settings), a time zone (GMT
// for stored dates) and a calendar. Parsing is strict: leniency is off, so
// "2025-02-30" and "2025-4-5" under "yyyy-MM-dd" fail, and the whole text must
// be consumed, so "2025-04-05x" fails too.
//
// A DateFormat may be shared between threads. Keep long-lived ones as
// function-local statics, built once on first use:
//   static const auto format = core::DateFormat::make("yyyy-MM-dd");

#include <memory>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Expected.h"
#include "core/Time.h"

namespace vesk::core {

enum class DateFormatFailure {
  invalidPattern,  // the pattern does not compile
  unknownTimeZone, // the time zone identifier names no zone
  textTooLong,     // the text is longer than any date this reads
  unparsable,      // the text is not a date in this format
};
std::string_view describe(DateFormatFailure kind);
using DateFormatError = Error<DateFormatFailure>;

enum class DateCalendar {
  gregorian,
  iso8601, // Gregorian with weeks from Monday and week 1 holding 4 days of the year
};

struct DateFormatOptions {
  std::string locale = "en_US_POSIX";
  // An identifier such as "GMT" or "Europe/Paris"; empty for the system's
  // time zone at the moment the format is made.
  std::string timeZone = "GMT";
  DateCalendar calendar = DateCalendar::gregorian;
};

class DateFormat {
public:
  static Expected<DateFormat, DateFormatError> make(std::string_view pattern, DateFormatOptions options = {});
  // A format for the fields a skeleton names, in the locale's own order,
  // spelling and punctuation, by ICU's pattern generator: "jmmss" is a time
  // of day with the locale's hour cycle ("h:mm:ss a" in en_US, "HH:mm:ss" in
  // de_DE). A skeleton is pattern letters alone, plus "j", "J" and "C" (the
  // locale's preferred hour).
  static Expected<DateFormat, DateFormatError> makeFromSkeleton(std::string_view skeleton,
                                                                DateFormatOptions options);
  // The pattern that makeFromSkeleton formats with.
  static Expected<std::string, DateFormatError> patternForSkeleton(std::string_view skeleton,
                                                                  std::string_view locale);

  DateFormat(DateFormat &&) noexcept;
  DateFormat &operator=(DateFormat &&) noexcept;
  ~DateFormat();

  // To the millisecond, as ICU keeps dates. A date that is not finite
  // formats as empty text.
  std::string format(Date date) const;
  Expected<Date, DateFormatError> parse(std::string_view text) const;

private:
  struct State;
  explicit DateFormat(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads an internet date-time: "2025-03-04T05:06:07Z", with a fraction of a
// second ("...07.890Z", kept to the millisecond) or without, and "Z" or an
// offset ("+05:30"; ICU also reads "+0530"). The form with a fraction is
// tried first.
Expected<Date, DateFormatError> parseInternetDateTime(std::string_view text);

} // namespace vesk::core
