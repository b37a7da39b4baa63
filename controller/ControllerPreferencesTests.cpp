// The controller's preferences: the tolerant reader over documents of every
// stored version, the writer, and the operations.

#include <gtest/gtest.h>

#include "controller/ControllerPreferences.h"
#include "core/JsonCoding.h"
#include "domain/ControlDefaults.h"

namespace vesk::controller {
namespace {

using domain::ControlBehaviorAssignment;
using domain::ControlID;
using domain::JoystickDirection;

// Builds an expected record as the defaults plus one change, so a test states only what differs.
// The fixed parameter type is what lets callers pass lambdas taking auto &.
ControllerPreferences defaultsWith(const std::function<void(ControllerPreferences &)> &change) {
  auto preferences = ControllerPreferences::defaultPreferences();
  change(preferences);
  return preferences;
}

// Pins the built-in values that the other tests build on through defaultPreferences and
// defaultsWith.
TEST(ControllerPreferences, TheDefaultsAndTheBuiltInAssignments) {
  auto defaults = ControllerPreferences::defaultPreferences();
  EXPECT_EQ(defaults.version, 25);
  EXPECT_EQ(defaults.acrylicSlotAssignments, domain::defaultAcrylicSlotAssignments());
  // Four of the directions have a default command; press has none and is therefore absent from the
  // map, not mapped to an empty string.
  EXPECT_EQ(defaults.joystickAssignments.size(), 4u);
  EXPECT_FALSE(defaults.joystickAssignments.contains(JoystickDirection::press));
  EXPECT_EQ(defaults.mechanicalSoundVolume, 0.82);
  // Neither built-in assignment carries a symbol override, as the one-argument constructor shows.
  EXPECT_EQ(ControlDefaults::localAssignments(),
            (std::map<ControlID, ControlBehaviorAssignment>{{ControlID::dial0, ControlBehaviorAssignment("local.dial")},
                                                            {ControlID::joystick0,
                                                             ControlBehaviorAssignment("local.joystick")}}));
  EXPECT_EQ(domain::title(JoystickDirection::press), "Press");
  EXPECT_EQ(domain::defaultCommandID(JoystickDirection::left), "navigateBack");
  // No command is reported as an empty optional, which is why press is missing from the map above.
  EXPECT_FALSE(domain::defaultCommandID(JoystickDirection::press));
}

// Cases sit on both sides of each version bound, such as 15 and 16 or 13 and 14, so moving a bound
// by one breaks a case.
TEST(ControllerPreferences, TheReaderUpgradesEachStoredVersion) {
  struct Case {
    const char *name;
    const char *document;
    // A whole record, so each case also checks that the fields it does not mention kept their
    // defaults and that version became the current one.
    ControllerPreferences expected;
  };
  // An assignment map for the dial alone, without a symbol override.
  const auto dial = [](const char *behavior) {
    return std::map<ControlID, ControlBehaviorAssignment>{{ControlID::dial0, ControlBehaviorAssignment(behavior)}};
  };
  const std::vector<Case> cases = {
      {"an empty document is the defaults", "{}", ControllerPreferences::defaultPreferences()},
      {"null keeps the default", R"({"version":null,"hapticIntensity":null,"focusWithSingleTap":null})",
       ControllerPreferences::defaultPreferences()},
      {"25 keeps a single tap off", R"({"version":25,"focusWithSingleTap":false})",
       defaultsWith([](auto &p) { p.focusWithSingleTap = false; })},
      {"6 forces it on", R"({"version":6,"focusWithSingleTap":false})", ControllerPreferences::defaultPreferences()},
      {"15 reads no slot settings",
       R"({"version":15,"acrylicSlotMode":"pinned","controlAssignments":["dial0",{"behaviorID":"settings.model"}],)"
       R"("acrylicSlotAssignments":{"0":4},"joystickAssignments":["up","x"]})",
       ControllerPreferences::defaultPreferences()},
      {"16 reads them",
       R"({"version":16,"acrylicSlotMode":"pinned","controlAssignments":["dial0",{"behaviorID":"settings.model"}],)"
       R"("acrylicSlotAssignments":{"0":4},"joystickAssignments":["up","x"]})",
       defaultsWith([&](auto &p) {
         // The same document as in the case before apart from its version, so only the bound at 16
         // can explain the different result.
         p.acrylicSlotMode = AcrylicSlotMode::pinned;
         p.controlAssignments = dial("settings.model");
         // The default slot entries are gone: a stored map replaces the default and does not add
         // to it.
         p.acrylicSlotAssignments = {{0, 4}};
         // Likewise the other three default directions disappear when only "up" is stored.
         p.joystickAssignments = {{JoystickDirection::up, "x"}};
       })},
      {"the older icon key alone", R"({"agentStatusIconsEnabled":false})",
       defaultsWith([](auto &p) { p.acrylicStatusIconsEnabled = false; })},
      {"the newer icon key wins", R"({"agentStatusIconsEnabled":false,"acrylicStatusIconsEnabled":true})",
       ControllerPreferences::defaultPreferences()},
      {"13 moves helper assignments and lays them out custom",
       R"({"version":13,"macAppAssignmentsByHelper":{"H":{"0":"com.a","2":"com.b"}},)"
       R"("macApplicationLayoutModeByHost":{"K":"recent"}})",
       defaultsWith([](auto &p) {
         // The content of the older helper key lands in the per-host map, with the slot texts "0"
         // and "2" turned into integers.
         p.macAppAssignmentsByHost = {{"H", {{0, "com.a"}, {2, "com.b"}}}};
         // "H" has assignments but no stored layout and gets custom. "K" has a stored layout and
         // no assignments, so the upgrade does not visit it.
         p.macApplicationLayoutModeByHost = {{"H", MacApplicationLayoutMode::custom},
                                             {"K", MacApplicationLayoutMode::recent}};
       })},
      {"14 gives no layout", R"({"version":14,"macAppAssignmentsByHelper":{"H":{"0":"com.a"}}})",
       defaultsWith([](auto &p) { p.macAppAssignmentsByHost = {{"H", {{0, "com.a"}}}}; })},
      {"13 keeps a layout it has", R"({"version":13,"macAppAssignmentsByHost":{"H":{}},)"
                                   R"("macApplicationLayoutModeByHost":{"H":"dock"}})",
       defaultsWith([](auto &p) {
         // A host with an empty slot map still counts as one with assignments, so the upgrade
         // visits it and has to leave its stored dock alone.
         p.macAppAssignmentsByHost = {{"H", {}}};
         p.macApplicationLayoutModeByHost = {{"H", MacApplicationLayoutMode::dock}};
       })},
      {"21 reads no dial function", R"({"version":21,"dialFunction":"model"})",
       ControllerPreferences::defaultPreferences()},
      {"20 reads it", R"({"version":20,"dialFunction":"model"})",
       defaultsWith([](auto &p) { p.legacyDialFunction = "model"; })},
      {"25 reads it back", R"({"version":25,"dialFunction":"model"})",
       defaultsWith([](auto &p) { p.legacyDialFunction = "model"; })},
      {"no version is 1", R"({"acrylicSlotMode":"pinned","focusWithSingleTap":false,"dialFunction":"volume"})",
       defaultsWith([](auto &p) { p.legacyDialFunction = "volume"; })},
      {"a signed key", R"({"version":16,"acrylicSlotAssignments":{"+1":2,"-3":4}})",
       defaultsWith([](auto &p) { p.acrylicSlotAssignments = {{1, 2}, {-3, 4}}; })},
      {"a repeated key takes its later value", R"({"version":16,"joystickAssignments":["up","a","left","b","up","c"]})",
       defaultsWith([](auto &p) {
         // The later "c" replaces "a" for up, although another direction stands between the two.
         p.joystickAssignments = {{JoystickDirection::up, "c"}, {JoystickDirection::left, "b"}};
       })},
      {"a bad mode that is not read", R"({"version":15,"acrylicSlotMode":"everything"})",
       ControllerPreferences::defaultPreferences()},
      {"the legacy microphone and the sounds",
       R"({"microphoneInputDeviceID":"mic-1","mechanicalSoundVolume":1.5,"hapticIntensity":-2,"hapticsEnabled":false})",
       defaultsWith([](auto &p) {
         // The id stays in the legacy field, since a document names no host to give it to.
         p.legacyMicrophoneInputDeviceID = "mic-1";
         // Both numbers, 1.5 and -2, are kept as stored: the reader applies no range.
         p.mechanicalSoundVolume = 1.5;
         p.hapticIntensity = -2;
         p.hapticsEnabled = false;
       })},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    auto decoded = json::decode<ControllerPreferences>(test.document);
    // Stops the whole test at the first document that fails to decode, because the comparison
    // below needs a value.
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, test.expected);
  }
}

// Covers wrong JSON types, unknown enumeration names, arrays with an odd number of elements and
// integer keys that are not decimal. The document with version 3 shows that the single tap value
// is type-checked even though the upgrade then overrides it. The key 9223372036854775808 is one
// above the largest 64-bit integer.
TEST(ControllerPreferences, AKeyReadWithTheWrongTypeFailsTheWholeRead) {
  const char *documents[] = {
      R"({"version":"25"})",
      R"({"version":2.5})",
      R"({"version":25,"controlAssignments":["dial0"]})",
      R"({"version":25,"joystickAssignments":["up","a","down"]})",
      R"({"version":25,"macJoystickMode":"mouse"})",
      R"({"version":25,"acrylicSlotMode":"everything"})",
      R"({"version":25,"controlAssignments":["dial9",{"behaviorID":"a"}]})",
      R"({"version":25,"joystickAssignments":["up",3]})",
      R"({"version":25,"acrylicSlotAssignments":{"x":1}})",
      R"({"version":25,"acrylicSlotAssignments":{"1.5":1}})",
      R"({"version":25,"acrylicSlotAssignments":{"+":1}})",
      R"({"version":25,"acrylicSlotAssignments":{"9223372036854775808":1}})",
      R"({"version":25,"acrylicSlotAssignments":{" 1":1}})",
      R"({"macAppAssignmentsByHost":{"H":{"one":"com.a"}}})",
      R"({"macAppAssignmentsByHelper":{"H":[]}})",
      R"({"focusWithSingleTap":"yes","version":3})",
      R"({"microphoneInputDeviceID":7})",
      R"({"version":20,"dialFunction":false})",
      R"({"hapticIntensity":"high"})",
      R"([])",
  };
  for (const char *document : documents)
    EXPECT_FALSE(json::decode<ControllerPreferences>(document)) << document;
  // Read only from version 16 on, or only without the newer key.
  EXPECT_TRUE(json::decode<ControllerPreferences>(R"({"version":15,"controlAssignments":["odd"]})"));
  // The newer icon key is present, so the number under the older one is never looked at.
  EXPECT_TRUE(json::decode<ControllerPreferences>(R"({"acrylicStatusIconsEnabled":true,"agentStatusIconsEnabled":3})"));
  // Version 22 lies in the range 21 to 24, where the dial function is not read; the same value at
  // version 20 fails above.
  EXPECT_TRUE(json::decode<ControllerPreferences>(R"({"version":22,"dialFunction":false})"));
  // Both ends of the 64-bit range are valid keys. The lower one is the only key allowed a
  // magnitude of 9223372036854775808.
  auto extreme = json::decode<ControllerPreferences>(
      R"({"version":25,"acrylicSlotAssignments":{"-9223372036854775808":1,"9223372036854775807":2}})");
  ASSERT_TRUE(extreme);
  EXPECT_EQ(extreme->acrylicSlotAssignments,
            (std::map<std::int64_t, std::int64_t>{{INT64_MIN, 1}, {INT64_MAX, 2}}));
}

// First checks the JSON form of single fields, then takes an old document through decode, encode,
// decode and migration to show that the waiting values survive a save.
TEST(ControllerPreferences, TheWriterWritesTheCurrentVersionAndTheWaitingLegacyValues) {
  auto preferences = defaultsWith([](auto &p) {
    // A stale number on purpose: the writer has to put out 25 regardless.
    p.version = 3;
    p.controlAssignments = {{ControlID::dial0, ControlBehaviorAssignment("settings.model", "dial.high")}};
    p.macAppAssignmentsByHost = {{"H", {{1, "com.a"}}}};
  });
  auto written = json::toValue(preferences);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["version"], 25);
  // Key and value are neighbours in one array, not members of an object, because the map is keyed
  // by an enumeration.
  EXPECT_EQ((*written)["controlAssignments"],
            json::Value::parse(R"(["dial0",{"behaviorID":"settings.model","symbolOverride":"dial.high"}])"));
  // The pairs follow the map's key order, so this also pins the order of the enumerators: up,
  // right, down, left.
  EXPECT_EQ((*written)["joystickAssignments"],
            json::Value::parse(R"(["up","composer.togglePlanMode","right","navigateForward","down","toggleSidebar",)"
                               R"("left","navigateBack"])"));
  // The integer keys become text, and the default gives positions 0 to 5 the slots 1 to 6.
  EXPECT_EQ((*written)["acrylicSlotAssignments"], json::Value::parse(R"({"0":1,"1":2,"2":3,"3":4,"4":5,"5":6})"));
  EXPECT_EQ((*written)["macAppAssignmentsByHost"], json::Value::parse(R"({"H":{"1":"com.a"}})"));
  // An unset legacy value has no key at all, not a null.
  EXPECT_FALSE(written->contains("microphoneInputDeviceID"));
  EXPECT_FALSE(written->contains("dialFunction"));
  EXPECT_EQ(written->size(), 17u); // "microphoneInputDeviceID" and "dialFunction" only while set

