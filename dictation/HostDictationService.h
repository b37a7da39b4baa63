#pragma once

// What the server needs of the dictation service: actions in, one result
// per action out, the transcription state, and word of a submitted
// composer (which may have carried the transcript).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Uuid.h"
#include "domain/ClientID.h"
#include "domain/DictationAction.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::dictation {

class HostDictationService {
public:
  virtual ~HostDictationService() = default;
  // The answer comes later through onResult, on the main executor.
  virtual void enqueue(const domain::DictationAction &action, const core::Uuid &requestID) = 0;
  virtual domain::TranscriptionStateSnapshot transcriptionState() const = 0;
  // What keeps dictation from working on this computer now, in the host's
  // words, one clause each ("no whisper-cli program …"); empty when the
  // engine has all it needs. Not part of the state controllers read.
  virtual std::vector<std::string> readinessReasons() const { return {}; }
  virtual void consumeComposerSubmission(const domain::ClientID &clientID,
                                         const std::optional<std::string> &targetID) = 0;
  std::function<void(const domain::DictationActionResult &)> onResult;
};

} // namespace vesk::dictation
