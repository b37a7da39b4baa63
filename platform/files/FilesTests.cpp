#include "platform/files/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

using vesk::platform::FileFailure;
namespace platform = vesk::platform;

namespace {

TEST(Files, AtomicWriteReplacesTheWholeFileWithTheRequestedModeAndLeavesNoTemporary) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "secret.json";
  ASSERT_TRUE(platform::writeFileAtomically(path, "first version, longer", 0600));
  ASSERT_TRUE(platform::writeFileAtomically(path, "second", 0600));
  EXPECT_EQ(*platform::readFile(path, 100), "second");
  EXPECT_EQ(vesk::testing::permissionBits(path), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, AWriteIntoAMissingFolderFailsWithTheSystemError) {
  vesk::testing::TemporaryDirectory folder;
  auto written = platform::writeFileAtomically(folder / "missing" / "file", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().errorNumber, ENOENT);
}

TEST(Files, AnUnreadableFileIsSetAsideBesideItselfWithItsBytes) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "settings.json";
  std::ofstream(path) << "{not json";
  auto aside = platform::setUnreadableFileAside(path);
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->parent_path(), path.parent_path());
  EXPECT_TRUE(aside->filename().string().starts_with("settings.json.unreadable-")) << *aside;
  EXPECT_EQ(vesk::testing::readWholeFile(*aside), "{not json");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(platform::setUnreadableFileAside(path)) << "nothing left to set aside";
}

TEST(Files, ReadsAreBounded) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "data";
  ASSERT_TRUE(platform::writeFileAtomically(path, "line one\nline two\n"));
  EXPECT_EQ(platform::readFile(path, 18).value(), "line one\nline two\n");
  EXPECT_EQ(platform::readFile(path, 17).error().kind, FileFailure::tooLarge);
  EXPECT_EQ(platform::readFile(folder / "none", 10).error().kind, FileFailure::notFound);
  EXPECT_EQ(platform::readFile(folder.path(), 10).error().kind, FileFailure::notRegularFile);
  // A FIFO with no writer is refused at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::readFile(folder / "fifo", 10).error().kind, FileFailure::notRegularFile);
  EXPECT_EQ(platform::readFileTail(folder / "fifo", 10).error().kind, FileFailure::notRegularFile);
  // Nor is a device, through a link.
  std::filesystem::create_symlink("/dev/zero", folder / "zero");
  EXPECT_EQ(platform::readFile(folder / "zero", 10).error().kind, FileFailure::notRegularFile);

  auto tail = platform::readFileTail(path, 9);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes, "line two\n");
  EXPECT_TRUE(tail->startsInsideFile);
  auto whole = platform::readFileTail(path, 1000);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->startsInsideFile);
  EXPECT_EQ(whole->bytes.size(), 18u);
}

TEST(Files, CreatesNestedFoldersWithTheLastOnesMode) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "a" / "b" / "private";
  ASSERT_TRUE(platform::createDirectories(path, 0700));
  EXPECT_EQ(vesk::testing::permissionBits(path), 0700u);
  ASSERT_TRUE(platform::createDirectories(path, 0700)); // already there
  std::ofstream(folder / "file") << "x";
  EXPECT_FALSE(platform::createDirectories(folder / "file"));
}

TEST(Files, PrivateFoldersAreMadeClosedToOthersAndExistingOnesKeepTheirMode) {
  vesk::testing::TemporaryDirectory folder;
  auto existing = folder / "existing";
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  auto deepest = existing / "made" / "also made";
  ASSERT_TRUE(platform::createPrivateDirectories(deepest));
  EXPECT_EQ(vesk::testing::permissionBits(existing), 0755u);
  EXPECT_EQ(vesk::testing::permissionBits(existing / "made"), 0700u);
  EXPECT_EQ(vesk::testing::permissionBits(deepest), 0700u);

  // Again, over folders that now all exist: nothing changes.
  ::chmod(deepest.c_str(), 0750);
  ASSERT_TRUE(platform::createPrivateDirectories(deepest));
  EXPECT_EQ(vesk::testing::permissionBits(deepest), 0750u);

  // A file where a folder belongs, as the folder itself or as a parent.
  std::ofstream(folder / "file") << "x";
  for (const auto &path : {folder / "file", folder / "file" / "below"}) {
    auto made = platform::createPrivateDirectories(path);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error().errorNumber, ENOTDIR) << path;
  }
}

