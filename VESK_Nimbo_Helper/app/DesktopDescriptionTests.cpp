/*
 * Feeds JSON texts to the decoder and compares whole values field by field, then goes through the
 * loader with a missing file and a small real one, so that a text refused for its content and a
 * file that cannot be read stay two different failures.
 */
#include "VESK_Nimbo_Helper/app/DesktopDescription.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

TEST(DesktopDescription, ReadsTheDescribedDesktopAndRefusesWhatCannotBeSetUp) {
  // The extra "unknown" key is there on purpose: keys the description does not have must not make
  // it fail.
  auto full = decodeDesktopDescription(
      R"({"accessibilityTrusted": false, "audio": {"volume": 0.25, "muted": true},
          "applications": [{"bundleIdentifier": "com.example.chat", "name": "Chat"}],
          "frontmost": "com.example.chat", "unknown": 1,
          "installedApplications": [{"location": "/Applications/Cursor.app", "bundleFolder": "/tmp/x/Cursor.app"}]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->accessibilityTrusted, false);
  EXPECT_EQ(full->audio, (DesktopDescriptionAudio{0.25, true}));
  EXPECT_EQ(full->applications,
            (std::vector<DesktopDescriptionApplication>{{"com.example.chat", "Chat"}}));
  EXPECT_EQ(full->frontmost, "com.example.chat");
  EXPECT_EQ(full->installedApplications, (std::vector<DesktopDescriptionInstalledApplication>{
                                             {"/Applications/Cursor.app", "/tmp/x/Cursor.app"}}));
  // With no keys at all, each optional stays empty, which equals a default-made description.
  EXPECT_EQ(*decodeDesktopDescription("{}"), DesktopDescription{});

  // Each text breaks one rule. The padded one is well-formed and its key would be ignored, so only
  // its length, 65536 letters plus the JSON around them, gets it refused.
  const std::string refused[] = {
      "",
      "[]",
      "{\"audio\": {\"volume\": 1.5}}",
      "{\"audio\": {\"volume\": -0.1}}",
      "{\"applications\": [{\"name\": \"No id\"}]}",
      "{\"frontmost\": \"com.example.absent\"}",
      "{\"applications\": [{\"bundleIdentifier\": \"a\", \"name\": \"A\"}], \"frontmost\": \"b\"}",
      R"({"installedApplications": [{"location": "/Applications/Cursor.app", "bundleFolder": "Cursor.app"}]})",
      R"({"installedApplications": [{"location": "", "bundleFolder": "/tmp/Cursor.app"}]})",
      "{\"padding\": \"" + std::string(maximumDesktopDescriptionBytes, 'x') + "\"}",
  };
  for (const auto &text : refused) {
    auto description = decodeDesktopDescription(text);
    // Cut to 80 characters so that a failure does not print the padded text whole.
    ASSERT_FALSE(description) << text.substr(0, 80);
    EXPECT_EQ(description.error().kind, DesktopDescriptionFailure::invalid);
  }

  vesk::testing::TemporaryDirectory folder;
  EXPECT_EQ(loadDesktopDescription(folder / "missing.json").error().kind, DesktopDescriptionFailure::unreadable);
  // The unnamed stream closes at the end of this statement, so the text is on disk before the load
  // reads it.
  std::ofstream(folder / "desktop.json") << R"({"frontmost": null})";
  EXPECT_TRUE(loadDesktopDescription(folder / "desktop.json"));
}

} // namespace
} // namespace vesk::host
