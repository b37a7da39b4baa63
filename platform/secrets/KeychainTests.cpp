/*
 * Checks FileKeychain against real files and MemoryKeychain without any. Each file test makes its
 * own temporary directory, so nothing passes from one test to the next; they share only the two
 * constant secrets. What a call did is checked from two sides: through the keychain's own reads,
 * often from a second instance, and through the bytes, permissions and names found on disk.
 * Failures are brought about by a folder that cannot exist, a writer that refuses, a secret too
 * large to read back, or documents written by hand.
 */
#include "platform/secrets/FileKeychain.h"
#include "platform/secrets/Keychain.h"
#include "platform/secrets/MemoryKeychain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "core/JsonCoding.h"
#include "platform/files/Files.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;

namespace {

// Two secrets that differ in every byte, so a read that returns the wrong item cannot pass. The
// Base64 of this one is the literal written into the hand-made document of the malformed removals
// test; change both together.
const platform::SecretBytes first(32, 0x11);
const platform::SecretBytes second(32, 0x22);

TEST(FileKeychain, SavingTwiceKeepsOneItemWithTheSecondSecret) {
  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain(root / "support" / "Credentials");
  ASSERT_TRUE(keychain.save(first, "service", "controller-1"));
  ASSERT_TRUE(keychain.save(second, "service", "controller-1"));
  // The same account under another service is another item: it must neither replace the one above
  // nor be replaced by it.
  ASSERT_TRUE(keychain.save(first, "other service", "controller-1"));

  EXPECT_EQ(keychain.read("service", "controller-1"), second);
  EXPECT_EQ(keychain.read("other service", "controller-1"), first);
  // Another instance over the same folder sees the same items.
  platform::FileKeychain reopened(root / "support" / "Credentials");
  EXPECT_EQ(reopened.read("service", "controller-1"), second);

  auto text = platform::readFile(keychain.documentPath(), platform::maximumCredentialDocumentBytes);
  ASSERT_TRUE(text);
  // Reads alone would not show a stale duplicate left behind by the second save, so the document
  // itself is counted: three saves over two distinct pairs must leave two entries.
  auto document = vesk::json::parse(*text);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["items"].size(), 2u) << "one entry per (service, account)";
}

TEST(FileKeychain, TheFolderIsPrivateAndTheDocumentOnlyForItsOwner) {
  vesk::testing::TemporaryDirectory root;
  auto folder = root / "Credentials";
  platform::FileKeychain keychain(folder);
  // The folder does not exist yet: this save creates it, and the modes below are those it was
  // created with.
  ASSERT_TRUE(keychain.save(first, "service", "a"));
  EXPECT_EQ(vesk::testing::permissionBits(folder), 0700u);
  EXPECT_EQ(vesk::testing::permissionBits(keychain.documentPath()), 0600u);

  // A folder something else widened is narrowed again on the next write.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // Only a write is asked to narrow the folder, so a save has to come between the chmod and the
  // check.
  ASSERT_TRUE(keychain.save(second, "service", "b"));
  EXPECT_EQ(vesk::testing::permissionBits(folder), 0700u);
}

TEST(FileKeychain, MissingItemsReadAsNoneAndRemovingThemIsHarmless) {
  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain(root / "Credentials");
  EXPECT_FALSE(keychain.read("service", "nobody")); // no document at all
  // Runs before any document exists, then again below with a document that lacks the item, and
  // last for an item already removed: three different ways for a removal to find nothing.
  keychain.remove("service", "nobody");
  ASSERT_TRUE(keychain.save(first, "service", "a"));
  EXPECT_FALSE(keychain.read("service", "nobody"));
  keychain.remove("service", "nobody");
  keychain.remove("service", "a");
  EXPECT_FALSE(keychain.read("service", "a"));
  keychain.remove("service", "a");
}

