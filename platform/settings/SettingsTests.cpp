/*
 * Checks bundle information, the XDG data path and both settings stores against real files in
 * temporary folders. The file store is mostly tested by making a second store on the same path,
 * which sees only what reached the disk. Whether a write took place is judged from outside the
 * store: DocumentWrites counts renames through inotify, and the refusal test compares inode and
 * content. Failed writes are provoked by putting an ordinary file where the settings folder
 * belongs.
 */
#include "platform/bundle/BundleInfo.h"
#include "platform/paths/Paths.h"
#include "platform/settings/FileUserDefaults.h"
#include "platform/settings/MemoryUserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/JsonCoding.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;
using vesk::platform::InfoValue;

namespace {

TEST(BundleInfo, KeepsNonStringValuesApartFromMissingOnes) {
  vesk::testing::TemporaryDirectory folder;
  std::ofstream(folder / "Info.json")
      << R"({"CFBundleIdentifier":"com.tarnel.vesknimbo.helper","VESKKeychainService":7})";
  auto info = platform::BundleInfo::load(folder / "Info.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier(), "com.tarnel.vesknimbo.helper");
  // The number 7 is present but no string: value() reports it as `other`, string() gives nothing,
  // and only the key left out of the document counts as missing.
  EXPECT_EQ(info->value(platform::keychainServiceKey).kind, InfoValue::Kind::other);
  EXPECT_FALSE(info->string(platform::keychainServiceKey));
  EXPECT_TRUE(info->value(platform::networkServiceTypeKey).isMissing());

  // Valid JSON, but an array at the top level, so the load has to fail on the shape and not on the
  // syntax.
  std::ofstream(folder / "Broken.json") << "[1,2]";
  EXPECT_FALSE(platform::BundleInfo::load(folder / "Broken.json"));
}

TEST(BundleInfo, TheMainBundleCanBeReplaced) {
  platform::setMainBundle(platform::BundleInfo::withStrings({{"CFBundleVersion", "42"}}));
  EXPECT_EQ(platform::mainBundle().string(platform::bundleVersionKey), "42");
  // The main bundle is shared by the whole process, so the test leaves an empty one behind instead
  // of version 42.
  platform::setMainBundle(platform::BundleInfo());
  EXPECT_FALSE(platform::mainBundle().identifier());
}

TEST(Paths, FollowXdgVariablesOnlyWhenAbsolute) {
  {
    // The inner block ends this variable's scope before the same name is set again below.
    vesk::testing::ScopedEnvironmentVariable variable("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(platform::applicationSupportDirectory(), "/srv/data");
  }
  vesk::testing::ScopedEnvironmentVariable variable("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(platform::applicationSupportDirectory(),
            platform::homeDirectory() / ".local" / "share");
}

TEST(UserDefaults, TypedValuesPersistAcrossInstances) {
  vesk::testing::TemporaryDirectory folder;
  // The "settings" folder does not exist yet; the first set has to create it before it can write
  // the document.
  auto path = folder / "settings" / "com.tarnel.vesknimbo.helper.json";
  {
    platform::FileUserDefaults defaults(path);
    defaults.setString("helper.deviceID", "ABC/1");
    defaults.setBool("dictation.enabled", true);
    defaults.setInteger("count", -5);
    defaults.setReal("ratio", 0.5);
    defaults.setStringArray("list", {"a", "b"});
    defaults.setData("blob", vesk::core::Data::fromString("hi"));
    // Set and then removed, so that its absence in the second store shows that the removal was
    // written as well.
    defaults.setString("gone", "x");
    defaults.removeValue("gone");
    // Each write replaces or clears the error, so this speaks for the last one, the removal; that
    // write held the whole document.
    EXPECT_FALSE(defaults.lastWriteError());
  }
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type bits and leaves the permissions, which must give group and others
  // nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  platform::FileUserDefaults reread(path);
  EXPECT_EQ(reread.string("helper.deviceID"), "ABC/1");
  EXPECT_EQ(reread.boolean("dictation.enabled"), true);
  EXPECT_EQ(reread.integer("count"), -5);
  EXPECT_EQ(reread.real("ratio"), 0.5);
  EXPECT_EQ(reread.stringArray("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reread.data("blob"), vesk::core::Data::fromString("hi"));
  EXPECT_FALSE(reread.value("gone"));
  // A value of another type reads as absent.
  EXPECT_FALSE(reread.integer("helper.deviceID"));
  // The stored -5 must not be turned into a flag, though C++ itself would convert it to true.
  EXPECT_FALSE(reread.boolean("count"));
}

TEST(UserDefaults, AnUnreadableDocumentIsKeptAsideNotOverwritten) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "settings.json";
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // store reads it.
  std::ofstream(path) << "{ not json";
  platform::FileUserDefaults defaults(path);
  EXPECT_FALSE(defaults.value("anything"));
  ASSERT_TRUE(defaults.setAsidePath());
  // This set writes a new document at the original path, which is what would have destroyed the
  // broken one had it stayed there.
  defaults.setString("k", "v");
  std::ifstream aside(*defaults.setAsidePath());
  std::string kept((std::istreambuf_iterator<char>(aside)), {});
  EXPECT_EQ(kept, "{ not json");
  EXPECT_EQ(platform::FileUserDefaults(path).string("k"), "v");
}

TEST(UserDefaults, AFailedWriteIsReportedAndTheValueKept) {
  vesk::testing::TemporaryDirectory folder;
  // A path below an ordinary file cannot be created, so the write ends as failed and not as
  // refused; only a refused value is taken back out of memory.
  std::ofstream(folder / "blocker") << "a file where the folder should be";
  platform::FileUserDefaults defaults(folder / "blocker" / "settings.json");
  defaults.setString("k", "v");
  EXPECT_TRUE(defaults.lastWriteError());
  EXPECT_EQ(defaults.string("k"), "v");
}

TEST(UserDefaults, TheMemoryStoreReadsBackWhatWasSetUntilItIsRemoved) {
  platform::MemoryUserDefaults defaults;
  defaults.setString("helper.deviceID", "ABC");
  defaults.setString("helper.deviceID", "DEF");
  defaults.setStringArray("list", {"a"});
  EXPECT_EQ(defaults.string("helper.deviceID"), "DEF");
  EXPECT_FALSE(defaults.integer("helper.deviceID")) << "a value of another type reads as absent";
  defaults.removeValue("helper.deviceID");
  // Removing a key that was never set must do no harm to the others.
  defaults.removeValue("never.set");
  EXPECT_FALSE(defaults.value("helper.deviceID"));
  EXPECT_EQ(defaults.stringArray("list"), (std::vector<std::string>{"a"}));
}

// Counts the documents written at `path`: each write renames a finished
// temporary file over it.
class DocumentWrites {
public:
  // The descriptor does not block, so take() can empty the queue and return at once when nothing
  // has been written.
  explicit DocumentWrites(const std::filesystem::path &path)
      : name_(path.filename().string()), descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(descriptor_, 0);
    // The watch is on the folder because a rename puts a new inode at the path; a watch on the
    // file itself would stay with the old one. The folder must therefore exist already.
    EXPECT_GE(::inotify_add_watch(descriptor_, path.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  }
  ~DocumentWrites() { ::close(descriptor_); }
  DocumentWrites(const DocumentWrites &) = delete;
  DocumentWrites &operator=(const DocumentWrites &) = delete;

  // The writes since the last call. The events of a rename are queued
  // before the call that made it returns.
  int take() {
    int writes = 0;
    // Events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t length = ::read(descriptor_, buffer, sizeof buffer);
      // An empty queue makes the read fail, which is the normal way out of the loop; a real read
      // error ends it the same way.
      if (length <= 0)
        return writes;
      for (char *at = buffer; at < buffer + length;) {
        auto *event = reinterpret_cast<inotify_event *>(at);
        // Closing the temporary file also raises an event, so only a move onto the document's own
        // name counts, and one write gives one.
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name)
          ++writes;
        // Events vary in length, as the name is padded with zero bytes. For "settings.json" the 14
        // bytes with the terminator are padded to 16, so with the 16-byte header the step is 32.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

private:
  std::string name_;
  int descriptor_;
};

TEST(UserDefaults, ASetThatChangesNothingWritesNothing) {
  using Value = vesk::json::Value;
  struct Case {
    const char *name;
    Value first;
    Value second;
    // Writes expected when `second` is set over `first`: 0 if the store takes them as the same,
    // else 1.
    int writesOfSecond;
  };
  const Case cases[] = {
      {"the same text", Value("claude:session-1"), Value("claude:session-1"), 0},
      {"another text", Value("claude:session-1"), Value("claude:session-2"), 1},
      {"the same flag", Value(true), Value(true), 0},
      {"the same array", Value::array({"a", "b"}), Value::array({"a", "b"}), 0},
      {"an array in another order", Value::array({"a", "b"}), Value::array({"b", "a"}), 1},
      {"the same object", Value::object({{"x", 1}, {"y", {1, 2}}}), Value::object({{"y", {1, 2}}, {"x", 1}}), 0},
      {"an object with a nested change", Value::object({{"x", 1}, {"y", {1, 2}}}),
       Value::object({{"x", 1}, {"y", {1, 3}}}), 1},
      // The library calls these equal; the typed readers do not.
      {"an integer replacing the same real", Value(1.0), Value(1), 1},
      {"a real nested where an integer was", Value::array({1}), Value::array({1.0}), 1},
      // A document read back holds a positive integer as unsigned.
      {"an unsigned integer where the same signed one was", Value(std::int64_t{5}), Value(std::uint64_t{5}), 0},
      {"a negative integer", Value(std::int64_t{5}), Value(std::int64_t{-5}), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TemporaryDirectory folder;
    auto path = folder / "settings.json";
    platform::FileUserDefaults defaults(path);
    // Written before the watch begins, so it is not counted; it gives the document a second key
    // that later writes must carry along.
    defaults.setString("other", "kept");
    DocumentWrites writes(path);
    defaults.setValue("key", c.first);
    EXPECT_EQ(writes.take(), 1);
    defaults.setValue("key", c.second);
    EXPECT_EQ(writes.take(), c.writesOfSecond);
    // Now `second` is held in every case, so neither key may cause a write, even where the set
    // before this one did.
    defaults.setValue("key", c.second);
    defaults.setString("other", "kept");
    EXPECT_EQ(writes.take(), 0) << "every key: a repeated set writes nothing";
    // Compared as text because the dump tells 1 from 1.0, while comparing the values would pass
    // for either.
    EXPECT_EQ(platform::FileUserDefaults(path).value("key")->dump(), c.second.dump());

    // After a restart every key still writes nothing for what it holds.
    platform::FileUserDefaults reread(path);
    reread.setValue("key", c.second);
    reread.setString("other", "kept");
    EXPECT_EQ(writes.take(), 0) << "after a restart";
  }
}

// A failed write leaves the file behind memory: setting the same value
// again is the road to catch it up.
TEST(UserDefaults, ASetOfTheSameValueAfterAFailedWriteWritesAgain) {
  vesk::testing::TemporaryDirectory folder;
  std::ofstream(folder / "settings") << "a file where the folder should be";
  auto path = folder / "settings" / "settings.json";
  platform::FileUserDefaults defaults(path);
  defaults.setString("k", "v");
  ASSERT_TRUE(defaults.lastWriteError());
  // With the blocker gone the folder can be made. The set below brings a value already in memory,
  // and only the remembered error keeps it from being skipped.
  std::filesystem::remove(folder / "settings");
  defaults.setString("k", "v");
  EXPECT_FALSE(defaults.lastWriteError());
  EXPECT_EQ(platform::FileUserDefaults(path).string("k"), "v");
}

// A write that the reader would refuse on the next start is never made: the
// store would otherwise lose every setting at once.
TEST(UserDefaults, AChangeTheReaderWouldRefuseIsNotWrittenAndLeavesTheFileAlone) {
  struct Case {
    const char *name;
    vesk::json::Value value;
  };
  // 600 wraps around an empty array make 601 levels, and the document's own object makes 602, well
  // past the limit of 512.
  vesk::json::Value deep = vesk::json::Value::array();
  for (int level = 0; level < 600; ++level)
    deep = vesk::json::Value::array({std::move(deep)});
  const Case cases[] = {
      {"larger than the reader accepts", vesk::json::Value(std::string(17 << 20, 'x'))},
      {"nested deeper than the reader accepts", deep},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vesk::testing::TemporaryDirectory folder;
    auto path = folder / "settings.json";
    platform::FileUserDefaults defaults(path);
    defaults.setString("helper.deviceID", "ABC");
    ASSERT_FALSE(defaults.lastWriteError());
    std::string before = vesk::testing::readWholeFile(path);
    struct stat beforeInfo {};
    // The inode is kept because a rewrite with the same bytes would pass a comparison of content,
    // but its rename would change the inode.
    ASSERT_EQ(::stat(path.c_str(), &beforeInfo), 0);

    defaults.setValue("huge", c.value);
    ASSERT_TRUE(defaults.lastWriteError());
    EXPECT_EQ(defaults.lastWriteError()->kind, platform::FileFailure::tooLarge);
    EXPECT_FALSE(defaults.value("huge")) << "the refused change is not kept either";
    // First a new key was refused, which has to vanish again; here the key has an older value,
    // which has to come back.
    defaults.setValue("helper.deviceID", c.value);
    EXPECT_EQ(defaults.string("helper.deviceID"), "ABC") << "a refused replacement keeps the old value";
    struct stat afterInfo {};
    ASSERT_EQ(::stat(path.c_str(), &afterInfo), 0);
    EXPECT_EQ(afterInfo.st_ino, beforeInfo.st_ino) << "the file was replaced";
    EXPECT_EQ(vesk::testing::readWholeFile(path), before);

    // The store goes on working, and the next start reads what was kept.
    defaults.setString("after", "yes");
    // An accepted write clears the error, which also shows that the refused value is no longer in
    // the document.
    EXPECT_FALSE(defaults.lastWriteError());
    platform::FileUserDefaults reread(path);
    EXPECT_FALSE(reread.setAsidePath());
    EXPECT_EQ(reread.string("helper.deviceID"), "ABC");
    EXPECT_EQ(reread.string("after"), "yes");
  }
}

} // namespace
