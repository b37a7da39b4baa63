/*
 * Pins down the JSON form and the rules of the client records, from ids and versions to manifests,
 * snapshots, actions and assets. Many tests take a good record from sampleManifest or
 * sampleSnapshot, encode it, change one place and check whether decoding still accepts it. The
 * samples are built anew on each call, so a test can edit its copy freely and use a fresh one as
 * the expected value. Tables of cases stream a name or the input into the failure message, which
 * tells the failing row.
 */
#include "domain/ClientAction.h"
#include "domain/ClientManifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/JsonCoding.h"

namespace {

using namespace vesk::domain;
namespace json = vesk::json;
using vesk::json::CodingFailure;

// Repeats bytes without looking at characters, so count is the number of characters only when
// piece is exactly one character.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

// Identity

TEST(ClientID, DisplayNames) {
  struct Case {
    const char *id;
    const char *displayName;
  };
  // "mY\tTOOL" becomes "My\tTool": the rest of each word is lowered, and the tab separates words
  // and is kept. "Codex" is not a built-in id and gets the same text by capitalising. An empty id
  // and one made of dots have no piece to show and come back unchanged.
  const Case cases[] = {
      {"mac", "Mac"},
      {"cursor", "Cursor"},
      {"com.example.notes", "Notes"},
      {"com.example.my tool", "My Tool"},
      {"com.example.mY\tTOOL", "My\tTool"},
      {"com.example.notes.", "Notes"},
      {"com.example..notes..", "Notes"},
      {"notes", "Notes"},
      {"org.example.éclair", "Éclair"},
      {"Codex", "Codex"},
      {"", ""},
      {"...", "..."},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ClientID(c.id).displayName(), c.displayName) << '"' << c.id << '"';
}

TEST(ClientID, OnlyTheExactBuiltInIdsHaveTheirOwnTexts) {
  EXPECT_EQ(ClientID::claude().subtitle(), "Claude Desktop tasks");
  EXPECT_EQ(ClientID::codex().symbol(), "apple.terminal");
  // Differs from the built-in id by one capital, which is enough to lose the built-in subtitle and
  // symbol.
  ClientID capitalised("Mac");
  EXPECT_NE(capitalised, ClientID::mac());
  EXPECT_FALSE(capitalised.isBuiltIn());
  EXPECT_EQ(capitalised.subtitle(), "Host-provided client");
  EXPECT_EQ(capitalised.symbol(), "app.dashed");
}

TEST(ClientID, NextAndPreviousWrapAroundTheBuiltInIds) {
  struct Case {
    const char *id;
    const char *next;
    const char *previous;
  };
  // The last two rows are not built in and so stand where "mac" does: next gives "codex" and
  // previous wraps to "cursor".
  const Case cases[] = {
      {"mac", "codex", "cursor"},    {"codex", "claude", "mac"},
      {"claude", "cursor", "codex"}, {"cursor", "mac", "claude"},
      {"Mac", "codex", "cursor"},    {"com.example.notes", "codex", "cursor"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ClientID(c.id).next(), ClientID(c.next)) << c.id;
    EXPECT_EQ(ClientID(c.id).previous(), ClientID(c.previous)) << c.id;
  }
}

TEST(ClientID, TravelsAsABareString) {
  EXPECT_EQ(*json::encode(ClientID::mac(), json::Style::plain), "\"mac\"");
  // An empty string is an id too; reading asks for a JSON string and puts no condition on its
  // content.
  EXPECT_EQ(json::decode<ClientID>("\"\"").value(), ClientID(""));
  EXPECT_EQ(json::decode<ClientID>("\"any thing/at all\"").value(), ClientID("any thing/at all"));
  // The form a struct would usually take, a number and null are all refused.
  for (const char *text : {R"({"rawValue":"mac"})", "1", "null"})
    EXPECT_FALSE(json::decode<ClientID>(text)) << text;
}

TEST(ClientVersionPolicy, AcceptsAnyVersionWhenEmptyAndOnlyExactMatchesOtherwise) {
  ClientVersionPolicy any;
  // The outer braces fill the policy and the inner ones its set of versions.
  ClientVersionPolicy pinned{{"1.2"}};
  EXPECT_TRUE(any.accepts(std::nullopt));
  EXPECT_TRUE(any.accepts("9.9"));
  EXPECT_TRUE(pinned.accepts("1.2"));
  EXPECT_FALSE(pinned.accepts(std::nullopt));
  // Neither a longer version nor a prefix matches, so listing 1.2 does not admit its patch
  // releases.
  EXPECT_FALSE(pinned.accepts("1.2.1"));
  EXPECT_FALSE(pinned.accepts("1"));
}

TEST(ClientTechnique, RawValuesKeepTheirCapitals) {
  EXPECT_EQ(json::decode<ClientTechnique>("\"URLs\"").value(), ClientTechnique::URLs);
  EXPECT_EQ(json::decode<ClientTechnique>("\"osAPIs\"").value(), ClientTechnique::osAPIs);
  // A lookup that ignored case would let these two pass.
  EXPECT_FALSE(json::decode<ClientTechnique>("\"urls\""));
  EXPECT_FALSE(json::decode<ClientTechnique>("\"osapis\""));
}

// Values

TEST(ClientValue, ReadsThePlainJsonValueAndWritesItBackUnchanged) {
  struct Case {
    const char *text;
    ClientValue expected;
    const char *written;
  };
  // Numbers are held as doubles, so "1.0" is written back as "1": the value survives but its
  // spelling does not. The quoted "1" stays text.
  const Case cases[] = {
      {"1", ClientValue::number(1.0), "1"},
      {"1.0", ClientValue::number(1.0), "1"},
      {"-2.5", ClientValue::number(-2.5), "-2.5"},
      {"true", ClientValue::boolean(true), "true"},
      {"\"1\"", ClientValue::string("1"), "\"1\""},
      {"null", ClientValue::null(), "null"},
      {"[]", ClientValue::array({}), "[]"},
      {"{}", ClientValue::object({}), "{}"},
      {R"([null,false,{"a":[3]}])",
       ClientValue::array({ClientValue::null(), ClientValue::boolean(false),
                           ClientValue::object({{"a", ClientValue::array({ClientValue::number(3)})}})}),
       R"([null,false,{"a":[3]}])"},
  };
  for (const auto &c : cases) {
    auto value = json::decode<ClientValue>(c.text);
    // Stops the test on a failed read, because the lines below dereference the value.
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
    EXPECT_EQ(*json::encode(*value, json::Style::plain), c.written) << c.text;
  }
}

TEST(ClientValue, KeepsBooleansNumbersAndTextApart) {
  // The kind takes part in equality, so true and 1, or 1 and "1", differ even though C++ or a
  // script might convert one into the other.
  EXPECT_NE(ClientValue::boolean(true), ClientValue::number(1));
  EXPECT_NE(ClientValue::number(1), ClientValue::string("1"));
  EXPECT_NE(ClientValue::null(), ClientValue::array({}));
  EXPECT_NE(ClientValue::array({}), ClientValue::object({}));
  EXPECT_TRUE(json::decode<ClientValue>("true")->asBool());
  // A boolean yields no number; it is not converted to 1.
  EXPECT_FALSE(json::decode<ClientValue>("true")->asNumber());
}

TEST(ClientValue, HoldsLargeWholeNumbersAsFloatingPoint) {
  // 2^53 + 1 cannot be held by a double; the value reads as its neighbour.
  auto value = json::decode<ClientValue>("9007199254740993");
  ASSERT_TRUE(value);
  // Above 2^53 doubles are 2 apart, so the input lies halfway between ...992 and ...994, and
  // rounding to nearest takes the one with the even significand.
  EXPECT_EQ(*value->asNumber(), 9007199254740992.0);
}

TEST(ClientValue, RefusesToWriteNumbersJsonCannotHold) {
  // JSON has no notation for NaN or infinity. The number sits inside an array, so the failure also
  // has to come out of a nested value.
  for (double number : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto written = json::encode(ClientValue::array({ClientValue::number(number)}), json::Style::plain);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, CodingFailure::invalidValue);
  }
}

