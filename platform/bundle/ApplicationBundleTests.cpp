/*
 * Checks how a bundle folder on disk becomes a dictionary in memory, and how the property list
 * parser under it turns down costly input. Most bundle tests build a folder in a temporary
 * directory, put bytes at Contents/Info.plist, call ApplicationBundle::open and look at the values
 * that come back. The property list tests skip the folder and hand bytes straight to
 * parsePropertyList, where a null tree means refusal. Tables of cases run in loops, with a trace
 * or a message naming the case that failed. Each test makes its own temporary directory, so no
 * files carry over from one to the next.
 */
#include "platform/bundle/ApplicationBundle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>
#include <sys/stat.h>

#include "platform/bundle/BundleInfo.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace {

namespace platform = vesk::platform;
using platform::ApplicationBundle;
using platform::InfoValue;
using vesk::testing::PropertyListFormat;

// Creates the parent folders first, so a caller can name Contents/Info.plist inside a bundle that
// does not exist yet. An existing file is emptied and written again under the same name.
void writeBytes(const std::filesystem::path &path, const std::string &bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes have been
  // handed to the system before the caller opens the bundle. Binary mode keeps them exactly as
  // given.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs the same entries through both encodings, since each has its own way of storing numbers and
// booleans and the reader must reach the same kinds from either.
TEST(ApplicationBundle, ValuesKeepTheirTypesInBothFormats) {
  for (auto format : {PropertyListFormat::xml, PropertyListFormat::binary}) {
    SCOPED_TRACE(format == PropertyListFormat::xml ? "xml" : "binary");
    vesk::testing::TemporaryDirectory folder;
    auto url = folder / "Chat.app";
    vesk::testing::writeApplicationBundle(url,
                                          {{"CFBundleIdentifier", std::string("com.example.chat")},
                                           {"CFBundleShortVersionString", 12.5},
                                           {"CFBundleVersion", std::uint64_t{345}},
                                           {"LSUIElement", true},
                                           {"LSBackgroundOnly", std::string("1")},
                                           {"NSHidden", false}},
                                          format);
    auto bundle = ApplicationBundle::open(url);
    ASSERT_TRUE(bundle) << bundle.error().message();
    EXPECT_EQ(bundle->url, url);
    EXPECT_EQ(bundle->info.identifier(), "com.example.chat");
    // A numeric version is a value, but not a string.
    EXPECT_EQ(bundle->info.value("CFBundleShortVersionString").kind, InfoValue::Kind::other);
    EXPECT_EQ(bundle->info.string("CFBundleShortVersionString"), std::nullopt);
    EXPECT_EQ(bundle->info.value("CFBundleVersion").kind, InfoValue::Kind::other);
    // Only a boolean counts as a flag: the string "1" does not.
    EXPECT_TRUE(bundle->info.value("LSUIElement").isTrue());
    EXPECT_FALSE(bundle->info.value("LSBackgroundOnly").isTrue());
    EXPECT_EQ(bundle->info.string("LSBackgroundOnly"), "1");
    // A false flag is still a present value: it equals boolean(false) and is not true, while the
    // absent CFBundleName below reports itself as missing.
    EXPECT_EQ(bundle->info.value("NSHidden"), InfoValue::boolean(false));
    EXPECT_FALSE(bundle->info.value("NSHidden").isTrue());
    EXPECT_TRUE(bundle->info.value("CFBundleName").isMissing());
  }
}

// Three URL types go in, the middle one without schemes. The result is one flat list in file
// order: two schemes from the first type, none from the second, one from the third.
TEST(ApplicationBundle, TheURLSchemesOfEveryURLTypeAreKeptInBothFormats) {
  for (auto format : {PropertyListFormat::xml, PropertyListFormat::binary}) {
    SCOPED_TRACE(format == PropertyListFormat::xml ? "xml" : "binary");
    vesk::testing::TemporaryDirectory folder;
    vesk::testing::writeApplicationBundle(folder / "Chat.app", {{"CFBundleIdentifier", std::string("com.example.chat")}},
                                          format, {{"chat", "chat-beta"}, {}, {"Codex"}});
    auto bundle = ApplicationBundle::open(folder / "Chat.app");
    ASSERT_TRUE(bundle) << bundle.error().message();
    // The spelling is kept as written, so "Codex" stays capitalised in the list; case is ignored
    // only when a scheme is looked up.
    EXPECT_EQ(bundle->info.urlSchemes(), (std::vector<std::string>{"chat", "chat-beta", "Codex"}));
    EXPECT_EQ(bundle->info.value("CFBundleURLTypes").kind, InfoValue::Kind::other);
    // Schemes are compared without regard to ASCII case.
    EXPECT_TRUE(bundle->info.claimsURLScheme("codex"));
    EXPECT_TRUE(bundle->info.claimsURLScheme("CHAT"));
    // A claim needs the whole scheme: "chat-" is only the start of "chat-beta", and the empty
    // string matches nothing.
    EXPECT_FALSE(bundle->info.claimsURLScheme("chat-"));
    EXPECT_FALSE(bundle->info.claimsURLScheme(""));
  }
}

// Entries of another shape are passed over; the well-formed ones still count.
TEST(ApplicationBundle, MalformedURLTypesArePassedOver) {
  // Four entries, each wrong in its own way: a string where a dictionary belongs, schemes given as
  // a string instead of an array, no schemes at all, and an array mixing an integer and an empty
  // string with one usable scheme. Only "atlas" is left, and the identifier beside them is
  // unharmed.
  const std::string dictionary = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.chat</string>
<key>CFBundleURLTypes</key><array>
  <string>chat</string>
  <dict><key>CFBundleURLSchemes</key><string>notes</string></dict>
  <dict><key>CFBundleURLName</key><string>no schemes</string></dict>
  <dict><key>CFBundleURLSchemes</key><array><integer>7</integer><string></string><string>atlas</string></array></dict>
</array>
</dict></plist>
)";
  vesk::testing::TemporaryDirectory folder;
  writeBytes(folder / "Chat.app" / "Contents" / "Info.plist", dictionary);
  auto bundle = ApplicationBundle::open(folder / "Chat.app");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->info.identifier(), "com.example.chat");
  EXPECT_EQ(bundle->info.urlSchemes(), (std::vector<std::string>{"atlas"}));

  // Here the URL types value itself is a string rather than an array, so there are no entries to
  // walk and the scheme list is empty.
  writeBytes(folder / "Chat.app" / "Contents" / "Info.plist",
             R"(<plist version="1.0"><dict><key>CFBundleURLTypes</key><string>chat</string></dict></plist>)");
  EXPECT_TRUE(ApplicationBundle::open(folder / "Chat.app")->info.urlSchemes().empty());
}

