/*
 * Turns each request into key events posted to Cursor's process. Every operation goes through
 * activate, which yields the process identifier that the following key posts are aimed at;
 * operations on a slot post Command with its digit first and, where another key or a paste
 * follows, pause before it. Results come in two layers, the task's own failure outside and the
 * operation's error inside, and both are folded into one CursorAgentsError. The public methods
 * only hand the shared Parts to static coroutines. Stops count in the activation wait, while the
 * slot pause and the paste run through Unstoppable.
 */
#include "clients/cursor/CursorAgentsShortcutController.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "automation/ApplicationActivator.h"
#include "automation/InputInjector.h"
#include "automation/PasteSequence.h"
#include "core/Unicode.h"

namespace vesk::clients {

// Named, not file-local: the operations' coroutine frames hold it.
namespace shortcut_waits {

// Awaits `task` to its end whatever happens to the awaiting task: the task
// runs without a stop token, and a stop of the awaiter does not cut the
// wait short. The awaiter goes on with the result; its next suspension, if
// it was stopped, ends it as usual.
template <class T>
class Unstoppable {
public:
  // Keeps only a reference to the executor, so the executor must outlive the started task; the
  // task itself is owned here until await_suspend moves it out, so one object serves one co_await.
  Unstoppable(core::Executor &executor, core::Task<T> task) : executor_(executor), task_(std::move(task)) {}
  // The task is started in await_suspend, so the awaiter must always suspend; answering true here
  // would reach await_resume with an empty answer.
  bool await_ready() const noexcept { return false; }

  template <core::detail::TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    // The awaiting coroutine goes on upon its own executor, which need not be the one the task is
    // started on.
    core::Executor *resumeOn = handle.promise().executor;
    // No stop token is given to start, which is what keeps the awaiter's stop from reaching the
    // task. The callback holds its own share of the answer and no pointer to this object.
    core::start(executor_, std::move(task_),
                [answer = answer_, handle, resumeOn](core::TaskResult<T> result) {
                  // The answer must be stored before the resumption is posted, since await_resume
                  // reads it without a check.
                  answer->emplace(std::move(result));
                  resumeOn->post([handle] { handle.resume(); });
                });
    return true;
  }
  // The first dereference goes through the shared pointer, the second through the optional, which
  // is filled by then. The result is moved out, so it can be taken once.
  core::TaskResult<T> await_resume() { return std::move(**answer_); }

private:
  core::Executor &executor_;
  core::Task<T> task_;
  // Shared between this object and the completion callback, so the place written to exists for as
  // long as either of them does.
  std::shared_ptr<std::optional<core::TaskResult<T>>> answer_ = std::make_shared<std::optional<core::TaskResult<T>>>();
};

} // namespace shortcut_waits

using shortcut_waits::Unstoppable;

