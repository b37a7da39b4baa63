/*
 * Points environment variables at throwaway folders, calls the path functions and checks both what
 * they return and what they leave on disk. The two table tests run one situation per row, and the
 * variable has to be set before the function is called. The private folder test gives TMPDIR a new
 * value in each row, so it relies on the variable being read again at each call.
 */
#include "platform/paths/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;
using vesk::platform::FileFailure;

namespace {

// One state of the folder's path before the call. An empty `failure` means the folder must be
// accepted; otherwise it is the kind of error expected.
struct PrivateFolderCase {
  const char *story;
  std::function<void(const std::filesystem::path &folder)> prepare;
  std::optional<FileFailure> failure;
  bool needsSuperuser = false;
};

TEST(PrivateTemporaryDirectory, IsUsedOnlyWhenItIsARealFolderOfThisUserClosedToOthers) {
  // The rows that open the folder call chmod after mkdir because the umask cuts mkdir's mode: 0770
  // under a umask of 022 would come out as 0750.
  const PrivateFolderCase cases[] = {
      {"missing: created private", [](const auto &) {}, std::nullopt},
      {"already private", [](const auto &folder) { ::mkdir(folder.c_str(), 0700); }, std::nullopt},
      {"open to others",
       [](const auto &folder) {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0755);
       },
       FileFailure::notPrivate},
      {"open to the group",
       [](const auto &folder) {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0770);
       },
       FileFailure::notPrivate},
      {"a symbolic link to a private folder",
       [](const auto &folder) {
         // The target would pass every check itself, so only the link can cause the refusal.
         auto target = folder.parent_path() / "elsewhere";
         ::mkdir(target.c_str(), 0700);
         std::filesystem::create_directory_symlink(target, folder);
       },
       FileFailure::notPrivate},
      {"a plain file", [](const auto &folder) { std::ofstream(folder) << "x"; },
       FileFailure::notPrivate},
      {"owned by another user",
       [](const auto &folder) {
         ::mkdir(folder.c_str(), 0700);
         // The mode stays 0700, so ownership alone is at odds. Giving a folder away takes
         // superuser rights, hence the row's flag.
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       FileFailure::notPrivate, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.story);
    if (c.needsSuperuser && ::geteuid() != 0)
      continue;
    // A new folder for each row, so that what one row made is not found by the next.
    vesk::testing::TemporaryDirectory temporary;
    vesk::testing::ScopedEnvironmentVariable variable("TMPDIR", temporary.path());
    // For user id 1000 this is "vesk-nimbo-1000" in the temporary folder.
    auto expected = temporary / ("vesk-nimbo-" + std::to_string(::getuid()));
    c.prepare(expected);

    auto folder = platform::privateTemporaryDirectory();
    if (c.failure) {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().kind, *c.failure);
      continue;
    }
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, expected);
    struct stat info {};
    // lstat does not follow links, so a link left at this path would fail the folder check below.
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits: a folder's 040700 becomes 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST(PrivateTemporaryDirectory, AMissingTemporaryFolderIsAnError) {
  vesk::testing::TemporaryDirectory temporary;
  // The folder "gone" is never made: a missing parent must be reported, not created.
  vesk::testing::ScopedEnvironmentVariable variable("TMPDIR", temporary / "gone");
  auto folder = platform::privateTemporaryDirectory();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, FileFailure::notFound);
}

TEST(HostSupportDirectory, IsTheProductsFolderInApplicationSupportAndTheDevelopmentBuildsItsOwn) {
  vesk::testing::TemporaryDirectory data;
  vesk::testing::ScopedEnvironmentVariable variable("XDG_DATA_HOME", data.path());
  struct Case {
    std::optional<std::string> identifier;
    const char *expected;
  };
  // The match is case-sensitive and needs no closing dot: ".DEV" does not count, while
  // ".development" does because it begins with ".dev".
  const Case cases[] = {
      {"com.tarnel.vesknimbo.helper", "VESK Nimbo"},
      {"com.tarnel.vesknimbo.dev.helper", "VESK Nimbo Dev"},
      {"com.tarnel.vesknimbo.DEV.helper", "VESK Nimbo"},
      {"com.tarnel.vesknimbo.development", "VESK Nimbo Dev"},
      {std::nullopt, "VESK Nimbo"},
  };
  for (const auto &c : cases) {
    platform::BundleInfo bundle;
    if (c.identifier)
      bundle = platform::BundleInfo::withStrings({{"CFBundleIdentifier", *c.identifier}});
    EXPECT_EQ(platform::hostSupportDirectory(bundle), data / c.expected) << c.expected;
  }
  // Nothing is made until a file is written there.
  EXPECT_FALSE(std::filesystem::exists(data / "VESK Nimbo"));
}

} // namespace