// Each case leaves something different where Info.plist should be. The folder itself is always
// listable, so open must succeed, and the dictionary must be empty rather than partly filled.
TEST(ApplicationBundle, AFolderWithoutAUsableDictionaryOpensEmpty) {
  struct Case {
    const char *name;
    // Writes Contents/Info.plist, or whatever stands in its place.
    std::function<void(const std::filesystem::path &plist)> make;
  };
  const std::vector<Case> cases = {
      {"no Contents folder", [](const std::filesystem::path &) {}},
      {"no Info.plist", [](const std::filesystem::path &plist) {
         std::filesystem::create_directories(plist.parent_path());
       }},
      {"empty file", [](const std::filesystem::path &plist) { writeBytes(plist, ""); }},
      {"not a property list", [](const std::filesystem::path &plist) { writeBytes(plist, "{\"a\": 1}"); }},
      {"truncated binary", [](const std::filesystem::path &plist) {
         auto bytes = vesk::testing::propertyListBytes({{"CFBundleIdentifier", std::string("com.x")}},
                                                        PropertyListFormat::binary);
         // A binary list ends in a 32-byte trailer that locates its offset table and top object.
         // Dropping nine bytes cuts into that trailer, so the objects are intact but can no longer
         // be found.
         writeBytes(plist, bytes.substr(0, bytes.size() - 9));
       }},
      {"a binary key holding a NUL", [](const std::filesystem::path &plist) {
         auto bytes = vesk::testing::propertyListBytes(
             {{"CFBundleIdentifier", std::string("com.x")}, {"KEYxNUL", true}}, PropertyListFormat::binary);
         auto at = bytes.find("KEYxNUL");
         ASSERT_NE(at, std::string::npos);
         // Overwrites the "x" in the middle of the key. The length stays the same, so every offset
         // in the list remains right and the NUL is the only thing wrong with it.
         bytes[at + 3] = '\0';
         writeBytes(plist, bytes);
       }},
      {"top level is an array", [](const std::filesystem::path &plist) {
         writeBytes(plist, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"
                           "</array></plist>");
       }},
      {"Info.plist is a folder", [](const std::filesystem::path &plist) {
         // Creates a folder with the name Info.plist itself, not just its parent.
         std::filesystem::create_directories(plist);
       }},
      {"Info.plist is a FIFO", [](const std::filesystem::path &plist) {
         std::filesystem::create_directories(plist.parent_path());
         // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
         // here. A reader that did not guard against this would hang the test instead of failing
         // it.
         ASSERT_EQ(::mkfifo(plist.c_str(), 0600), 0);
       }},
      {"larger than the bound", [](const std::filesystem::path &plist) {
         // The padding alone is as long as the bound, so the document in front of it takes the
         // file past it. Trailing spaces are legal after the root element, so size is the only
         // reason for the empty result.
         std::string padding(platform::maximumInfoPropertyListBytes, ' ');
         writeBytes(plist, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier"
                           "</key><string>com.x</string></dict></plist>" + padding);
       }},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    vesk::testing::TemporaryDirectory folder;
    auto url = folder / "Broken.app";
    // Made before the case runs, so that the first case, which does nothing, still has a folder to
    // open.
    std::filesystem::create_directories(url);
    entry.make(url / "Contents" / "Info.plist");
    auto bundle = ApplicationBundle::open(url);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(bundle->info.empty());
  }
}