// What a process killed in the middle of an atomic write leaves behind is
// removed at the next start, and nothing else is.
TEST(Files, StaleTemporaryFilesOfAnAtomicWriteAreRemovedAndNothingElse) {
  vesk::testing::TemporaryDirectory root;
  auto folder = root / "Credentials";
  ASSERT_TRUE(platform::createDirectories(folder, 0700));
  auto document = folder / "credentials.json";
  ASSERT_TRUE(platform::writeFileAtomically(document, "the document", 0600));

  // Named by the same call that names writeFileAtomically's own.
  std::string stale = (folder / ".credentials.json.XXXXXX").string();
  int fd = ::mkostemp(stale.data(), 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "keys", 4), 4);
  ::close(fd);
  ASSERT_TRUE(platform::isTemporaryNameFor(document, std::filesystem::path(stale).filename().string()));
  std::ofstream(folder / ".credentials.json.Ab3dE9") << "another stale one";

  auto outside = root / "outside.json";
  std::ofstream(outside) << "not ours to remove";
  const std::string kept[] = {
      "credentials.json",         ".credentials.json.Ab3dE",      ".credentials.json.Ab3dE9x",
      ".credentials.json.Ab-dE9", ".credentials.json.unreadable-1", ".other.json.Ab3dE9",
      "credentials.json.Ab3dE9",
  };
  for (const auto &name : kept)
    if (name != "credentials.json")
      std::ofstream(folder / name) << "kept";
  ASSERT_EQ(::symlink(outside.c_str(), (folder / ".credentials.json.Link01").c_str()), 0);
  ASSERT_EQ(::mkdir((folder / ".credentials.json.Fold01").c_str(), 0700), 0);

  auto removed = platform::removeStaleTemporaryFiles(document);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(folder / ".credentials.json.Ab3dE9"));
  for (const auto &name : kept)
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  EXPECT_EQ(*platform::readFile(document, 100), "the document");
  EXPECT_TRUE(std::filesystem::is_symlink(folder / ".credentials.json.Link01"));
  EXPECT_EQ(*platform::readFile(outside, 100), "not ours to remove");
  EXPECT_TRUE(std::filesystem::is_directory(folder / ".credentials.json.Fold01"));

  // No folder yet is nothing to do; a folder that is a link is not entered.
  auto missing = platform::removeStaleTemporaryFiles(root / "missing" / "settings.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
  ASSERT_EQ(::symlink(folder.c_str(), (root / "linked").c_str()), 0);
  std::ofstream(folder / ".credentials.json.Zz9Zz9") << "stale, behind a link";
  EXPECT_FALSE(platform::removeStaleTemporaryFiles(root / "linked" / "credentials.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / ".credentials.json.Zz9Zz9"));
}

TEST(Files, AWriteThroughLinksReplacesTheTargetInItsFolderAndKeepsItsMode) {
  vesk::testing::TemporaryDirectory folder;
  std::filesystem::create_directories(folder / "dotfiles");
  std::filesystem::create_directories(folder / "home");
  auto target = folder / "dotfiles" / "settings.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  auto link = folder / "home" / "settings.json";
  std::filesystem::create_symlink("../dotfiles/link2.json", link);
  std::filesystem::create_symlink("settings.json", folder / "dotfiles" / "link2.json");
  EXPECT_EQ(*platform::resolvedLinkTarget(link), folder / "home" / "../dotfiles/settings.json");

  ASSERT_TRUE(platform::writeFileAtomicallyThroughLinks(link, "new", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "dotfiles" / "link2.json"));
  EXPECT_EQ(vesk::testing::readWholeFile(target), "new");
  EXPECT_EQ(vesk::testing::permissionBits(target), 0640u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder / "home"))
    ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file beside the link";

  // A dangling link gets its target, with the mode asked for; a plain path
  // is a plain atomic write.
  auto dangling = folder / "home" / "dangling.json";
  std::filesystem::create_symlink("../dotfiles/new.json", dangling);
  ASSERT_TRUE(platform::writeFileAtomicallyThroughLinks(dangling, "created", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(vesk::testing::readWholeFile(folder / "dotfiles" / "new.json"), "created");
  EXPECT_EQ(vesk::testing::permissionBits(folder / "dotfiles" / "new.json"), 0600u);
  ASSERT_TRUE(platform::writeFileAtomicallyThroughLinks(folder / "plain.json", "plain"));
  EXPECT_EQ(vesk::testing::permissionBits(folder / "plain.json"), 0644u);

  // A loop of links is refused with the system's errno, and nothing is written.
  std::filesystem::create_symlink("loop-b", folder / "loop-a");
  std::filesystem::create_symlink("loop-a", folder / "loop-b");
  auto looped = platform::writeFileAtomicallyThroughLinks(folder / "loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().errorNumber, ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "loop-a"));
}

TEST(Files, TheOpenFileLimitIsRaisedToTheHardLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64)
    GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  struct rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = platform::raiseOpenFileLimit();
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, after.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY)
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  else
    EXPECT_GT(after.rlim_cur, 64u);
}

} // namespace