namespace {

using domain::ClientActionFailure;
using domain::CursorIntegrationError;
using domain::DictationActionFailure;

constexpr const char *trustMessage = "Allow VESK Nimbo Host to control Cursor in Accessibility settings";
// Used by respond and submit when the digit shortcut fails, so both report the same text for that
// step.
constexpr const char *taskShortcutMessage = "Cursor's task shortcut could not be posted";

// For failures that carry a message; the overload below wraps a dictation failure without one, and
// insert's own failures use that form.
core::Unexpected<CursorAgentsError> failure(ClientActionFailure code, std::string message) {
  return core::Unexpected<CursorAgentsError>(CursorIntegrationError{code, std::move(message)});
}

core::Unexpected<CursorAgentsError> failure(DictationActionFailure code) {
  return core::Unexpected<CursorAgentsError>(code);
}

// The index is compared as a signed number, so -1 is refused here instead of turning into a huge
// size_t in slotKey. With six key codes, 0 to 5 pass and 6 fails.
bool isSlot(std::int64_t slotIndex) {
  return slotIndex >= 0 && slotIndex < static_cast<std::int64_t>(CursorAgentsShortcutController::taskSlotKeyCodes.size());
}

// Requires isSlot(slotIndex), as the array access does not check its range. Slot 4 gives key code
// 23 and slot 5 gives 22, so the codes cannot be computed by adding to the first one.
std::uint16_t slotKey(std::int64_t slotIndex) {
  return CursorAgentsShortcutController::taskSlotKeyCodes[static_cast<std::size_t>(slotIndex)];
}

// Makes the delay a Task, the form Unstoppable takes. Awaited directly, as in activate, it can
// still be ended by a stop.
core::Task<void> sleepFor(core::Nanoseconds duration) { co_await core::delay(duration); }

// A wait whose cancellation the operation ignores.
core::Task<void> waitRegardless(core::Nanoseconds duration) {
  core::Executor &executor = co_await core::currentExecutor();
  // The sleep is started as a task of its own on the current executor, so it keeps its full length
  // when the operation is stopped meanwhile.
  auto waited = co_await Unstoppable<void>(executor, sleepFor(duration));
  (void)waited; // the sleep has no stop token: it always runs its length
}

// Bridges the activator's callback to a coroutine. The awaited value has an outer task failure and
// an inner automation error, and activate tests them in that order.
core::Task<automation::AutomationResult<automation::ActivatedApplication>> activateBundle(platform::Workspace &workspace) {
  auto activator = std::make_shared<automation::ApplicationActivator>(workspace);
  using Result = automation::AutomationResult<automation::ActivatedApplication>;
  // The lambda shares ownership of the activator, so it stays alive while the begin function does,
  // even apart from this frame.
  core::AwaitCallback<Result>::Begin begin = [activator](core::AwaitCallback<Result>::Callback done) {
    activator->activate(cursorBundleIdentifier, std::move(done));
  };
  co_return co_await core::awaitCallback<Result>(std::move(begin));
}

// Lifts the outer task failure, such as a cancellation, into the error type the operations return.
// Call it only on a result that failed, since it reads error() unasked.
template <class T>
core::Unexpected<CursorAgentsError> passOn(const core::TaskResult<T> &result) {
  return core::Unexpected<CursorAgentsError>(result.error());
}

} // namespace

std::optional<std::int64_t> taskSlotIndex(const std::string &id, const std::vector<domain::ClientResource> &resources) {
  // Resources past the sixth have no shortcut and are not looked at; a shorter list bounds the
  // loop by its own length. If an id occurs twice, the first place wins.
  const std::size_t count = std::min<std::size_t>(resources.size(), CursorAgentsShortcutController::taskSlotKeyCodes.size());
  for (std::size_t index = 0; index < count; ++index)
    if (resources[index].id == id)
      return static_cast<std::int64_t>(index);
  return std::nullopt;
}

// Every key of the operations passes here except the paste's Command-V, which the paste sequence
// posts itself. True means the event could be posted, not that Cursor acted on it.
bool CursorAgentsShortcutController::Parts::post(std::uint16_t keyCode, std::uint64_t flags,
                                                 std::int32_t processIdentifier) const {
  if (keyPosterOverride)
    return keyPosterOverride(keyCode, flags, processIdentifier);
  automation::InjectedKeyStroke stroke;
  stroke.keyCode = keyCode;
  // Tests for equality, not for a bit: pass either 0 or commandFlag, because a value with further
  // bits set would post the key without Command.
  stroke.command = flags == commandFlag;
  return automation::InputInjector::postKeyStroke(events, stroke, automation::AutomationTarget::process(processIdentifier));
}

// Parts is const and shared: each operation holds its own share, so the callbacks outlive the
// controller if an operation is still running. The three references are not owned.
CursorAgentsShortcutController::CursorAgentsShortcutController(platform::Workspace &workspace,
                                                               platform::InputEventService &events,
                                                               automation::PasteSequence &pastes,
                                                               InputControlTrusted inputControlTrusted,
                                                               ActivationOverride activationOverride,
                                                               KeyPoster keyPosterOverride)
    : parts_(std::make_shared<const Parts>(Parts{workspace, events, pastes, std::move(inputControlTrusted),
                                                 std::move(activationOverride), std::move(keyPosterOverride)})) {}

