#include "clients/mac/MacApplicationController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <limits>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>

#include <png.h>

#include "clients/mac/ApplicationIconRenderer.h"
#include "clients/mac/testing/MacTestSupport.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedFrontWindowReader.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedWorkspace.h"
#include "core/Unicode.h"
#include "test_support/Eventually.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"
#include "clients/testing/ScopedDiagnostics.h"

namespace vesk::clients {
namespace {

using namespace std::chrono_literals;
using domain::ControllerActionFailure;
using domain::MacApplicationDescriptor;
using platform::RGBAImage;
using platform::SimulatedApplication;
using vesk::testing::PropertyListDictionary;
using vesk::testing::writeApplicationBundle;

constexpr const char *recentKey = "macApplicationController.recentBundleIdentifiers.v1";

// Decodes a PNG with libpng's simplified reader.
std::optional<RGBAImage> decodePNG(const core::Data &png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.bytes.data(), png.bytes.size()))
    return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    return std::nullopt;
  return out;
}

RGBAImage solidImage(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> colour) {
  RGBAImage image{width, height, {}};
  for (std::size_t index = 0; index < std::size_t{width} * height; ++index)
    image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
  return image;
}

class MacApplicationTest : public ::testing::Test {
protected:
  core::ManualExecutor main;
  testing::ScopedDiagnostics diagnostics{main, testing::runDueFirst};
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  vesk::testing::TemporaryDirectory folder;
  std::filesystem::path system = folder / "System";
  std::filesystem::path applications = folder / "Applications";
  std::filesystem::path dock = folder / "com.apple.dock.plist";
  std::shared_ptr<HostWindowOpener> opener = std::make_shared<HostWindowOpener>();

  MacHostApplication host() {
    std::filesystem::create_directories(folder / "Host");
    return MacHostApplication{platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.vesk.nimbo.host"},
                                                                 {"CFBundleName", "VESK Nimbo"},
                                                                 {"LSUIElement", "1"}}),
                              folder / "Host", 4242};
  }

  std::unique_ptr<MacApplicationController> makeController() {
    return std::make_unique<MacApplicationController>(desktop, defaults, main, opener, host(), dock,
                                                      std::vector<std::filesystem::path>{system, applications,
                                                                                         folder / "Missing"});
  }

  void writeDock(const std::vector<std::pair<std::string, std::vector<std::string>>> &lists) {
    std::ofstream(dock, std::ios::binary) << mac::testing::dockPreferencesBytes(lists);
  }

  static void bundle(const std::filesystem::path &url, PropertyListDictionary entries) {
    writeApplicationBundle(url, entries, vesk::testing::PropertyListFormat::binary);
  }

  static std::vector<std::pair<std::string, std::string>>
  idsAndNames(const std::vector<MacApplicationDescriptor> &catalog) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &descriptor : catalog)
      out.emplace_back(descriptor.bundleIdentifier, descriptor.displayName);
    return out;
  }
};

TEST_F(MacApplicationTest, TheCatalogueListsFolderBundlesTheHostAndKnownDockTilesByName) {
  bundle(system / "Calendar.app", {{"CFBundleIdentifier", std::string("com.example.calendar")},
                                   {"CFBundleName", std::string("Calendar")}});
  // One identifier in two roots: the later root wins.
  bundle(system / "Chat.app", {{"CFBundleIdentifier", std::string("com.example.chat")},
                               {"CFBundleName", std::string("Old Chat")}});
  bundle(applications / "Chat.app", {{"CFBundleIdentifier", std::string("com.example.chat")},
                                     {"CFBundleDisplayName", std::string("chat")},
                                     {"CFBundleName", std::string("Ignored")}});
  // Searched inside a plain folder, never inside a bundle or a hidden folder.
  bundle(applications / "Utilities" / "Terminal.app", {{"CFBundleIdentifier", std::string("com.example.terminal")},
                                                       {"CFBundleName", std::string("Terminal")}});
  bundle(applications / "Utilities" / "Terminal.app" / "Contents" / "Helper.app",
         {{"CFBundleIdentifier", std::string("com.example.helper")}, {"CFBundleName", std::string("Helper")}});
  bundle(applications / ".hidden" / "Secret.app", {{"CFBundleIdentifier", std::string("com.example.secret")},
                                                   {"CFBundleName", std::string("Secret")}});
  // Dropped only for a true boolean; kept as a Dock tile.
  bundle(applications / "Agent.app", {{"CFBundleIdentifier", std::string("com.example.agent")},
                                      {"CFBundleName", std::string("Agent")},
                                      {"LSUIElement", true}});
  bundle(applications / "Daemon.app", {{"CFBundleIdentifier", std::string("com.example.daemon")},
                                       {"CFBundleName", std::string("Daemon")},
                                       {"LSBackgroundOnly", true}});
  bundle(applications / "Worded.app", {{"CFBundleIdentifier", std::string("com.example.worded")},
                                       {"CFBundleName", std::string("Worded")},
                                       {"LSBackgroundOnly", std::string("true")},
                                       {"LSUIElement", false}});
  // Named after its folder; a name that is not a string does not count.
  bundle(applications / "Nameless.app", {{"CFBundleIdentifier", std::string("com.example.nameless")},
                                         {"CFBundleName", std::uint64_t{7}}});
  bundle(applications / "Anonymous.app", {{"CFBundleName", std::string("Anonymous")}});
  std::filesystem::create_directories(applications / "Empty.app");
  // A folder link is not followed.
  std::filesystem::create_directory_symlink(system, applications / "Loop");

  ASSERT_TRUE(desktop.installApplication(applications / "Agent.app"));
  writeDock({{"persistent-apps", {"com.example.agent", "com.example.unknown", "com.example.chat"}}});

  auto controller = makeController();
  auto catalog = controller->applicationCatalog(false);
  EXPECT_EQ(idsAndNames(catalog), (std::vector<std::pair<std::string, std::string>>{
                                      {"com.example.agent", "Agent"},
                                      {"com.example.calendar", "Calendar"},
                                      {"com.example.chat", "chat"},
                                      {"com.example.nameless", "Nameless"},
                                      {"com.example.terminal", "Terminal"},
                                      {"com.vesk.nimbo.host", "VESK Nimbo"},
                                      {"com.example.worded", "Worded"},
                                  }));
  for (const auto &descriptor : catalog) {
    EXPECT_TRUE(descriptor.isAvailable);
    auto url = descriptor.bundleIdentifier == "com.vesk.nimbo.host" ? folder / "Host"
               : descriptor.bundleIdentifier == "com.example.calendar"
                   ? system / "Calendar.app"
                   : std::filesystem::path();
    if (url.empty())
      continue;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::file_clock::to_sys(std::filesystem::last_write_time(url)).time_since_epoch())
                       .count();
    EXPECT_EQ(descriptor.iconToken, descriptor.bundleIdentifier + ":" + std::to_string(seconds));
  }

  // Cached until forced.
  bundle(system / "Atlas.app", {{"CFBundleIdentifier", std::string("com.example.atlas")}});
  EXPECT_EQ(controller->applicationCatalog(false), catalog);
  EXPECT_EQ(controller->applicationCatalog(true).front().displayName, "Agent");
  EXPECT_EQ(controller->applicationCatalog(false)[1].displayName, "Atlas");
}