  // The legacy microphone and dial function stay until migrated.
  auto legacy = json::decode<ControllerPreferences>(
      R"({"version":20,"dialFunction":"reasoning","microphoneInputDeviceID":"mic-1",)"
      R"("controlAssignments":["dial0",{"behaviorID":"local.dial","symbolOverride":"knob"}]})");
  ASSERT_TRUE(legacy);
  // This save takes place before any migration, the moment at which the old choices could get
  // lost.
  auto text = json::encode(*legacy, json::Style::plain);
  ASSERT_TRUE(text);
  auto again = json::decode<ControllerPreferences>(*text);
  ASSERT_TRUE(again);
  // The text now says version 25, so this holds only because the reader accepts a dial function at
  // the current version as well as up to 20.
  EXPECT_EQ(*again, *legacy);
  EXPECT_EQ(again->legacyDialFunction, "reasoning");
  EXPECT_EQ(again->legacyMicrophoneInputDeviceID, "mic-1");
  // The set names just the one behaviour that "reasoning" maps to, which is enough for the
  // assignment to be made.
  EXPECT_TRUE(again->migrateLegacyDialFunction({"settings.reasoning"}, std::nullopt));
  // The behaviour changes from "local.dial", while the symbol "knob" of the old assignment is
  // carried over.
  EXPECT_EQ(again->controlAssignments.at(ControlID::dial0), ControlBehaviorAssignment("settings.reasoning", "knob"));
  EXPECT_FALSE(again->legacyDialFunction);
  // Once migrated, the next save no longer holds the old choice, so a later read cannot apply it
  // again.
  auto migrated = json::toValue(*again);
  ASSERT_TRUE(migrated);
  EXPECT_FALSE(migrated->contains("dialFunction"));
}

