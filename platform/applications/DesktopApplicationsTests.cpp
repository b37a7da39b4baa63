#include "platform/applications/DesktopApplications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <cairo.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/applications/DesktopFavourites.h"
#include "platform/applications/InstalledPackages.h"
#include "test_support/ChildTestRun.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Eventually.h"
#include "test_support/Files.h"
#include "test_support/Sanitizers.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

using vesk::testing::TemporaryDirectory;

void writeText(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void writeEntry(const std::filesystem::path &path, const std::string &keys) {
  writeText(path, "[Desktop Entry]\nType=Application\nExec=true\n" + keys);
}

// A square PNG of one colour, drawn by cairo.
void writePNG(const std::filesystem::path &path, int side, double red, double green, double blue) {
  std::filesystem::create_directories(path.parent_path());
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t *context = cairo_create(surface);
  cairo_set_source_rgb(context, red, green, blue);
  cairo_paint(context);
  cairo_destroy(context);
  ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

void writeSVG(const std::filesystem::path &path, const std::string &fill) {
  writeText(path, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                  "<rect width=\"16\" height=\"16\" fill=\"" + fill + "\"/></svg>");
}

std::array<std::uint8_t, 4> centre(const IconPixels &icon) {
  auto at = (std::size_t{icon.side / 2} * icon.side + icon.side / 2) * 4;
  return {icon.pixels[at], icon.pixels[at + 1], icon.pixels[at + 2], icon.pixels[at + 3]};
}

struct Listed {
  std::string id;
  std::string name;
  bool listed;
  friend bool operator==(const Listed &, const Listed &) = default;
  friend std::ostream &operator<<(std::ostream &out, const Listed &entry) {
    return out << entry.id << " \"" << entry.name << "\" " << (entry.listed ? "listed" : "unlisted");
  }
};

// Each test's own folder for the entries it writes, and the searches and
// services that read only there (no package database unless a test gives
// one).
class DesktopEntries : public ::testing::Test {
protected:
  TemporaryDirectory folder;
  // One folder of entries, for a test that needs no more.
  const std::filesystem::path applications = folder / "data/applications";
  // A user's folder of entries and the system's, searched in that order.
  const std::filesystem::path user = folder / "user/applications";
  const std::filesystem::path system = folder / "system/applications";

  static DesktopEntrySearch searchOf(std::vector<std::filesystem::path> applicationFolders) {
    DesktopEntrySearch search;
    search.applicationFolders = std::move(applicationFolders);
    search.packageDatabase.clear();
    return search;
  }

  // The service over `applications` alone, each reading kept in `reads`.
  DesktopApplications::Options serviceOptions(const std::filesystem::path &applications) {
    DesktopApplications::Options options;
    options.entries = searchOf({applications});
    options.onRead = [this](const DesktopApplicationsRead &read) { reads.push_back(read); };
    return options;
  }

  std::vector<DesktopApplicationsRead> reads;
};

TEST_F(DesktopEntries, TheScanFollowsTheDesktopEntryRules) {
  const auto home = folder / "home", first = folder / "first", second = folder / "second";
  // Ids come from the path below the folder; sub-folders join with "-".
  writeEntry(home / "applications/alpha.desktop", "Name=Alpha\nName[de]=Alfa\nStartupWMClass=AlphaWindow\n"
                                                  "Icon=alpha\nVersion=1.5\nX-AppImage-Version=3.2.1\n");
  writeEntry(home / "applications/kde/sub.desktop", "Name=Sub\n");
  // The first folder that has an id wins, also when its entry is hidden.
  writeEntry(home / "applications/shadowed.desktop", "Name=User Copy\n");
  writeEntry(first / "applications/shadowed.desktop", "Name=System Copy\n");
  writeEntry(home / "applications/gone.desktop", "Name=Gone\nHidden=true\n");
  writeEntry(first / "applications/gone.desktop", "Name=Gone From The System\n");
  // Launchable but not listed.
  writeEntry(first / "applications/nodisplay.desktop", "Name=No Display\nNoDisplay=true\n");
  writeEntry(first / "applications/elsewhere.desktop", "Name=Elsewhere\nOnlyShowIn=KDE;\n");
  writeEntry(first / "applications/ours.desktop", "Name=Ours\nOnlyShowIn=KDE;GNOME;\n");
  writeEntry(first / "applications/notours.desktop", "Name=Not Ours\nNotShowIn=GNOME;\n");
  // Not launchable at all.
  writeEntry(second / "applications/tryexec.desktop", "Name=Try\nTryExec=/nonexistent/vesk-program\n");
  writeEntry(second / "applications/missing.desktop", "Name=Missing\nExec=/nonexistent/vesk-program %U\n");
  writeText(second / "applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://a.test\n");
  writeText(second / "applications/broken.desktop", "Name=No Group\n");
  writeText(second / "applications/notes.txt", "[Desktop Entry]\nType=Application\nExec=true\nName=Notes\n");
  writeEntry(second / "applications/beta.desktop", "Name=Beta\n");

  auto search = searchOf({home / "applications", first / "applications", second / "applications",
                           folder / "absent/applications"});
  search.currentDesktops = {"ubuntu", "GNOME"};
  vesk::testing::ScopedEnvironmentVariable language("LANGUAGE", "de_DE");
  auto applications = scanDesktopEntries(search);

  std::vector<Listed> found;
  for (const auto &application : applications)
    found.push_back({application.id, application.name, application.listed});
  EXPECT_EQ(found, (std::vector<Listed>{{"alpha.desktop", "Alfa", true},
                                        {"beta.desktop", "Beta", true},
                                        {"elsewhere.desktop", "Elsewhere", false},
                                        {"kde-sub.desktop", "Sub", true},
                                        {"nodisplay.desktop", "No Display", false},
                                        {"notours.desktop", "Not Ours", false},
                                        {"ours.desktop", "Ours", true},
                                        {"shadowed.desktop", "User Copy", true}}));
  ASSERT_FALSE(applications.empty());
  const auto &alpha = applications.front();
  EXPECT_EQ(alpha.file, home / "applications/alpha.desktop");
  EXPECT_EQ(alpha.startupWMClass, "AlphaWindow");
  EXPECT_EQ(alpha.icon, "alpha");
  // The entry format's Version is not the application's.
  EXPECT_EQ(alpha.version, "3.2.1");
  struct stat status {};
  ASSERT_EQ(::stat(alpha.file.c_str(), &status), 0);
  EXPECT_EQ(alpha.modifiedSeconds, status.st_mtim.tv_sec);
}

// A dpkg database with one installed package that installed `entry`, one
// removed package whose list is left behind, and the status file's other
// stanzas as dpkg writes them.
void writePackageDatabase(const std::filesystem::path &database, const std::filesystem::path &entry) {
  writeText(database / "status", "Package: editor\nStatus: install ok installed\nArchitecture: amd64\n"
                                 "Description: An editor\n with a long description\n continued\n"
                                 "Version: 1.7.2-1\n\n"
                                 "Package: removed\nStatus: deinstall ok config-files\nVersion: 0.9\n\n"
                                 "Package: other\nStatus: install ok installed\nVersion: 5\n");
  writeText(database / "info/editor:amd64.list", "/.\n/usr\n" + entry.string() + "\n/usr/bin/editor\n");
  writeText(database / "info/removed.list", (entry.parent_path() / "removed.desktop").string() + "\n");
  writeText(database / "info/other.md5sums", entry.string() + "\n");
}

TEST_F(DesktopEntries, AnApplicationsVersionComesFromItsEntryElseFromThePackageThatInstalledIt) {
  writeEntry(applications / "appimage.desktop", "Name=AppImage\nVersion=1.5\nX-AppImage-Version=3.2.1\n");
  writeEntry(applications / "packaged.desktop", "Name=Packaged\nVersion=1.5\n");
  writeEntry(applications / "removed.desktop", "Name=Removed\n");
  writeEntry(applications / "loose.desktop", "Name=Loose\nVersion=1.5\n");
  const auto database = folder / "dpkg";
  writePackageDatabase(database, applications / "packaged.desktop");

  struct Case {
    std::string id;
    std::optional<std::string> version;
  } cases[] = {
      {"appimage.desktop", "3.2.1"},
      {"packaged.desktop", "1.7.2-1"},
      {"removed.desktop", std::nullopt},
      // The entry format's Version is not the application's.
      {"loose.desktop", std::nullopt},
  };
  auto search = searchOf({applications});
  search.packageDatabase = database;
  auto scanned = scanDesktopEntries(search);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(desktopEntryVersion(applications / c.id, database), c.version);
    auto found = std::find_if(scanned.begin(), scanned.end(), [&](const auto &entry) { return entry.id == c.id; });
    ASSERT_NE(found, scanned.end());
    EXPECT_EQ(found->version, c.version);
  }
  EXPECT_EQ(desktopEntryVersion(applications / "absent.desktop", database), std::nullopt);
  EXPECT_EQ(desktopEntryVersion(applications / "packaged.desktop", folder / "no-database"), std::nullopt);

  // An upgrade rewrites the status file; the next question sees it.
  writeText(database / "status", "Package: editor\nStatus: install ok installed\nVersion: 1.8.0-1\n");
  EXPECT_EQ(desktopEntryVersion(applications / "packaged.desktop", database), "1.8.0-1");
}

// A reading asked to stop (its catalogue's owner goes) gives up: the scan
// gives nothing, and the package database read under a stop is not kept
// as if it listed nothing, so that the next question reads it again.
TEST_F(DesktopEntries, AReadingAskedToStopGivesUpAndKeepsNothing) {
  writeEntry(applications / "packaged.desktop", "Name=Packaged\n");
  const auto database = folder / "dpkg";
  writePackageDatabase(database, applications / "packaged.desktop");
  std::stop_source stop;
  stop.request_stop();

  EXPECT_EQ(packageVersionOfFile(applications / "packaged.desktop", database, stop.get_token()), std::nullopt);
  EXPECT_EQ(packageVersionOfFile(applications / "packaged.desktop", database), "1.7.2-1");

  auto search = searchOf({applications});
  search.packageDatabase = database;
  search.stop = stop.get_token();
  EXPECT_TRUE(readDesktopEntries(search).applications.empty());
  search.stop = {};
  EXPECT_EQ(readDesktopEntries(search).applications.size(), 1u);
}

TEST_F(DesktopEntries, TheStatusFileGivesOnlyInstalledPackagesVersions) {
  EXPECT_EQ(installedPackageVersions("Package: a\r\nStatus: install ok installed\r\nVersion: 1\r\n\n"
                                     "Package: b\nVersion: 2\n\n"
                                     "Package: c\nStatus: install ok half-configured\nVersion: 3\n\n"
                                     "Package: d\nStatus: install ok installed\n\n"
                                     "Status: install ok installed\nVersion: 5\n\n"
                                     "Package: a\nStatus: install ok installed\nVersion: 9\n\n"
                                     "Package:f\nStatus:install ok installed\nVersion:  6 \n"
                                     "Packages: g\n"),
            (std::map<std::string, std::string>{{"a", "1"}, {"f", "6"}}));
  EXPECT_TRUE(installedPackageVersions("").empty());
}

TEST_F(DesktopEntries, ShowInListsAreReadInTheSessionsOrder) {
  struct Case {
    std::vector<std::string> only, not_, desktops;
    bool shown;
  } cases[] = {
      {{}, {}, {}, true},
      {{"KDE"}, {}, {}, false},
      {{}, {"KDE"}, {}, true},
      {{"KDE"}, {}, {"GNOME"}, false},
      {{"KDE"}, {}, {"GNOME", "KDE"}, true},
      {{}, {"GNOME"}, {"ubuntu", "GNOME"}, false},
      // The first desktop either list names decides.
      {{"ubuntu"}, {"GNOME"}, {"ubuntu", "GNOME"}, true},
      {{"GNOME"}, {"ubuntu"}, {"ubuntu", "GNOME"}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(shownOnDesktops(c.only, c.not_, c.desktops), c.shown)
        << ::testing::PrintToString(c.only) << ::testing::PrintToString(c.not_)
        << ::testing::PrintToString(c.desktops);
}

TEST_F(DesktopEntries, SearchFoldersComeFromTheEnvironment) {
  vesk::testing::ScopedEnvironmentVariable home("HOME", "/home/someone");
  vesk::testing::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", "");
  vesk::testing::ScopedEnvironmentVariable dirs("XDG_DATA_DIRS", "/opt/share:relative:/usr/share/");
  vesk::testing::ScopedEnvironmentVariable desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  auto search = DesktopEntrySearch::fromEnvironment();
  EXPECT_EQ(search.applicationFolders,
            (std::vector<std::filesystem::path>{"/home/someone/.local/share/applications", "/opt/share/applications",
                                                "/usr/share//applications"}));
  EXPECT_EQ(search.currentDesktops, (std::vector<std::string>{"ubuntu", "GNOME"}));
}

TEST_F(DesktopEntries, WhatAnEntryKeepsIsBoundedAndUTF8ElseTheEntryIsSkippedSayingWhy) {
  const std::string invalid = "Caf\xc3 \xff";
  struct Case {
    const char *what;
    std::string id;
    std::string keys;
    // The reason the entry is skipped; none when it is kept.
    std::optional<std::string> skipped;
  };
  const Case cases[] = {
      {"a plain name", "plain.desktop", "Name=Plain\n", std::nullopt},
      {"a name at the limit", "limit.desktop", "Name=" + std::string(512, 'n') + "\n", std::nullopt},
      {"a name of many-byte characters at the limit", "wide.desktop",
       "Name=" + [] {
         std::string text;
         for (int index = 0; index < 128; ++index)
           text += "\xf0\x9f\x98\x80";
         return text;
       }() + "\n",
       std::nullopt},
      {"a name one byte past the limit", "long.desktop", "Name=" + std::string(513, 'n') + "\n",
       "its name is longer than 512 bytes"},
      {"a name of a mebibyte", "fat.desktop", "Name=" + std::string((1 << 20) - 100, 'n') + "\n",
       "its name is longer than 512 bytes"},
      {"a name that is not UTF-8", "latin.desktop", "Name=" + invalid + "\n", "its name is not valid UTF-8"},
      // GLib passes over a translation that is not UTF-8.
      {"a translated name that is not UTF-8", "translated.desktop", "Name=Fine\nName[de]=" + invalid + "\n",
       std::nullopt},
      {"an untranslated name beside a fat translation for another language", "other.desktop",
       "Name=Fine\nName[fr]=" + std::string(4096, 'n') + "\n", std::nullopt},
      {"no name at all", "unnamed.desktop", "", std::nullopt},
      {"a window class past its limit", "class.desktop", "Name=C\nStartupWMClass=" + std::string(257, 'c') + "\n",
       "its window class is longer than 256 bytes"},
      {"a window class that is not UTF-8", "badclass.desktop", "Name=C\nStartupWMClass=" + invalid + "\n",
       "its window class is not valid UTF-8"},
      {"an icon past its limit", "icon.desktop", "Name=I\nIcon=/" + std::string(1024, 'i') + "\n",
       "its icon is longer than 1024 bytes"},
      {"a version past its limit", "version.desktop", "Name=V\nX-AppImage-Version=" + std::string(129, '1') + "\n",
       "its version is longer than 128 bytes"},
      {"an id past a file name's limit", std::string(256 - 8, 'd') + ".desktop", "Name=D\n",
       "its desktop-file id is longer than 255 bytes"},
      {"an id that is not UTF-8", invalid + ".desktop", "Name=D\n", "its desktop-file id is not valid UTF-8"},
  };
  vesk::testing::ScopedEnvironmentVariable language("LANGUAGE", "de_DE");
  const auto search = searchOf({});
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.what);
    const std::string bytes = "[Desktop Entry]\nType=Application\nExec=true\n" + entry.keys;
    auto reading = readDesktopEntry(entry.id, "/data/applications/" + entry.id, bytes, search);
    EXPECT_FALSE(reading.hidden);
    EXPECT_EQ(reading.skipped, entry.skipped);
    EXPECT_EQ(reading.application.has_value(), !entry.skipped);
  }
  // An entry with no name is GIO's unnamed one, not an empty title.
  auto unnamed = readDesktopEntry("unnamed.desktop", "/unnamed.desktop",
                                  "[Desktop Entry]\nType=Application\nExec=true\n", search);
  ASSERT_TRUE(unnamed.application);
  EXPECT_FALSE(unnamed.application->name.empty());
}

TEST_F(DesktopEntries, TheScanSaysWhatItSkippedAndTheCatalogueHasABoundOfItsOwn) {
  writeEntry(user / "a.desktop", "Name=A\n");
  writeEntry(user / "b.desktop", "Name=" + std::string(600, 'b') + "\n");
  // Skipped in the user's folder: the system's entry of that id is not
  // shown in its place.
  writeEntry(system / "b.desktop", "Name=System B\n");
  writeEntry(system / "c.desktop", "Name=C\n");
  writeEntry(system / "gone.desktop", "Name=Gone\nHidden=true\n");
  // Past the read's own bound: not even parsed.
  writeText(system / "huge.desktop", "[Desktop Entry]\nType=Application\nExec=true\nName=H\n" +
                                         std::string(maximumDesktopEntryBytes, '#'));
  const auto search = searchOf({user, system});

  auto scan = readDesktopEntries(search);
  std::vector<std::string> ids;
  for (const auto &application : scan.applications)
    ids.push_back(application.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a.desktop", "c.desktop"}));
  EXPECT_EQ(scan.hidden, 1u);
  EXPECT_EQ(scan.skipped, (std::vector<SkippedDesktopEntry>{
                              {user / "b.desktop", "its name is longer than 512 bytes"},
                              {system / "huge.desktop",
                               "it is larger than " + std::to_string(maximumDesktopEntryBytes) + " bytes"}}));

  // A catalogue bound that holds the first entry only: the next is skipped
  // for it, the first folder's entries first.
  DesktopEntryBounds bounds;
  bounds.catalogue = std::string("a.desktop").size() + (user / "a.desktop").native().size() + 1 + 10;
  scan = readDesktopEntries(search, bounds);
  ASSERT_EQ(scan.applications.size(), 1u);
  EXPECT_EQ(scan.applications.front().id, "a.desktop");
  ASSERT_EQ(scan.skipped.size(), 3u);
  EXPECT_EQ(scan.skipped[1],
            (SkippedDesktopEntry{system / "c.desktop",
                                 "the catalogue already holds " + std::to_string(bounds.catalogue) + " bytes"}));
}

TEST_F(DesktopEntries, AnEntryAskedForByIdAloneIsTheOneTheScanWouldKeep) {
  writeEntry(user / "cursor.desktop", "Name=User Cursor\n");
  writeEntry(system / "cursor.desktop", "Name=System Cursor\n");
  writeEntry(user / "gone.desktop", "Name=Gone\nHidden=true\n");
  writeEntry(system / "gone.desktop", "Name=System Gone\n");
  writeEntry(system / "beta.desktop", "Name=Beta\n");
  writeEntry(user / "fat.desktop", "Name=" + std::string(600, 'f') + "\n");
  const auto search = searchOf({user, system});
  struct Case {
    std::string id;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"cursor.desktop", "User Cursor"}, {"beta.desktop", "Beta"},      {"gone.desktop", std::nullopt},
      {"fat.desktop", std::nullopt},     {"absent.desktop", std::nullopt}, {"../user/applications/beta.desktop", std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.id);
    auto found = findDesktopEntry(search, entry.id);
    EXPECT_EQ(found ? std::optional<std::string>(found->name) : std::nullopt, entry.name);
  }
}

// Resident memory of this process, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(DesktopEntries, ThreeHundredEntriesWithMebibyteNamesCostTheServiceLittleMemory) {
  // AddressSanitizer keeps freed memory in quarantine (256 MiB by default)
  // and reads 300 MiB of names slowly, so what it resides says nothing of
  // the service's own use; the plain build measures it.
  if (vesk::testing::underAddressSanitizer)
    GTEST_SKIP() << "resident memory is not the service's own under AddressSanitizer";
  // One file of a name just under the read's bound, under 300 names (hard
  // links: the disk holds it once, the host would read it 300 times).
  writeEntry(applications / "fat-0.desktop", "Name=" + std::string(maximumDesktopEntryBytes - 100, 'n') + "\n");
  for (int index = 1; index < 300; ++index)
    std::filesystem::create_hard_link(applications / "fat-0.desktop",
                                      applications / ("fat-" + std::to_string(index) + ".desktop"));
  writeEntry(applications / "lean.desktop", "Name=Lean\n");
  const auto options = serviceOptions(applications);

  const auto before = residentBytes();
  auto service = DesktopApplications::start(options).value();
  service->sync();
  // Every reading of the catalogue copies it, as the controller's snapshot
  // and the window do.
  std::vector<std::vector<DesktopApplication>> copies;
  for (int index = 0; index < 4; ++index)
    copies.push_back(service->applications());
  const auto after = residentBytes();
  const auto grown = after > before ? after - before : 0;
  EXPECT_LT(grown, std::size_t{50} << 20);
  ASSERT_EQ(service->applications().size(), 1u);
  EXPECT_EQ(service->applications().front().id, "lean.desktop");

  // Each reading says what it found; a skip is reported once, not again by
  // the next reading (the packages' one here).
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].shown, 1u);
  EXPECT_EQ(reads[0].skipped, 300u);
  EXPECT_EQ(reads[0].newlySkipped.size(), maximumReportedSkips);
  EXPECT_EQ(reads[0].newlySkippedUnreported, 300u - maximumReportedSkips);
  EXPECT_EQ(reads[0].newlySkipped.front().reason, "its name is longer than 512 bytes");
  EXPECT_EQ(reads[1].skipped, 300u);
  EXPECT_TRUE(reads[1].newlySkipped.empty());
  EXPECT_EQ(reads[1].newlySkippedUnreported, 0u);
}