TEST_F(MacApplicationTest, TheIconTokenIsZeroWhenTheFolderCannotBeRead) {
  EXPECT_EQ(applicationIconToken("com.example.gone", folder / "Gone.app"), "com.example.gone:0");
}

// Lowers this process's limit on open descriptors so that exactly `free`
// more can be opened, until it goes.
class ScopedDescriptorBudget {
public:
  explicit ScopedDescriptorBudget(int free) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int number = 0;
    for (int unused = 0;; ++number)
      if (::fcntl(number, F_GETFD) == -1 && errno == EBADF && ++unused == free)
        break;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(number) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedDescriptorBudget() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorBudget(const ScopedDescriptorBudget &) = delete;
  ScopedDescriptorBudget &operator=(const ScopedDescriptorBudget &) = delete;

private:
  rlimit saved_{};
};

TEST_F(MacApplicationTest, AFolderTheWalkCannotOpenIsLeftAndItsSiblingsAreStillListed) {
  std::vector<std::pair<std::string, std::string>> expected;
  for (int index = 0; index < 8; ++index) {
    const std::string name = "App" + std::to_string(index);
    bundle(applications / ("Folder" + std::to_string(index)) / (name + ".app"),
           {{"CFBundleIdentifier", "com.example.app" + std::to_string(index)}, {"CFBundleName", name}});
    expected.emplace_back("com.example.app" + std::to_string(index), name);
  }
  expected.emplace_back("com.vesk.nimbo.host", "VESK Nimbo");
  // The folder the walk enters first leads, beside its application, down to
  // a folder four levels below the root. Each folder open holds a
  // descriptor while the walk is below it and more of it is to come, and a
  // bundle's dictionary takes one while it is read: with four to spare,
  // every application above is read and that folder cannot be opened
  // (EMFILE), in the middle of the root.
  std::filesystem::path deep = std::filesystem::directory_iterator(applications)->path();
  for (int level = 0; level < 3; ++level) {
    // Of two folders, the walk enters first the one listed first, while the
    // other is still to come.
    std::filesystem::create_directory(deep / "A");
    std::filesystem::create_directory(deep / "B");
    for (const auto &entry : std::filesystem::directory_iterator(deep))
      if (entry.path().filename() == "A" || entry.path().filename() == "B") {
        deep = entry.path();
        break;
      }
  }
  bundle(deep / "Lost.app",
         {{"CFBundleIdentifier", std::string("com.example.lost")}, {"CFBundleName", std::string("Lost")}});
  auto controller = makeController();

  std::vector<MacApplicationDescriptor> catalog;
  {
    ScopedDescriptorBudget budget(4);
    catalog = controller->applicationCatalog(true);
  }
  EXPECT_EQ(idsAndNames(catalog), expected);
  // With descriptors enough, the deep application is there too.
  EXPECT_EQ(controller->applicationCatalog(true).size(), expected.size() + 1);
}

