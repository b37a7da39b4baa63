// The entry folders' watch: when it asks for a reading (on virtual time),
// and that it hears an install into a folder that did not exist at its
// start, on real folders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/app/DesktopEntryWatch.h"
#include "core/Executor.h"
#include "test_support/ChildTestRun.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

TEST(DesktopEntryWatch, AReadingWaitsForTheQuietAfterTheLastChangeButNotLongerThanItsLongestWait) {
  static_assert(DesktopEntryWatch::quietTime == 200ms && DesktopEntryWatch::longestWait == 2s,
                "the cases below are written for these");
  // A writer every 150 ms from the start to 4950 ms.
  std::vector<Milliseconds> steady;
  for (Milliseconds at = 0ms; at <= 4950ms; at += 150ms)
    steady.push_back(at);
  struct Case {
    const char *story;
    std::vector<Milliseconds> changes;
    std::vector<Milliseconds> readings;
  };
  const Case cases[] = {
      {"one change", {0ms}, {200ms}},
      {"a change within the quiet time moves the reading after it", {0ms, 150ms}, {350ms}},
      {"two bursts, a reading after each", {0ms, 50ms, 600ms, 700ms}, {250ms, 900ms}},
      {"a writer that never pauses gets a reading at each longest wait, and one after it ends", steady,
       {2000ms, 4100ms, 5150ms}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.story);
    core::ManualExecutor executor;
    const auto start = executor.now();
    std::vector<Milliseconds> readings;
    DesktopEntryWatch::Settling settling(
        executor, [&] { readings.push_back(std::chrono::duration_cast<Milliseconds>(executor.now() - start)); });
    for (const auto at : c.changes)
      executor.postAfter(at, [&] { settling.heard(); });
    executor.advance(10s);
    EXPECT_EQ(readings, c.readings);
  }
}

// What a watch reported, from its queue.
struct Reports {
  // For each reading asked for, whether the entry the test wrote last was
  // there to be read by then.
  vesk::testing::Recorder<bool> readings;
  vesk::testing::Recorder<std::string> notices;

  DesktopEntryWatch::Handlers handlers(std::filesystem::path entry) {
    return {.changed = [this, entry] { readings.add(std::filesystem::exists(entry)); },
            .notice = [this](std::string line) { notices.add(std::move(line)); }};
  }
};

void writeEntry(const std::filesystem::path &path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Late\nExec=true\n";
}