// Manifest

ClientManifest sampleManifest() {
  // Fills all members of the manifest. The surface style, the integration kind and the setting's
  // kind differ from their defaults, so a member dropped by the coding would show up as a
  // difference after a round trip.
  ClientManifest m;
  m.id = ClientID("com.example.notes");
  m.displayName = "Notes";
  m.subtitle = "Host-provided client";
  m.symbol = "app.dashed";
  m.surfaceStyle = ControllerSurfaceStyle::application;
  m.capabilities = {ControllerCapability::demo, ControllerCapability::volume};
  ControlBehaviorDescriptor note;
  note.id = "notes.new";
  note.title = "New note";
  note.description = "Start a note.";
  note.category = CommandCategory::workspace;
  note.availability = CommandAvailability::simulated;
  note.symbol = "note";
  note.compatibleControlTypes = {ControlType::commandKey};
  note.interactionStyle = ControlInteractionStyle::trigger;
  note.keycap = "N";
  note.isAvailable = false;
  m.behaviors = {note};
  m.integrationKind = ClientIntegrationKind::pinnedPrivate;
  m.versionPolicy = ClientVersionPolicy{{"3.1", "3.2"}};
  m.defaultAssignments = {{ControlID::command2, ControlBehaviorAssignment("notes.new", "pencil")}};
  // Filled by position, so reordering the members of ClientSettingDescriptor would shift these
  // values. The two options differ in their third and fourth values, to cover an absent and a
  // present text and both booleans.
  m.settings = {ClientSettingDescriptor{"sync",
                                        "Sync",
                                        "Keep notes in step",
                                        ClientSettingKind::choice,
                                        ClientValue::string("daily"),
                                        {ClientOption{"daily", "Daily", std::nullopt, true},
                                         ClientOption{"never", "Never", "Off", false}}}};
  m.techniques = {ClientTechnique::cli, ClientTechnique::URLs};
  m.presentationMetadata = {{"columns", ClientValue::number(1)},
                            {"resourceLayout", ClientValue::string("rankedApplications")}};
  m.adapterVersion = "0.4.0";
  // The nullopt is the third member, hostVersion, so this covers a build number that is present
  // while its version is absent.
  m.testedConfiguration =
      ClientTestedConfiguration{"3.2", "320", std::nullopt, "17", "2026-02-01"};
  return m;
}