TEST(MacDockPreferences, TilesAreReadInOrderOnceEachAndAnythingElseIsEmpty) {
  using mac::testing::dockPreferencesBytes;
  const std::vector<std::pair<std::string, std::vector<std::string>>> lists{
      {"persistent-apps", {"com.example.a", "com.example.b", "com.example.a", "com.example.c"}},
      {"recent-apps", {"com.example.r"}}};
  for (bool binary : {true, false}) {
    auto bytes = dockPreferencesBytes(lists, binary);
    EXPECT_EQ(MacApplicationController::dockBundleIdentifiers(bytes, "persistent-apps"),
              (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.c"}));
    EXPECT_EQ(MacApplicationController::dockBundleIdentifiers(bytes, "recent-apps"),
              std::vector<std::string>{"com.example.r"});
    EXPECT_TRUE(MacApplicationController::dockBundleIdentifiers(bytes, "persistent-others").empty());
  }

  const std::string xmlHead = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<std::string> identifiers;
  };
  const Case cases[] = {
      {"not a property list", "garbage", {}},
      {"empty", "", {}},
      {"truncated binary", dockPreferencesBytes(lists).substr(0, 40), {}},
      {"top level array", xmlHead + "<array><string>x</string></array></plist>", {}},
      {"key is not an array", xmlHead + "<dict><key>persistent-apps</key><string>x</string></dict></plist>", {}},
      {"a tile that is not a dictionary",
       xmlHead + "<dict><key>persistent-apps</key><array><dict><key>tile-data</key><dict><key>bundle-identifier"
                 "</key><string>com.example.a</string></dict></dict><string>x</string></array></dict></plist>",
       {}},
      {"tiles without data or identifier are skipped",
       xmlHead + "<dict><key>persistent-apps</key><array><dict/><dict><key>tile-data</key><string>x</string>"
                 "</dict><dict><key>tile-data</key><dict><key>bundle-identifier</key><integer>4</integer></dict>"
                 "</dict><dict><key>tile-data</key><dict><key>bundle-identifier</key><string>com.example.z"
                 "</string></dict></dict></array></dict></plist>",
       {"com.example.z"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(MacApplicationController::dockBundleIdentifiers(c.bytes, "persistent-apps"), c.identifiers) << c.name;
}

TEST_F(MacApplicationTest, TheDockFileIsParsedAgainOnlyOnceItHasChanged) {
  writeDock({{"persistent-apps", {"com.example.a"}}, {"recent-apps", {"com.example.r"}}});
  auto controller = makeController();
  ASSERT_EQ(controller->dockPreferencesReads(), 1u) << "the recent tiles seed the list";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(controller->dockIdentifiers("persistent-apps"), std::vector<std::string>{"com.example.a"});
    EXPECT_EQ(controller->dockIdentifiers("recent-apps"), std::vector<std::string>{"com.example.r"});
    (void)controller->applicationCatalog(true);
  }
  EXPECT_EQ(controller->dockPreferencesReads(), 2u) << "once for each key";

  // Replaced as the system writes preferences (a new file renamed over the
  // old one), with the same size.
  std::ofstream(folder / "dock.new", std::ios::binary)
      << mac::testing::dockPreferencesBytes({{"persistent-apps", {"com.example.b"}}, {"recent-apps", {"com.example.r"}}});
  std::filesystem::rename(folder / "dock.new", dock);
  EXPECT_EQ(controller->dockIdentifiers("persistent-apps"), std::vector<std::string>{"com.example.b"});
  EXPECT_EQ(controller->dockPreferencesReads(), 3u);

  // Nested far past the bound: no tiles, and parsed once however often
  // it is asked for.
  std::ofstream(dock, std::ios::binary | std::ios::trunc)
      << vesk::testing::nestedPropertyListBytes(90'000, vesk::testing::PropertyListFormat::binary);
  for (int round = 0; round < 3; ++round)
    EXPECT_TRUE(controller->dockIdentifiers("persistent-apps").empty());
  EXPECT_EQ(controller->dockPreferencesReads(), 4u);
  std::filesystem::remove(dock);
  EXPECT_TRUE(controller->dockIdentifiers("persistent-apps").empty());
}

// A workspace whose desktop keeps its dock as favourites in its settings.
class FavouritesWorkspace final : public platform::SimulatedWorkspace {
public:
  using SimulatedWorkspace::SimulatedWorkspace;
  std::optional<std::vector<std::string>> favouriteApplications() override { return favourites; }
  std::optional<std::vector<std::string>> favourites;
};

TEST_F(MacApplicationTest, ADesktopsFavouritesAreTheDockTilesAndItHasNoRecentOnes) {
  writeDock({{"persistent-apps", {"com.example.a"}}, {"recent-apps", {"com.example.r"}}});
  bundle(applications / "Favourite.app", {{"CFBundleIdentifier", std::string("org.example.Favourite")},
                                          {"CFBundleName", std::string("Favourite")}});
  FavouritesWorkspace workspace(desktop, main);
  workspace.favourites = std::vector<std::string>{"org.example.Favourite", "org.example.Missing"};
  workspace.installApplication(applications / "Favourite.app");
  MacApplicationController controller(workspace, defaults, main, opener, host(), dock,
                                      std::vector<std::filesystem::path>{folder / "Missing"});
  EXPECT_EQ(controller.dockIdentifiers("persistent-apps"), *workspace.favourites);
  EXPECT_TRUE(controller.dockIdentifiers("recent-apps").empty());
  EXPECT_TRUE(controller.recentBundleIdentifiers().empty());
  EXPECT_EQ(controller.dockPreferencesReads(), 0u);
  // An installed favourite joins the catalogue; one not installed does not.
  auto catalog = idsAndNames(controller.applicationCatalog(true));
  EXPECT_NE(std::find(catalog.begin(), catalog.end(), std::pair<std::string, std::string>{"org.example.Favourite", "Favourite"}),
            catalog.end());
  for (const auto &[identifier, name] : catalog)
    EXPECT_NE(identifier, "org.example.Missing");
}

TEST_F(MacApplicationTest, AMalformedDockLeavesTheCatalogueAndRecentListWithoutIt) {
  std::ofstream(dock) << "bplist00 not really";
  bundle(applications / "Chat.app", {{"CFBundleIdentifier", std::string("com.example.chat")}});
  auto controller = makeController();
  EXPECT_TRUE(controller->recentBundleIdentifiers().empty());
  EXPECT_EQ(idsAndNames(controller->applicationCatalog(false)),
            (std::vector<std::pair<std::string, std::string>>{{"com.example.chat", "Chat"},
                                                              {"com.vesk.nimbo.host", "VESK Nimbo"}}));
}

TEST_F(MacApplicationTest, TheRecentListIsSeededFromTheDockAndWrittenOnlyOnActivation) {
  writeDock({{"recent-apps", {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}}});
  auto controller = makeController();
  std::vector<std::optional<std::string>> changes;
  controller->onActiveApplicationChange = [&](const std::optional<std::string> &id) { changes.push_back(id); };
  EXPECT_EQ(controller->recentBundleIdentifiers(), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6"}));
  EXPECT_EQ(defaults.stringArray(recentKey), std::nullopt);

  auto &first = desktop.launch("com.example.first", "First");
  main.runUntilIdle();
  EXPECT_EQ(controller->recentBundleIdentifiers(),
            (std::vector<std::string>{"com.example.first", "r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(defaults.stringArray(recentKey), controller->recentBundleIdentifiers());

  // Not recorded, but still announced: an accessory, and one without identifier.
  auto &accessory = desktop.launch("com.example.menu", "Menu");
  accessory.setActivationPolicy(platform::ActivationPolicy::accessory);
  desktop.bringToFront(accessory.processIdentifier());
  auto &anonymous = desktop.launch("", "Anonymous");
  desktop.bringToFront(anonymous.processIdentifier());
  // Already first but not in front: moved to the front again, the list rewritten.
  desktop.bringToFront(first.processIdentifier());
  main.runUntilIdle();
  EXPECT_EQ(changes, (std::vector<std::optional<std::string>>{"com.example.first", "com.example.menu", std::nullopt,
                                                                "com.example.first"}));
  EXPECT_EQ(controller->recentBundleIdentifiers().front(), "com.example.first");
  EXPECT_EQ(controller->recentBundleIdentifiers().size(), 6u);

  // A stored list wins over the Dock at the next start.
  defaults.setStringArray(recentKey, {"s1"});
  EXPECT_EQ(makeController()->recentBundleIdentifiers(), std::vector<std::string>{"s1"});
}

TEST_F(MacApplicationTest, TheSeventhApplicationDropsTheOldestAndRecentIdsJoinTheCatalogue) {
  auto controller = makeController();
  for (int index = 1; index <= 7; ++index) {
    auto &application = desktop.launch("com.example.app" + std::to_string(index), "App");
    desktop.bringToFront(application.processIdentifier());
  }
  main.runUntilIdle();
  EXPECT_EQ(controller->recentBundleIdentifiers(),
            (std::vector<std::string>{"com.example.app7", "com.example.app6", "com.example.app5", "com.example.app4",
                                      "com.example.app3", "com.example.app2"}));
  EXPECT_EQ(defaults.stringArray(recentKey), controller->recentBundleIdentifiers());

  // A recent application the workspace knows, outside the roots, joins the
  // catalogue unfiltered.
  bundle(folder / "Elsewhere" / "Seven.app", {{"CFBundleIdentifier", std::string("com.example.app7")},
                                              {"LSUIElement", true}});
  ASSERT_TRUE(desktop.installApplication(folder / "Elsewhere" / "Seven.app"));
  EXPECT_EQ(idsAndNames(controller->applicationCatalog(false)),
            (std::vector<std::pair<std::string, std::string>>{{"com.example.app7", "Seven"},
                                                              {"com.vesk.nimbo.host", "VESK Nimbo"}}));
}

TEST_F(MacApplicationTest, IconsAreSixtyFourSquarePNGsUntilTheBundleChanges) {
  auto chat = applications / "Chat.app";
  bundle(chat, {{"CFBundleIdentifier", std::string("com.example.chat")}});
  desktop.setFileIcon(chat, solidImage(128, 96, {200, 40, 10, 255}));
  auto controller = makeController();
  auto token = controller->applicationCatalog(false).front().iconToken;

  auto icon = controller->iconPNGData(token);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->token, token);
  auto decoded = decodePNG(icon->pngData);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->pixels.begin(), decoded->pixels.begin() + 4),
            (std::vector<std::uint8_t>{200, 40, 10, 255}));
  EXPECT_FALSE(controller->iconPNGData("com.example.unknown:0"));

  std::filesystem::last_write_time(chat, std::filesystem::last_write_time(chat) + 10s);
  controller->applicationCatalog(true);
  EXPECT_FALSE(controller->iconPNGData(token));
  auto renewed = controller->applicationCatalog(false).front().iconToken;
  EXPECT_NE(renewed, token);
  EXPECT_TRUE(controller->iconPNGData(renewed));

  desktop.failFileIcon(chat);
  EXPECT_FALSE(controller->iconPNGData(renewed));
}

// A desktop that lists its applications itself, as desktop entries do: the
// listing is read under a lock of its own, from whichever thread asks, and
// a test can hold a reading back until it lets it go. What is installed
// (`install`) shows in the listing only once it is read again: a reading
// asked for answers later (`finishReading`), and the asks made before it
// share it, as the desktop's entries do.
class ListingWorkspace : public platform::SimulatedWorkspace {
public:
  ListingWorkspace(platform::SimulatedProcesses &processes, core::Executor &main)
      : platform::SimulatedWorkspace(processes, main), main_(main) {}

  std::optional<std::vector<platform::ListedApplication>> listedApplications(bool reread) override {
    std::unique_lock lock(mutex_);
    readers_.push_back(std::this_thread::get_id());
    // The answer is the listing as it was when asked; what changed shows in
    // a later answer, once the reading asked for here is done.
    auto answer = listed_;
    if (reread)
      waiting_.push_back([](std::uint64_t) {});
    released_.wait(lock, [this] { return !heldBack_; });
    return answer;
  }

  void rereadListedApplications(ListingRead read) override {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(read));
  }
  // The reading the asks so far wait for is done: the listing holds what is
  // installed, and each ask is answered on the main executor.
  void finishReading() {
    std::vector<ListingRead> waiting;
    std::uint64_t reading = 0;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty())
        return;
      waiting.swap(waiting_);
      listed_ = installed_;
      reading = ++readings_;
    }
    for (auto &read : waiting)
      main_.post([read = std::move(read), reading] { read(reading); });
  }
  std::uint64_t readings() {
    std::lock_guard lock(mutex_);
    return readings_;
  }
  std::size_t waitingForReading() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

  // Listed and installed.
  void list(std::vector<platform::ListedApplication> listed) {
    std::lock_guard lock(mutex_);
    listed_ = listed;
    installed_ = std::move(listed);
  }
  // Installed, listed from the next reading on.
  void install(std::vector<platform::ListedApplication> installed) {
    std::lock_guard lock(mutex_);
    installed_ = std::move(installed);
  }
  void holdBack(bool held) {
    {
      std::lock_guard lock(mutex_);
      heldBack_ = held;
    }
    released_.notify_all();
  }
  std::vector<std::thread::id> readers() {
    std::lock_guard lock(mutex_);
    return readers_;
  }

  // As the desktop's entries answer: by the listing as last read.
  std::optional<std::filesystem::path> urlForApplication(std::string_view bundleIdentifier) override {
    std::lock_guard lock(mutex_);
    for (const auto &application : listed_)
      if (application.identifier == bundleIdentifier)
        return application.location;
    return std::nullopt;
  }

private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool heldBack_ = false;
  std::vector<platform::ListedApplication> listed_;
  std::vector<platform::ListedApplication> installed_;
  std::vector<ListingRead> waiting_;
  std::uint64_t readings_ = 0;
  std::vector<std::thread::id> readers_;
  core::Executor &main_;
};

std::vector<platform::ListedApplication> listedEntries(std::size_t count) {
  std::vector<platform::ListedApplication> listed;
  for (std::size_t index = 0; index < count; ++index) {
    const auto id = "entry-" + std::to_string(index) + ".desktop";
    listed.push_back({id, "/nowhere/" + id,
                      platform::BundleInfo::withStrings({{"CFBundleIdentifier", id},
                                                         {"CFBundleName", "Entry " + std::to_string(index)}}),
                      std::nullopt});
  }
  return listed;
}

class MacListedCatalogueTest : public ::testing::Test {
protected:
  core::ManualExecutor main;
  testing::ScopedDiagnostics diagnostics{main, testing::runDueFirst};
  platform::SimulatedProcesses processes;
  ListingWorkspace workspace{processes, main};
  platform::MemoryUserDefaults defaults;
  vesk::testing::TemporaryDirectory folder;
  MacApplicationController controller{
      workspace, defaults, main, std::make_shared<HostWindowOpener>(),
      MacHostApplication{platform::BundleInfo::withStrings(
                             {{"CFBundleIdentifier", "com.vesk.nimbo.host"}, {"CFBundleName", "VESK Nimbo"}}),
                         folder.path(), 4242},
      folder / "dock.plist"};

  // Starts a rebuild whose reading of the listing is held back until the
  // test lets it go; true once the reading has begun.
  bool rebuildHeldBack(core::Work built) {
    workspace.holdBack(true);
    const auto reads = workspace.readers().size();
    controller.rebuildCatalog(std::move(built));
    main.runUntilIdle();
    return vesk::testing::eventually([&] { return workspace.readers().size() == reads + 1; });
  }

  void activate(const std::string &identifier, std::optional<MacActionResult<>> &outcome) {
    controller.activateApplication(identifier, core::Uuid(), [&outcome](MacActionResult<> result) {
      ASSERT_FALSE(outcome) << "completed twice";
      outcome = std::move(result);
    });
  }

  // An application bundle the workspace opens, and its entry in a listing.
  platform::ListedApplication installNotes() {
    const auto notes = folder / "Notes.app";
    vesk::testing::writeApplicationBundle(notes, {{"CFBundleIdentifier", std::string("notes.desktop")},
                                                  {"CFBundleName", std::string("Notes")}});
    EXPECT_TRUE(workspace.installApplication(notes));
    return {"notes.desktop", notes,
            platform::BundleInfo::withStrings({{"CFBundleIdentifier", "notes.desktop"}, {"CFBundleName", "Notes"}}),
            std::nullopt};
  }

  // Runs the main executor until `condition` holds (the catalogue's queue
  // is a thread of its own).
  bool runUntil(const std::function<bool()> &condition) {
    return vesk::testing::eventually([&] {
      main.runUntilIdle();
      return condition();
    });
  }
};

// Thousands of entries are described and sorted away from the main
// executor: the cached catalogue answers meanwhile, and the new one is in
// place, in order and with the host, when the rebuild says so.
TEST_F(MacListedCatalogueTest, AReadingIsDescribedOnTheCataloguesQueueAndAnsweredWhenInPlace) {
  workspace.list(listedEntries(3));
  const auto before = controller.applicationCatalog(true);
  ASSERT_EQ(before.size(), 4u);

  workspace.list(listedEntries(3000));
  const auto reads = workspace.readers().size();
  int built = 0;
  ASSERT_TRUE(rebuildHeldBack([&] { ++built; }));
  EXPECT_NE(workspace.readers().back(), std::this_thread::get_id()) << "the reading is not described on the main executor";
  EXPECT_EQ(controller.applicationCatalog(false), before) << "the cached catalogue answers meanwhile";
  EXPECT_EQ(built, 0);

  workspace.holdBack(false);
  ASSERT_TRUE(runUntil([&] { return built == 1; }));
  const auto catalog = controller.applicationCatalog(false);
  ASSERT_EQ(catalog.size(), 3001u);
  EXPECT_EQ(workspace.readers().size(), reads + 1) << "the rebuild adopted, and nothing read again";
  EXPECT_TRUE(std::is_sorted(catalog.begin(), catalog.end(), [](const auto &a, const auto &b) {
    return core::unicode::compareCaseInsensitive(a.displayName, b.displayName) < 0;
  }));
  EXPECT_EQ(std::count_if(catalog.begin(), catalog.end(),
                          [](const auto &entry) { return entry.bundleIdentifier == "com.vesk.nimbo.host"; }),
            1);
}

// The host stops while a reading is being described: the build is given up,
// the rebuild never says it is done, the cached catalogue stays, and no
// task is left for the stop to wait on.
TEST_F(MacListedCatalogueTest, AStopGivesUpABuildUnderWayAndKeepsTheCachedCatalogue) {
  workspace.list(listedEntries(2));
  const auto before = controller.applicationCatalog(true);
  const auto tasksBefore = core::startedTasksUnfinished();

  workspace.list(listedEntries(3000));
  int built = 0;
  ASSERT_TRUE(rebuildHeldBack([&] { ++built; }));
  controller.stop();
  workspace.holdBack(false);
  ASSERT_TRUE(runUntil([&] { return core::startedTasksUnfinished() == tasksBefore; }));
  EXPECT_EQ(built, 0);
  EXPECT_EQ(controller.applicationCatalog(false), before);

  // A later start builds again.
  controller.rebuildCatalog([&] { ++built; });
  ASSERT_TRUE(runUntil([&] { return built == 1; }));
  EXPECT_EQ(controller.applicationCatalog(false).size(), 3001u);
}

// An application installed a moment before it is asked for: the launch
// waits for a reading of the listing that began after the ask, then for the
// catalogue built from it on the catalogue's queue (the main executor goes
// on meanwhile), and opens it the first time.
TEST_F(MacListedCatalogueTest, AnApplicationInstalledJustBeforeItIsAskedForOpensTheFirstTime) {
  workspace.list(listedEntries(2));
  ASSERT_EQ(controller.applicationCatalog(true).size(), 3u);
  // The reading that forced catalogue asked for is done.
  workspace.finishReading();
  main.runUntilIdle();
  const auto reading = controller.catalogReading();

  auto installed = listedEntries(3000);
  installed.push_back(installNotes());
  workspace.install(installed);
  workspace.holdBack(true);
  const auto reads = workspace.readers().size();
  std::optional<MacActionResult<>> outcome;
  activate("notes.desktop", outcome);
  main.runUntilIdle();
  EXPECT_FALSE(outcome) << "the launch did not wait for a new reading";
  EXPECT_EQ(workspace.waitingForReading(), 1u);

  workspace.finishReading();
  main.runUntilIdle();
  ASSERT_TRUE(vesk::testing::eventually([&] { return workspace.readers().size() == reads + 1; }));
  EXPECT_NE(workspace.readers().back(), std::this_thread::get_id()) << "the listing was read on the main executor";
  EXPECT_FALSE(outcome) << "the launch did not wait for the catalogue";
  EXPECT_EQ(controller.catalogReading(), reading);

  workspace.holdBack(false);
  ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
  EXPECT_TRUE(*outcome) << outcome->error().detail;
  EXPECT_EQ(controller.catalogReading(), reading + 1);
  EXPECT_EQ(controller.catalog().size(), 3002u);
  ASSERT_EQ(workspace.openRequests().size(), 1u);
  EXPECT_EQ(workspace.openRequests()[0].applicationURL, folder / "Notes.app");
}

// A hundred identifiers nobody installed, asked for in two bursts: they
// share the readings (one that began after the first burst, one after the
// second), the catalogue is built at most once per reading, and each is
// answered that nothing is installed under it. The same identifier asked
// for again within the bound shares that answer, without another reading.
TEST_F(MacListedCatalogueTest, UnknownIdentifiersAskedForTogetherShareTheirReadingsAndAnswer) {
  workspace.list(listedEntries(2000));
  ASSERT_EQ(controller.applicationCatalog(true).size(), 2001u);
  const auto reading = controller.catalogReading();

  std::vector<std::optional<MacActionResult<>>> outcomes(100);
  for (std::size_t index = 0; index < 50; ++index)
    activate("nobody-" + std::to_string(index) + ".desktop", outcomes[index]);
  main.runUntilIdle();
  workspace.finishReading();
  for (std::size_t index = 50; index < 100; ++index)
    activate("nobody-" + std::to_string(index) + ".desktop", outcomes[index]);
  main.runUntilIdle();
  workspace.finishReading();
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto &outcome) { return outcome.has_value(); });
  }));
  EXPECT_EQ(workspace.readings(), 2u);
  EXPECT_LE(controller.catalogReading(), reading + 2);
  for (const auto &outcome : outcomes) {
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, ControllerActionFailure::applicationMissing);
  }
  EXPECT_TRUE(workspace.openRequests().empty());

  std::optional<MacActionResult<>> again;
  main.advance(MacApplicationController::unknownIdentifierAnswerShared - 1ms);
  activate("nobody-7.desktop", again);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error().kind, ControllerActionFailure::applicationMissing);
  EXPECT_EQ(workspace.waitingForReading(), 0u);
  main.advance(1ms);
  again.reset();
  activate("nobody-7.desktop", again);
  EXPECT_FALSE(again);
  EXPECT_EQ(workspace.waitingForReading(), 1u) << "past the bound an identifier is looked up again";
}

