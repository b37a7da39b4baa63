/*
 * Runs the store against real files in a temporary folder, covering loading, digests, installing,
 * approving, revoking, uninstalling, listing and inspecting. The fixture's run helper starts a
 * task on a serial queue and blocks until its result arrives, so the tests read as plain sequences
 * of calls. Static checks such as loadBundle are called directly. Many tests also look at the disk
 * afterwards, at names, permission bits and file contents, because a returned value alone would
 * not show leftovers.
 */
#include "adapters/AdapterBundleStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/AdapterBundleDigest.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "core/EventLoop.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using adapters::AdapterBundleStore;
using adapters::AdapterBundleStoreError;
using adapters::testing::sampleAdapterManifest;
using adapters::testing::writeAdapterBundle;
using adapters::testing::writeBytes;
using SF = adapters::AdapterBundleStoreFailure;
namespace fs = std::filesystem;

// This is 64 * 1024 * 1024, written out instead of taken from AdapterLimits, so that a changed
// limit fails a test rather than moving along with it.
constexpr std::uint64_t bundleLimit = 67'108'864;

class AdapterBundleStoreTest : public ::testing::Test {
protected:
  // Waits on the test's thread while the task works on the queue. Calling it from the queue itself
  // would block the very work it waits for.
  template <class T>
  T run(core::Task<T> task) {
    // The callback shares ownership of the promise. get() can return as soon as the value is set,
    // while set_value is still finishing on the other thread, and a promise on this stack could be
    // gone by then.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    core::start(queue, std::move(task), [promise](core::TaskResult<T> result) { promise->set_value(std::move(*result)); });
    return future.get();
  }

  // Two levels lie between the temporary folder and the root, so "Adapter Data", which the store
  // puts beside the root, is removed with the rest.
  fs::path root() const { return temporary / "data" / "VESK Nimbo" / "Adapters"; }
  fs::path source(const std::string &name = "tool.vesknimboclient") const { return temporary / "downloads" / name; }

  // A good bundle, installed and approved.
  adapters::InstalledAdapter installApproved(const std::string &id = "com.example.tool",
                                             const std::string &name = "Example Tool") {
    // The source folder is named differently from the id, so the installed name can only come from
    // the manifest. With ".src" in the middle, the last extension is still the required one.
    writeAdapterBundle(source(id + ".src.vesknimboclient"), sampleAdapterManifest(id, name));
    auto installed = run(store.install(source(id + ".src.vesknimboclient")));
    EXPECT_TRUE(installed) << installed.error().description();
    auto approved = run(store.approve(id, installed->digest));
    EXPECT_TRUE(approved) << approved.error().description();
    return *approved;
  }

  // Members are destroyed in reverse order: first the store, then the queue it refers to, then the
  // files. Moving the queue below the store would break the rule that the queue outlives it.
  vesk::testing::TemporaryDirectory temporary;
  core::SerialQueue queue{"adapter bundle store test"};
  AdapterBundleStore store{root(), queue};
};

// Returns an empty string after recording a failure, so the calling test goes on and reports its
// own comparisons too.
std::string digestOf(const fs::path &bundle) {
  auto digest = adapters::adapterBundleDigest(bundle);
  EXPECT_TRUE(digest) << (digest ? "" : digest.error().description());
  return digest.value_or("");
}

