#pragma once

// How the dictation service reaches the Cursor client: the task selected in
// the controller's Cursor client is where dictated text goes; preparing
// pastes the transcript into that task's composer unsent, and delivering
// submits it, once Cursor is still the process the text was pasted into.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/Expected.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "domain/CursorIntegrationError.h"
#include "domain/DictationAction.h"

namespace vesk::dictation {

// What survives from preparing a transcript to delivering it; the dictation
// service keeps it.
struct CursorTranscriptPreparation {
  std::string targetID;
  // Cursor's process, as activated for the paste.
  std::int32_t processIdentifier = 0;
  // The transcript as pasted, trimmed; nothing reads it back.
  std::string expectedTranscript;

  friend bool operator==(const CursorTranscriptPreparation &, const CursorTranscriptPreparation &) = default;
};

// An error of a Cursor collaborator that is none of the others.
struct CursorDictationOtherError {
  std::string description;
  friend bool operator==(const CursorDictationOtherError &, const CursorDictationOtherError &) = default;
};

// What a Cursor step fails with: a cancelled wait, the Cursor client's own
// error, a bare dictation failure (the paste and the delivery checks), or
// another error.
using CursorDictationError = std::variant<core::TaskError, domain::CursorIntegrationError,
                                          domain::DictationActionFailure, CursorDictationOtherError>;
template <class T>
using CursorDictationResult = core::Expected<T, CursorDictationError>;

// Main executor only.
class CursorDictationControlling {
public:
  virtual ~CursorDictationControlling() = default;

  // The task id to dictate into ("__cursor_new_task__" for the new-task
  // composer); does not suspend.
  virtual CursorDictationResult<std::string> dictationTarget() = 0;
  // Pastes the transcript into the target task's composer without sending
  // it. The request id only accompanies the step.
  virtual core::Task<CursorDictationResult<CursorTranscriptPreparation>>
  prepareTranscript(std::string text, std::string targetID, core::Uuid requestID) = 0;
  // Submits the composer the preparation pasted into.
  virtual core::Task<CursorDictationResult<void>>
  deliverTranscript(std::string targetID, std::optional<CursorTranscriptPreparation> preparation) = 0;
};

} // namespace vesk::dictation
