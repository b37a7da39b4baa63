/*
 * Runs the file helpers on real files: atomic replacement, bounded reads of a whole file or its
 * tail, and creation of nested folders. Each test works in its own temporary folder, so the tests
 * share no files and need no order. Failures are checked by their kind or system error number.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

using vesk::platform::FileFailure;
namespace platform = vesk::platform;

namespace {

TEST(Files, AtomicWriteReplacesTheWholeFileWithTheRequestedModeAndLeavesNoTemporary) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "secret.json";
  // The first text is the longer one, so overwriting in place without truncating would leave its
  // end behind and fail the read below.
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

TEST(Files, ReadsAreBounded) {
  vesk::testing::TemporaryDirectory folder;
  auto path = folder / "data";
  ASSERT_TRUE(platform::writeFileAtomically(path, "line one\nline two\n"));
  // The file is 18 bytes, 9 a line: a limit of 18 reads it, and 17 refuses it instead of cutting
  // it short.
  EXPECT_EQ(platform::readFile(path, 18).value(), "line one\nline two\n");
  EXPECT_EQ(platform::readFile(path, 17).error().kind, FileFailure::tooLarge);
  EXPECT_EQ(platform::readFile(folder / "none", 10).error().kind, FileFailure::notFound);
  EXPECT_EQ(platform::readFile(folder.path(), 10).error().kind, FileFailure::ioFailure);
  // A FIFO with no writer is refused at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::readFile(folder / "fifo", 10).error().kind, FileFailure::ioFailure);
  EXPECT_EQ(platform::readFileTail(folder / "fifo", 10).error().kind, FileFailure::ioFailure);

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
  // The stream is a temporary, closed at the end of this statement, so the file exists before the
  // next line.
  std::ofstream(folder / "file") << "x";
  EXPECT_FALSE(platform::createDirectories(folder / "file"));
}

} // namespace
