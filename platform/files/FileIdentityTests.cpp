/*
 * Runs the derivation cache and the file identity against real files in a temporary directory. A
 * shared fixture reads the file as its derivation and has a clock that can be set ahead, so a file
 * written a moment ago counts as settled without waiting. The tests change a file between lookups
 * and compare the bytes returned with the count of derivations, which tells a kept value from one
 * made anew. Growth against replacement is checked on identities alone, without the cache.
 */
#include "platform/files/FileIdentity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;
namespace core = vesk::core;

namespace {

// A derivation that records what it was offered: the file's bytes, and
// whether an earlier derivation came with the call.
struct Derived {
  std::string bytes;
  bool hadPrevious = false;
};

// The clock lambda captures this, so a fixture must stay where it was built: a copy's cache would
// go on reading the first one's offset. The clock is asked on each call of the cache's value, so a
// test may change the offset between lookups.
struct CacheOnFile {
  vesk::testing::TemporaryDirectory folder;
  // Built from folder, which must therefore be declared first. Nothing creates the file here, so a
  // test starts with it missing.
  std::filesystem::path path = folder / "transcript.jsonl";
  // The cache's clock runs this far ahead of the real one: ten seconds
  // lets every file settle, zero keeps a file just written unsettled.
  core::Seconds ahead{0};
  platform::FileDerivationCache<Derived> cache{[this] { return std::chrono::system_clock::now() + ahead; }};

  Derived value() {
    return cache.value(path, [this](const std::optional<platform::FileIdentity> &identity,
                                    const platform::FileDerivationCache<Derived>::Previous *previous) {
      Derived derived;
      derived.hadPrevious = previous != nullptr;
      // Without an identity nothing is read and the bytes stay empty, which is how the tests
      // recognise a missing file.
      if (identity)
        derived.bytes = vesk::testing::readWholeFile(path);
      return derived;
    });
  }
};

void overwriteInPlace(const std::filesystem::path &path, const std::string &bytes) {
  // No O_TRUNC, so the inode stays and the size does not pass through zero: four bytes over four
  // leave device, inode and size equal, and only the times can differ.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(FileDerivationCache, AnUnchangedSettledFileIsDerivedOnceAndAMissingOneIsKeptAsMissing) {
  CacheOnFile fixture;
  fixture.ahead = std::chrono::seconds(10);
  // Neither lookup finds an identity. None counts as settled and equals the none kept in the
  // entry, so the second lookup returns the stored value.
  EXPECT_EQ(fixture.value().bytes, "");
  EXPECT_EQ(fixture.value().bytes, "");
  EXPECT_EQ(fixture.cache.derivations(), 1u) << "a missing file is settled";

  // Creating the file turns the identity from none into a value, which forces the second
  // derivation; the five polls after it match and are served from the entry.
  std::ofstream(fixture.path) << "one\n";
  EXPECT_EQ(fixture.value().bytes, "one\n");
  for (int poll = 0; poll < 5; ++poll)
    EXPECT_EQ(fixture.value().bytes, "one\n");
  EXPECT_EQ(fixture.cache.derivations(), 2u);
}

TEST(FileDerivationCache, EveryKindOfChangeIsSeenAtTheNextLookup) {
  struct Case {
    const char *name;
    std::function<void(const std::filesystem::path &)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"append", [](const auto &path) { std::ofstream(path, std::ios::app) << "two\n"; }, "one\ntwo\n"},
      // Same size, written at once: within one tick of the kernel's coarse
      // clock the identity may not change at all.
      {"rewrite in place, same size", [](const auto &path) { overwriteInPlace(path, "uno\n"); }, "uno\n"},
      {"replace by rename",
       [](const auto &path) {
         // Made in the same folder so that the rename stays within one file system. The new file
         // also holds four bytes, so size does not give the change away, but the inode does.
         auto next = path.parent_path() / "next";
         std::ofstream(next) << "new\n";
         std::filesystem::rename(next, path);
       },
       "new\n"},
      {"remove", [](const auto &path) { std::filesystem::remove(path); }, ""},
  };
  for (const auto &change : cases) {
    SCOPED_TRACE(change.name);
    // The offset stays zero here on purpose. The first derivation is then under two seconds from
    // the write and unsettled, so the next lookup derives again even if the same-size rewrite left
    // the identity equal. Ten seconds ahead, that case could return the old bytes.
    CacheOnFile fixture;
    std::ofstream(fixture.path) << "one\n";
    ASSERT_EQ(fixture.value().bytes, "one\n");
    change.change(fixture.path);
    EXPECT_EQ(fixture.value().bytes, change.expected);
  }
}

TEST(FileDerivationCache, AnUnsettledDerivationIsMadeAgainUntilTheFileSettles) {
  CacheOnFile fixture;
  std::ofstream(fixture.path) << "one\n";
  EXPECT_FALSE(fixture.value().hadPrevious);
  auto again = fixture.value();
  EXPECT_TRUE(again.hadPrevious) << "the earlier derivation is offered";
  EXPECT_EQ(fixture.cache.derivations(), 2u);

  // Moving the clock does not settle the entry already kept, whose flag was fixed when it was
  // made. The first of these lookups derives a third time and stores a settled entry, which serves
  // the other two.
  fixture.ahead = std::chrono::seconds(10);
  fixture.value();
  fixture.value();
  fixture.value();
  EXPECT_EQ(fixture.cache.derivations(), 3u) << "kept once settled";
}