// A removal the desktop's keyring still owes waits in the file: it takes
// the file's own item with it, survives another instance, is forgotten by
// a save of the same key, and a document that has none is written as it
// always was.
TEST(FileKeychain, ARemovalOwedElsewhereWaitsInTheDocumentUntilForgottenOrSavedAgain) {
  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain(root / "Credentials");
  using Removals = std::vector<std::pair<std::string, std::string>>;
  // Without a document, noting one makes it.
  keychain.rememberRemoval("service", "a");
  EXPECT_EQ(keychain.removals(), (Removals{{"service", "a"}}));
  EXPECT_EQ(vesk::testing::permissionBits(keychain.documentPath()), 0600u);

  ASSERT_TRUE(keychain.save(first, "service", "b"));
  keychain.rememberRemoval("service", "b");
  // Noting the same removal twice must leave one entry, which the exact comparison of the reopened
  // list checks.
  keychain.rememberRemoval("service", "b");
  EXPECT_FALSE(keychain.read("service", "b")) << "its item went with it";
  EXPECT_TRUE(keychain.entries().empty());
  platform::FileKeychain reopened(root / "Credentials");
  // The vectors are compared element by element, so this also fixes the order: the removal noted
  // first comes first.
  EXPECT_EQ(reopened.removals(), (Removals{{"service", "a"}, {"service", "b"}}));

  // Saved again: the new key stands, and nothing is owed for the old one.
  ASSERT_TRUE(keychain.save(second, "service", "a"));
  EXPECT_EQ(keychain.read("service", "a"), second);
  EXPECT_EQ(keychain.removals(), (Removals{{"service", "b"}}));
  keychain.forgetRemoval("service", "b");
  // Forgetting a removal that was never noted changes nothing and is no error.
  keychain.forgetRemoval("service", "nobody");
  EXPECT_TRUE(keychain.removals().empty());
  auto text = platform::readFile(keychain.documentPath(), platform::maximumCredentialDocumentBytes);
  ASSERT_TRUE(text);
  auto document = vesk::json::parse(*text);
  ASSERT_TRUE(document);
  // Once the last removal is forgotten the member disappears altogether instead of staying as an
  // empty list, so the document looks like one that never owed any.
  EXPECT_FALSE(document->contains("removals")) << *text;

  // A document it cannot read is not overwritten for a removal: it is set
  // aside, and the removal kept in the one written in its place.
  vesk::testing::TemporaryDirectory other;
  platform::FileKeychain unreadable(other / "Credentials");
  // No save has made the folder yet, and an ofstream does not create one: without this line the
  // bad document would never be written and the test would show nothing.
  std::filesystem::create_directories(other / "Credentials");
  std::ofstream(unreadable.documentPath()) << "not a document";
  unreadable.rememberRemoval("service", "a");
  EXPECT_EQ(unreadable.removals(), (Removals{{"service", "a"}}));
  std::size_t aside = 0;
  for (const auto &entry : std::filesystem::directory_iterator(unreadable.folder()))
    if (entry.path().filename().string().starts_with("credentials.json.unreadable-")) {
      // Exactly one file is set aside, and it still holds the original bytes, so whatever keys
      // might be recovered from it by hand are not lost.
      ++aside;
      EXPECT_EQ(vesk::testing::readWholeFile(entry.path()), "not a document");
    }
  EXPECT_EQ(aside, 1u);
}