// Readings asked for in a burst are shared: at most two (the one that
// began after the first ask, and one after the asks it had begun before),
// and each ask is answered once, by a reading that sees the entry written
// before it asked.
TEST_F(DesktopEntries, ReadingsAskedForTogetherAreSharedAndSeeWhatWasWrittenBefore) {
  writeEntry(applications / "first.desktop", "Name=First\n");
  auto service = DesktopApplications::start(serviceOptions(applications)).value();
  service->sync();
  const auto readsBefore = reads.size();
  writeEntry(applications / "later.desktop", "Name=Later\n");
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, bool>> answers;
  for (int ask = 0; ask < 100; ++ask)
    service->refresh([&](std::uint64_t reading) {
      const bool sawLater = service->application("later.desktop").has_value();
      std::lock_guard lock(mutex);
      answers.emplace_back(reading, sawLater);
    });
  service->sync();
  ASSERT_EQ(answers.size(), 100u);
  EXPECT_GE(reads.size() - readsBefore, 1u);
  EXPECT_LE(reads.size() - readsBefore, 2u);
  for (const auto &[reading, sawLater] : answers) {
    EXPECT_GT(reading, readsBefore);
    EXPECT_TRUE(sawLater);
  }
}

TEST_F(DesktopEntries, AReadingCountsWhyEntriesAreNotShown) {
  // Two shown, and one for each reason not to show an entry.
  const std::pair<const char *, std::string> entries[] = {
      {"shown.desktop", "Name=Shown\n"},
      {"also.desktop", "Name=Also\nOnlyShowIn=GNOME;\n"},
      {"nodisplay.desktop", "Name=No Display\nNoDisplay=true\n"},
      {"kde.desktop", "Name=KDE\nOnlyShowIn=KDE;\n"},
      {"gone.desktop", "Name=Gone\nHidden=true\n"},
      {"fat.desktop", "Name=" + std::string(513, 'f') + "\n"},
  };
  for (const auto &[id, keys] : entries)
    writeEntry(applications / id, keys);
  auto options = serviceOptions(applications);
  options.entries.currentDesktops = {"GNOME"};
  auto service = DesktopApplications::start(options).value();
  service->sync();
  ASSERT_FALSE(reads.empty());
  const auto &read = reads.front();
  EXPECT_EQ(read.entries, 4u);
  EXPECT_EQ(read.shown, 2u);
  EXPECT_EQ(read.noDisplay, 1u);
  EXPECT_EQ(read.otherDesktops, 1u);
  EXPECT_EQ(read.hidden, 1u);
  EXPECT_EQ(read.skipped, 1u);
}

class DesktopIconsTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto icons = folder / "icons";
    writeText(icons / "hicolor/index.theme", "[Icon Theme]\nName=Hicolor\n"
                                             "Directories=16x16/apps,48x48/apps,scalable/apps\n"
                                             "[16x16/apps]\nSize=16\nType=Fixed\n"
                                             "[48x48/apps]\nSize=48\nType=Fixed\n"
                                             "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    writeText(icons / "Mine/index.theme", "[Icon Theme]\nName=Mine\nInherits=Mine,hicolor\n"
                                          "Directories=64x64/apps\n[64x64/apps]\nSize=64\nType=Fixed\n");
    // A red PNG at the nearest size, a tiny blue one that is farther.
    writePNG(icons / "hicolor/48x48/apps/red.png", 48, 1, 0, 0);
    writePNG(icons / "hicolor/16x16/apps/red.png", 16, 0, 0, 1);
    // Only an SVG, in the scalable folder that takes every size.
    writeSVG(icons / "hicolor/scalable/apps/green.svg", "#00ff00");
    // The user's theme wins over hicolor.
    writePNG(icons / "hicolor/48x48/apps/shared.png", 48, 1, 0, 0);
    writePNG(icons / "Mine/64x64/apps/shared.png", 64, 0, 0, 1);
    writePNG(folder / "pixmaps/lone.png", 32, 1, 1, 0);
    search.themes = {"Mine", "hicolor"};
    search.themeFolders = {folder / "no-home-icons", icons};
    search.fallbackFolders = {folder / "pixmaps"};
  }

  TemporaryDirectory folder;
  IconThemeSearch search;
};