// Each case starts with the dial assigned, so an unknown behaviour must leave that assignment in
// place and not remove it.
TEST(ControllerPreferences, TheDialMigrationAssignsOnlyKnownBehaviours) {
  struct Case {
    const char *legacy;
    std::optional<std::string> tactile;
    std::optional<ControlBehaviorAssignment> expectedDial;
  };
  // Leaves out "mac.systemVolume" deliberately, so that "volume" is a recognized name whose
  // behaviour is unknown.
  const std::set<std::string> known = {"settings.model", "haptics.detents"};
  // Its symbol override tells a replaced behaviour with the symbol kept apart from a fresh
  // assignment.
  const ControlBehaviorAssignment before("local.dial", "dial");
  const std::vector<Case> cases = {
      {"model", std::nullopt, ControlBehaviorAssignment("settings.model", "dial")},
      {"volume", std::nullopt, before},     // "mac.systemVolume" is not known
      {"tactileDetents", std::nullopt, before}, // nothing to assign without the argument
      {"tactileDetents", "haptics.detents", ControlBehaviorAssignment("haptics.detents", "dial")},
      {"something", "haptics.detents", before},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.legacy);
    auto preferences = defaultsWith([&](auto &p) {
      p.legacyDialFunction = test.legacy;
      p.controlAssignments = {{ControlID::dial0, before}};
    });
    // True for each case, including those that assign nothing, because the legacy value was used
    // up.
    EXPECT_TRUE(preferences.migrateLegacyDialFunction(known, test.tactile));
    EXPECT_FALSE(preferences.legacyDialFunction);
    EXPECT_EQ(preferences.controlAssignments.at(ControlID::dial0), test.expectedDial);
  }
  // With no legacy value waiting, the call reports that it did nothing.
  auto none = ControllerPreferences::defaultPreferences();
  EXPECT_FALSE(none.migrateLegacyDialFunction(known, std::nullopt));
  // The dial has no assignment here, so there is no symbol to keep and the new one has none.
  auto fresh = defaultsWith([](auto &p) { p.legacyDialFunction = "model"; });
  EXPECT_TRUE(fresh.migrateLegacyDialFunction(known, std::nullopt));
  EXPECT_EQ(fresh.controlAssignments.at(ControlID::dial0), ControlBehaviorAssignment("settings.model"));
}