core::Task<CursorAgentsResult<std::int32_t>>
CursorAgentsShortcutController::activate(std::shared_ptr<const Parts> parts, bool requiresInputControl) {
  // With an override, requiresInputControl has no effect. Its inner result, value or error, is
  // returned as it is; only a failure of the task itself goes through passOn.
  if (parts->activationOverride) {
    core::Task<CursorAgentsResult<std::int32_t>> overridden = parts->activationOverride();
    auto activated = co_await std::move(overridden);
    if (!activated)
      co_return passOn(activated);
    co_return std::move(*activated);
  }
  // An empty callback counts as not trusted. The check stands before the activation, so a refusal
  // leaves Cursor as it was.
  if (requiresInputControl && !(parts->inputControlTrusted && parts->inputControlTrusted()))
    co_return failure(ClientActionFailure::permissionDenied, trustMessage);
  auto activated = co_await activateBundle(parts->workspace);
  if (!activated)
    co_return passOn(activated);
  if (!*activated)
    co_return failure(ClientActionFailure::unavailable, activated->error().description());
  // A stop in this wait ends the operation with the task's error. Cursor has been activated by
  // then, but no key has been posted.
  auto waited = co_await sleepFor(activationWait);
  if (!waited)
    co_return passOn(waited);
  co_return (*activated)->processIdentifier;
}

core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::select(std::shared_ptr<const Parts> parts,
                                                                            std::int64_t slotIndex) {
  // Checked before activation, so a bad index does not bring Cursor forward.
  if (!isSlot(slotIndex))
    co_return failure(ClientActionFailure::targetNotFound, cursorNotInSlotsMessage);
  auto activated = co_await activate(parts, true);
  if (!activated)
    co_return passOn(activated);
  // The inner error already has the operations' error type and is passed on as it stands.
  if (!*activated)
    co_return core::Unexpected(activated->error());
  // The message counts from one as the keys do: slot 4 is reported as Command-5.
  if (!parts->post(slotKey(slotIndex), commandFlag, **activated))
    co_return failure(ClientActionFailure::internalFailure,
                      "Cursor's Command-" + std::to_string(slotIndex + 1) + " action could not be posted");
  co_return core::Expected<void, CursorAgentsError>{};
}

core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::respond(std::shared_ptr<const Parts> parts,
                                                                             std::int64_t slotIndex, bool decline) {
  if (!isSlot(slotIndex))
    co_return failure(ClientActionFailure::targetNotFound, cursorNotInSlotsMessage);
  auto activated = co_await activate(parts, true);
  if (!activated)
    co_return passOn(activated);
  if (!*activated)
    co_return core::Unexpected(activated->error());
  const std::int32_t process = **activated;
  // Nothing is answered unless the slot's shortcut was posted, as the second key would otherwise
  // go to whichever task is selected. This step fails as targetNotFound, the answer itself as
  // internalFailure.
  if (!parts->post(slotKey(slotIndex), commandFlag, process))
    co_return failure(ClientActionFailure::targetNotFound, taskShortcutMessage);
  (void)co_await waitRegardless(slotShortcutWait);
  // Declining slot 2 posts key 20 with Command, then after 50 ms key 53 without a modifier;
  // approving it ends with key 36 and Command instead.
  const bool posted = decline ? parts->post(escapeKeyCode, 0, process) : parts->post(returnKeyCode, commandFlag, process);
  if (!posted)
    co_return failure(ClientActionFailure::internalFailure, decline ? "Cursor's decline shortcut could not be posted"
                                                                    : "Cursor's approval shortcut could not be posted");
  co_return core::Expected<void, CursorAgentsError>{};
}