// The owed removals are the document's least part: whatever "removals"
// holds, the keys beside it are read, and a save keeps them (and writes
// only the removals it could read).
TEST(FileKeychain, AMalformedRemovalsListNeverCostsTheKeysBesideIt) {
  struct Case {
    const char *removals;
    std::vector<std::pair<std::string, std::string>> kept;
  };
  // Each text is pasted as raw JSON after "removals":. The first four are not lists, the next five
  // are lists without one usable entry, and the last pairs a good entry with a bad one: the good
  // one must survive its neighbour.
  const std::vector<Case> cases = {
      {R"("not a list")", {}},
      {"42", {}},
      {"true", {}},
      {R"({"account": "a", "service": "service"})", {}},
      {"[{}]", {}},
      {"[null, [], 7, \"a\"]", {}},
      {R"([{"account": 5, "service": "service"}])", {}},
      {R"([{"account": "a"}])", {}},
      {R"([{"account": "a", "service": null}])", {}},
      {R"([{"account": "a", "service": "service"}, {"account": ["b"], "service": "service"}])", {{"service", "a"}}},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.removals);
    vesk::testing::TemporaryDirectory root;
    platform::FileKeychain keychain(root / "Credentials");
    ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
    // Put together by hand to get a list of the wrong shape beside a good key. The key under
    // "kept" is the Base64 of 32 bytes of 0x11, which is why it must read as the first secret.
    const std::string document = std::string(R"({"items":[{"account":"kept","secret":"ERERERERERERERERERERERERERERERERERERERERERE=","service":"service"}],"removals":)") +
                                 each.removals + R"(,"version":1})";
    ASSERT_TRUE(platform::writeFileAtomically(keychain.documentPath(), document, 0600));
    std::vector<platform::FileKeychain::Notice> told;
    // Set before the first read, since the complaint is made once and a handler set later would
    // miss it.
    keychain.setNoticeHandler([&told](const platform::FileKeychain::Notice &notice) { told.push_back(notice); });
    EXPECT_EQ(keychain.read("service", "kept"), first);
    EXPECT_EQ(keychain.entries().size(), 1u);
    EXPECT_EQ(keychain.removals(), each.kept);

    ASSERT_TRUE(keychain.save(second, "service", "new"));
    EXPECT_EQ(keychain.read("service", "kept"), first);
    EXPECT_EQ(keychain.read("service", "new"), second);
    // The save has rewritten the document by now, so this shows that the readable removals were
    // carried over and not dropped along with the malformed ones.
    EXPECT_EQ(keychain.removals(), each.kept);
    for (const auto &entry : std::filesystem::directory_iterator(keychain.folder()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("credentials.json.unreadable-"))
          << "a document whose keys read is never set aside";
    // Said once, however often the document is read meanwhile.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front().kind, platform::FileKeychain::Notice::Kind::removalsIgnored);
    EXPECT_TRUE(told.front().sentence.starts_with("The key file " + keychain.documentPath().string() +
                                                  " holds removals owed to the keyring that are not carried out: "))
        << told.front().sentence;
  }
}

// A write nobody waits for (a removal, a removal noted or forgotten) that
// fails keeps what the document held and is told, each time, with why.
TEST(FileKeychain, AFailedWriteThatNobodyWaitsForIsToldAndKeepsTheDocument) {
  vesk::testing::TemporaryDirectory root;
  // The writer below captures this by reference, so the test can switch it from working to failing
  // while the keychain lives. At 0 it passes the write on to the real function; any other value is
  // returned as the errno, and the file is not touched.
  int failing = 0;
  platform::FileKeychain keychain(
      root / "Credentials",
      {.removalsService = std::nullopt,
       .writer = [&failing](const std::filesystem::path &path, std::string_view text,
                            mode_t mode) -> vesk::core::Expected<void, platform::FileError> {
         if (failing != 0)
           return vesk::core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, "full", failing));
         return platform::writeFileAtomically(path, text, mode);
       },
       .now = {}, .secondName = {}});
  ASSERT_TRUE(keychain.save(first, "service", "a"));
  // Both set-up writes must succeed while the writer still works: the removal and the forgetting
  // below need something in the document to change, or they would have no reason to write.
  keychain.rememberRemoval("service", "owed");
  const std::string before = vesk::testing::readWholeFile(keychain.documentPath());
  std::vector<platform::FileKeychain::Notice> told;
  keychain.setNoticeHandler([&told](const platform::FileKeychain::Notice &notice) { told.push_back(notice); });
  failing = ENOSPC;
  keychain.remove("service", "a");
  keychain.rememberRemoval("service", "b");
  keychain.forgetRemovals({{"service", "owed"}});
  // The one failure here that has a caller to return to, so it comes back as an error and adds no
  // notice: four failed writes, three notices.
  auto saved = keychain.save(second, "service", "c");
  ASSERT_FALSE(saved) << "a save's failure is its caller's to tell";
  EXPECT_EQ(saved.error().errorNumber, ENOSPC);
  EXPECT_EQ(vesk::testing::readWholeFile(keychain.documentPath()), before);
  ASSERT_EQ(told.size(), 3u);
  for (const auto &notice : told) {
    EXPECT_EQ(notice.kind, platform::FileKeychain::Notice::Kind::notWritten);
    EXPECT_TRUE(notice.sentence.starts_with("The key file " + keychain.documentPath().string() +
                                            " could not be written: " + vesk::core::systemErrorText(ENOSPC)))
        << notice.sentence;
  }
  // The removal is said to be lost, and what that means.
  EXPECT_TRUE(told[1].sentence.ends_with(
      "; a removal owed to the keyring is not kept, so a controller removed now may connect again after a restart, "
      "once the keyring is unlocked"))
      << told[1].sentence;
}

