#include "core/DateFormat.h"

#include "core/IcuStrings.h"

#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>

#include <cmath>
#include <mutex>
#include <string_view>

namespace vesk::core {

namespace {

// No date text of ours comes near this; longer text is refused before ICU
// spends time on it.
constexpr std::size_t maximumDateTextBytes = 256;

// ICU (72) scales a fraction of a second by multiplying an int by ten per
// digit beyond the third, and divides by zero once 35 digits have wrapped it:
// a hostile log line would crash the process. No date field of ours comes
// near this many digits in a row.
constexpr int32_t maximumDigitRun = 24;

bool hasOverlongDigitRun(const icu::UnicodeString &text) {
  int32_t run = 0;
  for (int32_t index = 0; index < text.length(); index = text.moveIndex32(index, 1)) {
    run = u_isdigit(text.char32At(index)) ? run + 1 : 0;
    if (run > maximumDigitRun)
      return true;
  }
  return false;
}

// ICU reads a number field with an exponent too ("5e55"), and scales the
// fraction of a second by it the same way. No date of ours writes a digit,
// an "e" and a digit or sign in a row.
bool hasExponent(const icu::UnicodeString &text) {
  for (int32_t index = 0; index < text.length(); index = text.moveIndex32(index, 1)) {
    const int32_t letter = text.moveIndex32(index, 1);
    if (!u_isdigit(text.char32At(index)) || letter >= text.length() ||
        (text.char32At(letter) != u'e' && text.char32At(letter) != u'E'))
      continue;
    const int32_t after = text.moveIndex32(letter, 1);
    if (after < text.length() &&
        (u_isdigit(text.char32At(after)) || text.char32At(after) == u'+' || text.char32At(after) == u'-'))
      return true;
  }
  return false;
}

// ICU drops unknown pattern letters and an unclosed quote silently, which
// would make a mistyped pattern format and parse something else; refuse them.
bool isValidPattern(std::string_view pattern) {
  const char16_t *letters = icu::DateFormatSymbols::getPatternUChars();
  std::u16string_view known(letters);
  bool quoted = false;
  for (char c : pattern) {
    if (c == '\'') {
      quoted = !quoted; // "''" toggles twice: a literal quote
      continue;
    }
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!quoted && letter && known.find(static_cast<char16_t>(c)) == std::u16string_view::npos)
      return false;
  }
  return !quoted;
}

// A skeleton names fields only: no literals, no quotes.
bool isValidSkeleton(std::string_view skeleton) {
  const char16_t *letters = icu::DateFormatSymbols::getPatternUChars();
  std::u16string_view known(letters);
  if (skeleton.empty())
    return false;
  for (char c : skeleton) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool preferredHour = c == 'j' || c == 'J' || c == 'C';
    if (!letter || (!preferredHour && known.find(static_cast<char16_t>(c)) == std::u16string_view::npos))
      return false;
  }
  return true;
}

} // namespace

std::string_view describe(DateFormatFailure kind) {
  switch (kind) {
  case DateFormatFailure::invalidPattern:
    return "The date pattern is invalid";
  case DateFormatFailure::unknownTimeZone:
    return "The time zone is unknown";
  case DateFormatFailure::textTooLong:
    return "The date text is too long";
  case DateFormatFailure::unparsable:
    return "The text is not a date in the expected format";
  }
  return "The date could not be read";
}

// ICU formats are not safe for concurrent use: formatting and parsing write
// into the format's calendar. Each format is guarded by a mutex rather than
// cloned per call: a clone copies the calendar, the number formats and the
// zone (many allocations), while a call holds the lock only for microseconds
// and concurrent calls are rare.
struct DateFormat::State {
  std::mutex mutex;
  std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormat::DateFormat(std::unique_ptr<State> state) : state_(std::move(state)) {}
DateFormat::DateFormat(DateFormat &&) noexcept = default;
DateFormat &DateFormat::operator=(DateFormat &&) noexcept = default;
DateFormat::~DateFormat() = default;

Expected<DateFormat, DateFormatError> DateFormat::make(std::string_view pattern, DateFormatOptions options) {
  if (!isValidPattern(pattern))
    return fail(DateFormatFailure::invalidPattern, std::string(pattern));
  icu::Locale locale(options.locale.c_str());
  std::unique_ptr<icu::TimeZone> zone;
  if (options.timeZone.empty()) {
    zone.reset(icu::TimeZone::detectHostTimeZone());
  } else {
    zone.reset(icu::TimeZone::createTimeZone(icuString(options.timeZone)));
    icu::UnicodeString id;
    // ICU answers an unknown identifier with a zone named "Etc/Unknown".
    if (!zone || zone->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID))
      return fail(DateFormatFailure::unknownTimeZone, options.timeZone);
  }

