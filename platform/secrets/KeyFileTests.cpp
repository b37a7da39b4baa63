#include "platform/secrets/CredentialDocument.h"
#include "platform/secrets/FileKeychain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/Base64.h"
#include "platform/files/Files.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace platform = vesk::platform;

namespace {

using Notice = platform::FileKeychain::Notice;

const platform::SecretBytes keyFileFirst(32, 0x11);
const platform::SecretBytes keyFileSecond(32, 0x22);
// The secret of an item that does not read: no more to be printed than the
// others.
const platform::SecretBytes keyFileThird(32, 0x33);

std::string base64Of(const platform::SecretBytes &secret) {
  return vesk::core::base64Encode(std::string_view(reinterpret_cast<const char *>(secret.data()), secret.size()));
}

std::string keyFileItem(std::string_view account, const platform::SecretBytes &secret) {
  return R"({"account":")" + std::string(account) + R"(","secret":")" + base64Of(secret) + R"(","service":"service"})";
}

// The item with a control character just after its secret: a parser's
// message would quote the secret before it.
std::string keyFileItemWithControlCharacter(std::string_view account, const platform::SecretBytes &secret) {
  std::string item = keyFileItem(account, secret);
  return item.insert(item.find(base64Of(secret)) + base64Of(secret).size(), "\x01");
}

// The names in the store's folder that begin with `prefix`.
std::vector<std::filesystem::path> keyFileNames(const std::filesystem::path &folder, std::string_view prefix) {
  std::vector<std::filesystem::path> found;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix))
      found.push_back(entry.path());
  return found;
}

// A store over a key file the test wrote, with every sentence it says.
struct KeyFileStore {
  vesk::testing::TemporaryDirectory root;
  platform::FileKeychain keychain{root / "Credentials", {.removalsService = "service", .writer = {}, .now = {}, .secondName = {}}};
  std::vector<Notice> told;

  explicit KeyFileStore(std::string_view document) {
    EXPECT_TRUE(platform::createDirectories(keychain.folder(), 0700));
    EXPECT_TRUE(platform::writeFileAtomically(keychain.documentPath(), document, 0600));
    keychain.setNoticeHandler([this](const Notice &notice) { told.push_back(notice); });
  }
};

// No secret of the document, nor its first characters, and no byte that
// is not printable ASCII: a sentence goes to the console and the journal.
void expectNoSecretIn(std::string_view sentence) {
  for (const auto *secret : {&keyFileFirst, &keyFileSecond, &keyFileThird})
    EXPECT_EQ(sentence.find(base64Of(*secret).substr(0, 8)), std::string_view::npos) << sentence;
  for (unsigned char c : sentence)
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << sentence;
}