TEST_F(AdapterBundleStoreTest, ABundleOfExactlySixtyFourMebibytesLoadsAndOneByteMoreDoesNot) {
  fs::path bundle = writeAdapterBundle(source(), sampleAdapterManifest());
  // The limit applies to the sum of all files, so the filler gets what the other two leave. If
  // they took 1000 bytes, it would be 67107864 bytes long and the total exactly 67108864.
  std::uint64_t used = fs::file_size(bundle / "adapter.json") + fs::file_size(bundle / "bin/adapter");
  // Sparse: the size counts, the disk holds nothing.
  fs::path filler = bundle / "filler";
  writeBytes(filler, "");
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(bundleLimit - used)), 0);
  auto loaded = AdapterBundleStore::loadBundle(bundle, {});
  ASSERT_TRUE(loaded) << loaded.error().description();
  // The digest is expected as 64 lowercase hexadecimal digits, which is 256 bits.
  EXPECT_EQ(loaded->digest.size(), 64u);
  EXPECT_EQ(loaded->digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  // One byte over the limit must fail, which together with the load above pins the comparison as
  // "greater than" and not "greater or equal".
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(bundleLimit - used + 1)), 0);
  auto tooLarge = AdapterBundleStore::loadBundle(bundle, {});
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().kind, SF::bundleTooLarge);
  EXPECT_EQ(tooLarge.error().description(), "The adapter bundle exceeds 64 MB");
}

// Each case starts from a good bundle and damages it. Where a bundle has two faults, the expected
// failure shows which check comes first. A null description means that only the kind is compared.
TEST_F(AdapterBundleStoreTest, BundlesAreRefusedForTheFirstFaultInOrder) {
  struct Case {
    const char *name;
    std::function<fs::path(const fs::path &)> make; // given a good bundle, returns what to load
    SF failure;
    const char *description;
  };
  const Case cases[] = {
      {"a broken link beside an invalid manifest",
       [](const fs::path &b) {
         // The manifest is broken as well, so getting symbolicLink proves that the walk over the
         // files runs before the manifest is read. The link points nowhere, so it has to be
         // noticed without being followed.
         writeBytes(b / "adapter.json", "{}");
         fs::create_symlink("nowhere", b / "zz-link");
         return b;
       },
       SF::symbolicLink, "Adapter bundles may not contain symbolic links"},
      {"a link to a folder, deep inside",
       [](const fs::path &b) {
         writeBytes(b / "adapter.json", "not json");
         fs::create_directories(b / "a/b");
         // The link leads to a folder outside the bundle, three levels down, so a check of the top
         // level alone would miss it.
         fs::create_directory_symlink("/tmp", b / "a/b/tmp");
         return b;
       },
       SF::symbolicLink, nullptr},
      {"the bundle itself a link",
       [](const fs::path &b) {
         fs::path link = b.parent_path() / "linked.vesknimboclient";
         fs::create_directory_symlink(b, link);
         return link;
       },
       SF::symbolicLink, nullptr},
      {"the extension in other letter case",
       [](const fs::path &b) {
         // Only the letter case differs from the required extension, which pins the comparison as
         // exact on every file system.
         fs::path renamed = b.parent_path() / "tool.VesknimboClient";
         fs::rename(b, renamed);
         return renamed;
       },
       SF::invalidExtension, "Choose a .vesknimboclient adapter bundle"},
      {"a plain file with the extension",
       [](const fs::path &b) {
         // The name passes the extension test here, so this refusal comes from the digest step,
         // which reports a bundle that is not a folder with the same kind.
         fs::path file = b.parent_path() / "x.vesknimboclient";
         writeBytes(file, "x");
         return file;
       },
       SF::invalidExtension, nullptr},
      {"no manifest",
       [](const fs::path &b) {
         fs::remove(b / "adapter.json");
         return b;
       },
       SF::missingManifest, "The adapter bundle has no adapter.json manifest"},
      {"a manifest that is not JSON",
       [](const fs::path &b) {
         writeBytes(b / "adapter.json", "{");
         return b;
       },
       SF::invalidManifest, nullptr},
      {"a reserved id",
       [](const fs::path &b) {
         // Writes over the good bundle with an id that the validator reserves. The expected text
         // shows how the rule's name is added to the fixed sentence as its detail.
         writeAdapterBundle(b, sampleAdapterManifest("com.tarnel.tool"));
         return b;
       },
       SF::invalidManifest, "The adapter manifest is invalid: reservedClientID"},
      {"a missing executable",
       [](const fs::path &b) {
         fs::remove(b / "bin/adapter");
         return b;
       },
       SF::executableUnavailable, "The adapter executable is missing or is not executable"},
      {"an executable without its bit",
       [](const fs::path &b) {
         // Mode 0644 takes away every execute bit while the file stays in place, the second way to
         // reach the same failure as a missing executable.
         fs::permissions(b / "bin/adapter", fs::perms(0644));
         return b;
       },
       SF::executableUnavailable, nullptr},
  };
  int index = 0;
  for (const auto &c : cases) {
    // A fresh folder name for each case keeps what one case leaves behind from affecting the next.
    fs::path bundle = writeAdapterBundle(source("case" + std::to_string(index++) + ".vesknimboclient"),
                                         sampleAdapterManifest());
    auto loaded = AdapterBundleStore::loadBundle(c.make(bundle), {});
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, c.failure) << c.name << ": " << loaded.error().description();
    if (c.description) {
      EXPECT_EQ(loaded.error().description(), c.description) << c.name;
    }
  }
  // An executable path that leaves the bundle once standardised (the
  // validator refuses "..", so this guards the bundle path's own form).
  EXPECT_FALSE(AdapterBundleStore::executableInside("/a/b.vesknimboclient", "../x"));
  // This normalises to "/a/b.vesknimboclient2/x", which begins with the bundle's own path. Only
  // the slash at the end of the prefix tells the two folders apart.
  EXPECT_FALSE(AdapterBundleStore::executableInside("/a/b.vesknimboclient", "bin/../../b.vesknimboclient2/x"));
  // The slash after the bundle and the "./" in the executable both vanish in the standardised
  // path.
  EXPECT_EQ(*AdapterBundleStore::executableInside("/a/b.vesknimboclient/", "bin/./x"), "/a/b.vesknimboclient/bin/x");
}

