/*
 * Turns JSON text, passed in directly or read from a file, into a checked desktop description, or
 * into an error that pairs a failure kind with a detail. Loading hands the bytes it read to the
 * decoder, so both ways in meet the same checks. The decoder tests size, then JSON shape, then the
 * values, and stops at the first failure.
 */
#include "VESK_Nimbo_Helper/app/DesktopDescription.h"

#include <algorithm>
#include <cmath>

#include "core/JsonCoding.h"
#include "platform/files/Files.h"

namespace vesk::host {

VESK_JSON_FIELDS(DesktopDescriptionAudio, volume, muted)
VESK_JSON_FIELDS(DesktopDescriptionApplication, bundleIdentifier, name)
VESK_JSON_FIELDS(DesktopDescriptionInstalledApplication, location, bundleFolder)
VESK_JSON_FIELDS(DesktopDescription, accessibilityTrusted, audio, applications, frontmost, installedApplications)

std::string_view describe(DesktopDescriptionFailure failure) {
  switch (failure) {
  case DesktopDescriptionFailure::unreadable:
    return "The desktop description could not be read";
  case DesktopDescriptionFailure::invalid:
    return "The desktop description is invalid";
  }
  // Reached only by a value outside the cases above.
  return "The desktop description is invalid";
}

core::Expected<DesktopDescription, DesktopDescriptionError> decodeDesktopDescription(std::string_view text) {
  if (text.size() > maximumDesktopDescriptionBytes)
    return core::Unexpected(DesktopDescriptionError(DesktopDescriptionFailure::invalid, "too large"));
  auto description = json::decode<DesktopDescription>(text);
  if (!description)
    return core::Unexpected(DesktopDescriptionError(DesktopDescriptionFailure::invalid, description.error().message()));
  // Written as a negated range so that NaN fails too: 0 and 1 pass, 1.2 does not. An absent volume
  // is accepted.
  if (description->audio && description->audio->volume &&
      !(*description->audio->volume >= 0 && *description->audio->volume <= 1))
    return core::Unexpected(DesktopDescriptionError(DesktopDescriptionFailure::invalid, "audio.volume"));
  // A frontmost application must be among the listed ones, so naming one without any list is
  // refused.
  if (description->frontmost) {
    const auto &running = description->applications;
    if (!running || std::none_of(running->begin(), running->end(), [&](const auto &application) {
          return application.bundleIdentifier == *description->frontmost;
        }))
      return core::Unexpected(DesktopDescriptionError(DesktopDescriptionFailure::invalid, "frontmost"));
  }
  // An absent list counts as empty. The loop runs over the value returned by value_or, which lives
  // until the loop ends.
  for (const auto &installed : description->installedApplications.value_or(
           std::vector<DesktopDescriptionInstalledApplication>{}))
    if (installed.location.empty() || !std::filesystem::path(installed.bundleFolder).is_absolute())
      return core::Unexpected(DesktopDescriptionError(DesktopDescriptionFailure::invalid, "installedApplications"));
  return std::move(*description);
}

core::Expected<DesktopDescription, DesktopDescriptionError> loadDesktopDescription(const std::filesystem::path &path) {
  auto bytes = platform::readFile(path, maximumDesktopDescriptionBytes);
  // Only a failed read is unreadable; bad content comes back from the decoder as invalid.
  if (!bytes)
    return core::Unexpected(DesktopDescriptionError(DesktopDescriptionFailure::unreadable, bytes.error().message()));
  return decodeDesktopDescription(*bytes);
}

} // namespace vesk::host