// Tests both sides of the limit: 256 levels are read and 257 are not, in each format. The much
// deeper lists show that the check comes before any recursive work, since otherwise the process
// would crash rather than report a failure.
TEST(ApplicationBundle, NestingPastTheBoundLeavesTheDictionaryEmptyInBothFormats) {
  using vesk::testing::nestedPropertyListBytes;
  struct Case {
    PropertyListFormat format;
    std::size_t levels;
    bool read;
  };
  const std::size_t bound = platform::maximumPropertyListDepth;
  const Case cases[] = {
      {PropertyListFormat::binary, bound, true},
      {PropertyListFormat::binary, bound + 1, false},
      // 810 KB, under the read bound: libplist's recursion alone overflows
      // the stack on it.
      {PropertyListFormat::binary, 90'000, false},
      {PropertyListFormat::xml, bound, true},
      {PropertyListFormat::xml, bound + 1, false},
      {PropertyListFormat::xml, 30'000, false},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE((entry.format == PropertyListFormat::xml ? "xml, " : "binary, ") + std::to_string(entry.levels));
    vesk::testing::TemporaryDirectory folder;
    auto url = folder / "Deep.app";
    auto bytes = nestedPropertyListBytes(entry.levels, entry.format);
    // Keeps the read bound out of the result: were the file too large, the dictionary would be
    // empty for its size and the depth check would go untested.
    ASSERT_LE(bytes.size(), platform::maximumInfoPropertyListBytes);
    writeBytes(url / "Contents" / "Info.plist", bytes);
    auto bundle = ApplicationBundle::open(url);
    ASSERT_TRUE(bundle);
    // A refused list loses everything, the shallow identifier included, because the whole
    // dictionary is dropped and not just the deep part.
    EXPECT_EQ(bundle->info.identifier(), entry.read ? std::optional<std::string>("com.example.deep") : std::nullopt);
  }
}

TEST(PropertyList, ABinaryListThatLoopsOrUnfoldsPastTheBoundIsRefused) {
  using Kind = vesk::testing::BinaryPropertyListObject::Kind;
  using Objects = std::vector<vesk::testing::BinaryPropertyListObject>;
  // Each of 64 arrays names the next one twice: 160 objects that libplist
  // would build 2^64 times over.
  Objects doubling;
  // Arrays sit at 0 to 63 and the last one refers to 64, the string pushed after the loop. The
  // nesting is only 65 levels, well under the depth bound, so the count of values has to refuse
  // it. The leaves alone come to 2^64, which a plain 64-bit counter would wrap to zero.
  for (std::uint64_t index = 0; index < 64; ++index)
    doubling.push_back({Kind::array, {index + 1, index + 1}, {}});
  doubling.push_back({Kind::string, {}, "leaf"});
  // One string named from a thousand places, as writers share equal values.
  Objects shared = {{Kind::array, std::vector<std::uint64_t>(1000, 1), {}}, {Kind::string, {}, "same"}};
  // Object 0 holds object 1, which holds object 0 again, so following the references never reaches
  // an end.
  Objects loop = {{Kind::array, {1}, {}}, {Kind::array, {0}, {}}};
  // The table has one object, so 0 is the only valid reference and 7 points outside it.
  Objects outOfRange = {{Kind::array, {7}, {}}};
  struct Case {
    const char *name;
    const Objects &objects;
    bool parses;
  };
  const Case cases[] = {
      {"doubling", doubling, false},
      {"shared leaves", shared, true},
      {"a loop", loop, false},
      {"a reference past the table", outOfRange, false},
  };
  for (const auto &entry : cases) {
    // The shared list unfolds into 1,001 values, one array and a thousand strings, far below the
    // bound of 1,048,576. Repeated references are therefore fine in themselves; only their total
    // counts.
    auto tree = platform::parsePropertyList(vesk::testing::binaryPropertyListBytes(entry.objects));
    EXPECT_EQ(tree != nullptr, entry.parses) << entry.name;
  }
}

// The depth check runs over the text before libplist parses it, so both must agree on what is
// markup. Counting skipped openings would refuse good documents, and counting skipped closings
// would let deep ones through.
TEST(PropertyList, XmlNestingIsMeasuredAsTheLibraryReadsTheDocument) {
  // Stops right after a key, so each document has to supply exactly one value before the tail
  // closes the dictionary and the list.
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Deep</key>)";
  const std::string tail = "</dict></plist>";
  auto repeated = [](std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t index = 0; index < times; ++index)
      out += text;
    return out;
  };
  // 266 levels, beyond the bound even without the <plist> and <dict> around them, so a document is
  // refused exactly when these openings count as real elements.
  const std::size_t past = platform::maximumPropertyListDepth + 10;
  struct Case {
    const char *name;
    std::string document;
    bool parses;
  };
  // In the refused cases, a scan misled by the hidden closings would see each array end at once
  // and never get more than a few levels deep. The real closings come only after all 266 openings.
  const Case cases[] = {
      // Openings that libplist skips are no nesting.
      {"openings in a comment", head + "<!--" + repeated("<array>", past) + "--><array/>" + tail, true},
      {"openings in character data",
       head + "<string><![CDATA[" + repeated("<array>", past) + "]]></string>" + tail, true},
      {"openings in an internal document type",
       R"(<?xml version="1.0"?><!DOCTYPE plist [ <!ENTITY e ")" + repeated("<array>", past) +
           R"("> ]><plist><dict><key>Deep</key><array/></dict></plist>)",
       true},
      {"openings in a processing instruction", "<?x a=\"" + repeated("<array>", past) + "?>\" ?>" +
                                                   head.substr(head.find("<plist")) + "<true/>" + tail,
       true},
      // Closings that libplist skips close nothing.
      {"closings in comments", head + repeated("<array><!--</array>-->", past) + repeated("</array>", past) + tail,
       false},
      {"closings in character data",
       head + repeated("<array>", past) + "<string><![CDATA[" + repeated("</array>", past) + "]]></string>" +
           repeated("</array>", past) + tail,
       false},
      {"closings in quoted attributes",
       head + repeated("<array a=\"></array>\">", past) + repeated("</array>", past) + tail, false},
      {"empty elements nest nothing", head + "<array>" + repeated("<array/>", past) + "</array>" + tail, true},
  };
  for (const auto &entry : cases) {
    auto tree = platform::parsePropertyList(entry.document);
    EXPECT_EQ(tree != nullptr, entry.parses) << entry.name;
  }
}