// Applies one change at a time, compares the digest with the original, then undoes the change. The
// second comparison shows that the change alone made the difference and gives the next case a
// clean start.
TEST_F(AdapterBundleStoreTest, TheDigestCoversNamesBitsAndBytesButNotFoldersOrTimes) {
  fs::path bundle = writeAdapterBundle(source(), sampleAdapterManifest());
  writeBytes(bundle / "a", "abc");
  writeBytes(bundle / "b", "def");
  const std::string original = digestOf(bundle);

  struct Change {
    const char *name;
    std::function<void()> apply;
    std::function<void()> undo;
    bool changesDigest;
  };
  const Change changes[] = {
      {"one byte", [&] { writeBytes(bundle / "b", "deg"); }, [&] { writeBytes(bundle / "b", "def"); }, true},
      {"a rename", [&] { fs::rename(bundle / "b", bundle / "c"); }, [&] { fs::rename(bundle / "c", bundle / "b"); },
       true},
      {"a chmod", [&] { fs::permissions(bundle / "a", fs::perms(0600)); },
       [&] { fs::permissions(bundle / "a", fs::perms(0644)); }, true},
      // "a" + "abc" + "b" + "def" and "a" + "ab" + "cb" + "def" hash the same
      // bytes unframed.
      {"bytes moved from one file's end into the next name",
       [&] {
         // Joined without lengths, both states read "aabcbdef". The digests can differ only if the
         // boundaries between names and contents are hashed as well.
         writeBytes(bundle / "a", "ab");
         fs::rename(bundle / "b", bundle / "cb");
       },
       [&] {
         fs::rename(bundle / "cb", bundle / "b");
         writeBytes(bundle / "a", "abc");
       },
       true},
      {"an empty folder", [&] { fs::create_directory(bundle / "empty"); }, [&] { fs::remove(bundle / "empty"); },
       false},
      {"a timestamp", [&] { fs::last_write_time(bundle / "a", fs::file_time_type::clock::now() - std::chrono::hours(5)); },
       [] {}, false},
  };
  for (const auto &change : changes) {
    change.apply();
    EXPECT_EQ(digestOf(bundle) != original, change.changesDigest) << change.name;
    change.undo();
    EXPECT_EQ(digestOf(bundle), original) << change.name << " undone";
  }
  // A copy elsewhere, bits kept, has the same digest.
  fs::path copy = temporary / "elsewhere" / "other.vesknimboclient";
  // The copy has another parent and another folder name, so an equal digest shows that neither the
  // bundle's location nor its own name takes part.
  fs::create_directories(copy.parent_path());
  fs::copy(bundle, copy, fs::copy_options::recursive);
  EXPECT_EQ(digestOf(copy), original);
}