TEST(ClientManifest, SurvivesWritingAndReading) {
  auto text = json::encode(sampleManifest(), json::Style::wire);
  ASSERT_TRUE(text);
  // The searched text ends in a comma, so it also requires that "columns" comes before the other
  // key and that the number is written as 1 without a fraction.
  EXPECT_NE(text->find(R"("presentationMetadata":{"columns":1,)"), std::string::npos) << *text;
  auto decoded = json::decode<ClientManifest>(*text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sampleManifest());
}

TEST(ClientManifest, AlwaysWritesItsCollectionsAndOnlyPresentOptionals) {
  ClientManifest bare = sampleManifest();
  bare.settings.clear();
  bare.techniques.clear();
  bare.presentationMetadata.clear();
  bare.adapterVersion.reset();
  bare.testedConfiguration.reset();
  auto value = json::toValue(bare).value();
  // Empty collections keep their keys because the reader requires most of them, settings and
  // techniques among them; the two absent optionals leave no key at all.
  EXPECT_EQ(value["settings"], json::Value::array());
  EXPECT_EQ(value["techniques"], json::Value::array());
  EXPECT_EQ(value["presentationMetadata"], json::Value::object());
  EXPECT_FALSE(value.contains("adapterVersion"));
  EXPECT_FALSE(value.contains("testedConfiguration"));
}

TEST(ClientManifest, ReadsWithoutPresentationMetadataAsAnEmptyMap) {
  // Runs once with the key removed and once with it set to null; both have to read as an empty
  // map.
  for (bool asNull : {false, true}) {
    auto value = json::toValue(sampleManifest()).value();
    if (asNull)
      value["presentationMetadata"] = nullptr;
    else
      value.erase("presentationMetadata");
    auto decoded = json::fromValue<ClientManifest>(value);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(decoded->presentationMetadata.empty());
    // Writing the decoded manifest brings the key back as {}, so the shorter form is read but not
    // reproduced.
    EXPECT_EQ(json::toValue(*decoded).value()["presentationMetadata"], json::Value::object());
  }
}

TEST(ClientManifest, TreatsCapabilitiesAndTechniquesAsSets) {
  auto value = json::toValue(sampleManifest()).value();
  // Holds the sample's elements in another order and with a repeat, which the sets take away
  // again.
  value["capabilities"] = {"volume", "demo", "volume"};
  value["techniques"] = {"URLs", "cli"};
  EXPECT_EQ(json::fromValue<ClientManifest>(value).value(), sampleManifest());
}