  UErrorCode status = U_ZERO_ERROR;
  // The calendar is named, not taken from the locale, so that a locale with
  // another default calendar cannot change the fields.
  auto calendar = std::make_unique<icu::GregorianCalendar>(*zone, locale, status);
  if (options.calendar == DateCalendar::iso8601) {
    calendar->setFirstDayOfWeek(UCAL_MONDAY);
    calendar->setMinimalDaysInFirstWeek(4);
  }
  auto format = std::make_unique<icu::SimpleDateFormat>(icuString(pattern), locale, status);
  if (U_FAILURE(status))
    return fail(DateFormatFailure::invalidPattern, std::string(pattern) + ": " + u_errorName(status));
  format->adoptCalendar(calendar.release());
  format->setLenient(false);

  auto state = std::make_unique<State>();
  state->format = std::move(format);
  return DateFormat(std::move(state));
}

Expected<std::string, DateFormatError> DateFormat::patternForSkeleton(std::string_view skeleton,
                                                                      std::string_view locale) {
  if (!isValidSkeleton(skeleton))
    return fail(DateFormatFailure::invalidPattern, std::string(skeleton));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu::Locale(std::string(locale).c_str()), status));
  if (U_FAILURE(status) || !generator)
    return fail(DateFormatFailure::invalidPattern, std::string(skeleton) + ": " + u_errorName(status));
  icu::UnicodeString pattern = generator->getBestPattern(icuString(skeleton), status);
  if (U_FAILURE(status) || pattern.isEmpty())
    return fail(DateFormatFailure::invalidPattern, std::string(skeleton) + ": " + u_errorName(status));
  return utf8String(pattern);
}

Expected<DateFormat, DateFormatError> DateFormat::makeFromSkeleton(std::string_view skeleton,
                                                                   DateFormatOptions options) {
  auto pattern = patternForSkeleton(skeleton, options.locale);
  if (!pattern)
    return Unexpected(pattern.error());
  return make(*pattern, std::move(options));
}

std::string DateFormat::format(Date date) const {
  double milliseconds = millisecondsSince1970(date);
  if (!std::isfinite(milliseconds))
    return {};
  icu::UnicodeString text;
  {
    std::lock_guard lock(state_->mutex);
    state_->format->format(milliseconds, text);
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

Expected<Date, DateFormatError> DateFormat::parse(std::string_view text) const {
  if (text.size() > maximumDateTextBytes)
    return fail(DateFormatFailure::textTooLong);
  icu::UnicodeString input = icuString(text);
  if (hasOverlongDigitRun(input))
    return fail(DateFormatFailure::unparsable, "a run of digits is too long");
  if (hasExponent(input))
    return fail(DateFormatFailure::unparsable, "a number has an exponent");
  icu::ParsePosition position(0);
  UDate milliseconds = 0;
  {
    std::lock_guard lock(state_->mutex);
    milliseconds = state_->format->parse(input, position);
  }
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length())
    return fail(DateFormatFailure::unparsable);
  return dateFromMillisecondsSince1970(milliseconds);
}

Expected<Date, DateFormatError> parseInternetDateTime(std::string_view text) {
  // Built once, on first use; the initialisation of a function-local static
  // is safe when two threads reach it together.
  static const auto withFraction = DateFormat::make("yyyy-MM-dd'T'HH:mm:ss.SSSXXXXX");
  static const auto withoutFraction = DateFormat::make("yyyy-MM-dd'T'HH:mm:ssXXXXX");
  if (text.size() > maximumDateTextBytes)
    return fail(DateFormatFailure::textTooLong);
  if (withFraction) {
    if (auto date = withFraction->parse(text))
      return date;
  }
  if (!withoutFraction)
    return fail(DateFormatFailure::invalidPattern);
  return withoutFraction->parse(text);
}

} // namespace vesk::core
