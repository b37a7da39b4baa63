#pragma once

// How the dictation service reaches the Mac: it freezes the destination when
// a Mac dictation starts, and later delivers the transcript there, only if
// that application is still the one in front.

#include <cstdint>
#include <string>

#include "core/Expected.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "domain/DictationAction.h"

namespace vesk::dictation {

// The frozen destination of a Mac dictation.
struct MacDictationTarget {
  std::int32_t processIdentifier = 0;
  std::string bundleIdentifier;
  std::string applicationName;
  std::string fieldName;
  friend bool operator==(const MacDictationTarget &, const MacDictationTarget &) = default;
};

class MacDictationControlling {
public:
  virtual ~MacDictationControlling() = default;

  // The frontmost application's focused field, read now, on the main
  // executor.
  virtual core::Task<core::Expected<MacDictationTarget, domain::DictationActionError>>
  captureTarget(const core::Uuid &requestID) = 0;
  // Pastes the text into the target and gives the result's detail text. The
  // request id only accompanies the action.
  virtual core::Task<core::Expected<std::string, domain::DictationActionError>>
  insertText(std::string text, core::Uuid requestID, MacDictationTarget target) = 0;
};

} // namespace vesk::dictation