TEST(ClientManifest, RefusesMalformedDocuments) {
  struct Case {
    const char *name;
    // Changes a valid document in place; kind and detail then describe the error that reading it
    // must give.
    std::function<void(json::Value &)> edit;
    CodingFailure kind;
    // The whole text is compared, path included. "settings[0].options[1].isAvailable" leads to the
    // second option of the first setting. Rewording an error message or changing how paths are
    // built therefore breaks these rows.
    const char *detail;
  };
  // Unknown control ids are refused rather than skipped, and their path ends at
  // defaultAssignments, with the bad key named only in the message. In the last row techniques is
  // missing too, but surfaceStyle is read earlier and so is the one reported.
  const Case cases[] = {
      {"an unknown control id", [](json::Value &v) { v["defaultAssignments"]["acrylic6"] = {{"behaviorID", "x"}}; },
       CodingFailure::dataCorrupted, "defaultAssignments: Unknown control ID acrylic6"},
      {"a capitalised control id", [](json::Value &v) { v["defaultAssignments"] = {{"Command2", {{"behaviorID", "x"}}}}; },
       CodingFailure::dataCorrupted, "defaultAssignments: Unknown control ID Command2"},
      {"assignments as pairs", [](json::Value &v) { v["defaultAssignments"] = json::Value::array({json::Value::array({"dial0", {{"behaviorID", "x"}}})}); },
       CodingFailure::typeMismatch, "defaultAssignments: Expected an object but found an array instead"},
      {"no version policy", [](json::Value &v) { v.erase("versionPolicy"); },
       CodingFailure::keyNotFound, "versionPolicy: No value associated with key \"versionPolicy\""},
      {"a policy without versions", [](json::Value &v) { v["versionPolicy"] = json::Value::object(); },
       CodingFailure::keyNotFound, "versionPolicy.exactVersions: No value associated with key \"exactVersions\""},
      {"a setting without options", [](json::Value &v) { v["settings"][0].erase("options"); },
       CodingFailure::keyNotFound, "settings[0].options: No value associated with key \"options\""},
      {"an option without availability", [](json::Value &v) { v["settings"][0]["options"][1].erase("isAvailable"); },
       CodingFailure::keyNotFound, "settings[0].options[1].isAvailable: No value associated with key \"isAvailable\""},
      // Reading stops at the first failing key in field order.
      {"two failures", [](json::Value &v) { v["surfaceStyle"] = "grid"; v.erase("techniques"); },
       CodingFailure::dataCorrupted, "surfaceStyle: Cannot initialize from invalid value \"grid\""},
  };
  for (const auto &c : cases) {
    // Each row needs its own document, since the edit changes it.
    auto value = json::toValue(sampleManifest()).value();
    c.edit(value);
    auto decoded = json::fromValue<ClientManifest>(value);
    // Ends the test if decoding succeeds, because the next lines read the error.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
    EXPECT_EQ(decoded.error().detail, c.detail) << c.name;
  }
  // The counterpart to the refusals: an assignment map that is present but empty is accepted.
  auto empty = json::toValue(sampleManifest()).value();
  empty["defaultAssignments"] = json::Value::object();
  EXPECT_TRUE(json::fromValue<ClientManifest>(empty).value().defaultAssignments.empty());
}

// State

ClientStateSnapshot sampleSnapshot() {
  // The counters are set to values that only full unsigned 64-bit handling carries through, so any
  // test that round-trips this sample checks that as well.
  ClientStateSnapshot s;
  s.clientID = ClientID::mac();
  s.servicePhase = ClientServicePhase::ready;
  s.detail = "Mac controls ready";
  s.runtimeVersion = "14.5";
  // Filled by position. The date ends in 123 milliseconds, so coding that rounded to whole seconds
  // would break the round trip.
  s.resources = {ClientResource{"com.example.app",
                                "Example",
                                "Running",
                                vesk::core::dateFromMillisecondsSince1970(1767225600123.0),
                                ClientResourcePhase::completedUnread,
                                "dock",
                                "icon-1",
                                {{std::string(ClientResourceMetadataKey::dockIndex), "2"}}}};
  s.selectedResourceID = "com.example.app";
  // Equals 9223372036854775813, which is too large for a signed 64-bit integer and which a double
  // cannot hold exactly, so a detour through either type would change it.
  s.mappingRevision = (std::uint64_t{1} << 63) + 5;
  ClientBehaviorState volume;
  volume.behaviorID = "mac.systemVolume";
  volume.isAvailable = true;
  volume.isActive = false;
  volume.value = ClientValue::number(0.25);
  volume.displayValue = "25%";
  volume.range = ClosedRange{0, 1};
  // The map key repeats volume.behaviorID; the two have to be changed together.
  s.behaviorStates = {{"mac.systemVolume", volume}};
  s.sequence = std::numeric_limits<std::uint64_t>::max();
  return s;
}