TEST_F(DesktopIconsTest, LookupAndRenderingGiveTheIconsColours) {
  using Colour = std::array<std::uint8_t, 4>;
  struct Case {
    std::string icon;
    std::optional<std::string> file;
    Colour colour;
  } cases[] = {
      {"red", "icons/hicolor/48x48/apps/red.png", {255, 0, 0, 255}},
      {"red.png", "icons/hicolor/48x48/apps/red.png", {255, 0, 0, 255}},
      {"green", "icons/hicolor/scalable/apps/green.svg", {0, 255, 0, 255}},
      {"shared", "icons/Mine/64x64/apps/shared.png", {0, 0, 255, 255}},
      {"lone", "pixmaps/lone.png", {255, 255, 0, 255}},
      {(folder / "icons/hicolor/16x16/apps/red.png").string(), "icons/hicolor/16x16/apps/red.png", {0, 0, 255, 255}},
      {"absent", std::nullopt, {}},
      // A name never reaches into another folder.
      {"../hicolor/48x48/apps/red", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.icon);
    auto file = findIconFile(c.icon, 64, search);
    if (!c.file) {
      EXPECT_FALSE(file);
      continue;
    }
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, folder / *c.file);
    auto pixels = renderIconFile(*file, 64);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->side, 64u);
    EXPECT_EQ(pixels->pixels.size(), 64u * 64u * 4u);
    EXPECT_EQ(centre(*pixels), c.colour);
  }
}