TEST(FileKeychain, AnAccountIsNeverPartOfAPath) {
  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain(root / "Credentials");
  // Taken as a path from the keychain's folder, this account would lead out of the temporary
  // directory.
  ASSERT_TRUE(keychain.save(first, "service", "../../escape"));
  EXPECT_EQ(keychain.read("service", "../../escape"), first);
  std::size_t files = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path())) {
    (void)entry;
    // Counts files and folders at every depth, so an extra file named after the account would
    // show, and so would a temporary file left behind by the write.
    ++files;
  }
  EXPECT_EQ(files, 2u); // the folder and its one document
}

TEST(FileKeychain, AFailedWriteReportsTheErrnoAndStoresNothing) {
  vesk::testing::TemporaryDirectory root;
  std::ofstream(root / "file") << "not a folder";
  // A regular file stands where a parent folder is needed, so the folder cannot be made. That
  // counts as storeUnavailable with the errno of the failed call, not as writeFailed.
  platform::FileKeychain keychain(root / "file" / "Credentials");
  auto saved = keychain.save(first, "service", "a");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().errorNumber, ENOTDIR);
  EXPECT_EQ(saved.error().kind, platform::KeychainFailure::storeUnavailable);
  EXPECT_FALSE(keychain.read("service", "a"));
}

TEST(FileKeychain, AnUnreadableDocumentIsSetAsideNotOverwritten) {
  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain(root / "Credentials");
  ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
  std::ofstream(keychain.documentPath()) << "{ truncated";
  std::vector<std::string> told;
  keychain.setNoticeHandler([&told](const platform::FileKeychain::Notice &notice) {
    EXPECT_EQ(notice.kind, platform::FileKeychain::Notice::Kind::unreadable);
    told.push_back(notice.sentence);
  });
  // The check and the read after it both meet the same bad document, yet only one notice may come
  // of it.
  keychain.check();
  EXPECT_FALSE(keychain.read("service", "a"));
  ASSERT_EQ(told.size(), 1u) << "said once while it stays the same";
  EXPECT_TRUE(told.front().starts_with("The key file " + keychain.documentPath().string() +
                                       " does not read; its keys are not used: it holds no key that reads: "))
      << told.front();
  // The save succeeds although the document does not read: the bad one is moved aside first and a
  // new one is written in its place.
  ASSERT_TRUE(keychain.save(first, "service", "a"));
  EXPECT_EQ(keychain.read("service", "a"), first);
  bool keptAside = false;
  for (const auto &entry : std::filesystem::directory_iterator(keychain.folder()))
    keptAside |= entry.path().filename().string().starts_with("credentials.json.unreadable-");
  EXPECT_TRUE(keptAside);
}