TEST(ClientStateSnapshot, CountersRoundTripOverTheirWholeRange) {
  auto text = json::encode(sampleSnapshot(), json::Style::wire);
  ASSERT_TRUE(text);
  // Looks at the written digits themselves, so a sign, an exponent or a rounded value would be
  // noticed even if reading happened to undo it.
  EXPECT_NE(text->find(R"("mappingRevision":9223372036854775813)"), std::string::npos);
  EXPECT_NE(text->find(R"("sequence":18446744073709551615)"), std::string::npos);
  // A range travels as an array of its lower and upper bound, not as an object with named bounds.
  EXPECT_NE(text->find(R"("range":[0,1])"), std::string::npos);
  EXPECT_EQ(json::decode<ClientStateSnapshot>(*text).value(), sampleSnapshot());

  ClientStateSnapshot wrapped = sampleSnapshot();
  // Unsigned arithmetic wraps, so the maximum plus one is 0. Code that orders snapshots with a
  // plain less-than would take this later one for the oldest.
  ++wrapped.sequence;
  EXPECT_EQ(wrapped.sequence, 0u);
  EXPECT_NE(wrapped, sampleSnapshot());
}

TEST(ClientStateSnapshot, RefusesCountersThatAreMissingOrOutOfRange) {
  struct Case {
    const char *key;
    json::Value value; // null stands for a missing key
  };
  // The value 1.5 is refused rather than cut to 1, the text "1" is not converted, and
  // 18446744073709551616.0 is 2^64, one more than the largest counter.
  const Case cases[] = {
      {"sequence", nullptr},
      {"mappingRevision", nullptr},
      {"sequence", -1},
      {"sequence", 1.5},
      {"mappingRevision", 18446744073709551616.0},
      {"mappingRevision", "1"},
  };
  for (const auto &c : cases) {
    auto value = json::toValue(sampleSnapshot()).value();
    if (c.value.is_null())
      value.erase(c.key);
    else
      value[c.key] = c.value;
    auto decoded = json::fromValue<ClientStateSnapshot>(value);
    ASSERT_FALSE(decoded) << c.key << " = " << c.value.dump();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // error detail begins with the failing key.
    EXPECT_EQ(decoded.error().detail.rfind(c.key, 0), 0u) << decoded.error().detail;
  }
}

TEST(ClientStateSnapshot, WritesEmptyCollectionsAndReadsThemBack) {
  ClientStateSnapshot empty = sampleSnapshot();
  empty.resources = {};
  empty.behaviorStates.clear();
  auto value = json::toValue(empty).value();
  // An empty collection is written as [] or {}, so the reader can tell it from a missing key.
  EXPECT_EQ(value["resources"], json::Value::array());
  EXPECT_EQ(value["behaviorStates"], json::Value::object());
  EXPECT_EQ(json::fromValue<ClientStateSnapshot>(value).value(), empty);
}

