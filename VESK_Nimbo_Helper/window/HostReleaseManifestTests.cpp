/*
 * Checks how versions compare, how the manifest setting is read and which responses are accepted,
 * mostly through tables of cases. The builders at the top compose a manifest that meets the rules,
 * so that a case can change one thing and leave the rest valid. Status and body are passed in as
 * plain values, so no test needs a server.
 */
#include "VESK_Nimbo_Helper/window/HostReleaseManifest.h"

#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/window/HostUpdateManager.h"

namespace vesk::window {
namespace {

// Sixteen digits repeated four times give the 64 that the digest rule asks for.
constexpr std::string_view goodDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Takes the members without their braces, so that a case can append one more to goodMembers()
// before the object is closed.
std::string manifestWith(std::string_view members) {
  return "{" + std::string(members) + "}";
}

// The default address must keep the host and effective port of the manifest address in the tests,
// or the cases meant to pass would be refused.
std::string goodMembers(std::string_view url = "https://releases.example.com/downloads/mac/v1.3/VESK.zip") {
  return "\"version\":\"1.3\",\"url\":\"" + std::string(url) + "\",\"sha256\":\"" + std::string(goodDigest) +
         "\",\"size\":1,\"minimumSystemVersion\":\"14.0\"";
}

// The function returns a value, so it can't use ASSERT_TRUE. A text that doesn't parse is recorded
// as a failure, and an empty URL is returned instead of dereferencing none.
HostReleaseURL manifestLocation(std::string_view text = "https://releases.example.com/manifest.json") {
  auto url = HostReleaseURL::read(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(HostReleaseURL{});
}

TEST(ReleaseManifest, versionsCompareByNumericPieces) {
  struct Case {
    std::string_view a, b;
    int expected;
  };
  // The rows fix these rules: missing pieces count as 0, so "1.2.0" equals "1.2"; empty pieces are
  // dropped, so "1..3" is 1, 3 and beats 1, 2; a piece that isn't wholly a number counts as 0, so
  // "1 .2" is 0, 2 and loses to 1, 2. A number outside the signed 64-bit range also counts as 0,
  // as does a digit outside ASCII.
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.2.0", "1.2", 0},
      {"1.2", "1.2.1", -1},
      {"1..3", "1.2", 1},
      {".1.", "1", 0},
      {"2.0-beta", "2.0", 0},
      {"2.0-beta", "2", 0},
      {"+3", "3", 0},
      {"-1", "0", -1},
      {"+-3", "0", 0},
      {"1 .2", "1.2", -1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "0", 0},
      {"-9223372036854775808", "-9223372036854775807", -1},
      {"-9223372036854775809", "0", 0},
      {"0", "0.1", -1},
      {"", "0.0.0", 0},
      {"١.2", "0.2", 0},
  };
  for (const auto &test : cases) {
    EXPECT_EQ(HostUpdateManager::compareVersions(test.a, test.b), test.expected) << test.a << " vs " << test.b;
    // Swapping the arguments must flip the sign, and 0 must stay 0, so one row covers both
    // directions.
    EXPECT_EQ(HostUpdateManager::compareVersions(test.b, test.a), -test.expected) << test.b << " vs " << test.a;
  }
}

TEST(ReleaseManifest, theManifestSettingIsTrimmedAndMustBeHttps) {
  struct Case {
    std::string_view setting;
    // None means that the setting must be refused.
    std::optional<std::string_view> fetched;
  };
  // The second row ends in a no-break space, so trimming has to cover more than ASCII blanks. The
  // third shows that the fetched address is the resolved one, without "a/../". In the last, the
  // scheme is right but the host is missing.
  const Case cases[] = {
      {"https://releases.example.com/manifest.json", "https://releases.example.com/manifest.json"},
      {" \t\n https://releases.example.com/manifest.json\r\n\u00a0", "https://releases.example.com/manifest.json"},
      {"https://releases.example.com/a/../manifest.json", "https://releases.example.com/manifest.json"},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"not a url", std::nullopt},
      {"releases.example.com/manifest.json", std::nullopt},
      {"http://releases.example.com/manifest.json", std::nullopt},
      {"file:///etc/manifest.json", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto &test : cases) {
    auto url = manifestURLFromSetting(test.setting);
    // Stops the test on a mismatch, because the comparison below would otherwise dereference an
    // expected address that isn't there.
    ASSERT_EQ(url.has_value(), test.fetched.has_value()) << test.setting;
    if (url) {
      EXPECT_EQ(url->text, *test.fetched);
    }
  }
}

TEST(ReleaseManifest, aManifestPassesOnlyByEveryRule) {
  struct Case {
    std::string name;
    std::string manifestURL;
    long status;
    // Owned strings, since the bodies are built from temporaries that a string_view would outlive.
    std::string body;
    bool accepted;
  };
  // Names no port, so its effective port is 443; this is why a download with ":443" written out
  // passes, while one without a port fails against a manifest on 8443.
  const std::string origin = "https://releases.example.com/manifest.json";
  // Statuses 199 and 300 sit just outside the accepted range and 299 is its last value. A size of
  // 1.0 decodes as the integer 1, but 1.5 has no integer value. Text before an "@" is a user name,
  // so the host compared is the one after it. The bare prefix passes because nothing is required
  // after the "v".
  const Case cases[] = {
      {"a good manifest", origin, 200, manifestWith(goodMembers()), true},
      {"any 2xx status", origin, 299, manifestWith(goodMembers()), true},
      {"status 300", origin, 300, manifestWith(goodMembers()), false},
      {"status 199", origin, 199, manifestWith(goodMembers()), false},
      {"unknown members are ignored", origin, 200, manifestWith(goodMembers() + ",\"notes\":[1,{}]"), true},
      {"a whole double for the size", origin, 200,
       manifestWith("\"version\":\"1.3\",\"url\":\"https://releases.example.com/downloads/mac/v1\",\"sha256\":\"" +
                    std::string(goodDigest) + "\",\"size\":1.0,\"minimumSystemVersion\":\"99\""),
       true},
      {"a fractional size", origin, 200,
       manifestWith("\"version\":\"1.3\",\"url\":\"https://releases.example.com/downloads/mac/v1\",\"sha256\":\"" +
                    std::string(goodDigest) + "\",\"size\":1.5,\"minimumSystemVersion\":\"99\""),
       false},
      {"the size as text", origin, 200,
       manifestWith("\"version\":\"1.3\",\"url\":\"https://releases.example.com/downloads/mac/v1\",\"sha256\":\"" +
                    std::string(goodDigest) + "\",\"size\":\"1\",\"minimumSystemVersion\":\"99\""),
       false},
      {"the version as a number", origin, 200,
       manifestWith("\"version\":1.3,\"url\":\"https://releases.example.com/downloads/mac/v1\",\"sha256\":\"" +
                    std::string(goodDigest) + "\",\"size\":1,\"minimumSystemVersion\":\"99\""),
       false},
      {"a null minimum system version", origin, 200,
       manifestWith("\"version\":\"1.3\",\"url\":\"https://releases.example.com/downloads/mac/v1\",\"sha256\":\"" +
                    std::string(goodDigest) + "\",\"size\":1,\"minimumSystemVersion\":null"),
       false},
      {"not an object", origin, 200, "[" + manifestWith(goodMembers()) + "]", false},
      {"not JSON", origin, 200, "version=1.3", false},
      {"a relative download URL", origin, 200, manifestWith(goodMembers("/downloads/mac/v1.3/VESK.zip")), false},
      {"the default port written out", origin, 200,
       manifestWith(goodMembers("https://releases.example.com:443/downloads/mac/v1.3/VESK.zip")), true},
      {"the manifest's port kept", "https://releases.example.com:8443/manifest.json", 200,
       manifestWith(goodMembers("https://releases.example.com:8443/downloads/mac/v1.3/VESK.zip")), true},
      {"the default port where the manifest has another", "https://releases.example.com:8443/manifest.json", 200,
       manifestWith(goodMembers()), false},
      {"a host that only begins like ours", origin, 200,
       manifestWith(goodMembers("https://releases.example.com.evil.test/downloads/mac/v1.3/VESK.zip")), false},
      {"our host as a user name", origin, 200,
       manifestWith(goodMembers("https://releases.example.com@evil.test/downloads/mac/v1.3/VESK.zip")), false},
      {"a path that climbs out of the downloads", origin, 200,
       manifestWith(goodMembers("https://releases.example.com/downloads/mac/v1/../../../private/VESK.zip")), false},
      {"an encoded prefix", origin, 200,
       manifestWith(goodMembers("https://releases.example.com/%64ownloads/mac/v1.3/VESK.zip")), false},
      {"the bare prefix", origin, 200, manifestWith(goodMembers("https://releases.example.com/downloads/mac/v")),
       true},
  };
  auto location = [](const std::string &text) { return manifestLocation(text); };
  for (const auto &test : cases) {
    auto offer = acceptReleaseResponse(location(test.manifestURL), test.status, test.body);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure. The refusal's detail
    // is printed with a mismatch but is not itself compared.
    EXPECT_EQ(offer.has_value(), test.accepted) << test.name << (offer ? "" : ": " + offer.error().detail);
  }
}

TEST(ReleaseManifest, anOfferCarriesTheVersionAndTheDownloadAsRead) {
  auto offer = acceptReleaseResponse(
      manifestLocation(), 200,
      manifestWith(goodMembers("https://releases.example.com/downloads/mac/v1.3/./VESK%20Nimbo.zip?x=1")));
  ASSERT_TRUE(offer);
  // The parser removes "./" from the path but leaves "%20" and the query as they were. The extra
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(*offer, (HostReleaseOffer{"1.3", "https://releases.example.com/downloads/mac/v1.3/VESK%20Nimbo.zip?x=1"}));
}

} // namespace
} // namespace vesk::window