// Whatever a key file holds beside them, its well-formed keys are read and
// used, it is said once in words that hold no byte of the file, and the
// first save keeps the file as it was (set aside once, as read in part)
// while the file in use keeps both keys.
TEST(KeyFile, EveryWellFormedKeyIsKeptAndUsedWhateverElseTheFileHolds) {
  const std::string first = keyFileItem("first", keyFileFirst);
  const std::string second = keyFileItem("second", keyFileSecond);
  const std::string items = R"({"items":[)" + first + "," + second + "]";
  std::string manyRemovals;
  for (int index = 0; index < 100'000; ++index)
    manyRemovals += std::string(index == 0 ? "" : ",") + R"({"account":"gone-)" + std::to_string(index) +
                    R"(","service":"service","padding":"................"})";
  // Said as removals left out where nothing else was, else as the file
  // read in part.
  constexpr auto onlyRemovals = Notice::Kind::removalsIgnored;
  struct Row {
    const char *name;
    std::string document;
    Notice::Kind kind = Notice::Kind::partlyRead;
  };
  const std::vector<Row> rows = {
      {"5 MiB of removals", items + R"(,"removals":[)" + manyRemovals + R"(],"version":1})", onlyRemovals},
      {"removals holding invalid UTF-8",
       items + ",\"removals\":[{\"account\":\"\xff\xfe\",\"service\":\"service\"}],\"version\":1}", onlyRemovals},
      {"removals nested 10,000 deep",
       items + R"(,"removals":)" + std::string(10'000, '[') + std::string(10'000, ']') + R"(,"version":1})",
       onlyRemovals},
      {"one malformed removal",
       items + R"(,"removals":[{"account":"a","service":"service"},{"account":["b"],"service":"service"}],"version":1})",
       onlyRemovals},
      {"a version of the wrong type", items + R"(,"version":"1"})"},
      {"a control character just after a secret",
       R"({"items":[)" + first + "," + keyFileItemWithControlCharacter("third", keyFileThird) + "," + second +
           R"(],"version":1})"},
      {"a truncated file", R"({"items":[)" + first + "," + second + "," + keyFileItem("third", keyFileThird).substr(0, 50)},
      {"an item with invalid UTF-8",
       R"({"items":[)" + first + ",{\"account\":\"\xc3\",\"secret\":\"" + base64Of(keyFileThird) + R"(","service":"service"},)" +
           second + R"(],"version":1})"},
      {"an item that is no key", R"({"items":[)" + first + R"(,{"account":"third","secret":"not Base64!","service":"service"},)" +
                                     second + R"(],"version":1})"},
      {"an item nested 100 deep",
       R"({"items":[)" + first + "," + std::string(100, '[') + std::string(100, ']') + "," + second + R"(],"version":1})"},
      {"an item repeating a key before it",
       R"({"items":[)" + keyFileItem("first", keyFileThird) + "," + first + "," + second + R"(],"version":1})"},
      {"fields this host does not know, before and after",
       R"({"comment":{"x":[1,2,3]},)" + items.substr(1) + R"(,"version":1,"zzz":tru})"},
      {"a raw byte outside any string", items + ",\"removals\":\xff,\"version\":1}", onlyRemovals},
      {"text after the document", items + R"(,"version":1} trailing)"},
      // Elements that leave a string or a bracket open: the cut by strings
      // and brackets runs on past them, over the keys after.
      {"an item with a quote missing",
       R"({"items":[)" + first + R"(,{"account":"third,"secret":")" + base64Of(keyFileThird) +
           R"(","service":"service"},)" + second + R"(],"version":1})"},
      {"an item with its brace left open",
       R"({"items":[)" + first + R"(,{"account":"third","secret":")" + base64Of(keyFileThird) +
           R"(","service":"service",)" + second + R"(],"version":1})"},
      {"an item with a list left open",
       R"({"items":[)" + first + R"(,{"account":["third","secret":")" + base64Of(keyFileThird) +
           R"(","service":"service"},)" + second + R"(],"version":1})"},
      {"a list left open among the items",
       R"({"items":[)" + first + R"(,["third",)" + second + R"(],"version":1})"},
      {"a removal with a quote missing before the items",
       R"({"removals":[{"account":"gone,"service":"service"}],)" + items.substr(1) + R"(,"version":1})", onlyRemovals},
      {"a removal with its brace left open before the items",
       R"({"removals":[{"account":"gone","service":"service"],)" + items.substr(1) + R"(,"version":1})", onlyRemovals},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    KeyFileStore store(row.document);
    auto &keychain = store.keychain;
    keychain.check();
    EXPECT_EQ(keychain.read("service", "first"), keyFileFirst);
    EXPECT_EQ(keychain.read("service", "second"), keyFileSecond);
    EXPECT_FALSE(keychain.read("service", "third"));
    EXPECT_EQ(keychain.entries().size(), 2u);
    EXPECT_EQ(store.told.size(), 1u) << "said once";
    for (const auto &notice : store.told) {
      EXPECT_EQ(notice.kind, row.kind) << notice.sentence;
      EXPECT_TRUE(notice.sentence.starts_with("The key file " + keychain.documentPath().string() + " holds "))
          << notice.sentence;
      expectNoSecretIn(notice.sentence);
    }

    EXPECT_TRUE(keychain.save(keyFileThird, "service", "new"));
    EXPECT_TRUE(keychain.save(keyFileThird, "service", "newer"));
    EXPECT_EQ(keychain.read("service", "first"), keyFileFirst);
    EXPECT_EQ(keychain.read("service", "second"), keyFileSecond);
    EXPECT_EQ(keychain.read("service", "new"), keyFileThird);
    platform::FileKeychain reopened(keychain.folder());
    EXPECT_EQ(reopened.entries().size(), 4u) << "the file in use keeps both keys";
    EXPECT_TRUE(keyFileNames(keychain.folder(), "credentials.json.unreadable-").empty())
        << "a file that holds a readable key is never set aside as unreadable";
    const auto kept = keyFileNames(keychain.folder(), "credentials.json.partly-read-");
    EXPECT_EQ(kept.size(), 1u) << "the file as it was, kept once";
    for (const auto &path : kept) {
      EXPECT_EQ(vesk::testing::readWholeFile(path), row.document);
      EXPECT_EQ(vesk::testing::permissionBits(path), 0600u);
    }
    EXPECT_EQ(store.told.size(), 1u) << "nothing more to say of the file written";
  }
}