TEST(ClientBehaviorState, RangesAreTwoOrderedBounds) {
  auto state = json::toValue(sampleSnapshot().behaviorStates.at("mac.systemVolume")).value();
  struct Case {
    json::Value range;
    bool accepted;
  };
  // Equal bounds make a valid range. Reversed bounds, one or three entries, text instead of a
  // number and the object form are refused.
  const Case cases[] = {
      {json::Value::array({1, 1}), true},   {json::Value::array({-2.5, 7}), true},
      {json::Value::array({1, 0}), false},  {json::Value::array({0}), false},
      {json::Value::array({0, 1, 2}), false}, {json::Value::array({"0", 1}), false},
      {json::Value::object({{"lowerBound", 0}, {"upperBound", 1}}), false},
  };
  for (const auto &c : cases) {
    // The one encoded state serves all rows, as each row overwrites the only key that differs.
    state["range"] = c.range;
    EXPECT_EQ(json::fromValue<ClientBehaviorState>(state).has_value(), c.accepted)
        << c.range.dump();
  }

  ClientBehaviorState inverted = sampleSnapshot().behaviorStates.at("mac.systemVolume");
  // An inverted range can be built in memory, as the bounds are not checked there; the check comes
  // when it is written, so it fails on the sending side already.
  inverted.range = ClosedRange{1, 0};
  EXPECT_FALSE(json::toValue(inverted));
}

TEST(ClientBehaviorState, ANullValueReadsAsNoValue) {
  auto state = json::toValue(sampleSnapshot().behaviorStates.at("mac.systemVolume")).value();
  // ClientValue could hold a null itself, but in an optional member null means absent, so the two
  // cannot be told apart after reading.
  state["value"] = nullptr;
  EXPECT_FALSE(json::fromValue<ClientBehaviorState>(state).value().value);
}

TEST(ClientResource, MetadataIsRequiredButMayBeEmpty) {
  auto resource = json::toValue(sampleSnapshot().resources[0]).value();
  resource["metadata"] = json::Value::object();
  EXPECT_TRUE(json::fromValue<ClientResource>(resource).value().metadata.empty());
  // With the key gone the same resource is refused, so a writer without metadata has to send {}.
  resource.erase("metadata");
  EXPECT_FALSE(json::fromValue<ClientResource>(resource));
}

TEST(ClientPhases, ResourcesMayBeUnknownButServicesMayNot) {
  // Resource phases have an enumerator of this name. Service phases have none, so the same text
  // fails to decode there.
  EXPECT_EQ(json::decode<ClientResourcePhase>("\"unknown\"").value(), ClientResourcePhase::unknown);
  EXPECT_EQ(json::decode<ClientResourcePhase>("\"completedUnread\"").value(),
            ClientResourcePhase::completedUnread);
  EXPECT_FALSE(json::decode<ClientServicePhase>("\"unknown\""));
}

// Actions

TEST(ClientInteraction, CarriesExactlyTheValuesItsTypeNeeds) {
  using T = ClientInteractionType;
  // NaN compares false with any bound, so the range test would refuse it even without the finite
  // check.
  const double nan = std::nan("");
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    ClientInteraction interaction;
    bool valid;
  };
  // The braces fill type, delta, x, y and optionID in that order, and an empty pair leaves an
  // optional absent. So {T::dial, 1, 0.5, {}, {}} is a dial of one step that also carries x, and
  // is refused for it. A dial by 0 passes, since only the presence of delta counts.
  const Case cases[] = {
      {"plain activate", ClientInteraction::activate(), true},
      {"activate with a delta", {T::activate, 1, {}, {}, {}}, false},
      {"release with an option", {T::release, {}, {}, {}, "a"}, false},
      {"joystick release with x", {T::joystickRelease, {}, 0.0, {}, {}}, false},
      {"dial by zero", {T::dial, 0, {}, {}, {}}, true},
      {"dial by the smallest step", {T::dial, std::numeric_limits<std::int64_t>::min(), {}, {}, {}}, true},
      {"dial without delta", {T::dial, {}, {}, {}, {}}, false},
      {"dial with delta and x", {T::dial, 1, 0.5, {}, {}}, false},
      {"select an option", {T::select, {}, {}, {}, "high"}, true},
      {"select an empty option", {T::select, {}, {}, {}, ""}, false},
      {"select nothing", {T::select, {}, {}, {}, {}}, false},
      {"joystick at the corner", {T::joystickMove, {}, 1.0, -1.0, {}}, true},
      {"joystick just outside", {T::joystickMove, {}, 1.0001, 0.0, {}}, false},
      {"joystick below -1", {T::joystickMove, {}, 0.0, -1.5, {}}, false},
      {"joystick with infinite y", {T::joystickMove, {}, 0.0, infinity, {}}, false},
      {"joystick with NaN x", {T::joystickMove, {}, nan, 0.0, {}}, false},
      {"joystick without y", {T::joystickMove, {}, 0.5, {}, {}}, false},
      {"joystick with a delta", {T::joystickMove, 1, 0.5, 0.5, {}}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.interaction.isValid(), c.valid) << c.name;
}