TEST_F(AdapterBundleStoreTest, InstallingCopiesUnderTheClientIDAndReinstallingDropsTheApproval) {
  auto approved = installApproved();
  EXPECT_TRUE(approved.isApproved);
  EXPECT_EQ(approved.bundleURL, root() / "com.example.tool.vesknimboclient");
  EXPECT_EQ(approved.executableURL, root() / "com.example.tool.vesknimboclient/bin/adapter");
  EXPECT_EQ(vesk::testing::permissionBits(root()), 0700u);
  EXPECT_EQ(vesk::testing::permissionBits(store.approvalsURL()), 0600u);

  // Another version over it: replaced (rename(2) alone would refuse the
  // full folder), unapproved, and no staging folder left.
  auto manifest = sampleAdapterManifest();
  // The id stays the same, so the install meets a full folder at its destination and has to take
  // the exchange path.
  manifest.adapterVersion = "2.0.0";
  writeAdapterBundle(source("newer.vesknimboclient"), manifest);
  auto reinstalled = run(store.install(source("newer.vesknimboclient")));
  ASSERT_TRUE(reinstalled) << reinstalled.error().description();
  EXPECT_FALSE(reinstalled->isApproved);
  EXPECT_EQ(reinstalled->manifest.adapterVersion, "2.0.0");
  // The listing reads the approvals file afresh, which shows that the approval was dropped on disk
  // and not only in the returned value.
  auto listing = run(store.installedAdapters());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->adapters.size(), 1u);
  EXPECT_FALSE(listing->adapters[0].isApproved);
  // Reads the folder directly, because the store's own listing skips hidden names and would not
  // reveal a staging folder left behind.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(root()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"approvals.json", "com.example.tool.vesknimboclient"}));
}

TEST_F(AdapterBundleStoreTest, AFailedInstallLeavesTheStoreAsItWasAndNoStagingFolder) {
  installApproved();
  // The raw bytes are kept, so even a rewrite with the same meaning but another layout would be
  // noticed.
  const std::string approvals = vesk::testing::readWholeFile(store.approvalsURL());
  struct Case {
    const char *name;
    std::function<fs::path()> make;
    SF failure;
  };
  const Case cases[] = {
      {"a link inside",
       [&] {
         // This bundle carries the id of the installed adapter. Had it been let through, it would
         // have replaced that adapter and dropped its approval.
         fs::path b = writeAdapterBundle(source("linked.vesknimboclient"), sampleAdapterManifest());
         fs::create_symlink("adapter.json", b / "again.json");
         return b;
       },
       SF::symbolicLink},
      {"a reserved id",
       [&] { return writeAdapterBundle(source("reserved.vesknimboclient"), sampleAdapterManifest("com.tarnel.x")); },
       SF::invalidManifest},
      {"no extension", [&] { return writeAdapterBundle(source("plain"), sampleAdapterManifest()); },
       SF::invalidExtension},
  };
  for (const auto &c : cases) {
    auto installed = run(store.install(c.make()));
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().kind, c.failure) << c.name;
    for (const auto &entry : fs::directory_iterator(root()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".install-")) << c.name;
  }
  EXPECT_EQ(vesk::testing::readWholeFile(store.approvalsURL()), approvals);
  auto listing = run(store.installedAdapters());
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->adapters.size(), 1u);
  // Still approved means that both the entry and the installed files are unchanged, since the
  // digest is computed again for this listing.
  EXPECT_TRUE(listing->adapters[0].isApproved);
}

