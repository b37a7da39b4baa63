/*
 * Checks that the upload extension filter compares whole names without regard to ASCII case and
 * gives back the lower-cased form or nothing.
 */
#include "dictation/DictationAudioUpload.h"

#include <gtest/gtest.h>

namespace {

using vesk::dictation::allowedControllerAudioExtension;

TEST(DictationAudioUpload, OnlyTheListedExtensionsPassLowerCased) {
  struct Case {
    const char *extension;
    std::optional<std::string> allowed;
  };
  for (const auto &c : std::vector<Case>{
           {"m4a", "m4a"},
           {"WAV", "wav"},
           {"Caf", "caf"},
           {"exe", std::nullopt},
           {"../x", std::nullopt},
           {"wav123", std::nullopt},
           {"wav/", std::nullopt},
           {"", std::nullopt},
           {".wav", std::nullopt},
           {"w\xc3\xa4v", std::nullopt},
           {"mp3", std::nullopt},
       }) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(allowedControllerAudioExtension(c.extension), c.allowed);
  }
  // The explicit length of 4 keeps the NUL inside the view; made from a plain C string it would
  // end after "wa".
  EXPECT_EQ(allowedControllerAudioExtension(std::string_view("wa\0v", 4)), std::nullopt);
}

} // namespace