// A controller asks for more unknown names than may wait at once: those
// past the bound are answered at once that they cannot wait, and ask the
// desktop for nothing; the ones waiting are answered by their reading, and
// then a launch may wait again.
TEST_F(MacListedCatalogueTest, LaunchesWaitingOnUnknownIdentifiersAreBounded) {
  workspace.list(listedEntries(2));
  ASSERT_EQ(controller.applicationCatalog(true).size(), 3u);
  workspace.finishReading();
  main.runUntilIdle();
  ASSERT_EQ(workspace.waitingForReading(), 0u);
  constexpr std::size_t bound = MacApplicationController::maximumWaitingLaunches;

  std::vector<std::optional<MacActionResult<>>> outcomes(bound + 3);
  for (std::size_t index = 0; index < outcomes.size(); ++index)
    activate("nobody-" + std::to_string(index) + ".desktop", outcomes[index]);
  main.runUntilIdle();
  EXPECT_EQ(workspace.waitingForReading(), bound);
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    SCOPED_TRACE(index);
    if (index < bound) {
      EXPECT_FALSE(outcomes[index]) << "waits for its reading";
      continue;
    }
    ASSERT_TRUE(outcomes[index]);
    ASSERT_FALSE(*outcomes[index]);
    EXPECT_EQ(outcomes[index]->error().kind, ControllerActionFailure::internalFailure);
    EXPECT_EQ(outcomes[index]->error().detail, MacApplicationController::tooManyWaitingText);
  }

  workspace.finishReading();
  ASSERT_TRUE(runUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto &outcome) { return outcome.has_value(); });
  }));
  for (std::size_t index = 0; index < bound; ++index)
    EXPECT_EQ(outcomes[index]->error().kind, ControllerActionFailure::applicationMissing) << index;

  std::optional<MacActionResult<>> later;
  activate("somebody.desktop", later);
  main.runUntilIdle();
  EXPECT_FALSE(later) << "waits again once the others were answered";
  EXPECT_EQ(workspace.waitingForReading(), 1u);
  workspace.finishReading();
  ASSERT_TRUE(runUntil([&] { return later.has_value(); }));
  EXPECT_EQ(later->error().kind, ControllerActionFailure::applicationMissing);
}