TEST(ClientAction, LimitsCountUserPerceivedCharacters) {
  const std::string combining = "e\u0301";       // one character, three bytes
  const std::string thumb = "\U0001F44D\U0001F3FD"; // one character, eight bytes
  struct Case {
    const char *name;
    std::string behaviorID;
    std::optional<std::string> targetID;
    bool valid;
  };
  // Lengths are counted in characters: 128 copies of the three-byte one are 384 bytes and pass,
  // and 4,096 of the eight-byte emoji are 32,768 bytes and pass as well. The rows with one
  // character too many fail. An empty text is allowed as a target but not as a behaviour.
  const Case cases[] = {
      {"128 letters", repeated("a", 128), std::nullopt, true},
      {"129 letters", repeated("a", 129), std::nullopt, false},
      {"empty behaviour", "", std::nullopt, false},
      {"128 combined characters", repeated(combining, 128), std::nullopt, true},
      {"129 combined characters", repeated(combining, 129), std::nullopt, false},
      {"128 emoji with modifiers", repeated(thumb, 128), std::nullopt, true},
      {"empty target", "composer.submit", "", true},
      {"4,096 character target", "composer.submit", repeated("é", 4096), true},
      {"4,097 character target", "composer.submit", repeated("é", 4097), false},
      {"4,096 emoji target", "composer.submit", repeated(thumb, 4096), true},
      {"4,097 letter target", "composer.submit", repeated("a", 4097), false},
  };
  for (const auto &c : cases) {
    // The interaction is a valid one, so the two texts alone decide the result.
    ClientAction action{ClientID::codex(), c.behaviorID, c.targetID, std::nullopt,
                        ClientInteraction::activate(), std::nullopt};
    EXPECT_EQ(action.isValid(), c.valid) << c.name;
  }
  // Both texts are within their limits here, so the refusal can come only from the dial that lacks
  // a delta.
  ClientAction badInteraction{ClientID::codex(), "composer.submit", std::nullopt, std::nullopt,
                              {ClientInteractionType::dial, {}, {}, {}, {}}, std::nullopt};
  EXPECT_FALSE(badInteraction.isValid());
}

TEST(ClientAction, AbsentOrNullOptionalsReadAsAbsent) {
  // Nulls stand both in the action and inside its interaction, to show that nested optionals are
  // read in the same way.
  auto decoded = json::decode<ClientAction>(
      R"({"clientID":"codex","behaviorID":"newTask","targetID":null,)"
      R"("expectedMappingRevision":null,"interaction":{"type":"activate","delta":null},"value":null})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, (ClientAction{ClientID::codex(), "newTask", std::nullopt, std::nullopt,
                                    ClientInteraction::activate(), std::nullopt}));
  // The nulls are not written back, and the keys come out in alphabetical order rather than in
  // that of the field list.
  EXPECT_EQ(*json::encode(*decoded, json::Style::plain),
            R"({"behaviorID":"newTask","clientID":"codex","interaction":{"type":"activate"}})");

  // A present null value is written as null, which reads back as no value.
  ClientAction withNull = *decoded;
  // An optional that holds a null value differs in memory from an empty one. Coding loses the
  // difference, so such an action is not equal to its decoded copy.
  withNull.value = ClientValue::null();
  auto text = json::encode(withNull, json::Style::plain);
  EXPECT_NE(text->find(R"("value":null)"), std::string::npos);
  EXPECT_FALSE(json::decode<ClientAction>(*text).value().value);
}

