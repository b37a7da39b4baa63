/*
 * Exercises FolderChanges on real temporary folders, through restart, add and takeChanged. One
 * test runs a table of file system changes, each against a new folder and a new watch set, and
 * checks that the next ask reports it. The other checks that a folder which could not be added
 * keeps the answer at true until a restart. Changes and asks run on one thread, so an ask follows
 * the change it is to hear.
 */
#include "automation/FileWatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

// Each way the folders' contents change is heard once, at the next ask;
// nothing is heard while nothing changes.
TEST(FolderChanges, HearsEveryChangeInTheWatchedFoldersOnceAndNothingElse) {
  struct Case {
    const char *name;
    std::function<void(const fs::path &folder)> apply;
  };
  const Case cases[] = {
      {"a file added", [](const fs::path &folder) { std::ofstream(folder / "new") << "x"; }},
      {"a file appended to", [](const fs::path &folder) { std::ofstream(folder / "kept", std::ios::app) << "more"; }},
      {"a file rewritten with the same size and times",
       [](const fs::path &folder) {
         // The new "data" is as long as the old and the old times are put back to the nanosecond,
         // so comparing size and modification time would find nothing; the watch's events must
         // tell.
         struct stat before {};
         ASSERT_EQ(::stat((folder / "kept").c_str(), &before), 0);
         std::ofstream(folder / "kept", std::ios::trunc) << "data";
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "kept").c_str(), times, 0), 0);
       }},
      {"a file's attributes changed", [](const fs::path &folder) { fs::permissions(folder / "kept", fs::perms::owner_read); }},
      {"a file replaced by a rename",
       [](const fs::path &folder) {
         std::ofstream(folder / ".next") << "other";
         fs::rename(folder / ".next", folder / "kept");
       }},
      {"a file removed", [](const fs::path &folder) { fs::remove(folder / "kept"); }},
      {"a file in the folder below added", [](const fs::path &folder) { std::ofstream(folder / "below" / "new") << "x"; }},
      {"the folder below removed", [](const fs::path &folder) { fs::remove_all(folder / "below"); }},
      {"the watched folder itself removed", [](const fs::path &folder) { fs::remove_all(folder); }},
      // No watch hears these: the watched folders live on elsewhere.
      {"a folder above renamed",
       [](const fs::path &folder) { fs::rename(folder.parent_path(), folder.parent_path().parent_path() / "moved"); }},
      {"a folder above replaced by another with the same contents",
       [](const fs::path &folder) {
         const fs::path above = folder.parent_path();
         // Renamed, not deleted: the old folder keeps its inode in use, so the one made at the
         // same path has another, which is the difference takeChanged looks for.
         fs::rename(above, above.parent_path() / "moved");
         fs::create_directories(folder / "below");
         std::ofstream(folder / "kept") << "data";
       }},
  };
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    vesk::testing::TemporaryDirectory home;
    const fs::path folder = home / "above" / "watched";
    fs::create_directories(folder / "below");
    std::ofstream(folder / "kept") << "data";
    automation::FolderChanges changes;
    EXPECT_TRUE(changes.takeChanged()) << "nothing watched yet: anything may have changed";
    changes.restart();
    changes.add(folder);
    changes.add(folder / "below");
    // The folders were filled before the watches began, so there is nothing to hear.
    EXPECT_FALSE(changes.takeChanged());
    change.apply(folder);
    EXPECT_TRUE(changes.takeChanged());
    // Once the first folder added is gone or another stands at its path, each ask answers true, so
    // silence is expected just where it is still in place.
    if (fs::exists(folder) && !fs::exists(home / "moved")) {
      EXPECT_FALSE(changes.takeChanged()) << "heard once";
    }
  }
}

TEST(FolderChanges, AFolderThatCannotBeWatchedLeavesEveryAskChangedUntilTheNextRestart) {
  vesk::testing::TemporaryDirectory home;
  automation::FolderChanges changes;
  changes.restart();
  changes.add(home.path());
  changes.add(home / "missing");
  // Asked twice, because reading clears what was heard but not the failure to add.
  EXPECT_TRUE(changes.takeChanged());
  EXPECT_TRUE(changes.takeChanged());
  fs::create_directories(home / "missing");
  changes.restart();
  changes.add(home.path());
  changes.add(home / "missing");
  EXPECT_FALSE(changes.takeChanged());
  // A file is no folder.
  std::ofstream(home / "file") << "x";
  // Takes the new file's event from the home folder's watch, so that the answers below come from
  // the refused add.
  EXPECT_TRUE(changes.takeChanged());
  changes.add(home / "file");
  EXPECT_TRUE(changes.takeChanged());
  EXPECT_TRUE(changes.takeChanged());
}

} // namespace
