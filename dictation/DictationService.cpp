/*
 * Runs queued dictation actions one after another as coroutines and turns the outcome of each into
 * a result for the host. An action passes from enqueue through runNext, runQueued and perform to
 * report, and its completion lets runNext take the next. Between actions a dictation lives in
 * frozenTarget_ and the preparation stored beside it, while the phase and the pending text live in
 * the shared transcription service. Composer submissions and late clipboard reads come in outside
 * the queue, so handOff and sendPending look at frozenTarget_ again after waiting for a
 * transcription.
 */
#include "dictation/DictationService.h"

#include "core/EnumNames.h"
#include "core/Unicode.h"
#include "dictation/WhisperModelCatalog.h"

namespace vesk::dictation {

namespace {

using domain::DictationActionFailure;
using domain::TranscriptionPhase;
using Failure = DictationActionFailure;

// Merges several lambdas into one visitor by inheriting their call operators. std::visit then
// picks by the alternative's type, and an alternative that no lambda accepts is a compile error,
// so a type added to DictationError must be handled in dictationFailureReport.
template <class... Cases>
struct DictationErrorCases : Cases... {
  using Cases::operator()...;
};
// The lambda types cannot be written out, so this guide deduces them from the braced arguments.
template <class... Cases>
DictationErrorCases(Cases...) -> DictationErrorCases<Cases...>;

// Folds the Codex codes into the smaller set a result carries; the exact code survives in the
// detail text that dictationFailureReport builds. A code without a case here becomes
// internalFailure, so a new enumerator compiles without complaint and needs its own case if it is
// to be told apart.
DictationActionFailure dictationFailureOfCodex(domain::CodexActionFailure failure) {
  using C = domain::CodexActionFailure;
  switch (failure) {
  case C::threadUnavailable:
  case C::staleAgentMapping:
    return Failure::targetChanged;
  case C::accessibilityDenied:
    return Failure::accessibilityDenied;
  case C::shortcutVerificationFailed:
  case C::composerNavigationUnavailable:
    return Failure::composerUnavailable;
  case C::transcriptionUnavailable:
    return Failure::unavailable;
  case C::microphonePermissionDenied:
    return Failure::microphoneDenied;
  case C::noPendingTranscript:
    return Failure::noPendingTranscript;
  default:
    return Failure::internalFailure;
  }
}

DictationActionFailure dictationFailureOfEngine(LocalTranscriptionFailure failure) {
  using L = LocalTranscriptionFailure;
  switch (failure) {
  case L::runtimeMissing:
  case L::modelMissing:
    return Failure::unavailable;
  case L::permissionDenied:
    return Failure::microphoneDenied;
  // A recording without words is reported with the same code as a stop or send that has nothing to
  // deliver.
  case L::emptyTranscript:
    return Failure::noPendingTranscript;
  default:
    return Failure::internalFailure;
  }
}

// Serves Cursor errors; a ClientActionError from an adapter does not pass through here and is
// reported as internalFailure. Note that permissionDenied means accessibility in this table but
// the microphone in the engine's.
DictationActionFailure dictationFailureOfClient(domain::ClientActionFailure failure) {
  using C = domain::ClientActionFailure;
  switch (failure) {
  case C::unavailable:
  case C::authenticationRequired:
  case C::incompatibleVersion:
    return Failure::unavailable;
  case C::permissionDenied:
    return Failure::accessibilityDenied;
  case C::targetNotFound:
    return Failure::composerUnavailable;
  case C::controllerBusy:
    return Failure::controllerBusy;
  default:
    return Failure::internalFailure;
  }
}

core::Unexpected<DictationError> failed(DictationError error) { return core::Unexpected(std::move(error)); }
// A bare code becomes a DictationActionError, the one alternative report() treats as the service's
// own. Failing this way with targetChanged therefore also drops the dictation in progress.
core::Unexpected<DictationError> failed(DictationActionFailure failure) {
  return failed(domain::DictationActionError(failure));
}

// A local transcription error keeps its type, so its code can still be mapped. Another engine
// error survives as its user text alone and ends as internalFailure.
DictationError fromEngine(const TranscriptionEngineError &error) {
  if (const auto *own = localTranscriptionError(error))
    return *own;
  return DictationOtherError{userText(error)};
}

// Failures keep their type, except the free-form one, whose text moves into DictationOtherError.
// The type matters later: report() must be able to tell a Codex failure from a dictation failure
// of its own.
DictationError fromCodex(const CodexDictationError &error) {
  return std::visit(DictationErrorCases{
                        [](const core::TaskError &e) -> DictationError { return e; },
                        [](const domain::CodexActionMessageError &e) -> DictationError { return e; },
                        [](domain::CodexActionFailure e) -> DictationError { return e; },
                        [](const LocalTranscriptionError &e) -> DictationError { return e; },
                        [](const CodexDictationOtherError &e) -> DictationError {
                          return DictationOtherError{e.description};
                        },
                    },
                    error);
}

// Unlike a Codex failure, a dictation code from Cursor is wrapped as the service's own error, so
// targetChanged from Cursor does drop the dictation in progress.
DictationError fromCursor(const CursorDictationError &error) {
  return std::visit(DictationErrorCases{
                        [](const core::TaskError &e) -> DictationError { return e; },
                        [](const domain::CursorIntegrationError &e) -> DictationError { return e; },
                        [](DictationActionFailure e) -> DictationError { return domain::DictationActionError(e); },
                        [](const CursorDictationOtherError &e) -> DictationError {
                          return DictationOtherError{e.description};
                        },
                    },
                    error);
}

// An awaited step's value, or why there is none: its own error as the
// service's, or the task's.
template <class T, class E, class Convert>
core::Expected<T, DictationError> settled(core::TaskResult<core::Expected<T, E>> result, Convert convert) {
  // There are two layers to unwrap, and the order counts: if the task itself failed there is no
  // inner result to read. Only the inner error needs convert, since a task error is already an
  // alternative of DictationError.
  if (!result)
    return failed(result.error());
  if (!*result)
    return failed(convert(result->error()));
  // Must be decided at compile time, because moving a value out of the result is ill-formed when T
  // is void.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(**result);
}

// The converter for steps that already fail with a DictationActionError; its return type is what
// puts the error into the variant.
DictationError asItself(const domain::DictationActionError &error) { return error; }

// An adapter's answer as the service's.
template <class T>
core::Expected<T, DictationError> fromAdapter(clients::AdapterResult<T> answer) {
  if (!answer)
    return failed(std::move(answer).error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*answer);
}

// A step of the service's own, awaited: its outcome, or the task's error.
template <class T>
core::Expected<T, DictationError> joined(core::TaskResult<core::Expected<T, DictationError>> result) {
  if (!result)
    return failed(result.error());
  // The inner outcome already has the service's error type, so it is passed on whole, be it a
  // value or an error.
  return std::move(*result);
}

} // namespace

DictationFailureReport dictationFailureReport(std::string_view actionName, const DictationError &error) {
  const std::string prefix = std::string(actionName) + ": ";
  return std::visit(
      DictationErrorCases{
          [&](const domain::DictationActionError &e) {
            return DictationFailureReport{e.kind, prefix + std::string(core::enumName(e.kind))};
          },
          [&](domain::CodexActionFailure e) {
            return DictationFailureReport{dictationFailureOfCodex(e), prefix + "codex " + std::string(core::enumName(e))};
          },
          [&](const domain::CodexActionMessageError &e) {
            // Prints the code's name, as for a bare Codex failure; the message the error carries
            // does not go into the detail.
            return DictationFailureReport{dictationFailureOfCodex(e.failure),
                                          prefix + "codex " + std::string(core::enumName(e.failure))};
          },
          [&](const LocalTranscriptionError &e) {
            return DictationFailureReport{dictationFailureOfEngine(e.kind), prefix + userText(e)};
          },
          [&](const domain::CursorIntegrationError &e) {
            return DictationFailureReport{dictationFailureOfClient(e.failure), prefix + e.description()};
          },
          [&](const domain::ClientActionError &e) {
            // With an empty detail the code's case name is printed instead, as in "start:
            // unsupportedAction".
            return DictationFailureReport{Failure::internalFailure,
                                          prefix + (e.detail.empty() ? std::string(core::enumName(e.kind))
                                                                     : e.message())};
          },
          [&](const core::TaskError &e) { return DictationFailureReport{Failure::internalFailure, prefix + e.message()}; },
          [&](const DictationOtherError &e) {
            return DictationFailureReport{Failure::internalFailure, prefix + e.description};
          },
      },
      error);
}

std::shared_ptr<DictationService> DictationService::make(Environment environment) {
  // The constructor is private, which std::make_shared could not reach, hence the plain new. The
  // service has to be owned by a shared_ptr, because runNext and keepsUnreadWords call
  // weak_from_this, which would otherwise give an empty pointer and their callbacks would do
  // nothing.
  auto service = std::shared_ptr<DictationService>(new DictationService(std::move(environment)));
  // What the Mac's insertion has to say goes where the service's lines go.
  if (service->environment_.mac)
    service->environment_.mac->onNotice([weak = std::weak_ptr<DictationService>(service)](const std::string &line) {
      // The service owns the Mac client, which is handed this callback, so a strong pointer in the
      // capture could keep both alive for good.
      if (auto self = weak.lock())
        self->notice(line);
    });
  return service;
}

// ---- The queue.

void DictationService::enqueue(const domain::DictationAction &action, const core::Uuid &requestID) {
  queued_.push_back({action, requestID});
  // running_ stays true from the moment an action is taken until the queue is found empty. An
  // action queued during a run, even from inside onResult, is just appended and picked up by the
  // completion below.
  if (!running_)
    runNext();
}

void DictationService::runNext() {
  if (queued_.empty()) {
    running_ = false;
    return;
  }
  running_ = true;
  // Moved out first, because pop_front destroys the element.
  Queued next = std::move(queued_.front());
  queued_.pop_front();
  std::weak_ptr<DictationService> weak = weak_from_this();
  // The next action starts only once this one has reported.
  core::start(environment_.main, runQueued(weak, std::move(next.action), next.requestID),
              [weak](core::TaskResult<void>) {
                // The task's result is not looked at: a run that ended in a task error must let
                // the queue go on too, or running_ would stay true and later actions would wait
                // forever.
                if (auto self = weak.lock())
                  self->runNext();
              });
}

core::Task<void> DictationService::runQueued(std::weak_ptr<DictationService> weak, domain::DictationAction action,
                                             core::Uuid requestID) {
  // The weak pointer keeps a task that has not begun from holding the service. From here on self
  // is a strong pointer in the coroutine frame, so the members that perform and its steps use stay
  // valid across their awaits until the report is made.
  auto self = weak.lock();
  if (!self)
    co_return;
  // Read while action still holds its value; the next statement moves it into perform.
  const std::string_view name = domain::actionName(action);
  self->report(requestID, name, joined(co_await self->perform(std::move(action), requestID)));
}

void DictationService::report(const core::Uuid &requestID, std::string_view actionName, Outcome<std::string> outcome) {
  // Starts out as a success; the error branch below turns it into a failure.
  domain::DictationActionResult result{requestID, true, std::nullopt, std::nullopt};
  if (outcome) {
    result.detail = std::move(*outcome);
  } else {
    auto mapped = dictationFailureReport(actionName, outcome.error());
    // Only a dictation failure of its own kind drops the dictation in
    // progress; a Codex failure mapped to the same code does not.
    if (const auto *own = std::get_if<domain::DictationActionError>(&outcome.error());
        own && own->kind == Failure::targetChanged) {
      // Both are needed: this stops the shared recording and sets the state idle, while
      // clearDictation drops the target. A start refused by prepareForStart during a recording
      // arrives here as well, so that refusal also ends the running recording.
      cancelRecording();
      clearDictation();
    }
    result.success = false;
    result.detail = std::move(mapped.detail);
    result.failure = mapped.failure;
  }
  // Called last, so a listener that reads the transcription state sees it after the cleanup above.
  if (onResult)
    onResult(result);
}

// ---- The actions.

core::Task<DictationService::Outcome<std::string>> DictationService::perform(domain::DictationAction action,
                                                                             core::Uuid requestID) {
  if (const auto *begin = std::get_if<domain::DictationActionStart>(&action))
    co_return joined(co_await start(begin->forClient, false, requestID));
  if (const auto *begin = std::get_if<domain::DictationActionStartFromController>(&action))
    co_return joined(co_await start(begin->forClient, true, requestID));
  if (std::holds_alternative<domain::DictationActionStop>(action))
    co_return joined(co_await finish(std::nullopt, requestID));
  // The pointer is not const, unlike those above, so that the recorded audio can be moved along
  // rather than copied.
  if (auto *upload = std::get_if<domain::DictationActionFinishFromController>(&action))
    co_return joined(co_await finish(std::move(*upload), requestID));
  if (std::holds_alternative<domain::DictationActionCancel>(action))
    co_return joined(co_await cancel(requestID));
  if (std::holds_alternative<domain::DictationActionSendPending>(action))
    co_return joined(co_await sendPending(requestID));
  // What none of the branches took must be a setting, which is dealt with at once, without
  // suspending.
  co_return selectSetting(action);
}

DictationService::Outcome<void> DictationService::prepareForStart() {
  // A start is refused while audio is being recorded or transcribed, since its text still belongs
  // to the earlier target. In another phase, such as ready with an unsent transcript, the leftover
  // dictation gives way to the new one.
  auto phase = environment_.transcription->state().phase;
  if (phase == TranscriptionPhase::recording || phase == TranscriptionPhase::processing)
    return failed(Failure::targetChanged);
  if (frozenTarget_) {
    // A transcript never sent goes with its target.
    dropUnreadMacWords();
    resetToIdle();
    clearDictation();
  }
  return {};
}

// Wraps startFor so that its many early returns share one cleanup. A refusal by prepareForStart
// returns before that and leaves the earlier dictation to report().
core::Task<DictationService::Outcome<std::string>> DictationService::start(domain::ClientID clientID,
                                                                           bool fromController, core::Uuid requestID) {
  if (auto prepared = prepareForStart(); !prepared)
    co_return failed(prepared.error());
  auto outcome = joined(co_await startFor(std::move(clientID), fromController, requestID));
  // A failed start leaves no target behind.
  if (!outcome)
    clearDictation();
  co_return outcome;
}

// For clients other than Codex the order is capture, freeze, record. The text is thereby tied to
// what was captured when the start ran, and a target that cannot be captured fails the action
// before recording begins. The returned string becomes the result's detail.
core::Task<DictationService::Outcome<std::string>>
DictationService::startFor(domain::ClientID clientID, bool fromController, core::Uuid requestID) {
  if (clientID == domain::ClientID::codex()) {
    // Codex is asked to do the whole start, so nothing is captured and record() is not called. The
    // empty FrozenCodex is a marker that sends the later stop, cancel and send to the Codex
    // client.
    freeze(FrozenCodex{});
    domain::CodexAction action = domain::CodexActionStartDictation{};
    if (fromController)
      action = domain::CodexActionStartIPhoneDictation{};
    co_return settled<std::string>(co_await environment_.codex->performDictationAction(std::move(action), requestID),
                                   fromCodex);
  }
  if (clientID == domain::ClientID::claude()) {
    auto captured = settled<ClaudeDictationTarget>(co_await environment_.claude->captureDictationTarget(), asItself);
    if (!captured)
      co_return failed(captured.error());
    freeze(FrozenClaude{std::move(*captured)});
    if (auto recording = joined(co_await record(fromController)); !recording)
      co_return failed(recording.error());
    if (fromController)
      co_return std::string("Listening on This iPhone");
    // Read only now that recording has begun. Without a device name the answer is "Listening on
    // the selected microphone".
    auto device = environment_.transcription->state().activeInputDeviceName;
    co_return "Listening on " + device.value_or("the selected microphone");
  }
  if (clientID == domain::ClientID::mac()) {
    auto captured = settled<MacDictationTarget>(co_await environment_.mac->captureTarget(requestID), asItself);
    if (!captured)
      co_return failed(captured.error());
    // Copied before captured is moved into the frozen target, as the answer below needs it.
    std::string application = captured->applicationName;
    freeze(FrozenMac{std::move(*captured)});
    if (auto recording = joined(co_await record(fromController)); !recording)
      co_return failed(recording.error());
    co_return "Listening in " + application;
  }
  if (clientID == domain::ClientID::cursor()) {
    // Answers without an await, and gives the task id that prepareTranscript and deliverTranscript
    // are called with later.
    auto task = environment_.cursor->dictationTarget();
    if (!task)
      co_return failed(fromCursor(task.error()));
    freeze(FrozenCursor{std::move(*task)});
    if (auto recording = joined(co_await record(fromController)); !recording)
      co_return failed(recording.error());
    co_return std::string(fromController ? "Listening on This iPhone for Cursor" : "Listening for Cursor");
  }
  // Not a built-in client, so the registry is asked. An environment without a lookup function, an
  // id it does not know and an entry without an adapter are answered alike, with
  // clientUnsupported.
  auto found = environment_.adapters ? environment_.adapters(clientID) : std::nullopt;
  if (!found || !found->adapter)
    co_return failed(Failure::clientUnsupported);
  // A client that takes no dictated text answers as an adapter without
  // dictation does.
  if (!found->target)
    co_return failed(domain::ClientActionError(domain::ClientActionFailure::unsupportedAction));
  using Captured = clients::AdapterResult<domain::ClientValue>;
  // awaitCallback bridges the adapter's callback style: this coroutine goes on once resume is
  // called with the answer. The lambda holds its own shared pointer to the target and so does not
  // rely on found.
  std::function<void(std::function<void(Captured)>)> capture = [target = found->target,
                                                               requestID](std::function<void(Captured)> resume) {
    target->captureDictationTarget(requestID, std::move(resume));
  };
  auto captured = fromAdapter(co_await core::awaitCallback<Captured>(std::move(capture)));
  if (!captured)
    co_return failed(captured.error());
  std::string name = found->displayName;
  freeze(FrozenAdapter{std::move(clientID), std::move(*found), std::move(*captured)});
  if (auto recording = joined(co_await record(fromController)); !recording)
    co_return failed(recording.error());
  co_return (fromController ? "Listening on This iPhone for " : "Listening for ") + name;
}

// With fromController the audio is recorded elsewhere and arrives later with the finish action, so
// this step only tells the transcription service to expect it and gets its answer at once. A local
// recording is awaited, because opening it can fail.
core::Task<DictationService::Outcome<void>> DictationService::record(bool fromController) {
  auto transcription = environment_.transcription;
  if (fromController) {
    auto begun = transcription->beginControllerRecording();
    if (!begun)
      co_return failed(fromEngine(begun.error()));
    co_return Outcome<void>();
  }
  co_return settled<void>(co_await transcription->startRecording(), fromEngine);
}

// Gets the text and passes it to handOff: from the uploaded audio if there is an upload, else by
// stopping the local recording. Without a frozen target there is nowhere to deliver, so it fails
// before touching the recording.
core::Task<DictationService::Outcome<std::string>>
DictationService::finish(std::optional<domain::DictationActionFinishFromController> upload, core::Uuid requestID) {
  if (!frozenTarget_)
    co_return failed(Failure::noPendingTranscript);
  if (std::holds_alternative<FrozenCodex>(*frozenTarget_)) {
    // Codex is given the whole stop, upload included, and handOff is not reached. The marker stays
    // frozen, so a later send or cancel still goes to Codex.
    domain::CodexAction action = domain::CodexActionStopDictation{};
    if (upload)
      action = domain::CodexActionFinishIPhoneDictation{std::move(upload->audioData), std::move(upload->fileExtension)};
    co_return settled<std::string>(co_await environment_.codex->performDictationAction(std::move(action), requestID),
                                   fromCodex);
  }
  auto transcription = environment_.transcription;
  Outcome<std::string> transcript = std::string();
  if (upload)
    transcript = settled<std::string>(co_await transcription->transcribeControllerAudio(
                                          std::move(upload->audioData), std::move(upload->fileExtension)),
                                      fromEngine);
  else
    transcript = settled<std::string>(co_await transcription->finishRecording(), fromEngine);
  // The target stays frozen after this failure, unlike after a failed start, until a cancel or a
  // new start clears it.
  if (!transcript)
    co_return failed(transcript.error());
  co_return joined(co_await handOff(std::move(*transcript), requestID));
}

// Gives the text to whichever target is frozen. Claude, Cursor and an adapter merely prepare it,
// and the target stays frozen for sendPending. The Mac inserts it at once, which ends the
// dictation unless the words went unread.
core::Task<DictationService::Outcome<std::string>> DictationService::handOff(std::string transcript,
                                                                             core::Uuid requestID) {
  // Read afresh: a submission reported meanwhile may have ended the
  // dictation.
  if (!frozenTarget_)
    co_return failed(Failure::noPendingTranscript);
  if (std::holds_alternative<FrozenClaude>(*frozenTarget_)) {
    auto prepared = settled<ClaudeTranscriptPreparation>(
        co_await environment_.claude->insertDictationTranscript(std::move(transcript)), asItself);
    if (!prepared)
      co_return failed(prepared.error());
    // The dictation may have ended during the await; storing the preparation then would leave one
    // behind without a target.
    if (frozenTarget_ && std::holds_alternative<FrozenClaude>(*frozenTarget_))
      claudeTranscriptPreparation_ = std::move(*prepared);
    co_return std::string("Transcript ready");
  }
  if (auto *mac = std::get_if<FrozenMac>(&*frozenTarget_)) {
    // Copied, because a late read reported during the await can reset frozenTarget_ and leave mac
    // pointing at nothing.
    auto target = mac->target;
    auto macClient = environment_.mac;
    // transcript is not moved here, since keepsUnreadWords needs it afterwards.
    auto inserted =
        settled<std::string>(co_await macClient->insertText(transcript, requestID, target), asItself);
    // Words the window did not read in time wait to be sent again.
    if (keepsUnreadWords(inserted, target, transcript))
      co_return inserted;
    // Text for the Mac goes in at once: the dictation ends here either way.
    resetToIdle();
    clearDictation();
    co_return inserted;
  }
  if (auto *cursor = std::get_if<FrozenCursor>(&*frozenTarget_)) {
    auto taskID = cursor->taskID;
    auto prepared = settled<CursorTranscriptPreparation>(
        co_await environment_.cursor->prepareTranscript(std::move(transcript), std::move(taskID), requestID),
        fromCursor);
    if (!prepared)
      co_return failed(prepared.error());
    if (frozenTarget_ && std::holds_alternative<FrozenCursor>(*frozenTarget_))
      cursorTranscriptPreparation_ = std::move(*prepared);
    co_return std::string("Transcript ready");
  }
  // Claude, the Mac and Cursor returned above and Codex was answered in finish, so an adapter is
  // what remains. It is taken as a copy, which stays valid if frozenTarget_ is reset during the
  // await.
  auto adapter = std::get<FrozenAdapter>(*frozenTarget_);
  using Answer = clients::AdapterResult<domain::ClientValue>;
  std::function<void(std::function<void(Answer)>)> begin =
      [target = adapter.adapter.target, transcript = std::move(transcript), value = adapter.target,
       requestID](std::function<void(Answer)> resume) {
        target->prepareTranscript(transcript, value, requestID, std::move(resume));
      };
  auto prepared = fromAdapter(co_await core::awaitCallback<Answer>(std::move(begin)));
  if (!prepared)
    co_return failed(prepared.error());
  if (frozenTarget_ && std::holds_alternative<FrozenAdapter>(*frozenTarget_))
    adapterTranscriptPreparation_ = std::move(*prepared);
  co_return std::string("Transcript ready");
}

// For Codex the marker is dropped only once its client has cancelled, so a failed cancel can be
// tried again. Otherwise cancelling succeeds even when no dictation is in progress.
core::Task<DictationService::Outcome<std::string>> DictationService::cancel(core::Uuid requestID) {
  if (frozenTarget_ && std::holds_alternative<FrozenCodex>(*frozenTarget_)) {
    auto cancelled = settled<std::string>(
        co_await environment_.codex->performDictationAction(domain::CodexActionCancelDictation{}, requestID),
        fromCodex);
    if (!cancelled)
      co_return failed(cancelled.error());
    clearDictation();
    co_return std::string("Dictation cancelled");
  }
  dropUnreadMacWords();
  cancelRecording();
  clearDictation();
  co_return std::string("Dictation cancelled");
}

// Has the target submit the text, then resets the state. A failure returns before the reset, so
// target, pending text and preparation stay for another send, unless it is a targetChanged for
// which report() drops them.
core::Task<DictationService::Outcome<std::string>> DictationService::sendPending(core::Uuid requestID) {
  if (!frozenTarget_)
    co_return failed(Failure::noPendingTranscript);
  if (std::holds_alternative<FrozenCodex>(*frozenTarget_)) {
    auto sent = settled<std::string>(
        co_await environment_.codex->performDictationAction(domain::CodexActionSendPendingDictation{}, requestID),
        fromCodex);
    if (sent)
      clearDictation();
    co_return sent;
  }
  auto transcription = environment_.transcription;
  if (transcription->state().phase == TranscriptionPhase::recording) {
    // Its text is read from the state below.
    auto finished = settled<std::string>(co_await transcription->finishRecording(), fromEngine);
    if (!finished)
      co_return failed(finished.error());
  }
  // A missing text counts as empty, and so does one of spaces alone: "  " trims to "" and gives
  // noPendingTranscript. frozenTarget_ is tested again because it may have been cleared during the
  // await above.
  auto text = core::unicode::trimmed(transcription->state().pendingText.value_or(""));
  if (text.empty() || !frozenTarget_)
    co_return failed(Failure::noPendingTranscript);

  // Mac text goes in at once; what waits is words the window did not read.
  if (auto *mac = std::get_if<FrozenMac>(&*frozenTarget_)) {
    auto macClient = environment_.mac;
    // Once the Mac client holds no unread words, inserting again could put the same text in twice.
    if (!macClient->holdsUnreadWords())
      co_return failed(Failure::noPendingTranscript);
    auto target = mac->target;
    auto inserted = settled<std::string>(co_await macClient->insertText(text, requestID, target), asItself);
    // keepsUnreadWords has to come first, because it also acts: when the words go unread again it
    // publishes them as pending and listens for a late read anew. Testing for failure first would
    // skip that. Another failure leaves the pending text as it was.
    if (keepsUnreadWords(inserted, target, text) || !inserted)
      co_return inserted;
    resetToIdle();
    clearDictation();
    co_return inserted;
  }

  if (auto *claude = std::get_if<FrozenClaude>(&*frozenTarget_)) {
    // A copy is moved into the call, so the frozen target stays whole if the submission fails and
    // send is tried again.
    auto composer = claude->target.composerTarget;
    auto submitted =
        settled<void>(co_await environment_.claude->submitDictationTranscript(std::move(composer)), asItself);
    if (!submitted)
      co_return failed(submitted.error());
    resetToIdle();
    clearDictation();
    co_return std::string("Sent to Claude");
  }
  if (auto *cursor = std::get_if<FrozenCursor>(&*frozenTarget_)) {
    auto taskID = cursor->taskID;
    // The preparation is passed but not cleared, so a failed delivery can be repeated with the
    // same one.
    auto delivered = settled<void>(
        co_await environment_.cursor->deliverTranscript(std::move(taskID), cursorTranscriptPreparation_), fromCursor);
    if (!delivered)
      co_return failed(delivered.error());
    resetToIdle();
    clearDictation();
    co_return std::string("Sent to Cursor");
  }
  auto adapter = std::get<FrozenAdapter>(*frozenTarget_);
  using Answer = clients::AdapterResult<void>;
  // Takes copies of the target's value and the preparation, so clearing the members meanwhile does
  // not affect the call. The text passed is the trimmed pending text, which may differ at its ends
  // from what prepareTranscript was given.
  std::function<void(std::function<void(Answer)>)> begin =
      [target = adapter.adapter.target, text, value = adapter.target, preparation = adapterTranscriptPreparation_,
       requestID](std::function<void(Answer)> resume) {
        target->deliverTranscript(text, value, preparation, requestID, std::move(resume));
      };
  auto delivered = fromAdapter(co_await core::awaitCallback<Answer>(std::move(begin)));
  if (!delivered)
    co_return failed(delivered.error());
  resetToIdle();
  clearDictation();
  co_return "Sent to " + adapter.adapter.displayName;
}

// Settings share the queue with the dictation steps but do not touch the frozen target. The string
// returned is the detail of the result.
DictationService::Outcome<std::string> DictationService::selectSetting(const domain::DictationAction &action) {
  auto &transcription = *environment_.transcription;
  if (const auto *input = std::get_if<domain::DictationActionSelectInput>(&action)) {
    auto name = transcription.selectInputDevice(input->deviceID);
    if (!name)
      return failed(fromEngine(name.error()));
    return "Microphone " + *name;
  }
  if (const auto *engine = std::get_if<domain::DictationActionSelectEngine>(&action)) {
    transcription.selectProvider(engine->providerID);
    // An id other than appleSpeech is answered with "Local Whisper".
    return std::string(engine->providerID == domain::TranscriptionProviderID::appleSpeech ? "PocketSphinx dictation"
                                                                                              : "Local Whisper");
  }
  if (const auto *model = std::get_if<domain::DictationActionSelectModel>(&action)) {
    transcription.selectModel(model->modelID);
    // The catalogue is asked after the selection, and just for the display name: an id it lacks
    // has still been passed to selectModel and is itself the answer.
    auto entry = WhisperModelCatalog::entry(model->modelID);
    return entry ? std::string(entry->displayName) : model->modelID;
  }
  if (const auto *download = std::get_if<domain::DictationActionDownloadModel>(&action)) {
    // A download that does not begin (a model the catalogue lacks, or one
    // while another runs) is no success.
    auto entry = WhisperModelCatalog::entry(download->modelID);
    // The catalogue entry is tested first, so no download is attempted for an unknown model, and
    // entry can be read safely below.
    if (!entry || !transcription.startModelDownload(download->modelID))
      return failed(Failure::unavailable);
    transcription.refreshReadiness();
    return "Downloading " + std::string(entry->displayName);
  }
  // Removal is the last kind left. std::get throws if an action is added to the variant without a
  // branch here or in perform.
  const auto &remove = std::get<domain::DictationActionRemoveModel>(action);
  auto entry = WhisperModelCatalog::entry(remove.modelID);
  if (!entry)
    return failed(Failure::unavailable);
  // The error goes on as plain text, so the result carries its message under the code
  // internalFailure.
  if (auto removed = transcription.removeModel(remove.modelID); !removed)
    return failed(DictationOtherError{removed.error().message()});
  transcription.refreshReadiness();
  return "Removed " + std::string(entry->displayName);
}

// ---- A composer submitted through a client action.

bool DictationService::takeComposerSubmission(const domain::ClientID &clientID,
                                              const std::optional<std::string> &targetID) {
  if (!frozenTarget_)
    return false;
  // The phase ready means there is a transcript waiting. A composer submitted while recording or
  // transcribing goes on did not contain it, so the dictation continues.
  const bool ready = environment_.transcription->state().phase == TranscriptionPhase::ready;
  bool taken = false;
  if (const auto *claude = std::get_if<FrozenClaude>(&*frozenTarget_)) {
    const auto &session = claude->target.composerTarget.sessionID();
    // Claude has to match in client and session, and that session must still be the selected one.
    taken = clientID == domain::ClientID::claude() && session == targetID &&
            environment_.claude->isSelectedSession(session) && ready;
  } else if (const auto *cursor = std::get_if<FrozenCursor>(&*frozenTarget_)) {
    // A submission without a targetID compares unequal to the task id and so does not end a Cursor
    // dictation.
    taken = clientID == domain::ClientID::cursor() && targetID == cursor->taskID && ready;
  } else if (const auto *adapter = std::get_if<FrozenAdapter>(&*frozenTarget_)) {
    // An adapter is matched by its client id alone; targetID is not looked at.
    taken = clientID == adapter->clientID && ready;
  } else if (std::holds_alternative<FrozenCodex>(*frozenTarget_)) {
    // The state is the Codex client's to move.
    if (clientID != domain::ClientID::codex() || !environment_.codex->consumeComposerSubmission(targetID))
      return false;
    clearDictation();
    return true;
  }
  // A Mac target has no branch above, so taken stays false and a client's submission leaves a Mac
  // dictation alone.
  if (!taken)
    return false;
  resetToIdle();
  clearDictation();
  return true;
}

// ---- Steps.

bool DictationService::keepsUnreadWords(const Outcome<std::string> &inserted, const MacDictationTarget &target,
                                        const std::string &text) {
  // The words are kept if the insertion failed with insertionUnverified, the Mac client still
  // holds them and the Mac target is still frozen. This then does more than answer: it publishes
  // the text, subscribes to a late read and sends a notice. On true the caller has to leave the
  // target frozen, while the action itself still reports the failure.
  const auto *own = inserted ? nullptr : std::get_if<domain::DictationActionError>(&inserted.error());
  if (!own || own->kind != Failure::insertionUnverified || !environment_.mac->holdsUnreadWords() || !frozenTarget_ ||
      !std::holds_alternative<FrozenMac>(*frozenTarget_))
    return false;
  auto &transcription = *environment_.transcription;
  // sendPending takes the text from here, and unreadWordsRead acts only while the phase is ready.
  transcription.setState(TranscriptionPhase::ready, text, transcription.state().detail);
  std::weak_ptr<DictationService> weak = weak_from_this();
  // The name is copied into the callback, since the read may be reported after target is gone.
  environment_.mac->onUnreadWordsRead([weak, name = target.applicationName] {
    if (auto self = weak.lock())
      self->unreadWordsRead(name);
  });
  // An empty sentence means the Mac client offers no wording of its own. For an application named
  // Editor the line then begins "Editor did not read the dictated text within 3 s".
  auto sentence = environment_.mac->keptWordsSentence();
  notice(sentence.empty() ? target.applicationName + " did not read the dictated text within " +
                                std::to_string(unreadBoundSeconds) +
                                " s; it is left on the clipboard and kept to send again"
                          : sentence);
  return true;
}

void DictationService::unreadWordsRead(const std::string &applicationName) {
  // A late read counts only while the words still wait. If a new Mac dictation is already
  // recording, the target is a Mac one again but the phase is not ready, and going on would wipe
  // that newer dictation.
  if (!frozenTarget_ || !std::holds_alternative<FrozenMac>(*frozenTarget_) ||
      environment_.transcription->state().phase != TranscriptionPhase::ready)
    return;
  resetToIdle();
  clearDictation();
  notice(applicationName + " read the dictated text after all; nothing is kept to send");
}

// Has to run before clearDictation, because the frozen target is what tells whether the unread
// words belong to this dictation.
void DictationService::dropUnreadMacWords() {
  if (frozenTarget_ && std::holds_alternative<FrozenMac>(*frozenTarget_) && environment_.mac)
    environment_.mac->dropUnreadWords();
}

void DictationService::notice(const std::string &line) {
  if (onNotice)
    onNotice(line);
}

// Clears first, so that a preparation made for an earlier target cannot be delivered to the new
// one.
void DictationService::freeze(FrozenTarget target) {
  clearDictation();
  frozenTarget_ = std::move(target);
}

// Leaves the shared transcription state alone; callers that also want it idle call resetToIdle or
// cancelRecording. The Codex paths clear without either.
void DictationService::clearDictation() {
  frozenTarget_.reset();
  claudeTranscriptPreparation_.reset();
  cursorTranscriptPreparation_.reset();
  adapterTranscriptPreparation_.reset();
}

// setState replaces phase, text and detail together, so the current detail is read and handed back
// to keep it.
void DictationService::resetToIdle() {
  auto &transcription = *environment_.transcription;
  transcription.setState(TranscriptionPhase::idle, std::nullopt, transcription.state().detail);
}

// The state is set last, so that idle and "Dictation cancelled" stand whatever the two calls
// before it left there. resetToIdle would not do here, as it keeps the old detail and does not
// stop a recording.
void DictationService::cancelRecording() {
  auto &transcription = *environment_.transcription;
  transcription.cancelRecording();
  transcription.clearExternalInputSourceName();
  transcription.setState(TranscriptionPhase::idle, std::nullopt, "Dictation cancelled");
}

} // namespace vesk::dictation
