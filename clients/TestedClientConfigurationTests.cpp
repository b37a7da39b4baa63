/*
 * Checks the path from stored version data to displayed text: loading and validating the JSON
 * table, merging it into manifests, probing applications on disk, and wording the results. Most
 * tests walk a table of named cases, and the trace prints the name of the case that failed. Files
 * are made in temporary folders, while one test reads the real table from the source tree. The
 * text checks sit in a function of their own because the last test runs itself again in child
 * processes with another time zone and language.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "clients/InstalledDesktopClientVersion.h"
#include "clients/TestedClientConfigurationCatalog.h"
#include "core/JsonCoding.h"
#include "domain/BuiltInClientManifests.h"
#include "test_support/ChildTestRun.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using domain::ClientID;
using domain::ClientTestedConfiguration;
using vesk::testing::PropertyListFormat;
using Configurations = std::map<ClientID, ClientTestedConfiguration>;

// Builds a configuration with both builds and the host version absent, the shape that an entry
// with only the two required keys decodes to.
ClientTestedConfiguration testedWith(std::string desktopVersion, std::string testedAt) {
  return ClientTestedConfiguration{std::move(desktopVersion), std::nullopt, std::nullopt, std::nullopt,
                                   std::move(testedAt)};
}

TEST(TestedClientConfigurationCatalog, LoadKeepsOnlyValidMembersOfATopLevelObject) {
  // The fields are, in order, desktop version, desktop build, host version, host build and day, as
  // the matching JSON entry below shows.
  const ClientTestedConfiguration full{"1.2", "345", "1.0", "7", "2025-04-05"};
  struct Case {
    const char *name;
    std::string text;
    Configurations expected;
  };
  // Good and bad members are mixed on purpose, to show that one dropped entry doesn't take its
  // neighbours with it. In the raw strings, sequences such as \n and \t are JSON escapes, so the
  // decoder turns them into real whitespace and the desktop version is blank only after trimming.
  // The day gets no such trimming: "2025-04-05 " with its trailing space is refused.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"a full entry beside a blank desktop version",
       R"({"codex": {"desktopVersion": " \n\t", "testedAt": "2025-04-05"},
           "claude": {"desktopVersion": "1.2", "desktopBuild": "345", "hostVersion": "1.0",
                      "hostBuild": "7", "testedAt": "2025-04-05", "notes": "ignored"}})",
       {{ClientID::claude(), full}}},
      {"a slashed day and a missing day are dropped, the others survive",
       R"({"codex": {"desktopVersion": "1.2", "testedAt": "2025/04/05"},
           "claude": {"desktopVersion": "1.2"},
           "cursor": {"desktopVersion": "0.9", "testedAt": "2024-12-31"}})",
       {{ClientID::cursor(), testedWith("0.9", "2024-12-31")}}},
      {"days are strict and read whole",
       R"({"a": {"desktopVersion": "1", "testedAt": "2025-02-30"},
           "b": {"desktopVersion": "1", "testedAt": "2025-04-05 "},
           "c": {"desktopVersion": "1", "testedAt": "2025-4-5"},
           "d": {"desktopVersion": "1", "testedAt": "2025-04-05T00:00:00Z"}})",
       {}},
      {"member values that are a string, a number, null or an array",
       R"({"codex": "1.2", "claude": 12, "cursor": null,
           "mac": [{"desktopVersion": "1.2", "testedAt": "2025-04-05"}]})",
       {}},
      {"an optional of the wrong type drops the member",
       R"({"codex": {"desktopVersion": "1.2", "desktopBuild": 5, "testedAt": "2025-04-05"}})", {}},
      {"a required key of the wrong type drops the member",
       R"({"codex": {"desktopVersion": 1.2, "testedAt": "2025-04-05"}})", {}},
      {"a null optional is absent",
       R"({"codex": {"desktopVersion": "1.2", "desktopBuild": null, "testedAt": "2025-04-05"}})",
       {{ClientID::codex(), testedWith("1.2", "2025-04-05")}}},
      {"ids are kept exactly as written, unknown ones too, and values as decoded",
       R"({" Codex": {"desktopVersion": " 1.2 ", "testedAt": "2025-04-05"},
           "com.example.tool": {"desktopVersion": "3", "testedAt": "2026-01-31"}})",
       {{ClientID(" Codex"), testedWith(" 1.2 ", "2025-04-05")},
        {ClientID("com.example.tool"), testedWith("3", "2026-01-31")}}},
      {"an array at the top level", R"([{"desktopVersion": "1.2", "testedAt": "2025-04-05"}])", {}},
      {"a string at the top level", R"("codex")", {}},
      {"text that is not JSON", "{\"codex\": {", {}},
      {"no text at all", "", {}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    // Comparing whole maps catches an entry that should have been dropped as well as one that is
    // lost or altered.
    EXPECT_EQ(TestedClientConfigurationCatalog::load(entry.text).configurations, entry.expected);
  }
}

TEST(TestedClientConfigurationCatalog, AnOversizedTableIsReadAsEmpty) {
  std::string table = R"({"codex": {"desktopVersion": "1.2", "testedAt": "2025-04-05"}})";
  EXPECT_EQ(TestedClientConfigurationCatalog::load(table).configurations.size(), 1u);
  // Trailing spaces are valid JSON, so the longer text would still parse to the same entry. Only
  // the size bound can make the result empty, which is why the short table is loaded first.
  table.append(maximumTestedClientVersionsBytes, ' ');
  EXPECT_TRUE(TestedClientConfigurationCatalog::load(table).configurations.empty());
}

TEST(TestedClientConfigurationCatalog, ApplyingReplacesOrClearsTheManifestsConfiguration) {
  auto catalog = TestedClientConfigurationCatalog::load(
      R"({"codex": {"desktopVersion": "26.1", "testedAt": "2025-04-05"},
          "com.example.tool": {"desktopVersion": "3", "testedAt": "2025-04-05"}})");
  // Differs from the table's entry in each field, so a merge that kept even one old value, such as
  // the build "1", would show.
  const ClientTestedConfiguration stale{"0.1", "1", "0.1", "1", "2020-01-01"};

  auto codex = domain::BuiltInClientManifests::codex();
  codex.testedConfiguration = stale;
  auto applied = catalog.applyTestedConfiguration(codex);
  EXPECT_EQ(applied.testedConfiguration, testedWith("26.1", "2025-04-05"));
  // Nothing else changes.
  applied.testedConfiguration = stale;
  // With the old configuration put back, the whole manifests must be equal again, which proves
  // that the merge touched only that one field.
  EXPECT_EQ(applied, codex);

  // The table has no entry for this id, so the old configuration must go rather than stay.
  auto mac = domain::BuiltInClientManifests::mac();
  mac.testedConfiguration = stale;
  EXPECT_EQ(catalog.applyTestedConfiguration(mac).testedConfiguration, std::nullopt);
  EXPECT_EQ(TestedClientConfigurationCatalog{}.applyTestedConfiguration(codex).testedConfiguration,
            std::nullopt);
}

TEST(TestedClientConfigurationCatalog, TheResourceIsReadAsAnEmptyTableWhenItCannotBe) {
  vesk::testing::TemporaryDirectory folder;
  // The folder is still empty here, so this is the case of a missing file.
  EXPECT_TRUE(TestedClientConfigurationCatalog::loadResource(folder.path()).configurations.empty());

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next line reads it.
  std::ofstream(folder / std::string(testedClientVersionsResourceName))
      << R"({"cursor": {"desktopVersion": "0.9", "testedAt": "2024-12-31"}})";
  EXPECT_EQ(TestedClientConfigurationCatalog::loadResource(folder.path()).configurations,
            (Configurations{{ClientID::cursor(), testedWith("0.9", "2024-12-31")}}));

  vesk::testing::TemporaryDirectory other;
  // A folder under the resource's name exists but can't be read as a file, which sets this apart
  // from the missing file above.
  std::filesystem::create_directories(other / std::string(testedClientVersionsResourceName));
  EXPECT_TRUE(TestedClientConfigurationCatalog::loadResource(other.path()).configurations.empty());
}

TEST(TestedClientConfigurationCatalog, EveryMemberOfTheShippedResourceLoads) {
  // The test needs this variable to find the source tree, and fails rather than skips when it
  // isn't set.
  const char *source = std::getenv("VESK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::filesystem::path resource =
      std::filesystem::path(source) / "VESK_Nimbo_Helper" / "app" / std::string(testedClientVersionsResourceName);
  std::ifstream file(resource);
  ASSERT_TRUE(file) << resource;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto document = json::parse(text);
  ASSERT_TRUE(document && document->is_object());
  // Loading drops bad entries silently, so a typing mistake in the table would go unnoticed.
  // Comparing the counts reveals it: with five members of which one has a malformed day, four
  // would load and the test would fail.
  EXPECT_EQ(TestedClientConfigurationCatalog::load(text).configurations.size(), document->size());
}

TEST(InstalledDesktopClientVersion, ProbeReadsTheBundleOnDisk) {
  using Entries = vesk::testing::PropertyListDictionary;
  struct Case {
    const char *name;
    // Makes whatever stands at the probed path; nothing when empty.
    std::function<void(const std::filesystem::path &)> make;
    InstalledDesktopClientVersion expected;
    const char *text;
  };
  // Returns a function that writes the bundle later, once the case's folder exists. The entries
  // are captured by value because the parameters are gone by the time it runs.
  auto bundleWith = [](Entries entries, PropertyListFormat format = PropertyListFormat::xml) {
    return [entries, format](const std::filesystem::path &url) {
      vesk::testing::writeApplicationBundle(url, entries, format);
    };
  };
  // Each case gives the probed value and its text, since the two can say different things. With a
  // blank version beside the build "100" the probe keeps the build, yet the text is "Unknown",
  // because a build is shown only behind a version.
  const std::vector<Case> cases = {
      {"nothing there", {}, {false, std::nullopt, std::nullopt}, "Not installed"},
      {"a plain file does not open as a bundle",
       [](const std::filesystem::path &url) { std::ofstream(url) << "binary"; },
       {true, std::nullopt, std::nullopt},
       "Unknown"},
      {"a folder without Info.plist",
       [](const std::filesystem::path &url) { std::filesystem::create_directories(url); },
       {true, std::nullopt, std::nullopt},
       "Unknown"},
      {"version and build, trimmed, binary",
       bundleWith({{"CFBundleShortVersionString", std::string(" 1.2\n")},
                   {"CFBundleVersion", std::string("\t345 ")}},
                  PropertyListFormat::binary),
       {true, "1.2", "345"},
       "1.2 (345)"},
      {"a build equal to the version",
       bundleWith({{"CFBundleShortVersionString", std::string("1.2")}, {"CFBundleVersion", std::string("1.2")}}),
       {true, "1.2", "1.2"},
       "1.2"},
      {"a blank version beside a build",
       bundleWith({{"CFBundleShortVersionString", std::string("  ")}, {"CFBundleVersion", std::string("100")}}),
       {true, std::nullopt, "100"},
       "Unknown"},
      {"numbers are not versions",
       bundleWith({{"CFBundleShortVersionString", 1.5}, {"CFBundleVersion", std::uint64_t{100}}}),
       {true, std::nullopt, std::nullopt},
       "Unknown"},
      {"a version without a build",
       bundleWith({{"CFBundleShortVersionString", std::string("2.0")}, {"CFBundleVersion", std::string("")}}),
       {true, "2.0", std::nullopt},
       "2.0"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    vesk::testing::TemporaryDirectory folder;
    // The extension keeps these cases on the bundle route; a plain file ending in ".desktop" would
    // be read as a desktop entry instead.
    auto url = folder / "Codex.app";
    // The first case has no maker, and calling an empty std::function would throw.
    if (entry.make)
      entry.make(url);
    auto probed = InstalledDesktopClientVersion::probe(url);
    EXPECT_EQ(probed, entry.expected);
    EXPECT_EQ(installedVersionText(probed), entry.text);
  }
  // No probe result at all reads the same as a probe that found nothing.
  EXPECT_EQ(installedVersionText(std::nullopt), "Not installed");
}

TEST(InstalledDesktopClientVersion, ADesktopEntryIsInstalledWithTheVersionItsEntryGives) {
  // Where the application is a desktop entry file, as on a Linux desktop.
  struct Case {
    const char *name;
    // Lines added to the end of the fixed entry written below; they fall into its [Desktop Entry]
    // group, so each must be complete with its line break.
    const char *keys;
    InstalledDesktopClientVersion expected;
    const char *text;
  } cases[] = {
      {"its own version, trimmed", "X-AppImage-Version= 0.50.5 \n", {true, "0.50.5", std::nullopt}, "0.50.5"},
      {"the entry format's version only", "Version=1.5\n", {true, std::nullopt, std::nullopt}, "Unknown"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    vesk::testing::TemporaryDirectory folder;
    auto url = folder / "cursor.desktop";
    // The statement's end closes the file, so the probe sees the complete entry.
    std::ofstream(url) << "[Desktop Entry]\nType=Application\nName=Cursor\nExec=true\n" << entry.keys;
    auto probed = InstalledDesktopClientVersion::probe(url);
    EXPECT_EQ(probed, entry.expected);
    EXPECT_EQ(installedVersionText(probed), entry.text);
  }
}

// The display texts, gathered so that they can run again in a child process
// under another time zone and language.
void checkVersionTexts() {
  struct Case {
    const char *name;
    std::optional<ClientTestedConfiguration> tested;
    const char *desktop;
    const char *host;
    const char *day;
  };
  // The days cover the edges of reading and writing: a leap day, the last and first day of a year,
  // and the year 0999, which must keep its leading zero. A build equal to its version is left out,
  // and a host build alone doesn't count as a recorded host version.
  const std::vector<Case> cases = {
      {"nothing recorded", std::nullopt, "Not recorded", "Not recorded", "Not recorded"},
      {"a build equal to the version", ClientTestedConfiguration{"1.2", "1.2", "1.0", "1.0", "2025-04-05"},
       "1.2", "1.0", "April 5, 2025"},
      {"a different build", ClientTestedConfiguration{"1.2", "345", "1.0", "7", "2025-12-31"}, "1.2 (345)",
       "1.0 (7)", "December 31, 2025"},
      {"empty builds", ClientTestedConfiguration{"1.2", "", "1.0", "", "2024-02-29"}, "1.2", "1.0",
       "February 29, 2024"},
      {"a host build without a host version",
       ClientTestedConfiguration{"1.2", std::nullopt, std::nullopt, "7", "2025-01-01"}, "1.2", "Not recorded",
       "January 1, 2025"},
      {"an empty host version", ClientTestedConfiguration{"1.2", std::nullopt, "", "7", "0999-01-09"}, "1.2",
       "Not recorded", "January 9, 0999"},
      {"a day that does not read", ClientTestedConfiguration{"1.2", std::nullopt, "1.0", std::nullopt, "05.04.2025"},
       "1.2", "1.0", "Not recorded"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(testedDesktopVersionText(entry.tested), entry.desktop);
    EXPECT_EQ(testedHostVersionText(entry.tested), entry.host);
    EXPECT_EQ(testedDateText(entry.tested), entry.day);
  }
  // The probe never yields an empty build, so the value is made by hand to show that no "1.2 ()"
  // appears.
  EXPECT_EQ(installedVersionText(InstalledDesktopClientVersion{true, "1.2", ""}), "1.2");
}

TEST(ClientVersionTexts, ShowRecordedAndInstalledVersions) { checkVersionTexts(); }

// ICU reads the process's time zone and language once, so the texts run again
// in children of this test binary that start with others: a day must read
// the same fourteen hours either side of GMT.
TEST(ClientVersionTexts, TheDayDoesNotDependOnTheTimeZoneOrLanguage) {
  // Only the children started below have this variable. It selects the checking branch and its
  // return keeps a child from starting children of its own.
  if (const char *zone = std::getenv("VESK_TESTED_TEXTS_ZONE")) {
    // Proof that the environment reached ICU: the system's zone as ICU sees it.
    auto system = core::DateFormat::make("ZZZZZ", {"en_US_POSIX", "", core::DateCalendar::gregorian});
    ASSERT_TRUE(system);
    // Midnight GMT on that day. The date matters for America/Adak, which is at -09:00 in April
    // under daylight saving time but at -10:00 in winter.
    auto offset = system->format(core::dateFromSecondsSince1970(1'743'811'200.0)); // 2025-04-05
    EXPECT_EQ(offset, std::string(zone) == "Pacific/Kiritimati" ? "+14:00" : "-09:00");
    checkVersionTexts();
    return;
  }
  // One zone lies ahead of GMT and one behind, so a slip to local time would show in at least one.
  // Midnight GMT on April 5 is still 15:00 on April 4 in America/Adak, while midnight on April 5
  // in Pacific/Kiritimati is 10:00 on April 4 in GMT.
  for (const char *zone : {"Pacific/Kiritimati", "America/Adak"}) {
    SCOPED_TRACE(zone);
    // The zone is passed twice: TZ sets it for the process, and the other variable tells the child
    // which offset to expect. The last argument names this very test, so renaming the test means
    // changing the string too.
    vesk::testing::expectTestPassesInChild(std::string("TZ=") + zone + " LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 " +
                                               "VESK_TESTED_TEXTS_ZONE=" + zone,
                                           "ClientVersionTexts.TheDayDoesNotDependOnTheTimeZoneOrLanguage");
  }
}

} // namespace
} // namespace vesk::clients