// The sentence for a part left out names its kind and byte offset, never
// the text around it.
TEST(KeyFile, WhatIsLeftOutIsSaidByItsKindAndOffset) {
  const std::string first = R"({"items":[)" + keyFileItem("first", keyFileFirst);
  const std::string third = keyFileItem("third", keyFileThird);
  struct Row {
    std::string document;
    // What is said, with "@" for the byte offset of the first "@" in
    // `document` (taken out of it), "#" for the second.
    std::string said;
  };
  const std::vector<Row> rows = {
      {first + "," + keyFileItemWithControlCharacter("third", keyFileThird).replace(
                         third.find(base64Of(keyFileThird)) + base64Of(keyFileThird).size(), 0, "@") +
           "]}",
       "1 item that does not read (at byte offset @: a control character inside a string)"},
      {first + ",@" + third.substr(0, 50) + "#",
       "the text ends before the document's closing brace (at byte offset #); 1 item that does not read (at byte "
       "offset #: it ends before its value does)"},
      // Found at the byte that cannot follow it.
      {first + ",{\"account\":\"\xc3@\"}]}", "1 item that does not read (at byte offset @: invalid UTF-8)"},
      {first + R"(,@{"account":"a","secret":"x","service":5}],#"a":1,"b":2})",
       "2 fields this host does not know (the first at byte offset #); 1 item that does not read (at byte offset @: "
       "its service is not a string)"},
      {first + R"(],"removals":[@)" + std::string(70, '[') + std::string(70, ']') + R"(],"version":#1.5})",
       "1 \"version\" that is not a whole number (at byte offset #); 1 entry that does not read (at byte offset @: "
       "nested deeper than 64)"},
  };
  for (auto row : rows) {
    SCOPED_TRACE(row.said);
    for (const char *mark : {"@", "#"}) {
      const auto at = row.document.find(mark);
      if (at == std::string::npos)
        continue;
      row.document.erase(at, 1);
      for (auto said = row.said.find(mark); said != std::string::npos; said = row.said.find(mark))
        row.said.replace(said, 1, std::to_string(at));
    }
    auto read = platform::readCredentialDocument(row.document);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->document.items.size(), 1u);
    EXPECT_EQ(read->ignored + (read->removalsIgnored.empty() ? "" : "; " + read->removalsIgnored), row.said);
  }
}

