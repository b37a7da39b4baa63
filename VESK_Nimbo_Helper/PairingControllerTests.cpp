/*
 * Exercises PairingController against settings kept in memory, a key store that can be made to
 * fail and a clock moved by hand. The tests follow a pairing through its window, the synchronous
 * complete(), the stored list and the keys offered to the listener. Within a test the fixture's
 * stores are shared, so a second controller sees what the first one saved. The request-shape test
 * needs no controller, and the last test reads settings files from the test data instead of the
 * fixture's store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"
#include "VESK_Nimbo_Helper/PairingController.h"
#include "core/Base64.h"
#include "core/JsonCoding.h"
#include "link/ControllerCredential.h"
#include "platform/settings/FileUserDefaults.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using namespace std::chrono_literals;
using testing::pairingRequest;

struct Pairing : ::testing::Test {
  core::ManualExecutor executor;
  platform::MemoryUserDefaults defaults;
  testing::MemoryControllerKeys keys;

  std::shared_ptr<PairingController> make(std::optional<std::string> fixedCode = std::nullopt) {
    // The wall clock is the executor's own, so advance() moves the expiry timer and the time that
    // the code is checked against together. The shared pointer is needed because the class uses
    // weak_from_this().
    return std::make_shared<PairingController>(defaults, keys.keys, std::string(keys.service), "_vesknimbo._tcp",
                                               executor, executor.clock().wallClock(), std::move(fixedCode));
  }
  // Looks at the expiry alone, so a test can tell a closed window from a code refused for another
  // reason.
  bool windowOpen(const PairingController &pairing) { return executor.clock().wallNow() < pairing.expiresAt(); }

  void storeList(const std::string &document) { defaults.setData(PairingController::storedListKey, core::Data::fromString(document)); }
};

TEST_F(Pairing, CodesHaveSixDigitsAndAFixedCodeIsAlwaysShown) {
  auto random = make();
  auto sixDigits = [](const std::string &code) {
    return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // One draw in ten lies below 100000, so fifty draws all but surely include one that needs its
  // leading zeros.
  for (int i = 0; i < 50; ++i) {
    random->openPairing();
    EXPECT_TRUE(sixDigits(random->code())) << random->code();
  }
  auto fixed = make("000042");
  fixed->openPairing();
  fixed->openPairing();
  EXPECT_EQ(fixed->code(), "000042");
}

TEST_F(Pairing, TheFifthFailureClosesTheWindowAtOnce) {
  auto pairing = make("123456");
  pairing->openPairing();
  // Four failures are one short of the lock-out, so the code must still be accepted; the next one
  // tips it.
  for (int i = 0; i < 4; ++i)
    pairing->recordFailure();
  EXPECT_TRUE(pairing->isCodeAcceptable());
  pairing->recordFailure();
  EXPECT_FALSE(pairing->isCodeAcceptable());
  EXPECT_FALSE(windowOpen(*pairing));
  EXPECT_EQ(pairing->code(), "123456"); // the text stays; only the expiry tells
}

TEST_F(Pairing, TheWindowExpiresAfterFiveMinutesAndReportsIt) {
  auto pairing = make("123456");
  int expiries = 0;
  pairing->onExpiry = [&] { ++expiries; };
  pairing->openPairing();
  // The second opening comes at 299 s and moves the end from 300 s to 599 s. The next advance
  // reaches 598 s, past the first end but before the second, and one more second brings the single
  // expiry.
  executor.advance(299s);
  pairing->openPairing(); // renewing restarts the 300 s
  executor.advance(299s);
  EXPECT_EQ(expiries, 0);
  EXPECT_TRUE(pairing->isCodeAcceptable());
  executor.advance(1s);
  EXPECT_EQ(expiries, 1);
  EXPECT_FALSE(pairing->isCodeAcceptable());
}

TEST_F(Pairing, TheTenthControllerClosesTheWindowAndAnEleventhIsRefusedWhileAKnownOneRenames) {
  auto pairing = make("123456");
  // complete() checks neither the window nor the code, so nine controllers can be paired here
  // before a window has opened.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(pairing->complete(pairingRequest("phone-" + std::to_string(i), "123456")));
  pairing->openPairing();
  EXPECT_TRUE(pairing->isCodeAcceptable());
  ASSERT_TRUE(pairing->complete(pairingRequest("phone-9", "123456")));
  EXPECT_FALSE(pairing->isCodeAcceptable());
  // With ten paired, opening must leave the window closed.
  pairing->openPairing();
  EXPECT_FALSE(windowOpen(*pairing));

  auto refused = pairing->complete(pairingRequest("phone-10", "123456"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PairingControllerFailure::controllerLimitReached);
  // The limit is checked before the key store is touched, so a refused controller leaves no key
  // behind.
  EXPECT_FALSE(keys.holds("phone-10"));

  auto firstPairedAt = pairing->pairedControllers()[3].pairedAt;
  // The clock moves on so that a pairing date wrongly rewritten by the renaming would differ from
  // the first one.
  executor.advance(10s);
  ASSERT_TRUE(pairing->complete(pairingRequest("phone-3", "123456", "Renamed")));
  ASSERT_EQ(pairing->pairedControllers().size(), 10u);
  EXPECT_EQ(pairing->pairedControllers()[3].name, "Renamed");
  EXPECT_EQ(pairing->pairedControllers()[3].pairedAt, firstPairedAt);
}

// A revocation makes room and removes the key; the code it makes room for
// is the server's to open, where its key could be stored.
TEST_F(Pairing, RevokingOneOfTenMakesRoomWithoutACodeOfItsOwnAndAnUnknownIdChangesNothing) {
  auto pairing = make();
  // The empty code passes because complete() leaves the code's check to its caller.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(pairing->complete(pairingRequest("phone-" + std::to_string(i), "")));
  pairing->revoke("nobody");
  EXPECT_FALSE(windowOpen(*pairing));
  // The dashes are the text from before a first opening, so finding them here and after the real
  // revocation shows that no code was drawn.
  EXPECT_EQ(pairing->code(), "------");

  pairing->revoke("phone-4");
  EXPECT_FALSE(windowOpen(*pairing));
  EXPECT_EQ(pairing->code(), "------");
  EXPECT_FALSE(pairing->isAtCapacity());
  EXPECT_FALSE(pairing->isPaired("phone-4"));
  EXPECT_FALSE(keys.holds("phone-4"));
  // The list on disk follows.
  EXPECT_EQ(PairingController::loadPairedControllers(defaults).size(), 9u);
}

TEST_F(Pairing, AFailedKeySaveAddsNoRecordAndSaysSoInOneSentenceWithItsKind) {
  auto pairing = make("123456");
  // From here on the store fails its saves with this error number, which has to come through in
  // errorNumber and in the message.
  keys.store.failSaves(EIO);
  auto result = pairing->complete(pairingRequest("phone", "123456"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PairingControllerFailure::credentialNotStored);
  EXPECT_EQ(result.error().storeFailure, platform::KeychainFailure::writeFailed);
  EXPECT_EQ(result.error().errorNumber, EIO);
  EXPECT_EQ(result.error().message(), "The controller's key could not be stored: " + core::systemErrorText(EIO));
  EXPECT_TRUE(pairing->pairedControllers().empty());
  // No stored list at all: the failure returned before the list was written.
  EXPECT_FALSE(defaults.data(PairingController::storedListKey));
}

TEST_F(Pairing, AcceptedKeysOfferTheCodeOnlyWhileTheWindowIsOpenAndEachControllerWhoseKeyIsThere) {
  auto pairing = make("123456");
  ASSERT_TRUE(pairing->complete(pairingRequest("kept", "123456")));
  ASSERT_TRUE(pairing->complete(pairingRequest("lost", "123456")));
  // Removes the key behind the controller's back, so its record stays while the key is gone.
  keys.store.remove(keys.service, "lost");
  auto identities = [&] {
    std::vector<std::string> names;
    for (const auto &credential : pairing->acceptedCredentials())
      names.push_back(credential.identity);
    return names;
  };
  // Each completed pairing closed the window, so the code's own identity "pair" is missing until
  // the next opening.
  EXPECT_EQ(identities(), (std::vector<std::string>{"device:kept"}));
  pairing->openPairing();
  EXPECT_EQ(identities(), (std::vector<std::string>{"pair", "device:kept"}));
  // The code's key is salted with the service type the host was given.
  EXPECT_EQ(pairing->acceptedCredentials().front().key,
            link::ControllerCredential::pairingKey("123456", "_vesknimbo._tcp",
                                                   link::ControllerCredential::pairingInfoLabel()));
  // Shares the stores and the code with the first controller and differs in the service type
  // alone, so different keys can come only from the salt. The front entry is the code's key, as it
  // is added before those of the devices.
  auto elsewhere = std::make_shared<PairingController>(defaults, keys.keys, std::string(keys.service), "_other._tcp",
                                                       executor, executor.clock().wallClock(), "123456");
  elsewhere->openPairing();
  EXPECT_NE(elsewhere->acceptedCredentials().front().key, pairing->acceptedCredentials().front().key);
  EXPECT_TRUE(pairing->isPaired("lost")); // a missing key does not forget the controller
}

TEST_F(Pairing, TheStoredListIsADataValueWithSecondsSince2001) {
  auto pairing = make("123456");
  // A half second in the date shows that fractions are kept in the stored number.
  executor.clock().setWall(core::dateFromSecondsSinceReferenceDate(100.5));
  ASSERT_TRUE(pairing->complete(pairingRequest("phone", "123456", "Kitchen")));
  auto stored = defaults.data(PairingController::storedListKey);
  ASSERT_TRUE(stored);
  // Both sides are parsed before they are compared, so spacing in the stored text does not matter.
  EXPECT_EQ(json::Value::parse(stored->view()),
            json::Value::parse(R"([{"id":"phone","name":"Kitchen","pairedAt":100.5}])"));
  // And it reads back in a fresh controller.
  auto again = make();
  ASSERT_EQ(again->pairedControllers().size(), 1u);
  EXPECT_EQ(again->pairedControllers()[0], pairing->pairedControllers()[0]);
}

TEST_F(Pairing, LoadingKeepsTheFirstTenDropsLegacyKeysAndRefusesAnIncompleteList) {
  std::string twelve = "[";
  // Twelve entries are two over the limit, and each has an extra member that decoding has to
  // ignore.
  for (int i = 0; i < 12; ++i)
    twelve += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) +
              R"(","name":"n","pairedAt":1,"extra":true})";
  twelve += "]";
  struct Case {
    std::string stored;
    std::size_t loaded;
    std::string firstID;
  };
  // A single bad entry refuses the whole list: in the second row the complete entry "a" is not
  // loaded either, because "b" has no date.
  const Case cases[] = {
      {twelve, 10, "p0"},
      {R"([{"id":"a","name":"n","pairedAt":1},{"id":"b","name":"n"}])", 0, ""},
      {R"([{"id":"a","name":"n","pairedAt":"yesterday"}])", 0, ""},
      {R"({"id":"a"})", 0, ""},
      {"not json", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored);
    storeList(c.stored);
    for (auto key : PairingController::legacyKeys)
      defaults.setString(key, "old");
    auto records = PairingController::loadPairedControllers(defaults);
    ASSERT_EQ(records.size(), c.loaded);
    if (c.loaded) {
      EXPECT_EQ(records[0].id, c.firstID);
    }
    for (auto key : PairingController::legacyKeys)
      EXPECT_FALSE(defaults.value(key));
    EXPECT_TRUE(defaults.data(PairingController::storedListKey)); // left alone
  }
  defaults.removeValue(PairingController::storedListKey);
  // With no list stored, the load returns early, but the legacy keys must be gone by then.
  defaults.setString(PairingController::legacyKeys[1], "old");
  EXPECT_TRUE(PairingController::loadPairedControllers(defaults).empty());
  EXPECT_FALSE(defaults.value(PairingController::legacyKeys[1]));
}

TEST(PairingRequestShape, OnlyA32ByteKeyAVisibleAsciiIdThatFitsTheIdentityAndABoundedNameArePaired) {
  struct Case {
    std::string deviceID;
    std::size_t keyLength;
    bool wellFormed;
    std::string deviceName = "n";
  };
  // The id lengths sit on both sides of the limit: "device:" takes 7 bytes, so 121 more make
  // exactly 128 and 122 would make 129. The key and name rows do the same around 32 and 1024
  // bytes.
  const Case cases[] = {
      {"phone", 32, true},
      {std::string(121, 'x'), 32, true},
      {std::string(122, 'x'), 32, false},
      {"", 32, false},
      {"has space", 32, false},
      {"caf\xc3\xa9", 32, false},
      {"tab\t", 32, false},
      {"phone", 31, false},
      {"phone", 33, false},
      {"phone", 0, false},
      {"phone", 32, true, ""},
      {"phone", 32, true, std::string(1024, 'n')},
      // A name this long would grow the settings past what their reader
      // accepts, and the whole paired list would be lost with them.
      {"phone", 32, false, std::string(1025, 'n')},
      {"phone", 32, false, std::string(13 << 20, 'n')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.deviceID + " / " + std::to_string(c.keyLength) + " / " + std::to_string(c.deviceName.size()));
    // The key's bytes are all 1 and the code is the same in each row, since only the id, the key's
    // length and the name's length decide the shape.
    domain::PairingRequest request{c.deviceID, c.deviceName, "123456",
                                   core::Data(std::vector<std::uint8_t>(c.keyLength, 1))};
    EXPECT_EQ(PairingController::isWellFormed(request), c.wellFormed);
  }
}

TEST_F(Pairing, CodeComparisonNeedsTheWholeCode) {
  auto pairing = make("123456");
  pairing->openPairing();
  EXPECT_TRUE(pairing->matchesCode("123456"));
  // The wrong codes are one digit short, one too long, different in the last digit, empty, and
  // different in the first digit.
  for (std::string wrong : {"12345", "1234567", "123457", "", "023456"})
    EXPECT_FALSE(pairing->matchesCode(wrong)) << wrong;
}

// Settings written by an earlier build of the host: a whole settings
// document, and a list whose dates are whole and fractional seconds.
std::filesystem::path hostTestData(const char *name) {
  // Without the variable the path starts at the working directory, so the test then has to run
  // from the source root.
  const char *root = std::getenv("VESK_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "VESK_Nimbo_Helper" / "testdata" / name;
}

TEST_F(Pairing, AListWrittenByAnEarlierBuildLoadsAndIsWrittenBackTheSame) {
  vesk::testing::TemporaryDirectory folder;
  auto settings = folder.path() / "settings.json";
  // Works on a copy, because loading removes the legacy keys from the settings and must not alter
  // the test data.
  std::filesystem::copy_file(hostTestData("settings-with-paired-controllers.json"), settings);
  std::string storedBefore;
  {
    platform::FileUserDefaults stored(settings);
    storedBefore = std::string(stored.data(PairingController::storedListKey)->view());
    auto records = PairingController::loadPairedControllers(stored);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "4F0C2B8E-9D1A-4A55-B1C3-7E2F00A1D9B4");
    EXPECT_EQ(records[0].name, "Ana\u2019s phone / 1");
    EXPECT_EQ(records[1].name, "K\u00fcche \"tablet\" \U0001F600");
    EXPECT_EQ(records[1].pairedAt, core::dateFromSecondsSince1970(1'767'225'600.5));
    // Compares the text itself, not parsed values: an unchanged list must be written back byte for
    // byte.
    EXPECT_EQ(PairingController::encodeStoredList(records), storedBefore);
  }

  auto document = vesk::testing::readWholeFile(hostTestData("paired-controllers-whole-and-fractional.json"));
  auto records = PairingController::decodeStoredList(document);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].pairedAt, core::dateFromSecondsSinceReferenceDate(1.25));
  // A negative number is a date before the reference date, here by one hour, and has to survive
  // the round trip as well.
  EXPECT_EQ((*records)[1].pairedAt, core::dateFromSecondsSinceReferenceDate(-3600.0));
  EXPECT_EQ((*records)[1].name, "");
  EXPECT_EQ(PairingController::encodeStoredList(*records), document);
}

} // namespace
} // namespace vesk::host
