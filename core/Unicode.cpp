/*
 * Counts, cuts, trims, case-maps, compares and searches UTF-8 text with ICU. Scans that must keep
 * byte positions step through the text with nextScalar, while case mapping and normalization go
 * through UTF-16 with toIcu and fromIcu. Both routes turn malformed input into U+FFFD, so
 * functions that want to hand back the original bytes check isValidUtf8 first. Break iterators and
 * the collator are costly to create and hold state, so each thread keeps its own. Offsets are
 * int32_t, as ICU takes them, which limits a text to less than 2 GiB.
 */
#include "core/Unicode.h"

#include <algorithm>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace vesk::core::unicode {

namespace {

icu::UnicodeString toIcu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string fromIcu(const icu::UnicodeString &text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Decodes one scalar at `offset`, advancing it; malformed input gives U+FFFD.
char32_t nextScalar(std::string_view text, int32_t &offset) {
  UChar32 c = 0;
  // U8_NEXT moves the offset past at least one byte even when the sequence is malformed, so the
  // loops built on this function end. The offset must be below the text's size on entry.
  U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), offset, static_cast<int32_t>(text.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

} // namespace

// Calls U8_NEXT directly because nextScalar cannot tell a malformed sequence from a U+FFFD that is
// really in the text.
bool isValidUtf8(std::string_view text) {
  int32_t offset = 0;
  auto length = static_cast<int32_t>(text.size());
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), offset, length, c);
    if (c < 0)
      return false;
  }
  return true;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  int32_t offset = 0;
  while (offset < static_cast<int32_t>(text.size()))
    out.push_back(nextScalar(text, offset));
  return out;
}

std::string fromScalars(const std::vector<char32_t> &values) {
  std::string out;
  for (char32_t scalar : values) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    // U8_APPEND sets the error for a surrogate or a value above U+10FFFF; such a value is left
    // out, with nothing put in its place.
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(scalar), error);
    if (!error)
      out.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(length));
  }
  return out;
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  int32_t offset = 0;
  while (offset < static_cast<int32_t>(text.size())) {
    nextScalar(text, offset);
    ++count;
  }
  return count;
}

std::size_t graphemeCount(std::string_view text) {
  if (text.empty())
    return 0;
  UErrorCode status = U_ZERO_ERROR;
  // The initializer runs once per thread. If creation fails, the pointer stays null for that
  // thread and its later calls count scalars too.
  thread_local std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!iterator)
    return scalarCount(text);
  // The iterator refers to this string instead of copying it, so the string must be a named local
  // that outlives the loop.
  icu::UnicodeString unicodeText = toIcu(text);
  iterator->setText(unicodeText);
  std::size_t count = 0;
  // The boundary at 0 is not counted; each later one closes a cluster. "e", U+0301, "x" has
  // boundaries at 1 + 1 = 2 and 3, so the count is 2.
  iterator->first();
  while (iterator->next() != icu::BreakIterator::DONE)
    ++count;
  return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
  if (count == 0)
    return {};
  UErrorCode status = U_ZERO_ERROR;
  thread_local std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Over the UTF-8 bytes themselves, so that boundaries are byte offsets.
  UText *utf8 = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // Without an iterator the cut falls back to whole scalars: no UTF-8 sequence is split, but a
  // letter can lose its combining mark.
  if (!iterator || U_FAILURE(status)) {
    utext_close(utf8);
    int32_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < static_cast<int32_t>(text.size()); ++taken)
      nextScalar(text, offset);
    return std::string(text.substr(0, static_cast<std::size_t>(offset)));
  }
  iterator->setText(utf8, status);
  int32_t end = iterator->first();
  // Each step moves `end` to the next cluster's end. For "n", "e", U+0301, "!" and a count of 2,
  // the boundaries are bytes 1 and 4, so the first 4 bytes are kept.
  for (std::size_t taken = 0; taken < count; ++taken) {
    int32_t next = iterator->next();
    if (next == icu::BreakIterator::DONE) {
      end = static_cast<int32_t>(text.size());
      break;
    }
    end = next;
  }
  // The iterator keeps a shallow clone of the UText: the bytes, not this
  // handle, and it reads them only until it is given the next text.
  utext_close(utf8);
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

bool isLetterMarkOrNumber(char32_t scalar) {
  // The mask has a single bit set, that of the scalar's own category, so one AND tests several
  // categories at once.
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetter(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_L_MASK) != 0; }

