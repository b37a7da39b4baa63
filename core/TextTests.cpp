/*
 * Pins down the text helpers, the Base64 and UUID codecs and the wording of one error sentence,
 * mostly by tables of input and expected output. Text is UTF-8, often written as byte escapes so
 * that a composed letter and its decomposed twin stay distinct in the source. Most tests are pure
 * calls that share only the constant strings below and can run in any order. Two go further: one
 * compares a white-space test with a regular expression scalar by scalar, and one draws ids from
 * several threads and from a forked child.
 */
#include "core/Base64.h"
#include "core/Error.h"
#include "core/RegularExpression.h"
#include "core/Unicode.h"
#include "core/Uuid.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace unicode = vesk::core::unicode;

namespace {

// "e" followed by a combining acute accent: two scalars, one character.
const std::string combiningE = "e\xCC\x81";
// A family emoji: five scalars joined by zero-width joiners, one character.
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
// U+00A0, two bytes in UTF-8. The helpers tested below treat it as white space, which a check for
// ASCII blanks would miss.
const std::string noBreakSpace = "\xC2\xA0";

TEST(Unicode, CountsScalarsAndGraphemesApart) {
  struct Case {
    std::string text;
    std::size_t scalars;
    std::size_t graphemes;
  };
  // Bytes, scalars and graphemes all differ here: the decomposed e is 3 bytes, 2 scalars and 1
  // grapheme, while the last text is 5 bytes but 3 of each of the others.
  for (const auto &c : {Case{"", 0, 0}, Case{"abc", 3, 3}, Case{combiningE, 2, 1},
                        Case{family, 5, 1}, Case{"\xC3\xA9t\xC3\xA9", 3, 3}}) {
    EXPECT_EQ(unicode::scalarCount(c.text), c.scalars) << c.text;
    EXPECT_EQ(unicode::graphemeCount(c.text), c.graphemes) << c.text;
  }
}

TEST(Unicode, APrefixOfGraphemesNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string prefix;
  };
  // Some literals are split, as in "\xFF" "bc", because a hex escape swallows every hex digit
  // after it, and b and c are hex digits.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"a" + combiningE + "b", 2, "a" + combiningE},
      {family + family + "x", 1, family},
      {family + family + "x", 2, family + family},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"a\r\nb", 2, "a\r\n"}, // CR LF is one cluster
      {"a\xFF" "bc", 2, "a\xFF"}, // a malformed byte counts as one character and is kept
  };
  for (const auto &c : cases) {
    EXPECT_EQ(unicode::graphemePrefix(c.text, c.count), c.prefix) << c.text << " " << c.count;
    // Counting the prefix again catches a cut that leaves part of a cluster behind. Asking for 10
    // characters of "abc" gives min(10, 3) = 3, so too large a count is no error.
    EXPECT_EQ(unicode::graphemeCount(unicode::graphemePrefix(c.text, c.count)),
              std::min(c.count, unicode::graphemeCount(c.text)));
  }
}