// A read that ends after the change has settled does not settle what it
// read: the file was examined before, when a further write in the same tick
// could still hide in its identity.
TEST(FileDerivationCache, ADerivationIsSettledByTheClockOfItsExamination) {
  CacheOnFile fixture;
  std::ofstream(fixture.path) << "one\n";
  auto changed = platform::FileIdentity::of(fixture.path);
  ASSERT_TRUE(changed);
  // Sets the cache's clock to about the file's change time, so the first examination sees an age
  // near zero.
  fixture.ahead = changed->changedAt() - std::chrono::system_clock::now();
  auto slowRead = [&fixture](const std::optional<platform::FileIdentity> &,
                             const platform::FileDerivationCache<Derived>::Previous *) {
    // Advances the clock during the derivation, after the cache has taken its examination time.
    fixture.ahead += std::chrono::seconds(3);
    return Derived{};
  };
  // The first call examines at an age of about 0 seconds and stays unsettled, though its read ends
  // at 3. The second examines at about 3, past the limit of 2, and settles. The third is served
  // from the entry.
  fixture.cache.value(fixture.path, slowRead);
  fixture.cache.value(fixture.path, slowRead);
  fixture.cache.value(fixture.path, slowRead);
  EXPECT_EQ(fixture.cache.derivations(), 2u) << "made again once, then settled by the second look";
}

// Names that a watch of the file's folder does not hear a write through.
TEST(FileDerivationCache, AQuietLookupExaminesOnlyAFileWithAnotherName) {
  struct Case {
    const char *name;
    std::function<void(const std::filesystem::path &file, const std::filesystem::path &other)> alsoNamed;
    bool otherNames;
  };
  const std::vector<Case> cases{
      {"one name", [](const auto &, const auto &) {}, false},
      {"a hard link elsewhere", [](const auto &file, const auto &other) { std::filesystem::create_hard_link(file, other); },
       true},
      {"a symbolic link to a file elsewhere",
       [](const auto &file, const auto &other) {
         // The file moves away and a link takes its old path, so the target has a link count of
         // one and only the symbolic link flag reveals the other name.
         std::filesystem::rename(file, other);
         std::filesystem::create_symlink(other, file);
       },
       true},
  };
  for (const auto &named : cases) {
    SCOPED_TRACE(named.name);
    CacheOnFile fixture;
    fixture.ahead = std::chrono::seconds(10);
    std::filesystem::create_directories(fixture.folder / "elsewhere");
    const auto other = fixture.folder / "elsewhere" / "transcript.jsonl";
    std::ofstream(fixture.path) << "one\n";
    named.alsoNamed(fixture.path, other);
    EXPECT_EQ(platform::FileIdentity::of(fixture.path)->hasOtherNames(), named.otherNames);
    // This lookup must leave a settled entry, since quietValue gives none for an unsettled one.
    ASSERT_EQ(fixture.value().bytes, "one\n");

    // With one name this creates an unrelated file and the watched path keeps its four bytes. In
    // the link cases it appends to the same file, which grows to eight.
    std::ofstream(other, std::ios::app) << "two\n";
    bool otherNamesMet = false;
    auto quiet = fixture.cache.quietValue(
        fixture.path,
        [&](const std::optional<platform::FileIdentity> &, const platform::FileDerivationCache<Derived>::Previous *) {
          return Derived{vesk::testing::readWholeFile(fixture.path), true};
        },
        otherNamesMet);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(otherNamesMet, named.otherNames);
    EXPECT_EQ(quiet->bytes, named.otherNames ? "one\ntwo\n" : "one\n") << "a file of one name is not examined";
  }
}

TEST(FileDerivationCache, GrowthOfTheSameFileIsToldApartFromAReplacement) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "log";
  std::ofstream(path) << "one\n";
  auto before = platform::FileIdentity::of(path);
  ASSERT_TRUE(before);
  std::ofstream(path, std::ios::app) << "two\n";
  auto grown = platform::FileIdentity::of(path);
  EXPECT_TRUE(grown->isGrowthOf(*before));
  EXPECT_FALSE(before->isGrowthOf(*grown));

  // At 14 bytes against 8 the replacement is larger, so size alone would pass it off as growth.
  // Both files exist until the rename, so their inodes must differ.
  std::ofstream(folder / "other") << "one\ntwo\nthree\n";
  std::filesystem::rename(folder / "other", path);
  auto replaced = platform::FileIdentity::of(path);
  EXPECT_FALSE(replaced->isGrowthOf(*grown)) << "another inode";
  EXPECT_FALSE(replaced->isSameFile(*grown));
}

TEST(FileDerivationCache, ASweepForgetsThePathsNotAskedForSinceTheLastOne) {
  CacheOnFile fixture;
  fixture.ahead = std::chrono::seconds(10);
  auto other = fixture.folder / "other";
  auto derive = [](const std::optional<platform::FileIdentity> &,
                   const platform::FileDerivationCache<Derived>::Previous *) { return Derived{}; };
  fixture.cache.value(fixture.path, derive);
  fixture.cache.value(other, derive);
  // Both entries were used in generation 0, the current one, so this sweep removes nothing and
  // moves on to generation 1.
  fixture.cache.sweep();
  EXPECT_EQ(fixture.cache.size(), 2u);
  // Marks this path as used in generation 1 without deriving again. The other entry still carries
  // 0, and the next sweep drops it.
  fixture.cache.value(fixture.path, derive);
  fixture.cache.sweep();
  EXPECT_EQ(fixture.cache.size(), 1u);
  fixture.cache.value(other, derive);
  EXPECT_EQ(fixture.cache.derivations(), 3u) << "a forgotten path is derived again";
}

} // namespace
