#pragma once

// Unicode text helpers on ICU, one per rule, shared by every component that
// counts, compares or cleans user-visible text. Text is UTF-8; invalid
// sequences count as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core::unicode {

bool isValidUtf8(std::string_view text);
std::vector<char32_t> scalars(std::string_view text);
std::string fromScalars(const std::vector<char32_t> &scalars);
std::size_t scalarCount(std::string_view text);
// Extended grapheme clusters, as a person counts characters.
std::size_t graphemeCount(std::string_view text);
// The first `count` extended grapheme clusters of `text`, its bytes unchanged
// (all of it when it holds no more), so a cut never splits an emoji or
// parts a letter from its combining marks.
std::string graphemePrefix(std::string_view text, std::size_t count);

// General category L*, M* or N*.
bool isLetterMarkOrNumber(char32_t scalar);
// General category L*.
bool isLetter(char32_t scalar);
// General category M* (combining marks).
bool isMark(char32_t scalar);
// The Uppercase property: capital letters of every script, and the few
// symbols that case-map like them (circled capitals).
bool isUppercase(char32_t scalar);
// Category Z*, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Splits at white space only: each word's first character is upper-cased and
// the rest lower-cased ("my-tool" gives "My-tool").
std::string capitalizedWords(std::string_view text);
// Removes white space and newlines (see isWhitespaceOrNewline) from both ends.
std::string trimmed(std::string_view text);
// Removes spaces and tabs from both ends, and carriage returns from the end:
// a field of a line-based file (written on Windows or not), trimmed as its
// format says, never a Unicode space.
std::string_view trimmedBlanks(std::string_view text);

// Compares ignoring case, with the collation of the current locale. Returns
// a negative number, zero or a positive number.
int compareCaseInsensitive(std::string_view a, std::string_view b);

// Whether `text` contains `query` ignoring case: both fully case-folded
// (so "STRASSE" is found in "straße") and canonically composed, so that a
// decomposed accent matches a composed one. A match never ends inside a
// character: "e" is not found in "é", however it is spelled. `locale` is an
// ICU locale id: Turkish and Azerbaijani ones ("tr_TR") fold the dotted and
// dotless i as those languages do; empty, or any other, folds them as
// everywhere else. An empty query is contained in every text.
bool containsIgnoringCase(std::string_view text, std::string_view query, std::string_view locale = {});

// The user's locale as ICU has it, for matching that follows it: from
// LC_ALL, LC_MESSAGES and LANG, and "en_US_POSIX" when they are unset or
// "C". ICU reads them once per process.
std::string currentLocaleIdentifier();

// The canonical composition (NFC): a composed and a decomposed spelling of
// the same text come out the same. Compatibility forms (ligatures,
// full-width letters) stay distinct and case is kept.
std::string canonicalComposition(std::string_view text);
// Whether two texts are canonically equivalent: equal once both are in NFC.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// Replaces every run of white space by one space and trims both ends. White
// space is what ICU's regular expression "\s" matches (the Unicode
// White_Space property): it includes no-break spaces, U+0085 and the line and
// paragraph separators.
std::string collapsedWhitespace(std::string_view text);
bool isRegularExpressionWhitespace(char32_t scalar);

// Whether the character has a Unicode numeric value: the ASCII digits, other
// scripts' digits, fractions and Roman numerals alike.
bool hasNumericValue(char32_t scalar);

// Another program's text quoted in one of the host's sentences (a desktop
// service's refusal, an adapter's message), which a person reads on a phone:
// such text is as long as its program makes it, with line breaks, file
// paths and stack traces. The first line that holds more than white space,
// trimmed, cut by `cutAtBytes`.
inline constexpr std::size_t maximumQuotedBytes = 160;
std::string quotedLine(std::string_view text, std::size_t maximumBytes = maximumQuotedBytes);
// At most `maximumBytes` bytes of `text`, cut where no UTF-8 sequence is
// split, and "\u2026" after a cut; all of it when it fits.
std::string cutAtBytes(std::string_view text, std::size_t maximumBytes = maximumQuotedBytes);

} // namespace vesk::core::unicode