TEST_F(AdapterBundleStoreTest, ApprovalNeedsTheDigestShownAndAnIDThatNamesTheFolder) {
  writeAdapterBundle(source(), sampleAdapterManifest());
  auto installed = run(store.install(source()));
  ASSERT_TRUE(installed);
  // Installing writes the approvals file even though nothing is approved. Removing it lets the
  // check below prove that a refused approval writes nothing.
  fs::remove(store.approvalsURL());

  // A stale digest: refused, nothing written.
  auto stale = run(store.approve("com.example.tool", std::string(64, '0')));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().description(), "The adapter manifest is invalid: The adapter changed before approval");
  EXPECT_FALSE(fs::exists(store.approvalsURL()));

  // A bundle placed under another folder name lists, but is not installed
  // under its id; ids that are no client id never become paths.
  writeAdapterBundle(root() / "elsewhere.vesknimboclient", sampleAdapterManifest("com.other.tool", "Other"));
  auto listing = run(store.installedAdapters());
  ASSERT_TRUE(listing);
  // Both bundles load, since loading does not compare the folder's name with the id in the
  // manifest; approving does.
  EXPECT_EQ(listing->adapters.size(), 2u);
  // The first id is valid but has no folder of its own name. The others break the id rule, and the
  // fourth would lead to the installed bundle if it were joined to the root unchecked.
  for (const char *id : {"com.other.tool", "../x", "..", "com.example.tool/../com.example.tool", ""}) {
    auto approved = run(store.approve(id, installed->digest));
    ASSERT_FALSE(approved) << id;
    EXPECT_EQ(approved.error().kind, SF::notInstalled) << id;
    auto removed = run(store.uninstall(id));
    ASSERT_FALSE(removed) << id;
    EXPECT_EQ(removed.error().description(), "The adapter is not installed") << id;
    auto data = run(store.dataDirectory(id));
    // A data folder needs only a valid id, not an installed adapter, so the one valid id in the
    // list is left out of this expectation.
    if (std::string(id) != "com.other.tool") {
      EXPECT_FALSE(data) << id;
    }
  }
  EXPECT_TRUE(fs::exists(root() / "elsewhere.vesknimboclient"));

  auto approved = run(store.approve("com.example.tool", installed->digest));
  ASSERT_TRUE(approved);
  EXPECT_TRUE(approved->isApproved);
  EXPECT_EQ(approved->digest, installed->digest);
}

TEST_F(AdapterBundleStoreTest, RevokingRewritesTheFileAndAnUnreadableOneCountsAsEmpty) {
  auto approved = installApproved();
  // In turn: an array instead of an object, a value that is not a string, text that is not JSON,
  // and an empty file. The listing must succeed each time, with the adapter merely unapproved.
  for (const char *document : {"[1,2]", "{\"com.example.tool\":5}", "not json", ""}) {
    writeBytes(store.approvalsURL(), document, 0600);
    auto listing = run(store.installedAdapters());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->adapters.size(), 1u);
    EXPECT_FALSE(listing->adapters[0].isApproved) << document;
  }
  // Larger than 1 MiB: read as empty too.
  std::string padded = "{\"com.example.tool\":\"" + approved.digest + "\"" + std::string(1'048'576, ' ') + "}";
  // The document holds the true digest, and the spaces before the closing brace are allowed in
  // JSON, so only its size keeps the approval from counting.
  writeBytes(store.approvalsURL(), padded, 0600);
  EXPECT_FALSE(run(store.installedAdapters())->adapters[0].isApproved);

  // An approval that is not there, revoked: the file is written anew.
  writeBytes(store.approvalsURL(), "garbage", 0644);
  // The unreadable text counts as no approvals, so the rewritten file is an empty object, and the
  // earlier 0644 mode gives way to 0600.
  ASSERT_TRUE(run(store.revokeApproval("com.absent.tool")));
  EXPECT_EQ(vesk::testing::readWholeFile(store.approvalsURL()), "{}");
  EXPECT_EQ(vesk::testing::permissionBits(store.approvalsURL()), 0600u);
}