// One record goes through all the steps, and later checks depend on what earlier ones stored, so
// the order matters.
TEST(ControllerPreferences, AssignmentsAndPerHostChoices) {
  auto preferences = ControllerPreferences::defaultPreferences();
  domain::ControlBehaviorDescriptor descriptor;
  descriptor.id = "composer.submit";
  descriptor.keycap = "⏎";
  // Comes before any assignment, to show that an override does not create an entry for the
  // control.
  preferences.setSymbolOverride("star", ControlID::wide0);
  EXPECT_TRUE(preferences.controlAssignments.empty());
  preferences.assign(descriptor, ControlID::wide0);
  EXPECT_EQ(preferences.controlAssignments.at(ControlID::wide0), ControlBehaviorAssignment("composer.submit", "⏎"));
  // Clearing the override leaves the behaviour that assign stored.
  preferences.setSymbolOverride(std::nullopt, ControlID::wide0);
  EXPECT_EQ(preferences.controlAssignments.at(ControlID::wide0), ControlBehaviorAssignment("composer.submit"));
  // Emptied first, so that the comparison after the reset proves the default commands were put
  // back.
  preferences.joystickAssignments.clear();
  preferences.resetAssignments(ControlDefaults::localAssignments());
  EXPECT_EQ(preferences.controlAssignments, ControlDefaults::localAssignments());
  EXPECT_EQ(preferences.joystickAssignments, ControlDefaults::joystickAssignments());

  // Neither a missing host nor a host without an entry is an error; each getter has its own
  // fallback.
  EXPECT_EQ(preferences.microphoneInputDeviceID(std::nullopt), "system-default");
  EXPECT_EQ(preferences.macApplicationLayoutMode("H"), MacApplicationLayoutMode::dock);
  preferences.setMicrophoneInputDeviceID("mic-2", "H");
  preferences.setMacApplicationLayoutMode(MacApplicationLayoutMode::recent, "H");
  // The second host is there for the last check, which shows that removing "H" does not touch it.
  preferences.setMacApplicationLayoutMode(MacApplicationLayoutMode::custom, "K");
  preferences.macAppAssignmentsByHost["H"] = {{0, "com.a"}};
  EXPECT_EQ(preferences.microphoneInputDeviceID("H"), "mic-2");
  EXPECT_EQ(preferences.macApplicationLayoutMode("H"), MacApplicationLayoutMode::recent);

  // The legacy microphone waits for a host, and never replaces a choice.
  preferences.legacyMicrophoneInputDeviceID = "old-mic";
  // Without a host the legacy id has nowhere to go, so it must still be waiting afterwards.
  preferences.migrateLegacyMicrophoneInputDevice(std::nullopt);
  EXPECT_EQ(preferences.legacyMicrophoneInputDeviceID, "old-mic");
  // "H" already chose "mic-2", so its entry stays and the legacy id is dropped all the same.
  preferences.migrateLegacyMicrophoneInputDevice("H");
  EXPECT_EQ(preferences.microphoneInputDeviceID("H"), "mic-2");
  EXPECT_FALSE(preferences.legacyMicrophoneInputDeviceID);
  // Set again, because the call for "H" used it up.
  preferences.legacyMicrophoneInputDeviceID = "old-mic";
  // "K" has a layout but no microphone entry, so this time the id is moved.
  preferences.migrateLegacyMicrophoneInputDevice("K");
  EXPECT_EQ(preferences.microphoneInputDeviceID("K"), "old-mic");

  // "H" has an entry in all three per-host maps by now, so the checks below would notice one that
  // was left behind.
  preferences.removeHostPreferences("H");
  EXPECT_FALSE(preferences.macAppAssignmentsByHost.contains("H"));
  // With the entries gone, the getters answer with their fallbacks again.
  EXPECT_EQ(preferences.microphoneInputDeviceID("H"), "system-default");
  EXPECT_EQ(preferences.macApplicationLayoutMode("H"), MacApplicationLayoutMode::dock);
  EXPECT_EQ(preferences.macApplicationLayoutMode("K"), MacApplicationLayoutMode::custom);
}

} // namespace
} // namespace vesk::controller