// However the entry folder comes to be after the start, the entry written
// into it is read: the watch follows the nearest folder that exists down
// its path as the folders appear.
TEST(DesktopEntryWatch, AnEntryWrittenAfterTheStartIsReadHoweverItsFolderCameToBe) {
  struct Case {
    const char *story;
    // What is there at the start, below the test's folder.
    std::function<void(const std::filesystem::path &root)> before;
    // After the start; the entry written last.
    std::function<void(const std::filesystem::path &root, const std::filesystem::path &entry)> after;
  };
  const Case cases[] = {
      {"the folder was there", [](const auto &root) { std::filesystem::create_directories(root / "data/share/applications"); },
       [](const auto &, const auto &entry) { writeEntry(entry); }},
      {"nothing of its path below the test's folder was there", [](const auto &) {},
       [](const auto &, const auto &entry) { writeEntry(entry); }},
      {"its folders made one by one",
       [](const auto &) {},
       [](const auto &root, const auto &entry) {
         for (const char *folder : {"data", "data/share", "data/share/applications"})
           std::filesystem::create_directory(root / folder);
         writeEntry(entry);
       }},
      {"a file stood where a folder of its path goes",
       [](const auto &root) { std::ofstream(root / "data") << "not a folder"; },
       [](const auto &root, const auto &entry) {
         std::filesystem::remove(root / "data");
         writeEntry(entry);
       }},
      {"it was deleted with the folders above it, and made again",
       [](const auto &root) { writeEntry(root / "data/share/applications/early.desktop"); },
       [](const auto &root, const auto &entry) {
         std::filesystem::remove_all(root / "data");
         writeEntry(entry);
       }},
      {"it was empty, and deleted and made again at once",
       [](const auto &root) { std::filesystem::create_directories(root / "data/share/applications"); },
       [](const auto &root, const auto &entry) {
         std::filesystem::remove(root / "data/share/applications");
         writeEntry(entry);
       }},
      {"it was moved into place with the entry in it",
       [](const auto &root) { std::filesystem::create_directories(root / "data"); },
       [](const auto &root, const auto &) {
         writeEntry(root / "staged/applications/late.desktop");
         std::filesystem::rename(root / "staged", root / "data/share");
       }},
      {"a link to a folder elsewhere was made on its path",
       [](const auto &root) {
         std::filesystem::create_directories(root / "data");
         std::filesystem::create_directories(root / "elsewhere/applications");
       },
       [](const auto &root, const auto &) {
         std::filesystem::create_directory_symlink(root / "elsewhere", root / "data/share");
         writeEntry(root / "elsewhere/applications/late.desktop");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.story);
    vesk::testing::TemporaryDirectory root;
    const auto folder = root / "data/share/applications";
    const auto entry = folder / "late.desktop";
    c.before(root.path());
    Reports reports;
    auto watch = DesktopEntryWatch::start({folder}, core::systemQueues(), reports.handlers(entry));
    ASSERT_TRUE(watch);
    c.after(root.path(), entry);
    EXPECT_TRUE(reports.readings.waitForValue(true)) << "no reading after the entry was written";
    EXPECT_EQ(reports.notices.values(), std::vector<std::string>{});
  }
}

// A user namespace of the test's own, with one inotify instance, which
// serves every folder, and two watches: the third entry folder's watch is
// refused, which is said once however often the watch looks again, and the
// others are still heard.
constexpr const char *namespaceVariable = "VESK_ENTRY_WATCH_NAMESPACE";

TEST(DesktopEntryWatch, AFolderThatCannotBeWatchedIsSaidOnceAndTheOthersAreStillHeard) {
  if (!std::getenv(namespaceVariable)) {
    if (std::system("/usr/bin/unshare -Ur /bin/true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "Needs a user namespace of its own (unshare -Ur)";
    // `env` runs what follows its assignments: the test again, in a user
    // namespace of its own.
    vesk::testing::expectTestPassesInChild(
        std::string(namespaceVariable) + "=1 /usr/bin/unshare -Ur",
        "DesktopEntryWatch.AFolderThatCannotBeWatchedIsSaidOnceAndTheOthersAreStillHeard");
    return;
  }
  ASSERT_TRUE(std::ofstream("/proc/sys/user/max_inotify_instances") << 1);
  ASSERT_TRUE(std::ofstream("/proc/sys/user/max_inotify_watches") << 2);
  vesk::testing::TemporaryDirectory root;
  // One watched itself, one through the folder above it, and one whose
  // nearest folder (the test's) would be a third watch.
  const auto watched = root / "c/applications", waited = root / "x/a/applications",
             refused = root / "b/applications";
  std::filesystem::create_directories(watched);
  std::filesystem::create_directories(root / "x");
  const auto entry = watched / "late.desktop";
  Reports reports;
  auto watch = DesktopEntryWatch::start({watched, waited, refused}, core::systemQueues(), reports.handlers(entry));
  ASSERT_TRUE(watch);
  // Said by the time the start returns.
  EXPECT_EQ(reports.notices.values(),
            std::vector<std::string>{"Applications installed into " + refused.string() + " are not seen: " +
                                     root.path().string() +
                                     ", the nearest folder above it that exists, cannot be watched (No space left "
                                     "on device: this user's inotify watches (fs.inotify.max_user_watches) may be "
                                     "used up)"});
  // Something made beside the folder waited for makes the watch look at
  // every folder again, the refused one among them.
  std::ofstream(root / "x/other") << "";
  writeEntry(entry);
  EXPECT_TRUE(reports.readings.waitForValue(true));
  EXPECT_EQ(reports.notices.count(), 1u);
}

} // namespace
} // namespace vesk::host