// The host stops while a launch waits, for its reading or for the
// catalogue built from it: the launch is answered that the host is
// stopping, and nothing is started.
TEST_F(MacListedCatalogueTest, AStopDropsAWaitingLaunchAndStartsNothing) {
  workspace.list(listedEntries(2));
  ASSERT_EQ(controller.applicationCatalog(true).size(), 3u);
  auto installed = listedEntries(2);
  installed.push_back(installNotes());
  workspace.install(installed);

  const auto tasksBefore = core::startedTasksUnfinished();
  for (const bool duringTheBuild : {false, true}) {
    SCOPED_TRACE(duringTheBuild ? "while the catalogue is built" : "while the reading is under way");
    std::optional<MacActionResult<>> outcome;
    activate("notes.desktop", outcome);
    main.runUntilIdle();
    if (duringTheBuild) {
      workspace.holdBack(true);
      const auto reads = workspace.readers().size();
      workspace.finishReading();
      main.runUntilIdle();
      ASSERT_TRUE(vesk::testing::eventually([&] { return workspace.readers().size() == reads + 1; }));
    }
    controller.stop();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().detail, "The host is stopping");
    workspace.holdBack(false);
    workspace.finishReading();
    ASSERT_TRUE(runUntil([&] { return core::startedTasksUnfinished() == tasksBefore; }));
    main.runUntilIdle();
    EXPECT_TRUE(workspace.openRequests().empty());
  }
}