bool isMark(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_M_MASK) != 0; }

bool isUppercase(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_UPPERCASE) != 0;
}

bool isWhitespaceOrNewline(char32_t scalar) {
  // These controls have category Cc, not Z, so the mask below would miss tab and the line breaks.
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85)
    return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_Z_MASK) != 0;
}

// The root locale keeps the result independent of the user's language: "I" gives "i" under a
// Turkish locale too.
std::string lowercased(std::string_view text) {
  return fromIcu(toIcu(text).toLower(icu::Locale::getRoot()));
}

// The result can be longer than the input: "ß" becomes "SS".
std::string uppercased(std::string_view text) {
  return fromIcu(toIcu(text).toUpper(icu::Locale::getRoot()));
}

std::string capitalizedWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool atWordStart = true;
  int32_t offset = 0;
  auto length = static_cast<int32_t>(text.size());
  while (offset < length) {
    int32_t start = offset;
    char32_t scalar = nextScalar(text, offset);
    std::string_view piece = text.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(offset - start));
    // White space is copied as it stands, so runs of it keep their length and kind.
    if (isWhitespaceOrNewline(scalar)) {
      out += piece;
      atWordStart = true;
      continue;
    }
    if (atWordStart) {
      // A word's first character may carry combining marks: upper-case the
      // whole cluster so that they stay attached.
      while (offset < length) {
        // Looks ahead on a copy of the offset, so that the first scalar that is not a mark is left
        // for the next turn of the outer loop.
        int32_t next = offset;
        char32_t following = nextScalar(text, next);
        if ((U_GET_GC_MASK(static_cast<UChar32>(following)) & U_GC_M_MASK) == 0)
          break;
        offset = next;
      }
      out += uppercased(text.substr(static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(offset - start)));
      atWordStart = false;
    } else {
      out += lowercased(piece);
    }
  }
  return out;
}

std::string trimmed(std::string_view text) {
  // ASCII alone (most titles and names) is trimmed in place, without the
  // scalars: a refresh trims every task's title.
  if (std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isWhitespaceOrNewline(static_cast<unsigned char>(text[begin])))
      ++begin;
    while (end > begin && isWhitespaceOrNewline(static_cast<unsigned char>(text[end - 1])))
      --end;
    return std::string(text.substr(begin, end - begin));
  }
  // Beyond ASCII a space can take several bytes (U+00A0 takes two), so the ends are examined
  // scalar by scalar.
  std::vector<char32_t> values = scalars(text);
  std::size_t begin = 0;
  std::size_t end = values.size();
  while (begin < end && isWhitespaceOrNewline(values[begin]))
    ++begin;
  while (end > begin && isWhitespaceOrNewline(values[end - 1]))
    --end;
  // The original bytes are returned only if nothing was trimmed and they are valid. Malformed text
  // is rebuilt even when untrimmed, so that it comes out with U+FFFD.
  if (begin == 0 && end == values.size() && isValidUtf8(text))
    return std::string(text);
  return fromScalars(std::vector<char32_t>(values.begin() + static_cast<std::ptrdiff_t>(begin),
                                           values.begin() + static_cast<std::ptrdiff_t>(end)));
}

// The result points into the caller's bytes and is valid only as long as they are.
std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string quotedLine(std::string_view text, std::size_t maximumBytes) {
  while (!text.empty()) {
    // A "\r\n" pair yields an extra empty line between its two characters, which is skipped like
    // any blank one. "\r\n \nDisk full\r\nmore" gives "Disk full".
    const auto end = text.find_first_of("\r\n");
    const std::string line = trimmed(text.substr(0, end));
    if (!line.empty())
      return cutAtBytes(line, maximumBytes);
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
    // repeat the same blank line forever.
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::string cutAtBytes(std::string_view text, std::size_t maximumBytes) {
  if (text.size() <= maximumBytes)
    return std::string(text);
  // text[end] is the first byte left out, and exists because the text is longer than the maximum.
  // For "aé" (61 C3 A9) and a maximum of 2, text[2] is a continuation byte, so the cut moves back
  // to 1 and gives "a…".
  std::size_t end = maximumBytes;
  // Back to the first byte of the sequence the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  // The ellipsis is not counted in the maximum, so the result can exceed it by the three bytes of
  // U+2026.
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string currentLocaleIdentifier() { return icu::Locale::getDefault().getName(); }

int compareCaseInsensitive(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  // Built at a thread's first comparison and then kept, so a later change of the default locale
  // does not reach that thread.
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode createStatus = U_ZERO_ERROR;
    // With LANG unset or "C", ICU's default is en_US_POSIX, whose collation
    // is byte order with case as a primary difference; use the root
    // collation there instead.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX")
      locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, createStatus));
    if (made)
      made->setStrength(icu::Collator::SECONDARY); // accents count, case does not
    return made;
  }();
  // Without a collator, order is by the bytes of the lower-cased texts, so accented letters sort
  // after "z".
  if (!collator) {
    std::string la = lowercased(a);
    std::string lb = lowercased(b);
    return la < lb ? -1 : (la == lb ? 0 : 1);
  }
  UCollationResult result = collator->compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status))
    return 0;
  return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