// A file in which no key reads is still kept whole: set aside, by a name
// that says so, at the first write, with what did read of it (its removals)
// carried into the file written in its place; one larger than a key file
// may be is not read at all.
TEST(KeyFile, AFileWithNoReadableKeyIsSetAsideAndItsRemovalsCarriedOn) {
  struct Row {
    const char *name;
    std::string document;
    std::string why;
    std::vector<platform::CredentialKey> removals;
  };
  const std::string tooLarge = R"({"items":[)" + keyFileItem("first", keyFileFirst) + R"(],"padding":")" +
                               std::string(platform::maximumCredentialDocumentBytes, 'x') + R"("})";
  const std::vector<Row> rows = {
      {"no JSON object", "not a document", "it is not a JSON object (at byte offset 0)", {}},
      {"no item that reads",
       R"({"items":[)" + keyFileItemWithControlCharacter("a", keyFileThird) +
           R"(],"removals":[{"account":"owed","service":"service"}],"version":1})",
       "it holds no key that reads: 1 item that does not read (at byte offset " +
           std::to_string(10 + keyFileItem("a", keyFileThird).find(base64Of(keyFileThird)) + 44) +
           ": a control character inside a string)",
       {{"service", "owed"}}},
      {"too large", tooLarge, "it is larger than the 16 MiB a key file may be", {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    KeyFileStore store(row.document);
    auto &keychain = store.keychain;
    EXPECT_FALSE(keychain.read("service", "first"));
    EXPECT_EQ(keychain.removals(), row.removals);
    ASSERT_EQ(store.told.size(), 1u);
    EXPECT_EQ(store.told.front().kind, Notice::Kind::unreadable);
    EXPECT_EQ(store.told.front().sentence, "The key file " + keychain.documentPath().string() +
                                               " does not read; its keys are not used: " + row.why);
    expectNoSecretIn(store.told.front().sentence);

    // A removal is kept as a save keeps a key: in a new file, the old one
    // set aside.
    keychain.rememberRemoval("service", "removed");
    auto aside = keyFileNames(keychain.folder(), "credentials.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(vesk::testing::readWholeFile(aside.front()), row.document);
    auto expected = row.removals;
    expected.emplace_back("service", "removed");
    EXPECT_EQ(keychain.removals(), expected);
    ASSERT_TRUE(keychain.save(keyFileSecond, "service", "second"));
    EXPECT_EQ(keychain.read("service", "second"), keyFileSecond);
    EXPECT_EQ(keychain.removals(), expected);
    EXPECT_EQ(keyFileNames(keychain.folder(), "credentials.json.").size(), 1u) << "set aside once";
  }
}

// What cannot be read at all is never written over, in words that say
// what it is; a removal that cannot be kept there is said to be lost.
TEST(KeyFile, AKeyFileThatIsNoRegularFileIsSaidSoAndNeverWritten) {
  struct Row {
    const char *name;
    void (*make)(const std::filesystem::path &);
  };
  const std::vector<Row> rows = {
      {"a FIFO", [](const std::filesystem::path &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::filesystem::path &path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"a link to /dev/null", [](const std::filesystem::path &path) { std::filesystem::create_symlink("/dev/null", path); }},
      {"a folder", [](const std::filesystem::path &path) { std::filesystem::create_directory(path); }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    vesk::testing::TemporaryDirectory root;
    platform::FileKeychain keychain(root / "Credentials");
    ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
    row.make(keychain.documentPath());
    std::vector<Notice> told;
    keychain.setNoticeHandler([&told](const Notice &notice) { told.push_back(notice); });
    keychain.check();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front().sentence, "The key file " + keychain.documentPath().string() +
                                         " does not read; its keys are not used: it is not a regular file");
    auto saved = keychain.save(keyFileFirst, "service", "a");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, platform::KeychainFailure::storeUnavailable);
    EXPECT_EQ(saved.error().detail, keychain.documentPath().string() + ": it is not a regular file");
    keychain.rememberRemoval("service", "removed");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told.back().kind, Notice::Kind::notWritten);
    EXPECT_EQ(told.back().sentence,
              "The key file " + keychain.documentPath().string() +
                  " could not be written: it is not a regular file; a removal owed to the keyring is not kept, so a "
                  "controller removed now may connect again after a restart, once the keyring is unlocked");
    struct stat info {};
    ASSERT_EQ(::lstat(keychain.documentPath().c_str(), &info), 0);
    EXPECT_FALSE(S_ISREG(info.st_mode)) << "never replaced";
    EXPECT_EQ(keyFileNames(keychain.folder(), "credentials.json.").size(), 0u);
  }
}

// A write that fails after the file was set aside takes the set-aside
// back: the file stays where and as it was, and the next write keeps it
// once.
TEST(KeyFile, AFailedWriteLeavesNothingAsideAndTheNextKeepsTheFileOnce) {
  vesk::testing::TemporaryDirectory root;
  int failing = ENOSPC;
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
  ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
  const std::string document = R"({"items":[)" + keyFileItem("first", keyFileFirst) + R"(],"version":1,"x":1})";
  ASSERT_TRUE(platform::writeFileAtomically(keychain.documentPath(), document, 0600));
  auto saved = keychain.save(keyFileSecond, "service", "second");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().errorNumber, ENOSPC);
  keychain.rememberRemoval("service", "first");
  EXPECT_EQ(vesk::testing::readWholeFile(keychain.documentPath()), document);
  EXPECT_EQ(keyFileNames(keychain.folder(), "credentials.json.").size(), 0u);

  failing = 0;
  ASSERT_TRUE(keychain.save(keyFileSecond, "service", "second"));
  keychain.rememberRemoval("service", "first");
  ASSERT_TRUE(keychain.save(keyFileThird, "service", "third"));
  auto kept = keyFileNames(keychain.folder(), "credentials.json.partly-read-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(vesk::testing::readWholeFile(kept.front()), document);
  EXPECT_FALSE(keychain.read("service", "first"));
  EXPECT_EQ(keychain.read("service", "second"), keyFileSecond);
}

// Past an item that leaves a string or a bracket open, each item that
// closes on its own is read, and so are the removals and the version that
// follow the items, where the document's own writer puts them.
TEST(KeyFile, WhatFollowsAnItemLeftOpenIsReadWhereItCloses) {
  const std::string broken = R"({"account":"third,"secret":")" + base64Of(keyFileThird) + R"(","service":"service"})";
  const std::string document = R"({"items":[)" + keyFileItem("first", keyFileFirst) + "," + broken + "," +
                               keyFileItem("second", keyFileSecond) +
                               R"(],"removals":[{"account":"gone","service":"service"}],"version":1})";
  auto read = platform::readCredentialDocument(document, "service");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->document.items,
            (std::map<platform::CredentialKey, platform::SecretBytes>{{{"service", "first"}, keyFileFirst},
                                                                       {{"service", "second"}, keyFileSecond}}));
  EXPECT_EQ(read->document.removals, (std::set<platform::CredentialKey>{{"service", "gone"}}));
  EXPECT_EQ(read->ignored, "1 item that does not read (at byte offset " + std::to_string(document.find(broken) + 19) +
                               ": it is not JSON)");
  EXPECT_TRUE(read->removalsIgnored.empty()) << read->removalsIgnored;
  EXPECT_TRUE(read->keysLeftOut);
}