TEST(ApplicationIconRenderer, ResamplingAveragesCoverageAndIgnoresTransparentColour) {
  // Left half opaque red, right half transparent green: shrunk to one pixel
  // the colour stays red and the alpha halves.
  RGBAImage source{4, 2, {}};
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 4; ++column) {
      std::array<std::uint8_t, 4> pixel =
          column < 2 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 255, 0, 0};
      source.pixels.insert(source.pixels.end(), pixel.begin(), pixel.end());
    }
  auto one = resampleImage(source, 1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->pixels, (std::vector<std::uint8_t>{255, 0, 0, 128}));

  // Growing blends neighbours instead of repeating them.
  RGBAImage ramp{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  auto grown = resampleImage(ramp, 4, 1);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->pixels[0], 0);
  EXPECT_GT(grown->pixels[4], 0);
  EXPECT_LT(grown->pixels[4], 255);
  EXPECT_EQ(grown->pixels[12], 255);

  EXPECT_FALSE(resampleImage(RGBAImage{}, 64, 64));
  EXPECT_FALSE(resampleImage(ramp, 0, 64));
  EXPECT_FALSE(encodePNG(RGBAImage{3, 3, std::vector<std::uint8_t>(8)}));
  auto tiny = renderIconPNG(solidImage(1, 1, {1, 2, 3, 4}), 64);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(decodePNG(*tiny)->width, 64u);
}