// A bundle's dictionary is parsed once per change of its file: each way of
// changing it is seen by the next open.
TEST(ApplicationBundle, EachChangeOfTheDictionaryIsSeenByTheNextOpen) {
  vesk::testing::TemporaryDirectory folder;
  const auto url = folder / "Chat.app";
  const auto dictionary = url / "Contents" / "Info.plist";
  // Builds the bytes through a bundle in a separate scratch folder and reads them back, so the
  // dictionary under test is not touched until a case changes it.
  auto plistWithVersion = [](const std::string &version) {
    vesk::testing::TemporaryDirectory scratch;
    vesk::testing::writeApplicationBundle(scratch / "A.app", {{"CFBundleShortVersionString", version}});
    std::ifstream in(scratch / "A.app" / "Contents" / "Info.plist", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Opens the bundle afresh on every call. A bundle that cannot be opened gives no version, just
  // like one whose dictionary lacks the key.
  auto version = [&] {
    auto bundle = ApplicationBundle::open(url);
    return bundle ? bundle->info.string("CFBundleShortVersionString") : std::nullopt;
  };
  auto writeInPlace = [&](const std::string &bytes) {
    // Opened without truncation or creation, so the file keeps its inode, and its size too when
    // the new bytes are as many as the old. Longer bytes extend it; shorter ones would leave the
    // old tail behind.
    int fd = ::open(dictionary.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  struct Case {
    const char *name;
    std::function<void()> change;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases{
      // Within one tick of the kernel's coarse clock the identity may not
      // change at all.
      {"rewritten in place, same size", [&] { writeInPlace(plistWithVersion("2.0")); }, "2.0"},
      {"grown in place", [&] { writeInPlace(plistWithVersion("2.0.1")); }, "2.0.1"},
      {"replaced by rename",
       [&] {
         // Written next to the bundle in the same temporary directory, so the rename stays on one
         // file system and swaps in a different file in a single step.
         writeBytes(folder / "next.plist", plistWithVersion("3.0"));
         std::filesystem::rename(folder / "next.plist", dictionary);
       },
       "3.0"},
      {"removed", [&] { std::filesystem::remove(dictionary); }, std::nullopt},
  };
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    // Puts the starting version back before each case, creating the file again if it is gone.
    writeBytes(dictionary, plistWithVersion("1.0"));
    // This read is part of the setup as well as a check: it has the dictionary parsed at "1.0", so
    // a stale result would show up after the change.
    ASSERT_EQ(version(), "1.0");
    change.change();
    EXPECT_EQ(version(), change.version);
  }
}

TEST(ApplicationBundle, OnlyAPathThatIsNotAFolderFailsToOpen) {
  vesk::testing::TemporaryDirectory folder;
  auto missing = ApplicationBundle::open(folder / "Missing.app");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::FileFailure::notFound);

  writeBytes(folder / "Plain.app", "not a folder");
  auto plain = ApplicationBundle::open(folder / "Plain.app");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, platform::FileFailure::ioFailure);
  // The system's own error number is passed on, which tells a plain file apart from other I/O
  // failures.
  EXPECT_EQ(plain.error().errorNumber, ENOTDIR);
}

TEST(ApplicationBundle, TheContentModificationDateIsTheFoldersOwn) {
  vesk::testing::TemporaryDirectory folder;
  auto url = folder / "Chat.app";
  // The bundle has to be complete before the times are set, because creating an entry inside a
  // folder updates that folder's modification time.
  vesk::testing::writeApplicationBundle(url, {{"CFBundleIdentifier", std::string("com.example.chat")}});
  // 2024-05-06 07:08:09.5 on the folder; its Info.plist keeps a newer time.
  struct timespec times[2] = {{1'714'979'289, 500'000'000}, {1'714'979'289, 500'000'000}};
  // The first entry is the access time and the second the modification time. The half second shows
  // that the fraction is kept: a reader of whole seconds would give 1714979289.
  ASSERT_EQ(::utimensat(AT_FDCWD, url.c_str(), times, 0), 0);

  auto bundle = ApplicationBundle::open(url);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->contentModificationDate);
  EXPECT_DOUBLE_EQ(vesk::core::secondsSince1970(*bundle->contentModificationDate), 1'714'979'289.5);
  EXPECT_EQ(platform::contentModificationDate(folder / "none"), std::nullopt);
}

// The string "true" is no flag and the number 1 is neither a flag nor a string, the same rules as
// for property lists.
TEST(BundleInfo, AJsonDictionaryKeepsBooleansAsBooleans) {
  vesk::testing::TemporaryDirectory folder;
  writeBytes(folder / "Info.json", R"({"LSUIElement": true, "NSHidden": "true", "Count": 1})");
  auto info = platform::BundleInfo::load(folder / "Info.json");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->value("LSUIElement").isTrue());
  EXPECT_FALSE(info->value("NSHidden").isTrue());
  EXPECT_EQ(info->value("Count").kind, InfoValue::Kind::other);
}

TEST(BundleInfo, TheProgramDirectoryHoldsTheRunningProgram) {
  auto folder = platform::programDirectory();
  ASSERT_TRUE(folder);
  // Relies on the test executable being named vesk_platform_tests, so renaming that target means
  // changing this line.
  EXPECT_TRUE(std::filesystem::exists(*folder / "vesk_platform_tests"));
}

} // namespace