TEST(ClientAction, InvalidInteractionsStillDecode) {
  // Here x is out of range and y is missing, yet reading succeeds, because it checks types and not
  // meaning. A decoded action therefore has to pass isValid before it is acted on.
  auto decoded = json::decode<ClientRealtimeAction>(
      R"({"clientID":"mac","behaviorID":"mac.joystick.pointer","expectedMappingRevision":18446744073709551615,)"
      R"("interaction":{"type":"joystickMove","x":3}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->interaction.isValid());
  EXPECT_EQ(decoded->expectedMappingRevision, std::numeric_limits<std::uint64_t>::max());
}

TEST(ClientActionResult, RoundTripsWithFailureStateAndPreview) {
  ClientActionResult result;
  result.requestID = vesk::core::Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f").value();
  result.clientID = ClientID::codex();
  result.success = false;
  result.detail = "Another controller is using this client";
  result.failure = ClientActionFailure::controllerBusy;
  result.resultingState = sampleSnapshot();
  // The date lies half a millisecond past a whole one, which gives the round trip a fraction to
  // carry.
  result.taskPreview = AgentTaskPreview{"thread-1", "Fix the build", "Done.",
                                        vesk::core::dateFromMillisecondsSince1970(1000.5),
                                        std::nullopt};
  auto value = json::toValue(result).value();
  EXPECT_EQ(value["failure"], "controllerBusy");
  // Parsed from lower case above but written in upper case, so ids are best compared as Uuid
  // values and not as text.
  EXPECT_EQ(value["requestID"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(json::fromValue<ClientActionResult>(value).value(), result);

  // An unknown code fails the whole result instead of reading as no failure, so a reader that
  // lacks a newly added code cannot read results that carry it.
  value["failure"] = "busy";
  auto refused = json::fromValue<ClientActionResult>(value);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CodingFailure::dataCorrupted);
}

TEST(ClientActionFailure, IsAnErrorValueWithAStableCode) {
  // The message joins the sentence from describe and the given detail with a colon, so rewording
  // that sentence breaks this test.
  ClientActionError error(ClientActionFailure::unknownClient, "No Host adapter is registered for x");
  EXPECT_EQ(error.message(),
            "The client is not registered on the host: No Host adapter is registered for x");
  // In JSON the failure is the name from enumNames, which stays the same when the sentence is
  // reworded.
  EXPECT_EQ(*json::encode(ClientActionFailure::messagePreviewUnavailable, json::Style::plain),
            "\"messagePreviewUnavailable\"");
}

TEST(AgentTaskPreview, WritesOnlyTheDatesItHas) {
  AgentTaskPreview preview{"session-7", "Plan", "Working on it", std::nullopt, std::nullopt};
  EXPECT_EQ(*json::encode(preview, json::Style::plain),
            R"({"latestAssistantMessage":"Working on it","taskID":"session-7","title":"Plan"})");
  EXPECT_EQ(json::decode<AgentTaskPreview>(*json::encode(preview, json::Style::plain)).value(),
            preview);

  preview.turnStartedAt = vesk::core::dateFromMillisecondsSince1970(1767225600000.0);
  auto running = json::toValue(preview).value();
  // A date is coded as a number of milliseconds since 1970, while the completion date is still
  // absent and leaves no key.
  EXPECT_EQ(running["turnStartedAt"], 1767225600000);
  EXPECT_FALSE(running.contains("turnCompletedAt"));

  AgentTaskPreview other = preview;
  other.latestAssistantMessage = "Finished";
  EXPECT_NE(other, preview);
  // The id stays the same when the message changes, so a preview with newer text can be matched to
  // the older one although the two are unequal.
  EXPECT_EQ(other.id(), preview.id());

  // The first text lacks the message, which is required. In the second the date is text, which
  // fails the whole preview rather than leaving the date absent.
  EXPECT_FALSE(json::decode<AgentTaskPreview>(R"({"taskID":"a","title":"b"})"));
  EXPECT_FALSE(json::decode<AgentTaskPreview>(
      R"({"taskID":"a","title":"b","latestAssistantMessage":"c","turnStartedAt":"today"})"));
}

TEST(ClientAsset, DataRoundTripsByteForByte) {
  std::vector<std::uint8_t> bytes;
  // Runs from 255 down to 0, so all byte values occur, among them 0, which would cut the data
  // short if it were handled as a C string.
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<std::uint8_t>(255 - i));
  ClientAsset asset{ClientID::mac(), "icon-1", "image/png", vesk::core::Data(bytes)};
  auto text = json::encode(asset, json::Style::wire);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::decode<ClientAsset>(*text).value(), asset);
  EXPECT_EQ(json::decode<ClientAssetRequest>(R"({"clientID":"mac","token":"icon-1"})").value(),
            (ClientAssetRequest{ClientID::mac(), "icon-1"}));
}

} // namespace
