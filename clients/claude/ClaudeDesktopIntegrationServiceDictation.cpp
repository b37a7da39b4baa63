// The Claude service's dictation operations: freezing the composer a
// dictation goes to, pasting its transcript there, and sending it once the
// selection has not moved.

#include <utility>
#include <variant>

#include "clients/claude/ClaudeDesktopIntegrationService.h"

namespace vesk::clients {

using dictation::ClaudeDictationResult;
using dictation::ClaudeDictationTarget;
using dictation::ClaudeTranscriptPreparation;
using domain::DictationActionError;
using domain::DictationActionFailure;

namespace {

// Shortens the failing returns below. Without a detail, the error carries the failure kind alone.
core::Unexpected<DictationActionError> dictationFailure(DictationActionFailure failure, std::string detail = {}) {
  return core::Unexpected<DictationActionError>(DictationActionError(failure, std::move(detail)));
}

// A wait or a bridge command that ended without its answer: cancelled with
// its caller, or dropped.
core::Unexpected<DictationActionError> interrupted(const core::TaskError &error) {
  return dictationFailure(DictationActionFailure::internalFailure, error.message());
}

// The answer whenever the weak reference can no longer be locked, before a step or after a wait.
core::Unexpected<DictationActionError> serviceGone() {
  return dictationFailure(DictationActionFailure::internalFailure, "The Claude client has stopped");
}

core::Unexpected<DictationActionError> noComposerCommands() {
  return dictationFailure(DictationActionFailure::internalFailure, "Claude's composer cannot be reached");
}

} // namespace

// Translates a bridge error for capture, paste and submit alike. An error without a kind, or with
// one not listed, stays an internal failure; the description is kept either way, so the cause is
// not lost.
DictationActionError ClaudeDesktopIntegrationService::dictationError(const ClaudeDesktopBridgeError &error) {
  DictationActionFailure failure = DictationActionFailure::internalFailure;
  if (const auto kind = error.kind()) {
    switch (*kind) {
    case ClaudeDesktopControlFailure::accessibilityDenied:
      failure = DictationActionFailure::accessibilityDenied;
      break;
    case ClaudeDesktopControlFailure::sessionUnavailable:
      failure = DictationActionFailure::targetChanged;
      break;
    case ClaudeDesktopControlFailure::composerUnavailable:
      failure = DictationActionFailure::composerUnavailable;
      break;
    // The outcome is reported as unverified, not as a plain failure. Since the mapping is shared,
    // activation and paste errors of this kind get the same answer.
    case ClaudeDesktopControlFailure::actionFailed:
      failure = DictationActionFailure::submissionUnverified;
      break;
    default:
      break;
    }
  }
  return DictationActionError(failure, error.description());
}

// Two empty ids are equal: a target captured for a new task still matches as long as no session is
// selected. A captured "a" no longer matches once "b" is selected or the selection is cleared.
bool ClaudeDesktopIntegrationService::isSelectedSession(const std::optional<std::string> &sessionID) const {
  return sessionID == snapshot_.selectedSessionID;
}

// ---- Capture ----------------------------------------------------------------

core::Task<ClaudeDictationResult<ClaudeDictationTarget>> ClaudeDesktopIntegrationService::captureDictationTarget() {
  return captureTarget(weak_from_this());
}

// Waits for earlier actions, brings Claude Desktop forward, then reads the target from the
// snapshot. The service is locked anew for each step and released before each wait, so a capture
// in progress does not keep it alive.
core::Task<ClaudeDictationResult<ClaudeDictationTarget>> ClaudeDesktopIntegrationService::captureTarget(Weak weak) {
  std::shared_ptr<ServiceTask> tail;
  if (auto self = weak.lock())
    tail = self->actionTail();
  else
    co_return serviceGone();
  // The target is frozen after the actions the controller sent before it.
  if (tail && !tail->isFinished()) {
    // Waits for the last queued action only, which itself runs behind its predecessors. If the
    // wait is cut short, no target is captured.
    auto waiting = ServiceTask::wait(std::move(tail));
    auto waited = co_await std::move(waiting);
    if (!waited)
      co_return interrupted(waited.error());
  }

  std::shared_ptr<ClaudeDesktopInspecting> bridge;
  {
    auto self = weak.lock();
    if (!self)
      co_return serviceGone();
    // Read after the wait, because the actions before this one may have taken long enough for the
    // phase to change.
    const domain::ClaudeServicePhase phase = self->snapshot_.service.phase;
    // Nothing is brought forward for a Claude Desktop that is missing or
    // failed.
    if (phase != domain::ClaudeServicePhase::ready && phase != domain::ClaudeServicePhase::accessibilityRequired)
      co_return dictationFailure(DictationActionFailure::unavailable, self->snapshot_.service.detail);
    // The bridge is copied out so that it survives the next await even if the service goes.
    bridge = self->dependencies_.bridge;
  }
  auto activating = bridge->activateClaude();
  auto activated = co_await std::move(activating);
  if (!activated)
    co_return interrupted(activated.error());
  if (!*activated)
    co_return core::Unexpected<DictationActionError>(dictationError(activated->error()));

  // Locked again because the service may have stopped during the activation. There is no further
  // await below, so the reference into its snapshot stays good until the return.
  auto self = weak.lock();
  if (!self)
    co_return serviceGone();
  const domain::ClaudeStateSnapshot &snapshot = self->snapshot_;
  ClaudeDictationTarget target;
  // The defaults describe a new task. A selected session replaces the target, and the title too if
  // the session is listed; otherwise it keeps the new-task title.
  target.title = newTaskDictationTitle;
  target.mappingRevision = snapshot.mappingRevision;
  if (snapshot.selectedSessionID) {
    target.composerTarget = ClaudeComposerTarget::session(*snapshot.selectedSessionID);
    if (const auto *session = self->sessionDescriptor(*snapshot.selectedSessionID))
      target.title = session->title;
  }
  co_return target;
}

// ---- Insert and submit --------------------------------------------------------

core::Task<ClaudeDictationResult<ClaudeTranscriptPreparation>>
ClaudeDesktopIntegrationService::insertDictationTranscript(std::string transcript) {
  // Hands over the shared pointer instead of the service, so the paste can finish even if the
  // service goes meanwhile.
  return insertTranscript(dictation_, std::move(transcript));
}

core::Task<ClaudeDictationResult<ClaudeTranscriptPreparation>>
ClaudeDesktopIntegrationService::insertTranscript(std::shared_ptr<ClaudeComposerDictating> composer,
                                                  std::string transcript) {
  if (!composer)
    co_return noComposerCommands();
  // Claude Desktop must still be in front, as the capture left it.
  auto pasting = composer->pasteText(std::move(transcript), false);
  auto pasted = co_await std::move(pasting);
  if (!pasted)
    co_return interrupted(pasted.error());
  if (!*pasted) {
    // The error is either a dictation failure, passed on as it is, or a bridge error, which goes
    // through the shared mapping.
    const ClaudePasteError &error = pasted->error();
    if (const auto *failure = std::get_if<DictationActionFailure>(&error))
      co_return dictationFailure(*failure);
    co_return core::Unexpected<DictationActionError>(dictationError(std::get<ClaudeDesktopBridgeError>(error)));
  }
  co_return std::move(**pasted);
}

core::Task<ClaudeDictationResult<void>>
ClaudeDesktopIntegrationService::submitDictationTranscript(ClaudeComposerTarget target) {
  return submitTranscript(weak_from_this(), std::move(target));
}

core::Task<ClaudeDictationResult<void>> ClaudeDesktopIntegrationService::submitTranscript(Weak weak,
                                                                                       ClaudeComposerTarget target) {
  std::shared_ptr<ClaudeComposerDictating> composer;
  {
    // The lock lasts only for this block: the selection is checked and the composer copied, then
    // the service is released before the await.
    auto self = weak.lock();
    if (!self)
      co_return serviceGone();
    // Checked before anything is pressed: a selection that moved since the
    // capture leaves the composer as it is.
    if (!self->isSelectedSession(target.sessionID()))
      co_return dictationFailure(DictationActionFailure::targetChanged);
    composer = self->dictation_;
  }
  if (!composer)
    co_return noComposerCommands();
  // The command takes no target and sends whatever composer is in front. The selection check above
  // is therefore the only thing here that ties it to the captured session.
  auto submitting = composer->submitFrontmostComposer();
  auto submitted = co_await std::move(submitting);
  if (!submitted)
    co_return interrupted(submitted.error());
  if (!*submitted)
    co_return core::Unexpected<DictationActionError>(dictationError(submitted->error()));
  co_return ClaudeDictationResult<void>{};
}

} // namespace vesk::clients
