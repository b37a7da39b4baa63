/*
 * Holds the built-in client catalogue to a hand-written JSON fixture and to its own rules. The
 * fixture, found through the VESK_SOURCE_DIR environment variable, is compared both ways: the
 * catalogue is encoded and matched as JSON, then the fixture is decoded and matched as values. The
 * other tests read the catalogue directly and cover default assignments, ids that must be absent,
 * the independence of copies, first use from several threads and slot behaviours for a given word.
 */
#include "domain/BuiltInClientManifests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "core/JsonCoding.h"
#include "test_support/Files.h"

namespace {

using namespace vesk::domain;
namespace json = vesk::json;

// Arrays that stand for sets carry no order; sorting them on both sides
// lets the catalogue be compared with the fixture as plain JSON.
json::Value withSetsSorted(json::Value value) {
  // An array under any other key keeps its order, so a reordering there still counts as a
  // difference.
  static const std::set<std::string> setKeys = {"capabilities", "techniques",
                                                "compatibleControlTypes", "exactVersions"};
  if (value.is_array()) {
    for (auto &item : value)
      item = withSetsSorted(std::move(item));
  } else if (value.is_object()) {
    for (auto &[key, item] : value.items()) {
      // The item is normalised before its own array is sorted, so elements that themselves contain
      // sets are ordered by their final form.
      item = withSetsSorted(std::move(item));
      if (setKeys.contains(key) && item.is_array())
        std::sort(item.begin(), item.end());
    }
  }
  return value;
}

// Failures are recorded with ADD_FAILURE, because GoogleTest's ASSERT macros work only in
// functions returning void. The test therefore goes on with a null value, and the caller has to
// check what it got.
json::Value fixture(const std::string &name) {
  const char *root = std::getenv("VESK_SOURCE_DIR");
  if (!root) {
    ADD_FAILURE() << "VESK_SOURCE_DIR is not set; run the tests through ctest";
    return nullptr;
  }
  auto path = std::filesystem::path(root) / "domain" / "testdata" / name;
  auto text = vesk::testing::readWholeFile(path);
  if (text.empty()) {
    ADD_FAILURE() << "cannot read " << path;
    return nullptr;
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message();
    return nullptr;
  }
  return *parsed;
}

TEST(BuiltInClientManifests, EncodeExactlyAsTheHandWrittenCatalogue) {
  json::Value expected = fixture("BuiltInClientManifests.json");
  // Also stops the test when fixture() gave back null, before anything is indexed.
  ASSERT_TRUE(expected.is_array());
  auto encoded = json::toValue(BuiltInClientManifests::all());
  ASSERT_TRUE(encoded) << encoded.error().message();
  ASSERT_EQ(encoded->size(), expected.size());
  // Manifests are paired by position, so their order in the catalogue is checked too; sorting
  // happens only inside each one.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    json::Value actual = withSetsSorted((*encoded)[i]);
    json::Value wanted = withSetsSorted(expected[i]);
    EXPECT_EQ(actual, wanted) << "manifest " << wanted.value("id", "?")
                              << " differs: " << json::Value::diff(wanted, actual).dump();
  }

  // The fixture also reads back into the same values.
  auto decoded = json::fromValue<std::vector<ClientManifest>>(expected);
  // The fixture is decoded in its file order, since withSetsSorted worked on copies of its
  // elements.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, BuiltInClientManifests::all());
}

TEST(BuiltInClientManifests, EveryDefaultAssignmentNamesAFittingBehaviourOfItsOwnManifest) {
  for (const auto &manifest : BuiltInClientManifests::all()) {
    SCOPED_TRACE(manifest.id.rawValue);
    std::set<std::string> ids;
    for (const auto &behavior : manifest.behaviors)
      EXPECT_TRUE(ids.insert(behavior.id).second) << "repeated behaviour " << behavior.id;
    for (const auto &[control, assignment] : manifest.defaultAssignments) {
      const auto *behavior = manifest.behavior(assignment.behaviorID);
      // Fatal, because the next check dereferences the pointer.
      ASSERT_NE(behavior, nullptr) << rawValue(control) << " names " << assignment.behaviorID;
      EXPECT_TRUE(behavior->compatibleControlTypes.contains(controlType(control)))
          << rawValue(control) << " cannot carry " << assignment.behaviorID;
    }
  }
}

TEST(BuiltInClientManifests, RealtimeJoystickBehavioursStayOutOfEveryManifest) {
  // The realtime route does not consult the manifest, so these ids are
  // deliberately not advertised.
  for (const auto &manifest : BuiltInClientManifests::all())
    for (const char *id : {"mac.joystick.pointer", "mac.joystick.scroll", "mac.joystick.arrows"})
      EXPECT_EQ(manifest.behavior(id), nullptr) << manifest.id.rawValue << " lists " << id;
}

TEST(BuiltInClientManifests, ReadersGetCopiesThatDoNotChangeTheCatalogue) {
  ClientManifest codex = BuiltInClientManifests::codex();
  codex.testedConfiguration = ClientTestedConfiguration{"26.1", std::nullopt, std::nullopt,
                                                        std::nullopt, "2026-01-02"};
  codex.behaviors.clear();
  auto descriptor = BuiltInClientManifests::dictationBehavior();
  descriptor.title = "Changed";

  EXPECT_FALSE(BuiltInClientManifests::codex().testedConfiguration);
  // This count has to be updated together with the fixture whenever Codex gains or loses a
  // behaviour.
  EXPECT_EQ(BuiltInClientManifests::codex().behaviors.size(), 21u);
  EXPECT_EQ(BuiltInClientManifests::dictationBehavior().title, "Dictation");
}

TEST(BuiltInClientManifests, ConcurrentFirstUsesSeeOneCatalogue) {
  // Each test runs in a process of its own, so these are the first uses.
  std::vector<std::vector<ClientManifest>> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the outer vector is not resized while they run,
  // so no lock is needed. The joins below must come before any element is read.
  for (auto &slot : seen)
    threads.emplace_back([&slot] { slot = BuiltInClientManifests::all(); });
  for (auto &thread : threads)
    thread.join();
  for (const auto &manifests : seen)
    EXPECT_EQ(manifests, seen.front());
  EXPECT_EQ(seen.front().size(), 4u);
}

TEST(BuiltInClientManifests, SlotBehavioursAreMadeForAnyKindWord) {
  auto slots = BuiltInClientManifests::slotBehaviors("Übung");
  ASSERT_EQ(slots.size(), 6u);
  EXPECT_EQ(slots[5].id, "client.slot.5");
  // Index 5 gives id 5 but title number 6. The description uses the kind word in lower case, and
  // the leading Ü shows that this must work beyond ASCII letters.
  EXPECT_EQ(slots[5].title, "Übung slot 6");
  EXPECT_EQ(slots[5].description, "Show and activate übung slot 6.");
}

} // namespace