TEST_F(AdapterBundleStoreTest, UninstallingRemovesTheBundleAndItsApprovalButKeepsItsData) {
  installApproved("com.example.tool");
  installApproved("com.example.other", "Other");
  auto data = run(store.dataDirectory("com.example.tool"));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, temporary / "data" / "VESK Nimbo" / "Adapter Data" / "com.example.tool");
  EXPECT_EQ(vesk::testing::permissionBits(*data), 0700u);
  EXPECT_EQ(vesk::testing::permissionBits(data->parent_path()), 0700u);
  // A file inside the data folder shows later that its contents survive, not just the folder.
  writeBytes(*data / "state", "kept");

  ASSERT_TRUE(run(store.uninstall("com.example.tool")));
  EXPECT_FALSE(fs::exists(root() / "com.example.tool.vesknimboclient"));
  EXPECT_EQ(vesk::testing::readWholeFile(*data / "state"), "kept");
  // The second adapter's entry must still be there, which shows that uninstalling edits the
  // approvals rather than clearing them.
  auto approvals = adapters::readAdapterApprovals(vesk::testing::readWholeFile(store.approvalsURL()));
  EXPECT_FALSE(approvals.contains("com.example.tool"));
  EXPECT_TRUE(approvals.contains("com.example.other"));

  // A link in a bundle's place goes as a link; its target stays.
  fs::path target = temporary / "target";
  fs::create_directories(target);
  writeBytes(target / "precious", "x");
  fs::create_directory_symlink(target, root() / "com.example.linked.vesknimboclient");
  ASSERT_TRUE(run(store.uninstall("com.example.linked")));
  // symlink_status looks at the link itself, whereas a plain exists follows it and would also
  // answer no for a link that is merely broken.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "com.example.linked.vesknimboclient")));
  EXPECT_TRUE(fs::exists(target / "precious"));
}

TEST_F(AdapterBundleStoreTest, ABrokenBundleListsBesideTheGoodOnesInNameOrder) {
  // Installed out of order on purpose, so that the expected order cannot come from the order of
  // installing.
  installApproved("com.example.zulu", "zulu");
  installApproved("com.example.alpha", "Alpha");
  installApproved("com.example.beta", "beta");
  fs::create_directories(root() / "broken.vesknimboclient");
  // A staging folder such as an interrupted install could leave. It has the right extension, so
  // only its leading dot keeps it out of both lists.
  fs::create_directories(root() / ".install-stale.vesknimboclient");
  writeBytes(root() / "notes.txt", "not a bundle");

  auto listing = run(store.installedAdapters());
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto &adapter : listing->adapters)
    names.push_back(adapter.manifest.client.displayName);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zulu"}));
  ASSERT_EQ(listing->broken.size(), 1u);
  EXPECT_EQ(listing->broken[0].folderName, "broken.vesknimboclient");
  EXPECT_EQ(listing->broken[0].error.kind, SF::missingManifest);
}

TEST_F(AdapterBundleStoreTest, InspectingLoadsABundleAnywhereUnapprovedAndInstallsNothing) {
  writeAdapterBundle(source(), sampleAdapterManifest());
  auto inspected = run(store.inspectBundle(source()));
  ASSERT_TRUE(inspected);
  EXPECT_FALSE(inspected->isApproved);
  EXPECT_EQ(inspected->bundleURL, source());
  // Inspecting does not even create the root, unlike listing, which makes it when needed.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(AdapterBundleStore::defaultRootURL(platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.x.dev.y"}}))
                .filename(),
            "Adapters");
  // Here ".dev" ends the identifier, and the folder above "Adapters" takes the development name.
  // Without any identifier, below, the ordinary name is used.
  EXPECT_EQ(AdapterBundleStore::defaultRootURL(platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.x.dev"}}))
                .parent_path()
                .filename(),
            "VESK Nimbo Dev");
  EXPECT_EQ(AdapterBundleStore::defaultRootURL(platform::BundleInfo()).parent_path().filename(), "VESK Nimbo");
}

} // namespace
