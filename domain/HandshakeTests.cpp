/*
 * Pins the JSON records that two peers exchange when they meet and when a control is answered: the
 * hello, the pairing request and its result, action results and the busy notice. It also fixes how
 * a controller failure becomes a client failure with a readable sentence. Most checks pair a value
 * with its text, send a value through a round trip, or expect a refusal that names the offending
 * field. Where several texts mean the same value, they are decoded and compared with each other or
 * with that value.
 */
#include "domain/ControllerActionResult.h"
#include "domain/DeviceHello.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "domain/testing/CodingTestSupport.h"

namespace {

using namespace vesk::domain;
using vesk::domain::testing::codesAs;
using vesk::domain::testing::refuses;
using vesk::domain::testing::roundTrips;
namespace json = vesk::json;
namespace core = vesk::core;

// Spliced into JSON literals below, while requestID() parses the same text, so that the value and
// its written form cannot drift apart.
constexpr const char *requestText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Dereferences the parse result unchecked, so requestText has to remain a well-formed UUID.
core::Uuid requestID() { return *core::Uuid::parse(requestText); }

TEST(DeviceHello, TheHostsHelloOffersEveryCapabilityAndItsProtocolRange) {
  DeviceHello hello{"9B2F4C1E-0000-4000-8000-000000000001",
                    "Studio",
                    {allHelperCapabilities.begin(), allHelperCapabilities.end()},
                    ControllerSoftwareVersion{"1.4", "212"},
                    ControllerProtocolSupport{34, 34}};
  auto tree = json::toValue(hello);
  ASSERT_TRUE(tree);
  // A set makes the comparison independent of the order in which the capabilities are written.
  std::set<std::string> written;
  for (const auto &name : (*tree)["capabilities"])
    written.insert(name.get<std::string>());
  EXPECT_EQ(written,
            (std::set<std::string>{
                "applicationCatalog", "launchApplication", "focusApplication", "systemVolume",
                "systemMute", "appIcons", "peerToPeer", "codexAppServer", "codexThreads",
                "codexThreadOpen", "claudeDesktop", "claudeSessions", "claudeSessionOpen",
                "localTranscription", "codexRealtimeVoice", "codexFastMode", "keepAwake"}));
  // The set above would hide a name written twice; the length of the array shows it, as 18 instead
  // of 17.
  EXPECT_EQ((*tree)["capabilities"].size(), 17u);
  // Both bounds are written even when they are equal, as for a host that speaks version 34 alone.
  EXPECT_EQ((*tree)["protocolSupport"],
            json::Value::parse(R"({"minimumMajor":34,"maximumMajor":34})"));
  EXPECT_TRUE(roundTrips(hello));
  // Fixes the two ends of the capability list, which the comparison as sets cannot see.
  EXPECT_EQ(allHelperCapabilities.front(), HelperCapability::applicationCatalog);
  EXPECT_EQ(allHelperCapabilities.back(), HelperCapability::keepAwake);
}

TEST(DeviceHello, ReadsCapabilitiesAsASetAndVersionsAsOptional) {
  auto bare = json::decode<DeviceHello>(
      R"({"deviceID":"phone-1","deviceName":"Ana's iPhone","capabilities":[]})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(bare->capabilities.empty());
  EXPECT_FALSE(bare->softwareVersion);
  EXPECT_FALSE(bare->protocolSupport);

  // Three names with one repeat must come out as two capabilities, and equal to the same two in
  // another order. The second text also gives softwareVersion as null, so the equality shows that
  // null reads like an absent key.
  auto repeated = json::decode<DeviceHello>(
      R"({"deviceID":"p","deviceName":"n","capabilities":["keepAwake","appIcons","keepAwake"]})");
  auto reordered = json::decode<DeviceHello>(
      R"({"deviceID":"p","deviceName":"n","capabilities":["appIcons","keepAwake"],"softwareVersion":null})");
  ASSERT_TRUE(repeated);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(repeated->capabilities.size(), 2u);
  EXPECT_EQ(*repeated, *reordered);

  // An unknown capability is refused, not skipped. The index in the path counts from zero, so the
  // second name is capabilities[1].
  EXPECT_TRUE(refuses<DeviceHello>(
      R"({"deviceID":"p","deviceName":"n","capabilities":["keepAwake","teleport"]})",
      "capabilities[1]"));
  // An empty list is a valid answer, but the key itself must be there.
  EXPECT_TRUE(refuses<DeviceHello>(R"({"deviceID":"p","deviceName":"n"})", "capabilities"));
  // protocolSupport may be left out as a whole; once given, it needs both bounds.
  EXPECT_TRUE(refuses<DeviceHello>(
      R"({"deviceID":"p","deviceName":"n","capabilities":[],"protocolSupport":{"minimumMajor":34}})",
      "protocolSupport.maximumMajor"));
}

// The code is text because its leading zeros count: as a number, 004217 would become 4217 and no
// longer match. An empty credential decodes to empty data and is not an error.
TEST(PairingRequest, CarriesTheCodeAsTextAndTheCredentialAsBase64) {
  auto request = json::decode<PairingRequest>(
      R"({"deviceID":"p","deviceName":"n","code":"004217","persistentCredential":""})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_TRUE(request->persistentCredential.empty());
  EXPECT_EQ(request->code, "004217");
  EXPECT_NE(request->code, "4217");

  // The parentheses matter: they ask the vector for 32 bytes of 0xA5, where braces would make a
  // list of two bytes. Such bytes are not valid UTF-8, so this credential could not travel as
  // plain JSON text.
  PairingRequest keyed{"p", "n", "000001",
                       core::Data(std::vector<std::uint8_t>(32, std::uint8_t{0xA5}))};
  EXPECT_TRUE(roundTrips(keyed));
  EXPECT_TRUE(refuses<PairingRequest>(
      R"({"deviceID":"p","deviceName":"n","code":4217,"persistentCredential":""})", "code"));
  // The first four characters are valid Base64 for "key"; the trailing "?" lies outside the
  // alphabet and must refuse the text, not be dropped.
  EXPECT_TRUE(refuses<PairingRequest>(
      R"({"deviceID":"p","deviceName":"n","code":"004217","persistentCredential":"a2V5?"})",
      "persistentCredential"));
}

// Without a failure the key is left out on writing, while on reading an explicit null means the
// same as a missing key. Failure names are matched with their case, so a capitalised one is
// refused.
TEST(PairingResult, WritesAFailureOnlyWhenThereIsOne) {
  EXPECT_TRUE(codesAs(PairingResult{true, "helper", "Studio", std::nullopt},
                      R"({"accepted":true,"helperID":"helper","helperName":"Studio"})"));
  EXPECT_TRUE(codesAs(
      PairingResult{false, "helper", "Studio", ControllerActionFailure::incompatibleVersion},
      R"({"accepted":false,"failure":"incompatibleVersion","helperID":"helper","helperName":"Studio"})"));
  auto nullFailure = json::decode<PairingResult>(
      R"({"accepted":true,"helperID":"h","helperName":"S","failure":null})");
  ASSERT_TRUE(nullFailure);
  EXPECT_FALSE(nullFailure->failure);
  EXPECT_TRUE(refuses<PairingResult>(
      R"({"accepted":false,"helperID":"h","helperName":"S","failure":"Unauthorized"})", "failure"));
}

TEST(ControllerActionFailure, MapsOntoTheClientFailureCodes) {
  using F = ControllerActionFailure;
  using C = ClientActionFailure;
  struct Case {
    F failure;
    C client;
    // What a person reads: a sentence, not the case's name.
    const char *detail;
  };
  // Five of the eleven failures map to internalFailure, so for those the detail sentence alone
  // tells the client what went wrong. The loop checks just the rows listed, so a failure added to
  // the enum needs its row added by hand. The permissionDenied sentence reads the same as
  // inputNotAvailableSentence in InputAvailability.h and is spelled out here.
  const Case cases[] = {
      {F::applicationMissing, C::targetNotFound, "The requested application is not installed"},
      {F::focusedApplicationUnavailable, C::internalFailure,
       "No frontmost application or window is available to act on"},
      {F::keyEventUnavailable, C::internalFailure, "The keyboard or media-key event could not be posted"},
      {F::unsupportedOutput, C::internalFailure, "The default audio output offers no settable volume or mute"},
      {F::permissionDenied, C::permissionDenied, "Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland"},
      {F::timeout, C::timeout, "The operation took too long"},
      {F::incompatibleVersion, C::incompatibleVersion, "The peers share no protocol version"},
      {F::unauthorized, C::authenticationRequired, "The peer is not authorised to do this"},
      {F::pairingUnavailable, C::internalFailure, "Pairing cannot complete"},
      {F::controllerBusy, C::controllerBusy, "Another controller holds the resource"},
      {F::internalFailure, C::internalFailure, "The Mac control failed"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(clientActionFailure(c.failure), c.client) << c.detail;
    ClientActionResult result = macControlFailureResult(requestID(), c.failure);
    // Comparing the whole result also fixes that the request's id is handed back, that the client
    // is "mac", and that the last two optional members stay empty. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(result, (ClientActionResult{requestID(), ClientID("mac"), false, c.detail, c.client,
                                          std::nullopt, std::nullopt}))
        << c.detail;
  }
}

TEST(ControllerActionResult, WritesOnlyWhatItHolds) {
  EXPECT_TRUE(
      codesAs(ControllerActionResult{requestID(), true, std::nullopt, std::nullopt, std::nullopt},
              std::string(R"({"requestID":")") + requestText + R"(","success":true})"));
  // A failed result needs no failure reason; success and failure are independent fields.
  EXPECT_TRUE(roundTrips(
      ControllerActionResult{requestID(), false, std::nullopt, std::nullopt, std::nullopt}));
  // The largest 64-bit sequence, 18446744073709551615, lies far beyond 2^53, so a path through a
  // double could not be relied on to keep neighbouring values apart. The round trip shows that a
  // nested snapshot keeps it.
  EXPECT_TRUE(roundTrips(
      ControllerActionResult{requestID(), false, ControllerActionFailure::unsupportedOutput,
                             MacStateSnapshot{"com.apple.finder", 0.4, std::nullopt, false, false,
                                              std::numeric_limits<std::uint64_t>::max()},
                             "unsupportedOutput"}));
  // Null for each of the three optional fields must equal a result in which they were never set.
  auto nulls = json::decode<ControllerActionResult>(
      std::string(R"({"requestID":")") + requestText +
      R"(","success":false,"failure":null,"resultingState":null,"detail":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls,
            (ControllerActionResult{requestID(), false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(refuses<ControllerActionResult>(
      std::string(R"({"requestID":")") + requestText + R"("})", "success"));
  EXPECT_TRUE(
      refuses<ControllerActionResult>(R"({"requestID":"nope","success":true})", "requestID"));
  EXPECT_TRUE(refuses<ControllerActionResult>(std::string(R"({"requestID":")") + requestText +
                                                  R"(","success":false,"failure":"Timeout"})",
                                              "failure"));
}

// ownerName is required but may be empty: an unnamed owner is written as "", and a missing key is
// refused. The resource name must match in case as well.
TEST(ControllerBusyNotice, NamesTheResourceAndItsHolder) {
  EXPECT_TRUE(codesAs(ControllerBusyNotice{ControllerInteractionResource::dictation, ""},
                      R"({"ownerName":"","resource":"dictation"})"));
  EXPECT_TRUE(codesAs(ControllerBusyNotice{ControllerInteractionResource::joystick, "Ana's iPhone"},
                      R"({"ownerName":"Ana's iPhone","resource":"joystick"})"));
  EXPECT_TRUE(
      refuses<ControllerBusyNotice>(R"({"ownerName":"x","resource":"Dictation"})", "resource"));
  EXPECT_TRUE(refuses<ControllerBusyNotice>(R"({"resource":"dictation"})", "ownerName"));
}

} // namespace