class MacLaunchTest : public MacApplicationTest {
protected:
  std::filesystem::path chat = applications / "Chat.app";
  SimulatedApplication *launched = nullptr;
  std::optional<MacActionResult<>> outcome;

  void SetUp() override {
    bundle(chat, {{"CFBundleIdentifier", std::string("com.example.chat")}, {"CFBundleName", std::string("Chat")}});
    desktop.launch("com.example.finder", "Finder");
    desktop.installApplication(chat, [this](SimulatedApplication &application) {
      application.setComesForwardOnActivate(false);
      launched = &application;
    });
  }

  void launch(MacApplicationController &controller, const std::string &identifier) {
    outcome.reset();
    controller.activateApplication(identifier, core::Uuid(), [this](MacActionResult<> result) {
      ASSERT_FALSE(outcome) << "completed twice";
      outcome = std::move(result);
    });
  }

  std::size_t activationsOfChat() const {
    std::size_t count = 0;
    for (const auto &request : desktop.activationRequests())
      if (launched && request.processIdentifier == launched->processIdentifier() && request.options == 0)
        ++count;
    return count;
  }
};

TEST_F(MacLaunchTest, AnApplicationInFrontAtSevenTenthsSucceeds) {
  auto controller = makeController();
  launch(*controller, "com.example.chat");
  main.runUntilIdle();
  ASSERT_TRUE(launched);
  ASSERT_EQ(desktop.openRequests().size(), 1u);
  EXPECT_EQ(desktop.openRequests()[0].applicationURL, chat);
  EXPECT_EQ(desktop.openRequests()[0].configuration, platform::OpenConfiguration{});
  main.advance(600ms);
  EXPECT_FALSE(outcome);
  desktop.bringToFront(launched->processIdentifier());
  main.advance(99ms);
  EXPECT_FALSE(outcome);
  main.advance(1ms);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(activationsOfChat(), 1u); // the one at 0.5 s
  EXPECT_TRUE(diagnostics.codes().empty());
}

TEST_F(MacLaunchTest, AnApplicationNeverInFrontIsAskedAgainTwiceAndFailsAfterThreeSeconds) {
  auto controller = makeController();
  launch(*controller, "com.example.chat");
  main.runUntilIdle();
  main.advance(499ms);
  EXPECT_EQ(activationsOfChat(), 0u);
  main.advance(1ms);
  EXPECT_EQ(activationsOfChat(), 1u);
  main.advance(999ms);
  EXPECT_EQ(activationsOfChat(), 1u);
  main.advance(1ms);
  EXPECT_EQ(activationsOfChat(), 2u);
  main.advance(1499ms);
  EXPECT_FALSE(outcome);
  main.advance(1ms);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ControllerActionFailure::internalFailure);
  // It runs, so the answer says it did not come forward, not the generic
  // failure.
  EXPECT_EQ(outcome->error().detail, controller->displayName("com.example.chat").value_or("com.example.chat") +
                                         " opened but could not be brought to the front");
  EXPECT_EQ(activationsOfChat(), 2u);
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"mac.applications.line245.error"});
}

// The launch whose program shows nothing (here it has ended by then) says
// so, and its report names which it was, at the same site.
TEST_F(MacLaunchTest, AnApplicationThatShowsNoWindowSaysSoUnderTheSitesOwnCode) {
  auto controller = makeController();
  launch(*controller, "com.example.chat");
  main.runUntilIdle();
  ASSERT_TRUE(launched);
  desktop.terminate(launched->processIdentifier());
  main.advance(3s);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ControllerActionFailure::internalFailure);
  EXPECT_EQ(outcome->error().detail, controller->displayName("com.example.chat").value_or("com.example.chat") +
                                         " did not open a window within 3 seconds");
  EXPECT_EQ(diagnostics.codes(), std::vector<std::string>{"mac.applications.line245.error"});
}

