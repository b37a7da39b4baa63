// The Codex service's composer actions, its dictation hand-off and its
// dictation actions: what the controller sends or walks in the visible
// composer, and how a dictated transcript reaches the thread it was
// dictated for and no other.

#include <string>
#include <utility>
#include <variant>

#include "clients/codex/CodexIntegrationService.h"
#include "dictation/DictationAudioUpload.h"

namespace vesk::clients {

using domain::CodexActionFailure;
using domain::TranscriptionPhase;
using observability::ObservabilitySeverity;

namespace {

// Call-site number of the diagnostic of a paste that threw.
constexpr std::uint32_t failedPasteLine = 1378;

// Says requested, not sent, because posting the key does not prove that the message went. Both
// ways of sending answer with it.
constexpr const char *sendRequestedMessage = "Send requested in the visible Codex composer";
constexpr const char *transcriptReadyMessage = "Transcript ready in the visible Codex composer";
constexpr const char *engineReadyDetail = "Local Whisper ready";

// The engine's own error reads as its user text; a service's error that
// the engine passed through is any other error.
core::Unexpected<CodexActionThrown> engineFailure(dictation::TranscriptionEngineError error) {
  // Keeping the type lets reportOf answer transcriptionUnavailable with the user text. The other
  // kind becomes CodexActionOtherError, which is reported as an internal failure.
  if (auto *own = std::get_if<dictation::LocalTranscriptionError>(&error))
    return core::Unexpected<CodexActionThrown>(CodexActionThrown(std::move(*own)));
  return core::Unexpected<CodexActionThrown>(
      CodexActionThrown(CodexActionOtherError{std::get<dictation::TranscriptionServiceError>(error).description}));
}

// False for a service's error, which has no local failure kind to compare.
bool isEngineFailure(const dictation::TranscriptionEngineError &error, dictation::LocalTranscriptionFailure failure) {
  const auto *own = dictation::localTranscriptionError(error);
  return own && own->kind == failure;
}

// Goes through thrownFrom, so a cancellation stays recognisable and is later reported as
// superseded.
core::Unexpected<CodexActionThrown> taskFailure(const core::TaskError &error) {
  return core::Unexpected<CodexActionThrown>(thrownFrom(error));
}

// The actions performDictationAction accepts. Choosing an input, engine or model, and walking the
// composer, are left out and must come through handle.
bool isDictationDelivery(const domain::CodexAction &action) {
  return std::holds_alternative<domain::CodexActionStartDictation>(action) ||
         std::holds_alternative<domain::CodexActionStopDictation>(action) ||
         std::holds_alternative<domain::CodexActionStartIPhoneDictation>(action) ||
         std::holds_alternative<domain::CodexActionFinishIPhoneDictation>(action) ||
         std::holds_alternative<domain::CodexActionCancelDictation>(action) ||
         std::holds_alternative<domain::CodexActionSendPendingDictation>(action);
}

// Wraps a finished result as a task, so that plain and waiting cases share one return type. The
// argument is evaluated at the call, so the work is already done before anyone awaits the task.
template <class T>
core::Task<T> ready(T value) {
  co_return value;
}

} // namespace

// ---- The dispatcher's cases.

std::optional<core::Task<CodexActionOutcome<std::string>>>
CodexIntegrationService::performComposerOrDictation(domain::CodexAction &action,
                                                    const observability::ObservabilityTraceContext &trace) {
  using Outcome = CodexActionOutcome<std::string>;
  if (std::holds_alternative<domain::CodexActionSubmitComposer>(action))
    return submitComposer();
  if (auto *navigate = std::get_if<domain::CodexActionNavigateComposer>(&action))
    return navigateComposer(navigate->delta, trace);
  if (std::holds_alternative<domain::CodexActionActivateComposerControl>(action))
    return activateComposerControl(trace);
  if (std::holds_alternative<domain::CodexActionCancelComposerControl>(action))
    return cancelComposerControl(trace);
  if (std::holds_alternative<domain::CodexActionStartDictation>(action))
    return startDictation();
  if (std::holds_alternative<domain::CodexActionStopDictation>(action))
    return stopDictation();
  if (std::holds_alternative<domain::CodexActionStartIPhoneDictation>(action))
    return ready<Outcome>(startIPhoneDictation());
  // The audio is moved out of the caller's action, which must not be read again once this case has
  // matched.
  if (auto *finish = std::get_if<domain::CodexActionFinishIPhoneDictation>(&action))
    return finishIPhoneDictation(std::move(finish->audioData), std::move(finish->fileExtension));
  if (std::holds_alternative<domain::CodexActionCancelDictation>(action)) {
    // Passed as recording whatever the phase, so the engine is told to drop its recording and the
    // text reads "Dictation cancelled".
    cancelDictation(true);
    return ready<Outcome>(std::string("Dictation cancelled"));
  }
  if (std::holds_alternative<domain::CodexActionSendPendingDictation>(action))
    return sendPendingDictation();
  if (auto *input = std::get_if<domain::CodexActionSelectTranscriptionInput>(&action))
    return ready<Outcome>(selectTranscriptionInput(std::move(input->deviceID)));
  if (auto *engine = std::get_if<domain::CodexActionSelectTranscriptionEngine>(&action)) {
    dependencies_.transcription->selectProvider(engine->providerID);
    // The label depends on this one ID: appleSpeech reads "PocketSphinx", and any other provider
    // reads "Local Whisper".
    bool apple = engine->providerID == domain::TranscriptionProviderID::appleSpeech;
    return ready<Outcome>(std::string("Engine: ") + (apple ? "PocketSphinx" : "Local Whisper"));
  }
  if (auto *model = std::get_if<domain::CodexActionSelectTranscriptionModel>(&action)) {
    dependencies_.transcription->selectModel(model->modelID);
    // The lookup serves the message alone. A model outside the catalogue has been passed to the
    // engine all the same and is named by its raw ID.
    auto entry = transcriptionModelEntry(model->modelID);
    return ready<Outcome>("Model: " + (entry ? entry->displayName : model->modelID));
  }
  if (auto *download = std::get_if<domain::CodexActionDownloadTranscriptionModel>(&action))
    return ready<Outcome>(downloadTranscriptionModel(download->modelID));
  if (auto *remove = std::get_if<domain::CodexActionRemoveTranscriptionModel>(&action))
    return ready<Outcome>(removeTranscriptionModel(remove->modelID));
  return std::nullopt;
}

// ---- Composer actions.

core::Task<CodexActionOutcome<std::string>> CodexIntegrationService::submitComposer() {
  // Settled before the key is posted, because the target is kept afterwards to judge whether the
  // message was accepted.
  auto target = currentMessageTarget();
  if (!target)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  auto &composer = *dependencies_.foregroundComposer;
  // Tested here as well so that the user gets advice on what to do; a refusal by the bridge below
  // carries just the default message.
  if (!composer.isCodexFrontmost())
    co_return actionFailure(CodexActionFailure::shortcutVerificationFailed,
                      "Open Codex with the composer visible before pressing Send");
  // The bridge checks the front again, finds the process, posts plain
  // Return and notes the post in its inspection detail.
  if (!composer.postSubmitShortcut(false))
    co_return actionFailure(CodexActionFailure::shortcutVerificationFailed);
  // Only the session log can tell whether the message went: the composer
  // is not read back.
  pendingForegroundSubmissionAcceptance_ = std::make_pair(std::move(*target), knownThreadIDs_);
  // Asked for after the pending target is stored, so that the refresh finds it.
  requestRefresh();
  co_return std::string(sendRequestedMessage);
}

// The common end of the three composer actions. It unfolds the task's result and then the
// composer's, publishes the navigation, and hands it back for the caller's message.
CodexActionOutcome<domain::AgentComposerNavigationSnapshot> CodexIntegrationService::publishNavigation(
    core::TaskResult<ChatGPTForegroundComposerResult<domain::AgentComposerNavigationSnapshot>> awaited) {
  if (!awaited)
    return taskFailure(awaited.error());
  // A denied Accessibility permission keeps its own failure, since the user can act on it. Other
  // composer failures become one general answer.
  if (!*awaited)
    return actionFailure(awaited->error().kind == ChatGPTForegroundComposerFailure::accessibilityDenied
                       ? CodexActionFailure::accessibilityDenied
                       : CodexActionFailure::composerNavigationUnavailable);
  // Copied after the wait has ended, so changes published meanwhile are kept and only the
  // navigation is replaced.
  auto candidate = snapshot_;
  candidate.composerNavigation = **awaited;
  publishSnapshot(std::move(candidate));
  return std::move(**awaited);
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::navigateComposer(std::int64_t delta, observability::ObservabilityTraceContext trace) {
  // Zero names no step in either direction and is refused before the composer is touched.
  if (delta == 0)
    co_return actionFailure(CodexActionFailure::composerNavigationUnavailable);
  auto composer = dependencies_.foregroundComposer;
  auto navigation = publishNavigation(co_await composer->focusComposerControl(delta, std::move(trace)));
  if (!navigation)
    co_return core::Unexpected<CodexActionThrown>(navigation.error());
  co_return "Composer: " + navigation->title;
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::activateComposerControl(observability::ObservabilityTraceContext trace) {
  auto composer = dependencies_.foregroundComposer;
  auto navigation = publishNavigation(co_await composer->activateComposerControl(std::move(trace)));
  if (!navigation)
    co_return core::Unexpected<CodexActionThrown>(navigation.error());
  // Activating a control may open its menu or choose an entry; the state after the press decides
  // the wording.
  co_return (navigation->isMenuOpen ? "Opened " : "Selected ") + navigation->title;
}

core::Task<CodexActionOutcome<std::string>>
CodexIntegrationService::cancelComposerControl(observability::ObservabilityTraceContext trace) {
  auto composer = dependencies_.foregroundComposer;
  auto navigation = publishNavigation(co_await composer->closeComposerControl(std::move(trace)));
  if (!navigation)
    co_return core::Unexpected<CodexActionThrown>(navigation.error());
  // A menu that is still open is told by the wording alone: the action answers as carried out,
  // with "Could not close" before the title.
  co_return (navigation->isMenuOpen ? "Could not close " : "Closed ") + navigation->title;
}

// ---- The dictation hand-off.

std::optional<CodexMessageTarget> CodexIntegrationService::currentMessageTarget() const {
  // The draft comes first, whatever thread the snapshot names as selected.
  if (pendingNewTaskDraft_)
    return CodexMessageTargetNewDraft{};
  if (!snapshot_.selectedThreadID)
    return std::nullopt;
  // A selected thread that is missing from the listed slots gives no target, so sending and
  // dictating are refused rather than aimed at a task the controller does not show.
  auto slot = findThread(*snapshot_.selectedThreadID, snapshot_.agentSlots);
  if (!slot)
    return std::nullopt;
  return CodexMessageTargetExisting{slot->id, slot->title};
}

// Fixes where the words will go before any are spoken. Both checks come before the first
// assignment, so a refusal leaves an earlier hand-off as it was.
CodexActionOutcome<void> CodexIntegrationService::prepareDictationTarget() {
  auto target = currentMessageTarget();
  if (!target)
    return actionFailure(CodexActionFailure::threadUnavailable);
  if (!dependencies_.foregroundComposer->isCodexFrontmost())
    return actionFailure(CodexActionFailure::shortcutVerificationFailed,
                   "Open Codex with the target composer visible before starting dictation");
  dictationTarget_ = std::move(target);
  hasPastedForegroundTranscript_ = false;
  // Ties the dictation to the current selection. If it starts at generation 8 and a task selection
  // advances that to 9, deliverTranscript finds 8 against 9 and drops the transcript.
  dictationNavigationGeneration_ = selections_.generation();
  pastedTranscriptGeneration_.reset();
  pendingForegroundSubmissionAcceptance_.reset();
  return {};
}

// Checks the hand-off before and after the paste, since either wait, for the transcription or for
// the paste, leaves time for another task to be selected.
core::Task<CodexActionOutcome<std::string>> CodexIntegrationService::deliverTranscript(std::string transcript) {
  // The first test is needed because two empty targets compare equal: without it, a dictation that
  // lost its target would pass when nothing is selected.
  bool stillValid = dictationTarget_ && dictationNavigationGeneration_ == selections_.generation() &&
                    currentMessageTarget() == dictationTarget_;
  if (!stillValid) {
    // The transcript is dropped, not kept for later, and the engine goes back to idle. False,
    // because the recording has already ended.
    cancelDictation(false);
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  }
  // Local copies, because a selection during the paste resets or changes the members; the
  // comparison afterwards needs the values from before.
  CodexMessageTarget target = *dictationTarget_;
  std::uint64_t generation = selections_.generation();
  auto pasted = co_await pasteIfTargetMatches(std::move(transcript), target);
  if (!pasted || !*pasted)
    co_return actionFailure(CodexActionFailure::shortcutVerificationFailed);
  // A task selection during the paste's settle has already ended this
  // dictation; the text it pasted must not count as sendable.
  if (generation != selections_.generation() || dictationTarget_ != target)
    co_return actionFailure(CodexActionFailure::threadUnavailable);
  // Both are needed before sendPendingDictation will post Return or consumeComposerSubmission will
  // claim a message. The generation makes the flag worthless once another task is selected.
  hasPastedForegroundTranscript_ = true;
  pastedTranscriptGeneration_ = selections_.generation();
  co_return std::string(transcriptReadyMessage);
}

// Answers false without saying why, and deliverTranscript reports each refusal as a failed
// shortcut verification. The conditions are tested again here, right before the text leaves the
// service.
core::Task<bool> CodexIntegrationService::pasteIfTargetMatches(std::string text, CodexMessageTarget target) {
  if (dictationNavigationGeneration_ != selections_.generation())
    co_return false;
  if (currentMessageTarget() != target)
    co_return false;
  auto composer = dependencies_.foregroundComposer;
  // The front was last checked when dictation began, and the user may have switched to another
  // application while speaking.
  if (!composer->isCodexFrontmost())
    co_return false;
  // The bridge puts the user's pasteboard back whatever happens; a paste
  // it could not read back still counts as made, but is never called
  // verified here.
  auto pasted = co_await composer->pasteTranscript(std::move(text));
  // A task that failed and a paste the bridge refused are logged alike. The cause goes no further
  // than this point.
  if (!pasted || !*pasted) {
    logger_.log(ObservabilitySeverity::error, failedPasteLine);
    co_return false;
  }
  co_return true;
}

// Tells whether a submission to the given thread was the dictated transcript, and if so closes the
// hand-off. Every refusal leaves the state untouched, so a message the user typed elsewhere does
// not end a dictation still waiting to be sent.
bool CodexIntegrationService::consumeComposerSubmission(const std::optional<std::string> &threadID) {
  auto &engine = *dependencies_.transcription;
  if (engine.state().phase != TranscriptionPhase::ready)
    return false;
  if (!dictationTarget_ || currentMessageTarget() != dictationTarget_)
    return false;
  // An existing thread must match by ID, while a draft has no ID yet and matches only an empty
  // one. For a target of thread A, both B and no ID are refused.
  if (const auto *existing = std::get_if<CodexMessageTargetExisting>(&*dictationTarget_)) {
    if (!threadID || *threadID != existing->threadID)
      return false;
  } else if (threadID) {
    return false;
  }
  // The stored generation is optional, and an empty one equals no number, so a transcript whose
  // paste was not recorded cannot match.
  if (!hasPastedForegroundTranscript_ || pastedTranscriptGeneration_ != selections_.generation())
    return false;
  // Clears the hand-off much as cancelDictation does, but cancels no recording and leaves
  // pendingForegroundSubmissionAcceptance_ alone.
  engine.clearExternalInputSourceName();
  engine.setState(TranscriptionPhase::idle, std::nullopt, engineReadyDetail);
  dictationTarget_.reset();
  hasPastedForegroundTranscript_ = false;
  dictationNavigationGeneration_.reset();
  pastedTranscriptGeneration_.reset();
  return true;
}

// ---- Dictation actions.

core::Task<CodexActionOutcome<std::string>> CodexIntegrationService::startDictation() {
  // The target comes first: if there is none, or Codex is not in front, the microphone is not
  // opened.
  auto prepared = prepareDictationTarget();
  if (!prepared)
    co_return core::Unexpected<CodexActionThrown>(prepared.error());
  auto engine = dependencies_.transcription;
  auto started = co_await engine->startRecording();
  if (!started || !*started) {
    // Takes back what prepareDictationTarget set. A target left behind would make
    // abandonDictationForNavigation treat a recording that never began as a hand-off in progress.
    dictationTarget_.reset();
    dictationNavigationGeneration_.reset();
    pastedTranscriptGeneration_.reset();
    if (!started)
      co_return taskFailure(started.error());
    // Singled out so the controller can tell a missing permission from a transcription that
    // failed; other engine errors go on with their own text.
    if (isEngineFailure(started->error(), dictation::LocalTranscriptionFailure::permissionDenied)) {
      // The microphone's reason, where the audio input gave one.
      const auto &detail = dictation::localTranscriptionError(started->error())->detail;
      if (!detail.empty())
        co_return actionFailure(CodexActionFailure::microphonePermissionDenied, detail);
      co_return actionFailure(CodexActionFailure::microphonePermissionDenied);
    }
    co_return engineFailure(started->error());
  }
  // Read after the start has succeeded, when the engine knows its device; without a name, a
  // general wording stands in.
  auto device = engine->state().activeInputDeviceName;
  co_return "Listening on " + (device ? *device : std::string("selected microphone"));
}

// Waits for the engine to finish the recording and then for the paste, so success means that the
// transcript was delivered to the composer.
core::Task<CodexActionOutcome<std::string>> CodexIntegrationService::stopDictation() {
  auto engine = dependencies_.transcription;
  auto finished = co_await engine->finishRecording();
  if (!finished)
    co_return taskFailure(finished.error());
  if (!*finished)
    co_return engineFailure(finished->error());
  auto delivered = co_await deliverTranscript(std::move(**finished));
  // This layer covers the delivery task itself. A refused target or paste is in the inner outcome,
  // which is passed on unchanged.
  if (!delivered)
    co_return taskFailure(delivered.error());
  co_return std::move(*delivered);
}

// Needs no wait: the controller does the recording, and the engine is only told that one has
// begun. The audio arrives later through finishIPhoneDictation.
CodexActionOutcome<std::string> CodexIntegrationService::startIPhoneDictation() {
  auto prepared = prepareDictationTarget();
  if (!prepared)
    return core::Unexpected<CodexActionThrown>(prepared.error());
  auto begun = dependencies_.transcription->beginControllerRecording();
  if (!begun) {
    // Clears the target just set and returns the engine to idle. False, as there is no recording
    // of its own to cancel.
    cancelDictation(false);
    return engineFailure(begun.error());
  }
  return std::string("Listening on This iPhone");
}

core::Task<CodexActionOutcome<std::string>> CodexIntegrationService::finishIPhoneDictation(core::Data audio,
                                                                                          std::string fileExtension) {
  // The extension names the file the engine decodes: only the listed
  // audio types reach it.
  auto extension = dictation::allowedControllerAudioExtension(fileExtension);
  // Refused before the engine sees the audio. What goes on is the value the check gave back, not
  // the string the controller sent.
  if (!extension)
    co_return actionFailure(CodexActionFailure::transcriptionUnavailable);
  auto engine = dependencies_.transcription;
  auto transcribed = co_await engine->transcribeControllerAudio(std::move(audio), std::move(*extension));
  if (!transcribed)
    co_return taskFailure(transcribed.error());
  if (!*transcribed)
    co_return engineFailure(transcribed->error());
  auto delivered = co_await deliverTranscript(std::move(**transcribed));
  if (!delivered)
    co_return taskFailure(delivered.error());
  co_return std::move(*delivered);
}

core::Task<CodexActionOutcome<std::string>> CodexIntegrationService::sendPendingDictation() {
  auto engine = dependencies_.transcription;
  // Send pressed during a recording ends that recording first, so the microphone does not stay
  // open behind the answer.
  if (engine->state().phase == TranscriptionPhase::recording) {
    // That recording's transcript is dropped: only a transcript already in
    // the composer can be sent.
    auto finished = co_await engine->finishRecording();
    if (!finished)
      co_return taskFailure(finished.error());
    if (!*finished)
      co_return engineFailure(finished->error());
  }
  // Tested after the wait above, during which another task may have been selected. The target must
  // still be current, and both the dictation and its paste must carry the present generation. A
  // recording begun by prepareDictationTarget fails here, since that cleared the pasted flag.
  bool matches = dictationTarget_ && currentMessageTarget() == dictationTarget_ &&
                 dictationNavigationGeneration_ == selections_.generation() && hasPastedForegroundTranscript_ &&
                 pastedTranscriptGeneration_ == selections_.generation();
  if (!matches)
    co_return actionFailure(CodexActionFailure::shortcutVerificationFailed);
  if (!dependencies_.foregroundComposer->postSubmitShortcut(false))
    co_return actionFailure(CodexActionFailure::shortcutVerificationFailed);
  // A single slot, not a list: a later send replaces a target whose acceptance is still awaited.
  // The dictation's own fields stay set, for consumeComposerSubmission to match and clear.
  pendingForegroundSubmissionAcceptance_ = std::make_pair(*dictationTarget_, knownThreadIDs_);
  requestRefresh();
  co_return std::string(sendRequestedMessage);
}

CodexActionOutcome<std::string> CodexIntegrationService::selectTranscriptionInput(std::string deviceID) {
  auto selected = dependencies_.transcription->selectInputDevice(std::move(deviceID));
  if (!selected) {
    // A device that is not available gets the default message of transcriptionUnavailable; other
    // errors keep their own text.
    if (isEngineFailure(selected.error(), dictation::LocalTranscriptionFailure::inputUnavailable))
      return actionFailure(CodexActionFailure::transcriptionUnavailable);
    return engineFailure(selected.error());
  }
  // Names the device as the engine reports it, not by the ID that was asked for.
  return "Microphone: " + *selected;
}

std::optional<domain::TranscriptionModelDescriptor>
CodexIntegrationService::transcriptionModelEntry(const std::string &modelID) const {
  // Matches the exact ID and gives back a copy, which stays usable after the engine's state
  // changes. Download and removal both refuse an ID the catalogue does not list.
  for (const auto &entry : dependencies_.transcription->state().modelCatalog)
    if (entry.id == modelID)
      return entry;
  return std::nullopt;
}

CodexActionOutcome<std::string> CodexIntegrationService::downloadTranscriptionModel(const std::string &modelID) {
  auto &engine = *dependencies_.transcription;
  auto entry = transcriptionModelEntry(modelID);
  if (!entry)
    return actionFailure(CodexActionFailure::transcriptionUnavailable);
  // The downloader runs one download at a time and drops the next.
  auto running = engine.state().modelDownload;
  // A download that carries a failure is over and does not block a new one, so a failed model can
  // be tried again. One without a failure is taken as still running.
  if (running && !running->failure)
    return actionFailure(CodexActionFailure::transcriptionUnavailable);
  // Whether it began, the state the refresh publishes tells.
  (void)engine.startModelDownload(entry->id);
  // Runs after the start, so the readiness is worked out with the new download taken into account.
  engine.refreshReadiness();
  return "Downloading " + entry->displayName;
}

CodexActionOutcome<std::string> CodexIntegrationService::removeTranscriptionModel(const std::string &modelID) {
  auto &engine = *dependencies_.transcription;
  auto entry = transcriptionModelEntry(modelID);
  if (!entry)
    return actionFailure(CodexActionFailure::transcriptionUnavailable);
  // Readiness is worked out again only after a removal that succeeded; a refused one leaves it as
  // it was.
  if (!engine.removeModel(entry->id))
    return actionFailure(CodexActionFailure::transcriptionUnavailable);
  engine.refreshReadiness();
  return "Removed " + entry->displayName;
}

// ---- The dictation service's entry.

core::Task<core::Expected<std::string, dictation::CodexDictationError>>
CodexIntegrationService::performDictationAction(domain::CodexAction action, core::Uuid requestID) {
  // Turned away before it is queued, so a case outside the list takes no place in the order and
  // changes nothing.
  if (!isDictationDelivery(action))
    co_return core::Unexpected<dictation::CodexDictationError>(CodexActionFailure::internalFailure);
  // A caller on the main executor takes its place in the queue at once,
  // before anything it queues after this call.
  if (!main_.isCurrent())
    co_await core::resumeOn(main_);
  // Carries the result, because waiting on the task tells only how it ended. It is shared so that
  // the task can still write to it if this caller is gone by then.
  auto outcome = std::make_shared<std::optional<CodexActionOutcome<std::string>>>();
  // The task takes the tail's place itself: whatever follows waits for it
  // and ignores how it ended.
  auto task = actions_.enqueue([&](TaskSlot predecessor) {
    // Unlike handle, no generation is noted and no selection lane is used: these actions wait in
    // the ordinary queue, behind selections too.
    return runDictationAction(weak_from_this(), std::move(predecessor), std::move(action), requestID, outcome);
  });
  auto waited = co_await ServiceTask::wait(task);
  (void)waited;
  // Three layers: an empty outcome means the task ended without writing one, a failed outcome
  // carries the action's own error, and what remains is the message.
  if (!*outcome)
    co_return core::Unexpected<dictation::CodexDictationError>(CodexActionFailure::internalFailure);
  if (!**outcome)
    co_return core::Unexpected<dictation::CodexDictationError>((*outcome)->error());
  co_return std::move(***outcome);
}

// Takes its turn as runAction does, but answers its caller through the shared outcome instead of
// onActionResult, and neither logs the failure nor asks for a refresh.
core::Task<void>
CodexIntegrationService::runDictationAction(Weak weak, TaskSlot predecessor, domain::CodexAction action,
                                            core::Uuid requestID,
                                            std::shared_ptr<std::optional<CodexActionOutcome<std::string>>> outcome) {
  auto waited = co_await ActionQueueLane::awaitTurn(std::move(predecessor));
  (void)waited;
  // The service may have gone while the action waited its turn. The outcome is then filled with a
  // failure, so the caller still gets an answer.
  auto self = weak.lock();
  if (!self) {
    *outcome = actionFailure(CodexActionFailure::internalFailure);
    co_return;
  }
  // Carries the caller's request ID, so traces from this entry can be matched to the request in
  // the same way as those from runAction.
  observability::ObservabilityTraceContext trace(requestID, std::nullopt, std::nullopt, "codex");
  auto performed = co_await self->perform(std::move(action), requestID, std::move(trace));
  *outcome = performed ? std::move(*performed) : CodexActionOutcome<std::string>(taskFailure(performed.error()));
}

} // namespace vesk::clients