// Past an element left open, what is read is the list's own elements and
// nothing else: not an object an item holds (also one the damaged item
// held), not an item-shaped object of another field, and every closed item
// however it is shaped, its account even a ']}'; removals are read on past
// one left open or closed early as items are, and many items left open
// cost no key after them. The reading costs the text's
// size a small number of times, also over a megabyte of escaped JSON
// after the keys, where trying each brace anew costs its square.
TEST(KeyFile, PastAnElementLeftOpenOnlyTheListsOwnElementsAreRead) {
  const std::string first = keyFileItem("first", keyFileFirst);
  const std::string second = keyFileItem("second", keyFileSecond);
  const std::string third = base64Of(keyFileThird);
  // Its account's closing quote missing, and its closing brace.
  const std::string quoteMissing = R"({"account":"broken,"secret":")" + third + R"(","service":"service"})";
  const std::string braceLeftOpen = R"({"account":"broken","secret":")" + third + R"(","service":"service")";
  const std::string nested = R"({"account":"nested","secret":")" + third + R"(","service":"service"})";
  const std::string secondHoldingAnItem = R"({"account":"second","meta":)" + nested + R"(,"secret":")" +
                                          base64Of(keyFileSecond) + R"(","service":"service"})";
  auto removal = [](std::string_view account) {
    return R"({"account":")" + std::string(account) + R"(","service":"service"})";
  };
  auto repeated = [](const std::string &piece, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index)
      text += piece;
    return text;
  };
  std::string escaped;
  while (escaped.size() < (std::size_t{1} << 20))
    escaped += R"({\")";
  using Keys = std::map<platform::CredentialKey, platform::SecretBytes>;
  using Removals = std::set<platform::CredentialKey>;
  const Keys both{{{"service", "first"}, keyFileFirst}, {{"service", "second"}, keyFileSecond}};
  struct Row {
    const char *name;
    std::string document;
    Keys keys;
    Removals removals;
  };
  const std::vector<Row> rows = {
      {"an object inside an item after one whose quote is missing",
       R"({"items":[)" + first + "," + quoteMissing + "," + secondHoldingAnItem + R"(],"version":1})", both, {}},
      {"an object inside an item after one whose brace was left open",
       R"({"items":[)" + first + "," + braceLeftOpen + "," + secondHoldingAnItem + R"(],"version":1})", both, {}},
      {"an item-shaped object in a later field",
       R"({"items":[)" + first + "," + quoteMissing + "," + second + R"(],"archive":[)" + nested +
           R"(],"removals":[)" + removal("gone") + R"(],"version":1})",
       both,
       {{"service", "gone"}}},
      {"an item-shaped object in a later field, the items' own bracket lost",
       R"({"items":[)" + first + ",[" + quoteMissing + "," + second + R"(],"archive":[)" + nested +
           R"(],"version":1})",
       both,
       {}},
      {"an item with a list among its fields",
       R"({"items":[)" + first + "," + quoteMissing + R"(,{"account":"second","created":[2024,1,1],"secret":")" +
           base64Of(keyFileSecond) + R"(","service":"service"}],"version":1})",
       both,
       {}},
      {"a removal whose quote is missing before sound ones",
       R"({"items":[)" + first + "," + second + R"(],"removals":[{"account":"gone-1,"service":"service"},)" +
           removal("gone-2") + "," + removal("gone-3") + R"(],"version":1})",
       both,
       {{"service", "gone-2"}, {"service", "gone-3"}}},
      {"a removal whose brace was left open before sound ones",
       R"({"items":[)" + first + "," + second + R"(],"removals":[{"account":"gone-1","service":"service",)" +
           removal("gone-2") + "," + removal("gone-3") + R"(],"version":1})",
       both,
       {{"service", "gone-2"}, {"service", "gone-3"}}},
      {"a removal left open before the items", R"({"removals":[{"account":"gone-1,"service":"service"},)" +
                                                  removal("gone-2") + R"(],"items":[)" + first + "," + second +
                                                  R"(],"version":1})",
       both,
       {{"service", "gone-2"}}},
      {"a stray brace inside a removal before sound ones",
       R"({"items":[)" + first + "," + second + R"(],"removals":[{"account":}"gone-1","service":"service"},)" +
           removal("gone-2") + "," + removal("gone-3") + R"(],"version":1})",
       both,
       {{"service", "gone-2"}, {"service", "gone-3"}}},
      {"64 items left open before a key",
       R"({"items":[)" + repeated(braceLeftOpen + ",", 64) + first + "," + second + R"(],"version":1})", both, {}},
      {"a run of unescaped {\" after an item left open",
       R"({"items":[)" + first + "," + braceLeftOpen + "," + repeated(R"({")", 50'000) + "," + second +
           R"(],"version":1})",
       both,
       {}},
      {"an account ]} after an item whose quote is missing",
       R"({"items":[)" + first + "," + quoteMissing + R"(,{"account":"]}","secret":")" + base64Of(keyFileSecond) +
           R"(","service":"service"}],"version":1})",
       Keys{{{"service", "first"}, keyFileFirst}, {{"service", "]}"}, keyFileSecond}},
       {}},
      {"an account ]} after an item whose last quote is missing",
       R"({"items":[)" + first + R"(,{"account":"broken","secret":")" + third + R"(","service":"service},)" +
           second + R"(,{"account":"]}","secret":")" + base64Of(keyFileSecond) + R"(","service":"service"}],"version":1})",
       Keys{{{"service", "first"}, keyFileFirst}, {{"service", "second"}, keyFileSecond}, {{"service", "]}"}, keyFileSecond}},
       {}},
      {"an item-shaped object nested in an item whose quote is missing",
       R"({"items":[)" + first + R"(,{"account":"broken,"meta":)" + nested + R"(,"secret":")" + third +
           R"(","service":"service"},)" + second + R"(],"version":1})",
       both,
       {}},
      {"an item-shaped object nested in an item whose brace was left open",
       R"({"items":[)" + first + R"(,{"account":"broken","meta":)" + nested + R"(,"secret":")" + third +
           R"(","service":"service",)" + second + R"(],"version":1})",
       both,
       {}},
      {"an item left open, a key, then a megabyte of escaped JSON",
       R"({"items":[)" + quoteMissing + "," + second + "," + escaped + R"(],"version":1})",
       Keys{{{"service", "second"}, keyFileSecond}},
       {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto read = platform::readCredentialDocument(row.document, "service");
    ASSERT_TRUE(read) << read.error();
    std::vector<std::string> accounts;
    for (const auto &[key, secret] : read->document.items)
      accounts.push_back(key.second);
    EXPECT_TRUE(read->document.items == row.keys) << "read the keys of " << ::testing::PrintToString(accounts);
    EXPECT_EQ(read->document.removals, row.removals);
    // Every byte is lexed once: a count below the size means the reading
    // stopped short of the text's end, or the count misses bytes it read
    // (and the bound below bounds nothing).
    EXPECT_GE(read->bytesScanned, row.document.size())
        << "counted " << read->bytesScanned << " bytes of a document of " << row.document.size()
        << ": the reading stopped before the text's end, or its count leaves out bytes it read";
    EXPECT_LE(read->bytesScanned, 4 * row.document.size())
        << "scanned " << read->bytesScanned << " bytes of a document of " << row.document.size();
    EXPECT_TRUE(read->keysLeftOut || !read->removalsIgnored.empty());
  }
}