namespace {

// Caseless form: compose, fold, compose again (folding may leave a letter
// and a mark that compose). Folding composed text keeps a Turkish dotted
// capital I whole, so that it folds to "i" rather than to a dotless i and a
// dot.
icu::UnicodeString foldedForSearch(std::string_view text, uint32_t foldOptions) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString source = toIcu(text);
  // Without the normalizer only case is folded, and composed and decomposed accents no longer
  // match each other.
  if (U_FAILURE(status))
    return source.foldCase(foldOptions);
  icu::UnicodeString folded = nfc->normalize(source, status).foldCase(foldOptions);
  icu::UnicodeString composed = nfc->normalize(folded, status);
  return U_FAILURE(status) ? folded : composed;
}

} // namespace

bool containsIgnoringCase(std::string_view text, std::string_view query, std::string_view locale) {
  if (query.empty())
    return true;
  // Only the language part decides the folding, so "tr_TR" and "tr" act alike.
  icu::Locale language(std::string(locale).c_str());
  std::string_view code = locale.empty() ? std::string_view() : std::string_view(language.getLanguage());
  uint32_t options = (code == "tr" || code == "az") ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
  icu::UnicodeString haystack = foldedForSearch(text, options);
  icu::UnicodeString needle = foldedForSearch(query, options);
  if (needle.isEmpty())
    return true;
  // A match followed by a mark is rejected and the search goes on one unit later. For "x" in "x",
  // U+0301, " ", "x", the match at 0 is refused because of the mark at 1, and the one at 3 reaches
  // the end and counts.
  for (int32_t start = haystack.indexOf(needle); start >= 0;
       start = haystack.indexOf(needle, start + 1)) {
    int32_t end = start + needle.length();
    if (end >= haystack.length() || !isMark(static_cast<char32_t>(haystack.char32At(end))))
      return true;
  }
  return false;
}

std::string canonicalComposition(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU's singleton, owned by ICU and safe to share between threads.
  const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status))
    return std::string(text);
  icu::UnicodeString source = toIcu(text);
  // Most text is already composed: skip building a copy.
  if (nfc->isNormalized(source, status) && U_SUCCESS(status) && isValidUtf8(text))
    return std::string(text);
  // ICU calls do nothing when handed a failed status, so an error from the check above must be
  // cleared before normalizing.
  status = U_ZERO_ERROR;
  icu::UnicodeString composed = nfc->normalize(source, status);
  if (U_FAILURE(status))
    return std::string(text);
  return fromIcu(composed);
}

// Malformed sequences compare as U+FFFD, so two texts with different invalid bytes can be
// equivalent.
bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  return a == b || canonicalComposition(a) == canonicalComposition(b);
}

bool isRegularExpressionWhitespace(char32_t scalar) {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

std::string collapsedWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  int32_t offset = 0;
  auto length = static_cast<int32_t>(text.size());
  while (offset < length) {
    int32_t start = offset;
    char32_t scalar = nextScalar(text, offset);
    if (isRegularExpressionWhitespace(scalar)) {
      // A space is only noted here and written before the next visible scalar. Leading white space
      // finds `out` empty and trailing white space has no successor, so " a \t b " gives "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) {
      out += ' ';
      pendingSpace = false;
    }
    if (scalar == U'\uFFFD')
      out += "\xEF\xBF\xBD"; // a malformed sequence reads as U+FFFD, as elsewhere
    else
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
  }
  return out;
}

bool hasNumericValue(char32_t scalar) {
  // Compares with ICU's "no value" marker, not with zero, since the digit 0 has the value 0.
  return u_getNumericValue(static_cast<UChar32>(scalar)) != U_NO_NUMERIC_VALUE;
}

} // namespace vesk::core::unicode