core::Task<CursorAgentsResult<std::int32_t>>
CursorAgentsShortcutController::insert(std::shared_ptr<const Parts> parts, std::string text,
                                       std::optional<std::int64_t> slotIndex) {
  // Trimmed before activation, so text of nothing but whitespace fails without touching Cursor.
  std::string pasted = core::unicode::trimmed(text);
  if (pasted.empty())
    co_return failure(DictationActionFailure::noPendingTranscript);
  // Input control is not required here, so the trust callback is not asked.
  auto activated = co_await activate(parts, false);
  if (!activated)
    co_return passOn(activated);
  if (!*activated)
    co_return core::Unexpected(activated->error());
  const std::int32_t process = **activated;
  if (slotIndex) {
    // The range is tested after activation, so a bad index fails with Cursor already in front. The
    // test must stay left of the post, which relies on it for slotKey.
    if (!isSlot(*slotIndex) || !parts->post(slotKey(*slotIndex), commandFlag, process))
      co_return failure(DictationActionFailure::targetChanged);
    (void)co_await waitRegardless(slotShortcutWait);
  }
  // The paste takes its turn in the process's one paste queue and runs to
  // its end (the user's pasteboard restored) whatever happens to the caller.
  core::Executor &executor = co_await core::currentExecutor();
  auto result = co_await Unstoppable<automation::PasteResult>(executor, parts->pastes.paste(std::move(pasted), process));
  // A failure of the task and any outcome other than pasted look the same to the caller.
  if (!result || result->outcome != automation::PasteOutcome::pasted)
    co_return failure(DictationActionFailure::insertionUnverified);
  co_return process;
}

core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::submit(std::shared_ptr<const Parts> parts,
                                                                            std::optional<std::int64_t> slotIndex) {
  auto activated = co_await activate(parts, true);
  if (!activated)
    co_return passOn(activated);
  if (!*activated)
    co_return core::Unexpected(activated->error());
  const std::int32_t process = **activated;
  // Without a slot Return goes to whatever composer has the focus. With one, the order is digit,
  // pause, Return.
  if (slotIndex) {
    if (!isSlot(*slotIndex) || !parts->post(slotKey(*slotIndex), commandFlag, process))
      co_return failure(ClientActionFailure::targetNotFound, taskShortcutMessage);
    (void)co_await waitRegardless(slotShortcutWait);
  }
  // Return carries no modifier here; with Command it would be the approval shortcut that respond
  // posts.
  if (!parts->post(returnKeyCode, 0, process))
    co_return failure(ClientActionFailure::targetNotFound, "Cursor's Return action could not be posted");
  co_return core::Expected<void, CursorAgentsError>{};
}

core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::newTask(std::shared_ptr<const Parts> parts) {
  auto activated = co_await activate(parts, true);
  if (!activated)
    co_return passOn(activated);
  if (!*activated)
    co_return core::Unexpected(activated->error());
  // The operation ends once the key is posted, with no wait for Cursor to open the task.
  if (!parts->post(nKeyCode, commandFlag, **activated))
    co_return failure(ClientActionFailure::internalFailure, "Cursor's Command-N action could not be posted");
  co_return core::Expected<void, CursorAgentsError>{};
}

// Like the methods below, this copies the shared pointer into a static coroutine's parameters, so
// the running frame does not refer to the controller.
core::Task<CursorAgentsResult<std::int32_t>> CursorAgentsShortcutController::activateCursor(bool requiresInputControl) {
  return activate(parts_, requiresInputControl);
}
core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::selectTask(std::int64_t slotIndex) {
  return select(parts_, slotIndex);
}
core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::respondToApproval(std::int64_t slotIndex,
                                                                                       bool decline) {
  return respond(parts_, slotIndex, decline);
}
core::Task<CursorAgentsResult<std::int32_t>>
CursorAgentsShortcutController::insertTranscript(std::string text, std::optional<std::int64_t> slotIndex) {
  return insert(parts_, std::move(text), slotIndex);
}
core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::submitComposer(std::optional<std::int64_t> slotIndex) {
  return submit(parts_, slotIndex);
}
core::Task<CursorAgentsResult<void>> CursorAgentsShortcutController::startNewTask() { return newTask(parts_); }

} // namespace vesk::clients