// One damage costs at most the element it touches (and, where a quote went
// missing, the one after it), wherever it falls and however the element's
// account is chosen: an account whose braces turned real when its quote
// was lost, a run of brackets of any length, one byte of the document's
// own frame, a cut just after a list, an object an item holds after its
// colon changed or a comma came in, a list of objects an item holds before
// a field of its own once its colon was lost, the item's '{' turned '[',
// the list's '[' turned '}' or its first object's '{' did. Every element
// the damage did not touch is read, and nothing else.
TEST(KeyFile, OneDamageCostsAtMostTheElementItTouches) {
  const std::string first = keyFileItem("first", keyFileFirst);
  const std::string second = keyFileItem("second", keyFileSecond);
  const std::string third = keyFileItem("third", keyFileThird);
  const std::string lost = base64Of(platform::SecretBytes(32, 0x44));
  auto removal = [](std::string_view account) {
    return R"({"account":")" + std::string(account) + R"(","service":"service"})";
  };
  using Keys = std::map<platform::CredentialKey, platform::SecretBytes>;
  using Removals = std::set<platform::CredentialKey>;
  const Keys both{{{"service", "first"}, keyFileFirst}, {{"service", "second"}, keyFileSecond}};
  Keys all = both;
  all[{"service", "third"}] = keyFileThird;
  const Removals gone{{"service", "gone-1"}, {"service", "gone-2"}};
  struct Row {
    std::string name;
    std::string document;
    Keys keys;
    Removals removals;
  };
  std::vector<Row> rows = {
      {"an account tab{{ that lost its opening quote, before two keys",
       R"({"items":[{"account":tab{{","secret":")" + lost + R"(","service":"service"},)" + first + "," + second +
           R"(],"version":1})",
       both,
       {}},
      {"an account tab{{ that lost its opening quote, before two removals",
       R"({"items":[)" + first + "," + second + R"(],"removals":[{"account":tab{{","service":"service"},)" +
           removal("gone-1") + "," + removal("gone-2") + R"(],"version":1})",
       both,
       gone},
      {"1 MB of [ before three keys",
       R"({"items":[)" + std::string(std::size_t{1} << 20, '[') + first + "," + second + "," + third +
           R"(],"version":1})",
       all,
       {}},
      {"an item's colon before an object it holds changed to }",
       R"({"items":[{"account":"phone-1","meta"}{"account":"not-a-key","secret":")" + lost +
           R"(","service":"service"},"secret":")" + lost + R"(","service":"service"},)" + first + "," + second +
           R"(],"version":1})",
       both,
       {}},
      {"a comma inserted after an item's colon, before an object it holds",
       R"({"items":[{"account":"phone-1","meta":,{"account":"not-a-key","secret":")" + lost +
           R"(","service":"service"},"secret":")" + lost + R"(","service":"service"},)" + first + "," + second +
           R"(],"version":1})",
       both,
       {}},
  };
  // An item holding a list of item-shaped objects before a field of its
  // own, one byte of it changed (`from` becoming `to`), before two keys.
  const std::string holder = R"({"account":"phone-1","history":[{"account":"held","secret":")" + lost +
                             R"(","service":"service"},{"account":"not-a-key","secret":")" + lost +
                             R"(","service":"service"}],"seen":1,"secret":")" + lost + R"(","service":"service"})";
  struct Change {
    const char *what;
    std::string from;
    std::string to;
  };
  for (const Change &change : {Change{"its colon before the list deleted", R"("history":[)", R"("history"[)"},
                               Change{"the list's [ turned }", R"("history":[)", R"("history":})"},
                               Change{"the { of the list's first object turned }", R"([{"account":"held")",
                                      R"([}"account":"held")"},
                               Change{"the item's { turned [", R"({"account":"phone-1")", R"(["account":"phone-1")"}}) {
    std::string damaged = holder;
    damaged.replace(damaged.find(change.from), change.from.size(), change.to);
    rows.push_back({std::string("an item holding a list of objects before a field of its own, ") + change.what,
                    R"({"items":[)" + damaged + "," + first + "," + second + R"(],"version":1})", both, {}});
  }
  const std::string sound = R"({"items":[)" + first + "," + second + "," + third + R"(],"removals":[)" +
                            removal("gone-1") + "," + removal("gone-2") + R"(],"version":1})";
  for (const std::string_view frame : {R"({"items":[)", R"(],"removals":[)"}) {
    const std::size_t at = sound.find(frame);
    for (std::size_t offset = 0; offset < frame.size(); ++offset) {
      std::string deleted = sound;
      deleted.erase(at + offset, 1);
      rows.push_back({"byte " + std::to_string(offset) + " of " + std::string(frame) + " deleted", deleted, all, gone});
      for (const char byte : std::string_view("x\"{}[],: \\")) {
        if (byte == frame[offset])
          continue;
        std::string replaced = sound;
        replaced[at + offset] = byte;
        rows.push_back({"byte " + std::to_string(offset) + " of " + std::string(frame) + " replaced with " + byte,
                        replaced, all, gone});
      }
    }
  }
  rows.push_back({"the file cut just after the items' ]", sound.substr(0, sound.find(R"(],"removals")") + 1), all, {}});
  rows.push_back({"the file cut just after the removals' ]", sound.substr(0, sound.find(R"(],"version")") + 1), all, gone});
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto read = platform::readCredentialDocument(row.document, "service");
    if (!read) {
      ADD_FAILURE() << read.error();
      continue;
    }
    std::vector<std::string> accounts;
    for (const auto &[key, secret] : read->document.items)
      accounts.push_back(key.second);
    EXPECT_TRUE(read->document.items == row.keys) << "read the keys of " << ::testing::PrintToString(accounts);
    EXPECT_EQ(read->document.removals, row.removals);
    EXPECT_LE(read->bytesScanned, 4 * row.document.size())
        << "scanned " << read->bytesScanned << " bytes of a document of " << row.document.size();
  }
}