// Where no window can be named in front (a desktop whose windows are
// untold, and an application that publishes no accessibility), a launch
// not seen in front is answered opened after the wait, and the journal
// says its coming forward could not be seen. (It was answered that the
// application did not open a window.) Where which window is in front
// cannot be told at the end (a reading that failed), the answer says so
// rather than guess (it was answered opened); where no window has the
// focus at all, it is seen not to have come forward.
TEST_F(MacLaunchTest, ALaunchWhoseComingForwardCannotBeSeenIsOpenedSaidInTheJournal) {
  platform::SimulatedFrontWindowReader reader(main);
  desktop.setUntoldWindows("the compositor's own windows are untold");
  struct Case {
    const char *name;
    std::function<void()> arrange;
    // The answer: "opened", or the failure's sentence.
    std::string answer;
    const char *diagnostic;
  };
  const std::string chat = "Chat";
  const Case cases[] = {
      {"a window in front that nothing names", [] {}, "opened", "mac.applications.line246.warning"},
      {"a reader that cannot tell",
       [&] {
         desktop.setUntoldFrontWindow(&reader);
         reader.failReadings("the front-window program ended");
       },
       chat + " opened, but which window is in front cannot be told: the front-window program ended",
       "mac.applications.line245.error"},
      {"no window has the focus", [&] { desktop.setNothingFocused(true); },
       chat + " opened but could not be brought to the front", "mac.applications.line245.error"},
  };
  auto controller = makeController();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    launch(*controller, "com.example.chat");
    main.runUntilIdle();
    ASSERT_TRUE(launched);
    // The X window in front goes: none the workspace names is in front.
    for (const auto &running : desktop.runningApplications("com.example.finder"))
      desktop.terminate(running.processIdentifier);
    main.advance(2999ms);
    EXPECT_FALSE(outcome) << "answered before the wait's bound";
    main.advance(1ms);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome ? std::string("opened") : outcome->error().detail, c.answer);
    ASSERT_FALSE(diagnostics.codes().empty());
    EXPECT_EQ(diagnostics.codes().back(), c.diagnostic);
  }
}

// Readings slow to answer (an application that does not answer holds each
// for 400 ms) are counted within the open's 3 s: it answers by then, not
// after 30 of them, and still asks the application to come forward at
// about 0.5 s and 1.5 s.
TEST_F(MacLaunchTest, SlowReadingsAreCountedWithinTheOpensThreeSeconds) {
  platform::SimulatedFrontWindowReader reader(main);
  desktop.setUntoldWindows("the compositor's own windows are untold");
  desktop.setUntoldFrontWindow(&reader);
  reader.failReadings("Chat does not answer and may be in front", platform::FrontWindowUnread::Kind::unanswered);
  reader.holdReadings(true);
  auto controller = makeController();
  launch(*controller, "com.example.chat");
  main.runUntilIdle();
  ASSERT_TRUE(launched);
  for (const auto &running : desktop.runningApplications("com.example.finder"))
    desktop.terminate(running.processIdentifier);
  auto elapsed = 0ms;
  while (!outcome && elapsed < 20s) {
    main.advance(400ms);
    elapsed += 400ms;
    reader.holdReadings(false);
    main.runUntilIdle();
    reader.holdReadings(true);
  }
  ASSERT_TRUE(outcome);
  EXPECT_LE(elapsed, 3600ms);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().detail,
            "Chat opened, but which window is in front cannot be told: Chat does not answer and may be in front");
  EXPECT_EQ(activationsOfChat(), 2u);
}

TEST_F(MacLaunchTest, TwoLaunchesPollSideBySide) {
  auto controller = makeController();
  launch(*controller, "com.example.chat");
  std::optional<MacActionResult<>> second;
  main.advance(300ms);
  controller->activateApplication("com.example.chat", std::nullopt,
                                  [&](MacActionResult<> result) { second = std::move(result); });
  main.advance(100ms);
  desktop.bringToFront(launched->processIdentifier());
  main.advance(100ms);
  ASSERT_TRUE(outcome && second);
  EXPECT_TRUE(*outcome);
  EXPECT_TRUE(*second);
}

TEST_F(MacLaunchTest, TheHostsOwnIdentifierShowsItsWindowWithoutPolling) {
  auto controller = makeController();
  int opened = 0;
  launch(*controller, "com.vesk.nimbo.host");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  opener->registerOpener([&] { ++opened; });
  launch(*controller, "com.vesk.nimbo.host");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(desktop.activationRequests(),
            (std::vector<platform::ActivationRequest>{{4242, 0}, {4242, 0}}));
  EXPECT_TRUE(desktop.openRequests().empty());
  main.advance(5s);
  EXPECT_EQ(desktop.activationRequests().size(), 2u);
}

TEST_F(MacLaunchTest, FailuresAreReportedWithTheirDiagnostics) {
  auto controller = makeController();

  desktop.failNextOpen("com.example.chat", "damaged");
  launch(*controller, "com.example.chat");
  main.runUntilIdle();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, ControllerActionFailure::internalFailure);

  desktop.completeOpensWithoutApplication(true);
  launch(*controller, "com.example.chat");
  main.runUntilIdle();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, ControllerActionFailure::internalFailure);
  desktop.completeOpensWithoutApplication(false);

  launch(*controller, "com.example.nowhere");
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, ControllerActionFailure::applicationMissing);
  EXPECT_EQ(diagnostics.codes(), (std::vector<std::string>{"mac.applications.line192.error",
                                                           "mac.applications.line200.error",
                                                           "mac.applications.line173.error"}));
}

TEST_F(MacLaunchTest, AnUnknownIdentifierRescansAndOpensTheScannedBundle) {
  auto controller = makeController();
  controller->applicationCatalog(false);
  // Installed after the catalogue was built, and unknown to the workspace.
  auto notes = applications / "Notes.app";
  bundle(notes, {{"CFBundleIdentifier", std::string("com.example.notes")}});
  launch(*controller, "com.example.notes");
  main.runUntilIdle();
  ASSERT_EQ(desktop.openRequests().size(), 1u);
  EXPECT_EQ(desktop.openRequests()[0].applicationURL, notes);
  EXPECT_EQ(controller->applicationCatalog(false).size(), 3u);
  // Opened by its location, the bundle is known to the workspace and
  // comes to the front.
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(desktop.frontmostApplication()->bundleIdentifier, "com.example.notes");
  EXPECT_EQ(desktop.urlForApplication("com.example.notes"), notes);
}

TEST_F(MacLaunchTest, DisplayNamesComeFromTheBundleTheWorkspaceKnows) {
  auto controller = makeController();
  EXPECT_EQ(controller->displayName("com.example.chat"), "Chat");
  EXPECT_EQ(controller->displayName("com.example.unknown"), std::nullopt);
  // Found by the folder scan only.
  bundle(applications / "Notes.app", {{"CFBundleIdentifier", std::string("com.example.notes")}});
  controller->applicationCatalog(true);
  EXPECT_EQ(controller->displayName("com.example.notes"), std::nullopt);
  // Known, but its folder is gone.
  std::filesystem::remove_all(chat);
  EXPECT_EQ(controller->displayName("com.example.chat"), std::nullopt);
}

} // namespace
} // namespace vesk::clients
