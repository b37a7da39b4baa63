/*
 * Checks how bundle settings, a typed code and random bytes become service names and keys, and how
 * a keychain backed by files reports a failed save. The settings tests put one value into the main
 * bundle, which they share, and then ask for a name or a pairing key, so the value set last
 * decides the result. The derivation is then pinned to a published vector, and the last test saves
 * one secret through two keychains, the first of which cannot create its directory.
 */
#include "link/ControllerCredential.h"
#include "link/ControllerKeychain.h"
#include "link/ControllerNetworkConstants.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/bundle/BundleInfo.h"
#include "platform/secrets/FileKeychain.h"
#include "test_support/TemporaryDirectory.h"

using namespace vesk::link;
namespace platform = vesk::platform;
using platform::InfoValue;

namespace {

// Each test starts from an empty bundle and leaves one behind.
class CredentialSettings : public ::testing::Test {
protected:
  void SetUp() override { platform::setMainBundle(platform::BundleInfo()); }
  void TearDown() override { platform::setMainBundle(platform::BundleInfo()); }
  // Replaces the whole bundle instead of adding to it: a second call drops the key the first one
  // set, so one setting is in force at a time.
  void setInfo(std::string_view key, InfoValue value) {
    platform::BundleInfo info;
    info.setValue(key, std::move(value));
    platform::setMainBundle(std::move(info));
  }
};

// One value, tried under both settings keys. The two expected names differ where the value is
// unusable, because each setting has its own fallback.
struct SettingCase {
  const char *story;
  InfoValue value;
  const char *serviceType;
  const char *keychainService;
};

TEST_F(CredentialSettings, ConfiguredNamesAreTrimmedAndFallBackWhenUnusable) {
  const SettingCase cases[] = {
      {"missing", {}, "_vesknimbo._tcp", "com.tarnel.vesknimbo.pairing"},
      {"trimmed", {InfoValue::Kind::string, " \t_custom._tcp\n "}, "_custom._tcp", "_custom._tcp"},
      {"unexpanded build setting", {InfoValue::Kind::string, "$(SERVICE_TYPE)"}, "_vesknimbo._tcp",
       "com.tarnel.vesknimbo.pairing"},
      {"unexpanded after trimming", {InfoValue::Kind::string, "  $(X)"}, "_vesknimbo._tcp",
       "com.tarnel.vesknimbo.pairing"},
      {"only spaces", {InfoValue::Kind::string, "   "}, "_vesknimbo._tcp", "com.tarnel.vesknimbo.pairing"},
      {"a number", {InfoValue::Kind::other, {}}, "_vesknimbo._tcp", "com.tarnel.vesknimbo.pairing"},
      {"a dollar alone is a name", {InfoValue::Kind::string, "$name"}, "$name", "$name"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    setInfo(platform::networkServiceTypeKey, entry.value);
    EXPECT_EQ(ControllerNetworkConstants::serviceType(), entry.serviceType);
    // This also removes the service type set above, so the keychain's name can come only from its
    // own key or its fallback.
    setInfo(platform::keychainServiceKey, entry.value);
    EXPECT_EQ(ControllerKeychain::service(), entry.keychainService);
  }
}

TEST_F(CredentialSettings, ThePairingKeyIsStablePerCodeAndChangesWithEveryInput) {
  // The bundle is empty here, so the salt is the fallback service type. That is why the call
  // naming "_vesknimbo._tcp" below must give the same key.
  auto key = ControllerCredential::pairingKey("123456");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(ControllerCredential::pairingKey("123456"), key);
  auto label = ControllerCredential::pairingInfoLabel();
  EXPECT_EQ(ControllerCredential::pairingKey("123456", "_vesknimbo._tcp", label), key);

  std::vector<std::uint8_t> otherLabel(label.begin(), label.end());
  // One flipped bit in the last byte is enough to show that the whole label takes part.
  otherLabel.back() ^= 1;
  EXPECT_NE(ControllerCredential::pairingKey("123457"), key);
  EXPECT_NE(ControllerCredential::pairingKey("123456 "), key) << "the code is not trimmed";
  EXPECT_NE(ControllerCredential::pairingKey("123456", "_other._tcp", label), key);
  EXPECT_NE(ControllerCredential::pairingKey("123456", "_vesknimbo._tcp", otherLabel), key);

  setInfo(platform::networkServiceTypeKey, {InfoValue::Kind::string, "_other._tcp"});
  EXPECT_EQ(ControllerCredential::pairingKey("123456"),
            ControllerCredential::pairingKey("123456", "_other._tcp", label))
      << "the configured service type is the salt, read on every call";
}

TEST(ControllerCredential, MatchesTheHkdfSha256ReferenceVector) {
  // RFC 5869, test case 1, shortened to the 32 bytes the link uses.
  std::string ikm(22, '\x0b');
  // The list keeps the leading zero byte and gives 13 characters; a C string with these bytes
  // would end at once and leave the salt empty.
  std::string salt = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  std::vector<std::uint8_t> info = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
  std::vector<std::uint8_t> expected = {0x3c, 0xb2, 0x5f, 0x25, 0xfa, 0xac, 0xd5, 0x7a, 0x90, 0x43, 0x4f,
                                        0x64, 0xd0, 0x36, 0x2f, 0x2a, 0x2d, 0x2d, 0x0a, 0x90, 0xcf, 0x1a,
                                        0x5a, 0x4c, 0x5d, 0xb0, 0x2d, 0x56, 0xec, 0xc4, 0xc5, 0xbf};
  // The code is the key material, the service type the salt and the label the info. 32 bytes are
  // exactly one SHA-256 block, so shortening the vector keeps its first block unchanged.
  EXPECT_EQ(ControllerCredential::pairingKey(ikm, salt, info), expected);
  EXPECT_EQ(ControllerCredential::pairingInfoLabel().size(), 21u);
}

TEST(ControllerCredential, SecretsAreFreshEachTime) {
  auto one = ControllerCredential::makeSecret();
  auto two = ControllerCredential::makeSecret();
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(two.size(), 32u);
  EXPECT_NE(one, two);
}

TEST(ControllerKeychain, AFailedSaveCarriesTheErrnoAsItsStatus) {
  vesk::testing::TemporaryDirectory root;
  // The temporary stream closes at the end of this statement, leaving a regular file where the
  // next path needs a directory; that is what makes the save fail with ENOTDIR.
  std::ofstream(root / "file") << "in the way";
  platform::FileKeychain broken(root / "file" / "Credentials");
  ControllerKeychain keychain(broken);
  auto key = ControllerCredential::makeSecret();
  auto saved = keychain.save(key, "service", "controller");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ControllerKeychainFailure::status);
  EXPECT_EQ(saved.error().status, ENOTDIR);

  platform::FileKeychain working(root / "Credentials");
  ControllerKeychain good(working);
  // The same key and names are saved under a usable directory, so the failure above came from the
  // path alone.
  ASSERT_TRUE(good.save(key, "service", "controller"));
  EXPECT_EQ(good.read("service", "controller"), key);
  good.remove("service", "controller");
  EXPECT_FALSE(good.read("service", "controller"));
}

} // namespace