TEST_F(DesktopIconsTest, FilesThatAreNoPicturesRenderNothing) {
  writeText(folder / "bad.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage that is no png");
  writeText(folder / "bad.svg", "<svg");
  writeText(folder / "empty.png", "");
  // A header claiming a picture far beyond the bound is refused before
  // anything is allocated for it.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\x00\x01\x00\x00\x00\x01\x00\x00\x08\x06\0\0\0", 29);
  writeText(folder / "huge.png", huge);
  for (auto name : {"bad.png", "bad.svg", "empty.png", "huge.png", "absent.png"})
    EXPECT_FALSE(renderIconFile(folder / name, 64)) << name;
}

TEST_F(DesktopIconsTest, TheServiceRendersEachEntrysIconOnItsQueue) {
  const auto applications = folder / "data/applications";
  writeEntry(applications / "red.desktop", "Name=Red\nIcon=red\nStartupWMClass=RedWindow\n");
  writeEntry(applications / "green.desktop", "Name=Green\nIcon=green\n");
  writeEntry(applications / "plain.desktop", "Name=Plain\n");
  DesktopApplications::Options options;
  options.entries.applicationFolders = {applications};
  options.icons = search;
  auto service = DesktopApplications::start(options).value();
  service->sync();
  EXPECT_EQ(service->applications().size(), 3u);
  auto red = service->icon(applications / "red.desktop");
  ASSERT_TRUE(red);
  EXPECT_EQ(centre(*red), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  auto green = service->icon(applications / "green.desktop");
  ASSERT_TRUE(green);
  EXPECT_EQ(centre(*green), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_FALSE(service->icon(applications / "plain.desktop"));

  // A window's class finds its entry: StartupWMClass first, else the id.
  EXPECT_EQ(service->idForWindowClass("red", "RedWindow"), "red.desktop");
  EXPECT_EQ(service->idForWindowClass("green", "Green"), "green.desktop");
  EXPECT_EQ(service->idForWindowClass("", "PLAIN"), "plain.desktop");
  EXPECT_EQ(service->idForWindowClass("other", "Other"), std::nullopt);

  // A rescan sees an entry added since.
  writeEntry(applications / "later.desktop", "Name=Later\n");
  EXPECT_FALSE(service->application("later.desktop"));
  service->refresh();
  service->sync();
  ASSERT_TRUE(service->application("later.desktop"));
  EXPECT_EQ(service->applicationAt(applications / "later.desktop")->name, "Later");

  // Let go of while a rescan is queued or running: it ends here, on this
  // thread, and the rescan with it.
  service->refresh();
  service.reset();
}

// An icon in no installed theme, for thousands of entries, in themes of
// as many folders as the desktop's own: the icons are rendered on a queue
// of their own, so a launch answers while they are; and each theme's
// folders are read once for the whole reading, not once per entry.
TEST_F(DesktopIconsTest, AnIconNoThemeHasCostsTheRenderingLittleAndNoLaunchWaitsBehindIt) {
  const auto icons = folder / "big-icons";
  for (const char *theme : {"Big", "hicolor"}) {
    std::string index = std::string("[Icon Theme]\nName=") + theme + "\n" +
                        (std::string(theme) == "Big" ? "Inherits=hicolor\n" : "") + "Directories=";
    std::string groups;
    for (int size : {8, 16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512})
      for (const char *context : {"actions", "apps", "categories", "devices", "emblems", "mimetypes", "places",
                                  "status"}) {
        const auto name = std::to_string(size) + "x" + std::to_string(size) + "/" + context;
        index += name + ",";
        groups += "[" + name + "]\nSize=" + std::to_string(size) + "\nType=Threshold\n";
        std::filesystem::create_directories(icons / theme / name);
      }
    writeText(icons / theme / "index.theme", index + "\n" + groups);
  }
  const auto applications = folder / "data/applications";
  for (int entry = 0; entry < 2000; ++entry)
    writeEntry(applications / ("entry" + std::to_string(entry) + ".desktop"),
               "Name=Entry " + std::to_string(entry) + "\nIcon=application-x-executable\n");
  DesktopApplications::Options options;
  options.entries.applicationFolders = {applications};
  options.entries.packageDatabase.clear();
  options.icons.themes = {"Big", "hicolor"};
  options.icons.themeFolders = {folder / "no-home-icons", icons, folder / "no-system-icons"};
  options.icons.fallbackFolders = {folder / "pixmaps"};
  // The entries are read (on the queue) before the clock starts.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  std::atomic<int> reads = 0;
  options.onRead = [&reads](const DesktopApplicationsRead &) { ++reads; };
  auto service = DesktopApplications::start(options).value();
  // The start's two readings, then one that renders the icons again: a
  // launch asked for as that reading is done (the icons queued) answers
  // without waiting for them.
  ASSERT_TRUE(vesk::testing::eventually([&] { return reads >= 2; }));
  std::promise<void> asked;
  std::promise<void> launched;
  service->refresh([&](std::uint64_t) {
    service->launch(applications / "entry7.desktop", [&](auto) { launched.set_value(); });
    asked.set_value();
  });
  asked.get_future().wait();
  EXPECT_EQ(launched.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the launch waited behind the icons";
  service->sync();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const struct rusage &usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  EXPECT_EQ(service->applications().size(), 2000u);
  EXPECT_FALSE(service->icon(applications / "entry7.desktop"));
  // Looked up by every entry, the themes' 224 folders cost 2,000 x 224 x 3
  // x 2 file look-ups, 53 s of processor time in this build; read once,
  // the three readings of the entries are most of what is left (a few
  // seconds on a loaded machine).
  EXPECT_LT(seconds(after) - seconds(before), 10.0);
}

// The icon theme is the desktop's own: GTK's settings file, else GNOME's
// setting (where its schema is installed), else Adwaita where it is
// installed; hicolor after it. GSettings reads its schemas once per
// process, so this runs in a child of its own (see the test below).
TEST(DesktopIconThemes, TheThemeIsTheDesktopsOwnThenHicolor) {
  const char *expected = std::getenv("VESK_ICON_THEMES_EXPECTED");
  const char *data = std::getenv("VESK_ICON_DATA");
  if (!expected || !data)
    GTEST_SKIP() << "runs in a child process";
  auto search = IconThemeSearch::fromEnvironment({std::filesystem::path(data)});
  std::string themes;
  for (const auto &theme : search.themes)
    themes += (themes.empty() ? "" : ",") + theme;
  EXPECT_EQ(themes, expected);
  auto file = findIconFile("utilities-terminal", 48, search);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path().parent_path().parent_path().filename(), search.themes.front());
}

TEST(DesktopIconThemes, RunWithAPrivateSchemaAndNoSettingsFile) {
  TemporaryDirectory folder;
  const auto icons = folder / "data/icons";
  for (const char *theme : {"Adwaita", "Mine"}) {
    writeText(icons / theme / "index.theme", std::string("[Icon Theme]\nName=") + theme +
                                                 "\nDirectories=48x48/apps\n[48x48/apps]\nSize=48\nType=Fixed\n");
    writePNG(icons / theme / "48x48/apps/utilities-terminal.png", 48, 1, 0, 0);
  }
  writeText(icons / "hicolor/index.theme", "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n"
                                           "[48x48/apps]\nSize=48\nType=Fixed\n");
  const auto schemas = folder / "schemas";
  writeText(schemas / "org.gnome.desktop.interface.gschema.xml",
            "<schemalist><schema id=\"org.gnome.desktop.interface\" path=\"/org/gnome/desktop/interface/\">"
            "<key name=\"icon-theme\" type=\"s\"><default>'Mine'</default></key>"
            "</schema></schemalist>\n");
  std::filesystem::create_directories(folder / "empty");
  ASSERT_EQ(std::system(("glib-compile-schemas '" + schemas.string() + "'").c_str()), 0);
  const std::string root = folder.path().string();
  struct Case {
    const char *name;
    std::string schemaDir;
    const char *expected;
  } cases[] = {
      {"no setting anywhere: Adwaita, which is installed", root + "/empty", "Adwaita,hicolor"},
      {"GNOME's setting", schemas.string(), "Mine,hicolor"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::expectTestPassesInChild(
        std::string("VESK_ICON_THEMES_EXPECTED=") + c.expected + " VESK_ICON_DATA='" + root +
            "/data' GSETTINGS_BACKEND=memory GSETTINGS_SCHEMA_DIR='" + c.schemaDir + "' HOME='" + root +
            "/home' XDG_CONFIG_HOME='" + root + "/config'",
        "DesktopIconThemes.TheThemeIsTheDesktopsOwnThenHicolor");
  }
}

// A real child process writes it.
bool waitForFile(const std::filesystem::path &path) {
  return vesk::testing::eventually([&] {
    std::error_code error;
    return std::filesystem::exists(path, error) && std::filesystem::file_size(path, error) != 0;
  });
}

// A launched program gets the host's environment with what the options
// set, and without what the host set for itself alone.
TEST_F(DesktopEntries, ALaunchedProgramGetsNoneOfWhatTheHostSetForItselfAlone) {
  const auto script = folder / "note-environment.sh";
  writeText(script, "#!/bin/sh\n/usr/bin/env > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto noted = folder / "environment";
  writeEntry(applications / "noter.desktop", "Name=Noter\nExec=" + script.string() + " " + noted.string() + "\n");
  ASSERT_TRUE(std::getenv("HOME"));
  auto options = serviceOptions(applications);
  options.launchEnvironment = {{"VESK_LAUNCHED_BY", "the host"}};
  options.launchUnset = {"HOME"};
  auto service = DesktopApplications::start(options).value();
  service->sync();
  std::promise<bool> started;
  service->launch(applications / "noter.desktop", [&](auto result) { started.set_value(result.has_value()); });
  ASSERT_TRUE(started.get_future().get());
  ASSERT_TRUE(waitForFile(noted));
  std::ifstream file(noted);
  const std::string environment =
      "\n" + std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(environment.find("\nVESK_LAUNCHED_BY=the host\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("\nHOME="), std::string::npos) << environment;
  EXPECT_NE(environment.find("\nPATH="), std::string::npos) << environment;
}

// GIO reads the XDG folders once per process, so this runs in a child of
// its own with them set (see the test below).
TEST(DesktopURLs, UrlsGoToTheApplicationRegisteredForTheirSchemeAndOpenedProgramsPrintNowhere) {
  const char *root = std::getenv("VESK_URL_TEST_ROOT");
  if (!root)
    GTEST_SKIP() << "runs in a child process";
  const std::filesystem::path folder(root);
  const auto handler = folder / "handler.sh";
  // It notes its argument, and where its output and errors go.
  writeText(handler, "#!/bin/sh\nout=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                     "printf '%s %s' \"$out\" \"$err\" > \"$(dirname \"$0\")/$2.output\"\n"
                     "printf '%s' \"$1\" > \"$(dirname \"$0\")/$2\"\n");
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  writeText(folder / "data/applications/vesk-handler.desktop",
            "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + handler.string() +
                " %u opened\nMimeType=x-scheme-handler/vesktest;\n");
  writeText(folder / "data/applications/vesk-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + handler.string() + " %u browsed\n");
  writeText(folder / "data/applications/vesk-launched.desktop",
            "[Desktop Entry]\nType=Application\nName=Launched\nExec=" + handler.string() + " entry launched\n");
  writeText(folder / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/vesktest=vesk-handler.desktop\n"
                                             "x-scheme-handler/https=vesk-browser.desktop\n");
  DesktopApplications::Options options;
  auto service = DesktopApplications::start(options).value();

  // What an opened program prints goes to the null device, never into the
  // host's own output: whether it started is told by its status.
  std::optional<core::Expected<std::optional<pid_t>, std::string>> launched;
  service->launch(folder / "data/applications/vesk-launched.desktop",
                  [&](auto result) { launched.emplace(std::move(result)); });
  service->sync();
  ASSERT_TRUE(launched && *launched) << (launched ? launched->error() : "not answered");
  ASSERT_TRUE(waitForFile(folder / "launched"));
  EXPECT_EQ(vesk::testing::readWholeFile(folder / "launched.output"), "/dev/null /dev/null");

  ASSERT_TRUE(service->openURL("vesktest://thread/42?x=1"));
  ASSERT_TRUE(service->openURL("https://example.test/a b"));
  service->sync();
  ASSERT_TRUE(waitForFile(folder / "opened"));
  EXPECT_EQ(vesk::testing::readWholeFile(folder / "opened"), "vesktest://thread/42?x=1");
  ASSERT_TRUE(waitForFile(folder / "browsed"));
  EXPECT_EQ(vesk::testing::readWholeFile(folder / "browsed"), "https://example.test/a b");
  EXPECT_EQ(vesk::testing::readWholeFile(folder / "browsed.output"), "/dev/null /dev/null");

  auto none = service->openURL("nothere:thing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No application on this desktop opens nothere URLs");
  auto noScheme = service->openURL("/just/a/path");
  ASSERT_FALSE(noScheme);
  EXPECT_EQ(noScheme.error(), "The URL has no scheme");
}

TEST(DesktopURLs, UrlOpeningRunsWithPrivateFolders) {
  TemporaryDirectory folder;
  std::filesystem::create_directories(folder / "data");
  std::filesystem::create_directories(folder / "config");
  const std::string root = folder.path().string();
  vesk::testing::expectTestPassesInChild("VESK_URL_TEST_ROOT='" + root + "' XDG_DATA_HOME='" + root +
                                             "/data' XDG_DATA_DIRS='" + root + "/none' XDG_CONFIG_HOME='" +
                                             root + "/config' XDG_CONFIG_DIRS='" + root + "/none'",
                                         "DesktopURLs.UrlsGoToTheApplicationRegisteredForTheirSchemeAndOpenedProgramsPrintNowhere");
}


// GSettings reads its schemas once per process, so this runs in a child of
// its own with them set (see the test below).
TEST(DesktopFavourites, FavouritesComeFromTheShellsSettingsWhereItsSchemaIsInstalled) {
  const char *expected = std::getenv("VESK_FAVOURITES_EXPECTED");
  if (!expected)
    GTEST_SKIP() << "runs in a child process";
  auto favourites = readFavouriteApplications();
  if (std::string(expected) == "none") {
    EXPECT_EQ(favourites, std::nullopt);
    return;
  }
  // In the dash's order, each once, empty names left out.
  EXPECT_EQ(favourites, (std::vector<std::string>{"b.desktop", "a.desktop", "c.desktop"}));
  // The service keeps what its last scan read.
  auto service = DesktopApplications::start({}).value();
  service->sync();
  EXPECT_EQ(service->favourites(), favourites);
}

TEST(DesktopFavourites, FavouritesRunWithAPrivateSchemaAndTheMemoryBackend) {
  TemporaryDirectory folder;
  const auto schemas = folder / "schemas";
  writeText(schemas / "org.gnome.shell.gschema.xml",
            "<schemalist><schema id=\"org.gnome.shell\" path=\"/org/gnome/shell/\">"
            "<key name=\"favorite-apps\" type=\"as\">"
            "<default>['b.desktop', 'a.desktop', '', 'b.desktop', 'c.desktop']</default></key>"
            "</schema></schemalist>\n");
  std::filesystem::create_directories(folder / "empty");
  ASSERT_EQ(std::system(("glib-compile-schemas '" + schemas.string() + "'").c_str()), 0);
  const std::string root = folder.path().string();
  struct Case {
    const char *name;
    std::string schemaDir;
    const char *expected;
  } cases[] = {
      {"the shell's schema", schemas.string(), "listed"},
      {"no shell on this desktop", root + "/empty", "none"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::expectTestPassesInChild(
        std::string("VESK_FAVOURITES_EXPECTED=") + c.expected + " GSETTINGS_BACKEND=memory GSETTINGS_SCHEMA_DIR='" +
            c.schemaDir + "' XDG_DATA_DIRS='" + root + "/none' XDG_DATA_HOME='" + root + "/none'",
        "DesktopFavourites.FavouritesComeFromTheShellsSettingsWhereItsSchemaIsInstalled");
  }
}

} // namespace
} // namespace vesk::platform