TEST(FileKeychain, ASaveTheReaderWouldRefuseFailsAndLeavesTheDocumentAlone) {
  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain(root / "Credentials");
  ASSERT_TRUE(keychain.save(first, "service", "a"));
  std::string before = vesk::testing::readWholeFile(keychain.documentPath());

  // Its Base64 alone is larger than a read accepts.
  platform::SecretBytes huge(platform::maximumCredentialDocumentBytes / 4 * 3 + 3, 0x33);
  auto saved = keychain.save(huge, "service", "b");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, platform::KeychainFailure::writeFailed);
  // The refusal comes as a write failure with EFBIG, and the comparison below shows that the old
  // document was not replaced by one that could no longer be read.
  EXPECT_EQ(saved.error().errorNumber, EFBIG);
  EXPECT_EQ(vesk::testing::readWholeFile(keychain.documentPath()), before);
  EXPECT_EQ(keychain.read("service", "a"), first);
  EXPECT_FALSE(keychain.read("service", "b"));
}

// A document written by an earlier build, with two controllers' keys: it must
// keep loading, and a rewrite must give the same bytes.
TEST(FileKeychain, ADocumentOfTheFirstFormatLoadsAndIsRewrittenByteForByte) {
  const char *source = std::getenv("VESK_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "VESK_SOURCE_DIR is not set; run the tests through ctest";
  std::string fixture =
      vesk::testing::readWholeFile(std::filesystem::path(source) / "platform/testdata/credentials-v1.json");
  ASSERT_FALSE(fixture.empty());

  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain(root / "Credentials");
  ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
  ASSERT_TRUE(platform::writeFileAtomically(keychain.documentPath(), fixture, 0600));

  platform::SecretBytes firstKey, secondKey;
  for (int i = 0; i < 32; ++i) {
    // Rebuilds the fixture's keys by formula: this one runs 1, 8, 15 up to 218 and the other 255,
    // 250 down to 100. Both stay within a byte, so the casts lose nothing. The formulas and the
    // fixture must change together.
    firstKey.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    secondKey.push_back(static_cast<std::uint8_t>(255 - i * 5));
  }
  const std::string service = "com.tarnel.vesknimbo.pairing";
  // The slash, the quotes and the two-byte UTF-8 letter make the account pass through JSON
  // escaping both ways; a different choice of escapes would break the byte comparison below.
  const std::string secondAccount = "controller/with \"quotes\" \xC3\xA9";
  EXPECT_EQ(keychain.read(service, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"), firstKey);
  EXPECT_EQ(keychain.read(service, secondAccount), secondKey);

  // Saving a key it already holds rewrites the whole document.
  ASSERT_TRUE(keychain.save(secondKey, service, secondAccount));
  EXPECT_EQ(vesk::testing::readWholeFile(keychain.documentPath()), fixture);
  // Removing and adding back an item gives the same document too.
  keychain.remove(service, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_FALSE(keychain.read(service, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  // The bytes can match again only if the item added back lands in its old place, whatever the
  // order of the saves.
  ASSERT_TRUE(keychain.save(firstKey, service, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  EXPECT_EQ(vesk::testing::readWholeFile(keychain.documentPath()), fixture);
}

TEST(MemoryKeychain, RefusesSavesWhenToldAndKeepsWhatItHad) {
  platform::MemoryKeychain keychain;
  ASSERT_TRUE(keychain.save(first, "service", "a"));
  // From here on saves fail with this errno, while reads and removals go on working, as the lines
  // below rely on.
  keychain.failSaves(ENOSPC);
  auto saved = keychain.save(second, "service", "a");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().errorNumber, ENOSPC);
  // The refused save was for an item that already exists: the old secret must remain, neither
  // replaced nor erased.
  EXPECT_EQ(keychain.read("service", "a"), first);
  keychain.remove("service", "a");
  EXPECT_EQ(keychain.itemCount(), 0u);
}

} // namespace