TEST(Unicode, AQuotedLineIsTheFirstLineWithTextCutAtABoundOfBytes) {
  // 159 bytes, then a three-byte character across the 160th byte.
  const std::string across = std::string(159, 'a') + "\xE2\x82\xAC" + "tail";
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The bound is 160 bytes of text, and the ellipsis comes on top of it. 161 x's are cut to 160
  // plus the mark. In `across` the euro sign would fill bytes 160 to 162, so it is left out whole
  // and 159 bytes remain. Lines holding only white space are skipped, and a lone carriage return
  // ends a line too.
  const Case cases[] = {
      {"", ""},
      {"Access denied", "Access denied"},
      {"  first line  \nsecond line\nthird", "first line"},
      {"\n \r\n\tfound at last\r\nnot this", "found at last"},
      {"one\rtwo", "one"},
      {std::string(160, 'x'), std::string(160, 'x')},
      {std::string(161, 'x') + "\nnext", std::string(160, 'x') + "\u2026"},
      {across, std::string(159, 'a') + "\u2026"},
      {std::string(157, 'a') + "\xE2\x82\xAC", std::string(157, 'a') + "\xE2\x82\xAC"}, // 160 bytes
      {" \n\t\n", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(unicode::quotedLine(c.text), c.quoted) << c.text;
    // A cut in the middle of a character would leave a broken sequence, which this check finds
    // whatever the expected text says.
    EXPECT_TRUE(unicode::isValidUtf8(unicode::quotedLine(c.text)));
  }
  // The bound of 3 again leaves the ellipsis out of the count. Unlike quotedLine(), this function
  // neither picks a line nor trims.
  EXPECT_EQ(unicode::cutAtBytes("abcdef", 3), "abc\u2026");
  EXPECT_EQ(unicode::cutAtBytes("ab\ncd", 10), "ab\ncd") << "a cut alone keeps the lines";
}

TEST(Error, AServiceThatCannotActIsSaidOneWayWithItsNumberRight) {
  struct Case {
    std::string service;
    std::string reason;
    std::string sentence;
  };
  // The verb has to agree with the service's name, so "Media keys" takes "are" while "Keep awake"
  // takes "is". With an empty reason the colon goes as well, leaving no dangling end.
  const Case cases[] = {
      {"Volume", "the sound server went away", "Volume is not available: the sound server went away"},
      {"Media keys", "no session bus", "Media keys are not available: no session bus"},
      {"Microphones", "no sound server", "Microphones are not available: no sound server"},
      {"Windows", "no window manager", "Windows are not available: no window manager"},
      {"Applications", "no display", "Applications are not available: no display"},
      {"Brightness", "no backlight", "Brightness is not available: no backlight"},
      {"Input", "no display", "Input is not available: no display"},
      {"Keep awake", "", "Keep awake is not available"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vesk::core::notAvailableSentence(c.service, c.reason), c.sentence);
}

TEST(Unicode, ClassifiesLettersMarksAndNumbers) {
  EXPECT_TRUE(unicode::isLetterMarkOrNumber(U'a'));
  EXPECT_TRUE(unicode::isLetterMarkOrNumber(U'\u0301')); // combining acute
  EXPECT_TRUE(unicode::isLetterMarkOrNumber(U'\u0663')); // Arabic-Indic three
  EXPECT_TRUE(unicode::isLetterMarkOrNumber(U'\u00C9'));
  EXPECT_FALSE(unicode::isLetterMarkOrNumber(U' '));
  EXPECT_FALSE(unicode::isLetterMarkOrNumber(U'/'));
  EXPECT_FALSE(unicode::isLetterMarkOrNumber(U'\U0001F600'));
  // The circled A is a symbol by general category yet has the Uppercase property, so a test for
  // the category of capital letters alone would reject it. The scalar is cast to a number because
  // a char32_t cannot be written to a narrow stream in C++20.
  for (char32_t scalar : {U'A', U'\u00C9' /* E acute */, U'\u03A3' /* Greek sigma */, U'\u24B6' /* circled A */})
    EXPECT_TRUE(unicode::isUppercase(scalar)) << static_cast<std::uint32_t>(scalar);
  // The title-case digraph is neither upper nor lower case, and Hebrew letters have no case at
  // all.
  for (char32_t scalar : {U'a', U'0', U'.', U'\u01C5' /* title-case Dz */, U'\u05D0' /* Hebrew alef */})
    EXPECT_FALSE(unicode::isUppercase(scalar)) << static_cast<std::uint32_t>(scalar);
}

TEST(Unicode, CapitalisesWordsSplitOnlyAtWhiteSpace) {
  struct Case {
    const char *in;
    std::string out;
  };
  // The first letter of a word is raised and the rest is lowered, so "cODEX" becomes "Codex".
  // Hyphen, dot and underscore do not begin a new word, and the separators are kept as they were.
  for (const auto &c : {Case{"my-tool", "My-tool"}, Case{"cODEX app", "Codex App"},
                        Case{"hello\tworld", "Hello\tWorld"}, Case{"", ""},
                        Case{"x.y_z", "X.y_z"}}) {
    EXPECT_EQ(unicode::capitalizedWords(c.in), c.out) << c.in;
  }
  // Only the base letter changes: the accent stays a separate scalar, and the result is not
  // composed.
  EXPECT_EQ(unicode::capitalizedWords(combiningE + "cole"), "E\xCC\x81" "cole");
  EXPECT_EQ(unicode::capitalizedWords("a" + noBreakSpace + "b"), "A" + noBreakSpace + "B");
}

TEST(Unicode, TrimsWhiteSpaceNewlinesAndNoBreakSpace) {
  // Only the ends are trimmed, so the blank between x and y stays. The bytes C2 85 are U+0085, the
  // next-line control.
  EXPECT_EQ(unicode::trimmed(noBreakSpace + " \t\n x y \r\xC2\x85" + noBreakSpace), "x y");
  EXPECT_EQ(unicode::trimmed("\xE2\x80\xA8line\xE2\x80\xA9"), "line"); // line, paragraph separators
  EXPECT_EQ(unicode::trimmed("   "), "");
  // The text ends in a combining mark, which must not be taken for something to trim.
  EXPECT_EQ(unicode::trimmed(combiningE), combiningE);
  // ASCII alone, and ASCII ends around other scalars.
  EXPECT_EQ(unicode::trimmed(" \t\x0B\x0C\r\n x\ty \n"), "x\ty");
  EXPECT_EQ(unicode::trimmed("Task 7"), "Task 7");
  EXPECT_EQ(unicode::trimmed(""), "");
  EXPECT_EQ(unicode::trimmed(" \xC3\xA9 "), "\xC3\xA9");
}

TEST(Unicode, LowerCasesAndComparesIgnoringCase) {
  EXPECT_EQ(unicode::lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(unicode::compareCaseInsensitive("mail", "MAIL"), 0);
  // Plain byte order would say the opposite, since 'B' (0x42) comes before 'a' (0x61). The next
  // line does the same with 'Z' and 'a'. Only the sign of the result is checked.
  EXPECT_LT(unicode::compareCaseInsensitive("apple", "Banana"), 0);
  EXPECT_GT(unicode::compareCaseInsensitive("Zoom", "alpha"), 0);
  EXPECT_NE(unicode::compareCaseInsensitive("resume", "r\xC3\xA9sum\xC3\xA9"), 0);
}

TEST(Unicode, ContainsIgnoringCaseByFullCaseFolding) {
  struct Case {
    const char *text;
    const char *query;
    bool expected;
  };
  const Case cases[] = {
      {"Skill actions", "SKILL", true},
      {"Skill actions", "kill a", true},
      {"Skill actions", "skills", false},
      {"Caf\u00e9 menu", "CAFE\u0301", true}, // a decomposed accent finds a composed one
      {"Cafe menu", "caf\u00e9", false},       // but an accent is not dropped
      {"Stra\u00dfe", "STRASSE", true},        // full folding: sharp s is "ss"
      {"\u0130stanbul", "i\u0307stanbul", true},
      {"anything", "", true},
      {"", "a", false},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(std::string(test.text) + " / " + test.query);
    EXPECT_EQ(unicode::containsIgnoringCase(test.text, test.query), test.expected);
  }
}

TEST(Unicode, ContainsIgnoringCaseByTheLocalesFolding) {
  const std::string composedResume = "R\xC3\xA9sum\xC3\xA9";        // "Résumé"
  const std::string decomposedResume = "Re\xCC\x81sume\xCC\x81";    // the same, accents apart
  const std::string upperResume = "R\xC3\x89SUM\xC3\x89";           // "RÉSUMÉ"
  struct Case {
    const char *what;
    std::string text;
    std::string query;
    const char *locale;
    bool contains;
  };
  for (const Case &c : {
           Case{"ASCII in other case", "Host received command", "RECEIVED", "en_US", true},
           Case{"ASCII absent", "Host received command", "receiver", "en_US", false},
           Case{"the whole text", "failed", "FAILED", "en_US", true},
           Case{"a trailing blank counts", "failed", "failed ", "en_US", false},
           Case{"a trailing blank found", "failed event", "FAILED ", "en_US", true},
           Case{"an empty query", "anything", "", "en_US", true},
           Case{"an empty query in empty text", "", "", "en_US", true},
           Case{"empty text", "", "a", "en_US", false},
           Case{"accented capitals", composedResume, upperResume, "en_US", true},
           Case{"decomposed text, composed query", decomposedResume, upperResume, "en_US", true},
           Case{"composed text, decomposed query", upperResume, decomposedResume, "en_US", true},
           Case{"accents are not ignored", composedResume, "resume", "en_US", false},
           Case{"no match ends inside a character", decomposedResume, "re", "en_US", false},
           Case{"full folding", "STRASSE", "stra\xC3\x9F" "e", "en_US", true},
           Case{"Greek final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "en_US", true},
           Case{"Turkish dotless i", "ISTANBUL", "\xC4\xB1stanbul", "tr_TR", true},
           Case{"Turkish I is not i", "ISTANBUL", "istanbul", "tr_TR", false},
           Case{"Turkish dotted capital I", "\xC4\xB0stanbul", "ISTANBUL", "tr", false},
           Case{"Turkish dotted capital I is i", "\xC4\xB0stanbul", "istanbul", "tr", true},
           Case{"English I is i", "ISTANBUL", "istanbul", "en_US", true},
       }) {
    EXPECT_EQ(unicode::containsIgnoringCase(c.text, c.query, c.locale), c.contains) << c.what;
  }
}

TEST(Unicode, ComposedAndDecomposedTextAreCanonicallyEquivalent) {
  struct Case {
    const char *name;
    std::string a;
    std::string b;
    bool equivalent;
  };
  // Canonical equivalence ignores how a character is put together but not how it looks. Marks of
  // different classes are sorted into one order before they are compared. Ligatures and full-width
  // letters have only compatibility mappings, so they stay different.
  for (const Case &c : {
           Case{"e with acute", "\xC3\xA9", combiningE, true},
           Case{"Hangul syllable and its jamo", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},
           // Marks of different classes in either order: dot below, dot above.
           Case{"reordered marks", "a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", true},
           Case{"ligature stays apart", "\xEF\xAC\x81", "fi", false},
           Case{"full-width letter stays apart", "\xEF\xBC\xA1", "A", false},
           Case{"case counts", "\xC3\x89", "\xC3\xA9", false},
           Case{"plain text", "abc", "abc", true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode::canonicallyEquivalent(c.a, c.b), c.equivalent);
    // Asked the other way round as well, because an equivalence must not depend on the order of
    // its arguments.
    EXPECT_EQ(unicode::canonicallyEquivalent(c.b, c.a), c.equivalent);
  }
  // The 3 bytes of e and its accent become the 2 bytes of the single letter. The next line shows
  // that composed text passes through unchanged.
  EXPECT_EQ(unicode::canonicalComposition(combiningE + "cole"), "\xC3\xA9" "cole");
  EXPECT_EQ(unicode::canonicalComposition("already composed \xC3\xA9"), "already composed \xC3\xA9");
}

TEST(Unicode, CollapsesWhiteSpaceRunsToOneSpaceAndTrims) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A run may mix different kinds of white space and still gives one ASCII space, whichever
  // scalars it held. At the ends a run gives nothing, so text made of blanks alone comes out
  // empty.
  for (const Case &c : {
           Case{"  a \n\t b  ", "a b"},
           Case{"a" + noBreakSpace + noBreakSpace + "b", "a b"},
           Case{noBreakSpace + "x" + noBreakSpace, "x"},
           Case{"a\xE2\x80\xA8" "b\xE3\x80\x80" "c\xC2\x85" "d\x0B" "e", "a b c d e"},
           Case{"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"}, // a zero-width space is not white space
           Case{"   ", ""},
           Case{"", ""},
           Case{"one", "one"},
       }) {
    EXPECT_EQ(unicode::collapsedWhitespace(c.in), c.out) << c.in;
  }
}

TEST(Unicode, WhiteSpaceIsWhatTheRegularExpressionSpaceClassMatches) {
  // Compiled once and used as the measure. A scalar the two sides judge differently would make
  // text matched by the pattern and text handled by the helper fall apart.
  auto space = vesk::core::RegularExpression::make("\\s");
  ASSERT_TRUE(space);
  // Every scalar of the Basic Multilingual Plane that could be white space by
  // one definition or another, and then some.
  for (char32_t scalar = 0; scalar < 0x3100; ++scalar) {
    if (scalar >= 0xD800 && scalar <= 0xDFFF)
      continue;
    std::string text = unicode::fromScalars({scalar});
    auto matched = space->matches(text);
    // Checks that the matching itself worked, not that it found something. The answer is in
    // `*matched`, which may well be false.
    ASSERT_TRUE(matched);
    EXPECT_EQ(unicode::isRegularExpressionWhitespace(scalar), *matched) << std::hex << static_cast<unsigned>(scalar);
  }
  // Both lie above the loop's range, and the second is outside the Basic Multilingual Plane, so it
  // takes four bytes in UTF-8.
  for (char32_t scalar : {U'\uFEFF', U'\U0001D7CE'})
    EXPECT_EQ(unicode::isRegularExpressionWhitespace(scalar), *space->matches(unicode::fromScalars({scalar})));
}

TEST(Base64, EncodesAndDecodesStrictly) {
  EXPECT_EQ(vesk::core::base64Encode(""), "");
  // Three bytes make four digits, and shorter ends are padded: one byte gives two digits and "==",
  // two bytes give three digits and "=", three bytes need no padding.
  EXPECT_EQ(vesk::core::base64Encode("h"), "aA==");
  EXPECT_EQ(vesk::core::base64Encode("hi"), "aGk=");
  EXPECT_EQ(vesk::core::base64Encode("hi!"), "aGkh");
  // Strict means that missing, surplus and misplaced padding are all refused, and so are a
  // trailing newline and padding with no digits before it.
  for (const char *bad : {"a", "aGk", "aGk==", "a=k=", "aGk\n", "====", "aG=k"})
    EXPECT_FALSE(vesk::core::base64Decode(bad)) << bad;
  auto bytes = vesk::core::base64Decode("aGkh");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hi!");
  // Empty text is valid and decodes to no bytes, which is different from the failure that the
  // texts above give.
  EXPECT_TRUE(vesk::core::base64Decode("")->empty());
}

TEST(Uuid, WritesUpperCaseReadsEitherCaseAndGeneratesVersion4) {
  auto uuid = vesk::core::Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // One digit short at the end; the next text has the right length but an x where the first hyphen
  // belongs.
  EXPECT_FALSE(vesk::core::Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5"));
  EXPECT_FALSE(vesk::core::Uuid::parse("e621e1f8xc36c-495a-93fc-0c247a3e6e5f"));
  auto a = vesk::core::Uuid::random();
  EXPECT_NE(a, vesk::core::Uuid::random());
  // Two groups and two hyphens take up 8 + 1 + 4 + 1 = 14 characters, so index 14 is the first
  // digit of the third group, where the version stands.
  EXPECT_EQ(a.string()[14], '4');
}

// Ids come from batches of the kernel's random bytes: no two calls, on any
// thread or across a batch's end, and no parent and forked child share one.
TEST(Uuid, RandomIdsAreUniqueAcrossThreadsBatchesAndForks) {
  // Each thread fills its own vector, so no lock is needed. All four exist before the first thread
  // starts, which keeps the captured references valid.
  std::vector<std::vector<vesk::core::Uuid>> perThread(4);
  std::vector<std::thread> threads;
  for (auto &ids : perThread)
    threads.emplace_back([&ids] {
      for (int index = 0; index < 2'000; ++index)
        ids.push_back(vesk::core::Uuid::random());
    });
  for (auto &thread : threads)
    thread.join();
  std::set<vesk::core::Uuid> seen;
  for (const auto &ids : perThread)
    for (const auto &id : ids) {
      // insert() reports false for an id already present, so a repeat among the 4 x 2,000 ids
      // fails right here.
      EXPECT_TRUE(seen.insert(id).second);
      // The upper half of byte 6 holds the version, 4, and the top two bits of byte 8 hold the
      // variant, binary 10, which is 2 after the shift.
      EXPECT_EQ(id.bytes[6] >> 4, 4);
      EXPECT_EQ(id.bytes[8] >> 6, 2);
    }

  (void)vesk::core::Uuid::random(); // this thread has a batch under way
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its id as raw bytes and leaves by _exit(), so it neither returns into the test
  // runner nor runs the parent's exit handlers.
  if (child == 0) {
    auto id = vesk::core::Uuid::random();
    (void)!::write(channel[1], id.bytes.data(), id.bytes.size());
    ::_exit(0);
  }
  // Both processes draw their next id after the fork. Had the child gone on with its copy of the
  // batch under way, the two ids would be the same.
  auto parentID = vesk::core::Uuid::random();
  vesk::core::Uuid childID;
  // Blocks until the child has written. 16 bytes is the whole id, and a write that small to a pipe
  // arrives in one piece.
  ASSERT_EQ(::read(channel[0], childID.bytes.data(), childID.bytes.size()), 16);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(channel[0]);
  ::close(channel[1]);
  EXPECT_NE(parentID, childID) << "the child drew its own bytes";
}

} // namespace

namespace {

TEST(Unicode, NumericValueCoversEveryScriptsDigitsAndNumbers) {
  // A numeric value is more than a decimal digit: fractions and Roman numerals have one too, so a
  // check for digits alone would fail here.
  for (char32_t scalar : {U'0', U'9', U'\u0663' /* Arabic-Indic three */, U'\u0967' /* Devanagari one */,
                          U'\u00BD' /* one half */, U'\u2163' /* Roman four */, U'\uFF15' /* full-width five */})
    EXPECT_TRUE(unicode::hasNumericValue(scalar)) << static_cast<std::uint32_t>(scalar);
  for (char32_t scalar : {U'a', U'.', U' ', U'\u00E9', U'\uFFFD'})
    EXPECT_FALSE(unicode::hasNumericValue(scalar)) << static_cast<std::uint32_t>(scalar);
}

} // namespace