// Where the file system gives the key file no second name (it has the
// most names its file system allows, or the file system has no hard
// links), the copy kept of it is written from the bytes read, and the key
// file never leaves its place: a kill before the new one is written leaves
// it as it was.
TEST(KeyFile, ASetAsideWithoutASecondNameLeavesTheKeyFileInPlace) {
  struct Row {
    const char *name;
    // What link(2) answers.
    int errorNumber;
  };
  for (const Row row : {Row{"the most names its file system allows (ext4's 65,000)", EMLINK},
                        Row{"a file system without hard links", EPERM}}) {
    SCOPED_TRACE(row.name);
    vesk::testing::TemporaryDirectory root;
    bool inPlaceAtEachWrite = true;
    bool failing = false;
    int secondNamesAsked = 0;
    const std::string document = R"({"items":[)" + keyFileItem("first", keyFileFirst) + R"(],"version":1,"x":1})";
    platform::FileKeychain keychain(
        root / "Credentials",
        {.removalsService = std::nullopt,
         .writer = [&](const std::filesystem::path &path, std::string_view text,
                       mode_t mode) -> vesk::core::Expected<void, platform::FileError> {
           inPlaceAtEachWrite = inPlaceAtEachWrite && vesk::testing::readWholeFile(path) == document;
           if (failing)
             return vesk::core::Unexpected(platform::FileError(platform::FileFailure::ioFailure, "full", ENOSPC));
           return platform::writeFileAtomically(path, text, mode);
         },
         .now = {},
         .secondName =
             [&](const std::filesystem::path &, const std::filesystem::path &) {
               ++secondNamesAsked;
               return row.errorNumber;
             }});
    ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
    ASSERT_TRUE(platform::writeFileAtomically(keychain.documentPath(), document, 0600));

    failing = true;
    ASSERT_FALSE(keychain.save(keyFileSecond, "service", "second"));
    EXPECT_TRUE(inPlaceAtEachWrite);
    EXPECT_EQ(vesk::testing::readWholeFile(keychain.documentPath()), document);
    EXPECT_EQ(keyFileNames(keychain.folder(), "credentials.json.").size(), 0u) << "no copy left after a failed write";

    failing = false;
    ASSERT_TRUE(keychain.save(keyFileSecond, "service", "second"));
    EXPECT_EQ(secondNamesAsked, 2) << "a second name asked for at each save";
    EXPECT_TRUE(inPlaceAtEachWrite) << "the key file was away while the new one was written";
    EXPECT_EQ(keychain.read("service", "first"), keyFileFirst);
    EXPECT_EQ(keychain.read("service", "second"), keyFileSecond);
    const auto kept = keyFileNames(keychain.folder(), "credentials.json.partly-read-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(vesk::testing::readWholeFile(kept.front()), document);
    EXPECT_EQ(vesk::testing::permissionBits(kept.front()), 0600u);
    EXPECT_EQ(std::filesystem::hard_link_count(kept.front()), 1u) << "a copy of its own";
  }
}

// A second name, where the file system gives one, is a link of the key
// file as it was, and the file goes on under its name.
TEST(KeyFile, ASetAsideIsASecondNameWhereTheFileSystemGivesOne) {
  vesk::testing::TemporaryDirectory root;
  const std::string document = R"({"items":[)" + keyFileItem("first", keyFileFirst) + R"(],"version":1,"x":1})";
  platform::FileKeychain keychain(root / "Credentials");
  ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
  ASSERT_TRUE(platform::writeFileAtomically(keychain.documentPath(), document, 0600));
  struct stat before {};
  ASSERT_EQ(::stat(keychain.documentPath().c_str(), &before), 0);
  ASSERT_TRUE(keychain.save(keyFileSecond, "service", "second"));
  const auto kept = keyFileNames(keychain.folder(), "credentials.json.partly-read-");
  ASSERT_EQ(kept.size(), 1u);
  struct stat aside {};
  ASSERT_EQ(::stat(kept.front().c_str(), &aside), 0);
  EXPECT_EQ(aside.st_ino, before.st_ino) << "the file as it was, under a second name";
  EXPECT_EQ(vesk::testing::readWholeFile(kept.front()), document);
  EXPECT_EQ(keychain.read("service", "second"), keyFileSecond);
}

// A key file of megabytes is parsed once for as long as it stays the same,
// however many keys are read from it, and again once it changes: the
// start reads a key for each paired controller, and the keyring's load
// reads the file for each key it moves.
TEST(KeyFile, ALargeKeyFileIsParsedOncePerChange) {
  std::string junk;
  junk.reserve(3'000'000);
  for (int index = 0; index < 1'000'000; ++index)
    junk += "[],";
  const std::string document = R"({"items":[)" + junk + keyFileItem("first", keyFileFirst) + "," +
                               keyFileItem("second", keyFileSecond) + R"(],"version":1})";
  vesk::testing::TemporaryDirectory root;
  // Read an hour after it was written: its change is settled.
  platform::FileKeychain keychain(root / "Credentials",
                                  {.removalsService = "service",
                                   .writer = {},
                                   .now = [] { return vesk::core::systemWallClock()() + std::chrono::hours(1); },
                                   .secondName = {}});
  ASSERT_TRUE(platform::createDirectories(keychain.folder(), 0700));
  ASSERT_TRUE(platform::writeFileAtomically(keychain.documentPath(), document, 0600));
  for (int controller = 0; controller < 10; ++controller) {
    EXPECT_EQ(keychain.read("service", "first"), keyFileFirst);
    EXPECT_EQ(keychain.read("service", "second"), keyFileSecond);
    EXPECT_FALSE(keychain.isRemovalOwed("service", "first"));
  }
  EXPECT_EQ(keychain.entries().size(), 2u);
  EXPECT_TRUE(keychain.removals().empty());
  EXPECT_EQ(keychain.documentParses(), 1u);

  ASSERT_TRUE(keychain.save(keyFileThird, "service", "third"));
  EXPECT_EQ(keychain.read("service", "third"), keyFileThird);
  EXPECT_EQ(keychain.read("service", "first"), keyFileFirst);
  EXPECT_EQ(keychain.documentParses(), 2u) << "the file written is read once more";

  // Read at once after it was written, when its identity cannot tell a
  // change made in the same tick (as at a start right after a pairing):
  // its bytes are compared, and parsed again only when they differ.
  platform::FileKeychain fresh(keychain.folder(), {.removalsService = "service", .writer = {}, .now = {}, .secondName = {}});
  ASSERT_TRUE(platform::writeFileAtomically(fresh.documentPath(),
                                            R"({"items":[)" + keyFileItem("first", keyFileFirst) + "," +
                                                keyFileItem("second", keyFileSecond) + "]}",
                                            0600));
  fresh.check();
  for (int controller = 0; controller < 10; ++controller) {
    EXPECT_EQ(fresh.read("service", "first"), keyFileFirst);
    EXPECT_FALSE(fresh.isRemovalOwed("service", "first"));
  }
  EXPECT_EQ(fresh.entries().size(), 2u);
  EXPECT_EQ(fresh.documentParses(), 1u) << "the same bytes, read 22 times within a second of their write";
  ASSERT_TRUE(
      platform::writeFileAtomically(fresh.documentPath(), R"({"items":[)" + keyFileItem("first", keyFileThird) + "]}", 0600));
  EXPECT_EQ(fresh.read("service", "first"), keyFileThird);
  EXPECT_EQ(fresh.documentParses(), 2u);
}

} // namespace
