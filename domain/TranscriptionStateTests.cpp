/*
 * Pins down the JSON form of the dictation records and the content and order of the input device
 * list. The coding tests mostly go through the shared helpers, while the device tests compare
 * results with hand-written descriptors or ids.
 */
#include "domain/TranscriptionStateSnapshot.h"

#include <gtest/gtest.h>

#include <limits>

#include "domain/testing/CodingTestSupport.h"

namespace {

using namespace vesk::domain;
using vesk::domain::testing::codesAs;
using vesk::domain::testing::refuses;
using vesk::domain::testing::roundTrips;
namespace json = vesk::json;

TEST(TranscriptionStateSnapshot, TheInitialStateHasItsExactForm) {
  // The three optionals that are unset have no key at all, whereas empty arrays are still written.
  // Keys stand in sorted order, not in the order of the struct's fields.
  EXPECT_TRUE(codesAs(
      TranscriptionStateSnapshot::initial(),
      R"({"detail":"Local Whisper ready","inputDevices":[],)"
      R"("model":{"displayName":"Whisper Large v3 Turbo Q5","fileName":"ggml-large-v3-turbo-q5_0.bin",)"
      R"("id":"large-v3-turbo-q5_0","isInstalled":false,"sizeBytes":574041195},)"
      R"("modelCatalog":[],"phase":"idle","provider":"localWhisper","providers":[],)"
      R"("selectedInputDeviceID":"system-default"})"));
}

TEST(TranscriptionStateSnapshot, RoundTripsWhenEveryFieldIsSet) {
  TranscriptionStateSnapshot snapshot = TranscriptionStateSnapshot::initial();
  snapshot.phase = TranscriptionPhase::ready;
  // The escaped bytes are an em dash in UTF-8, so text beyond ASCII is covered too.
  snapshot.pendingText = "Ship it \xE2\x80\x94 today";
  snapshot.inputDevices = {{"system-default", "System Default", true, true},
                           {"usb-1", "USB Mic", true, false}};
  snapshot.activeInputDeviceName = "This iPhone";
  snapshot.providers = {
      {TranscriptionProviderID::localWhisper, "Local Whisper",
       "More accurate. Needs a model download.", true},
      {TranscriptionProviderID::appleSpeech, "Apple", "Built into macOS. No download.", false}};
  snapshot.modelCatalog = {snapshot.model};
  snapshot.modelDownload = TranscriptionModelDownload{"large-v3-turbo-q5_0", 0.5, "Network lost"};
  EXPECT_TRUE(roundTrips(snapshot));

  TranscriptionStateSnapshot reordered = snapshot;
  // Vectors compare position by position, so the same two devices in another order make an unequal
  // snapshot.
  std::swap(reordered.inputDevices[0], reordered.inputDevices[1]);
  EXPECT_NE(reordered, snapshot);
}

TEST(TranscriptionStateSnapshot, RecordsDecodeByTheirRules) {
  // This size is the largest 64-bit value, 2^64 - 1. A double can't hold it exactly, so the check
  // would fail if the number were read by way of one.
  auto huge = json::decode<TranscriptionModelDescriptor>(
      R"({"id":"m","displayName":"M","fileName":"m.bin","sizeBytes":18446744073709551615,"isInstalled":true})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->sizeBytes, std::numeric_limits<std::uint64_t>::max());
  // A negative size must be refused, not wrapped round to a huge one, and the error has to name
  // the field.
  EXPECT_TRUE(refuses<TranscriptionModelDescriptor>(
      R"({"id":"m","displayName":"M","fileName":"m.bin","sizeBytes":-1,"isInstalled":true})",
      "sizeBytes"));

  // Whole numbers without a decimal point must also be read as a fraction. The text has no
  // "failure" key, which must decode as an absent value and not as an error.
  for (const char *fraction : {"0", "1", "0.25", "1.0"}) {
    auto download = json::decode<TranscriptionModelDownload>(
        std::string(R"({"modelID":"m","fractionCompleted":)") + fraction + "}");
    ASSERT_TRUE(download) << fraction;
    EXPECT_FALSE(download->failure);
  }

  EXPECT_TRUE(codesAs(TranscriptionPhase::modelMissing, R"("modelMissing")"));
  // Enum names match by exact case, so a capital first letter is enough for a refusal.
  EXPECT_TRUE(refuses<TranscriptionPhase>(R"("Idle")"));
  EXPECT_TRUE(refuses<TranscriptionProviderID>(R"("LocalWhisper")"));
}

TEST(TranscriptionInputDevices, ListTheDefaultTheControllerTheMacInputsAndALostSelection) {
  using Device = TranscriptionInputDeviceDescriptor;
  const Device unnamedDefault{"system-default", "System Default", false, true};
  const Device namedDefault{"system-default", "System Default \xE2\x80\x94 MacBook Pro Microphone",
                            true, true};
  // Comparing bytes would put "Built-in Microphone" before "airPods", as capitals come before
  // small letters in ASCII. The expected order below therefore holds only when case is ignored.
  const std::vector<MacAudioInput> macInputs = {
      {"zoom-id", "zoom H1"}, {"builtin-id", "Built-in Microphone"}, {"pods-id", "airPods"}};
  const std::vector<Device> macDevicesSorted = {{"pods-id", "airPods", true, false},
                                                {"builtin-id", "Built-in Microphone", true, false},
                                                {"zoom-id", "zoom H1", true, false}};
  struct Case {
    const char *story;
    TranscriptionInputSources sources;
    std::vector<Device> expected;
  };
  // Takes the head by value and extends that copy, so the shared sorted list can serve several
  // cases.
  auto with = [](std::vector<Device> head, const std::vector<Device> &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"no default input and nothing else",
       {std::nullopt, {}, {}, "system-default", std::nullopt},
       {unnamedDefault}},
      {"the default input names the first entry",
       {"MacBook Pro Microphone", {}, {}, "system-default", std::nullopt},
       {namedDefault}},
      {"one paired controller lends its name",
       {"MacBook Pro Microphone", {"Ana's iPhone"}, {}, "this-iphone", std::nullopt},
       {namedDefault, {"this-iphone", "Ana's iPhone", true, false}}},
      {"several paired controllers share a generic name",
       {std::nullopt, {"Ana's iPhone", "Ben's iPhone"}, {}, "system-default", std::nullopt},
       {unnamedDefault, {"this-iphone", "Controller microphone", true, false}}},
      {"Mac inputs sort by name ignoring case",
       {std::nullopt, {}, macInputs, "builtin-id", std::nullopt},
       with({unnamedDefault}, macDevicesSorted)},
      {"a vanished selection keeps its remembered name",
       {std::nullopt, {}, macInputs, "usb-123", "Yeti"},
       with(with({unnamedDefault}, macDevicesSorted), {{"usb-123", "Yeti", false, false}})},
      {"a vanished selection without a remembered name",
       {std::nullopt, {}, {}, "usb-123", std::nullopt},
       {unnamedDefault, {"usb-123", "Disconnected microphone", false, false}}},
      {"the controller microphone selected with no controller paired",
       {std::nullopt, {}, {}, "this-iphone", std::nullopt},
       {unnamedDefault, {"this-iphone", "Disconnected microphone", false, false}}},
  };
  // The expectation doesn't end the test, so every case runs and a failure prints its story.
  for (const Case &c : cases)
    EXPECT_EQ(transcriptionInputDevices(c.sources), c.expected) << c.story;
}

TEST(TranscriptionInputDevices, InputsWhoseNamesCollateEqualKeepTheirOrder) {
  TranscriptionInputSources sources{
      std::nullopt,
      {},
      {{"first", "USB Mic"}, {"second", "usb mic"}, {"third", "A Mic"}},
      "system-default",
      std::nullopt};
  auto devices = transcriptionInputDevices(sources);
  // Asserted, not merely expected, because the lines below index up to 3 and must not run on a
  // shorter list.
  ASSERT_EQ(devices.size(), 4u);
  // Index 0 is the system default, so the Mac's inputs start at 1. "A Mic" moves to the front,
  // while "USB Mic" and "usb mic" compare equal and stay in the order given.
  EXPECT_EQ(devices[1].id, "third");
  EXPECT_EQ(devices[2].id, "first");
  EXPECT_EQ(devices[3].id, "second");
}

} // namespace
