#include "clients/mac/MacFocusedTextController.h"

#include <utility>

#include "clients/mac/MacKeyPresses.h"
#include "core/Unicode.h"

namespace vesk::clients {

namespace {

using domain::DictationActionError;
using domain::DictationActionFailure;
using InsertResult = core::Expected<std::string, DictationActionError>;

constexpr std::uint32_t noTargetLine = 54;
constexpr std::uint32_t targetChangedLine = 79;
constexpr std::uint32_t frontUnreadLine = 80;

core::Unexpected<DictationActionError> dictationFailure(DictationActionFailure failure) {
  return core::Unexpected(DictationActionError(failure));
}

// Holds copies of what it needs and references to the paste sequence and
// the reader, which outlive it.
core::Task<InsertResult> pasteIntoTarget(std::string text, dictation::MacDictationTarget target,
                                         std::optional<std::string> window,
                                         MacFocusedTextController::FrontmostApplication frontmostApplication,
                                         automation::PasteSequence &pastes, platform::FrontWindowReader *frontWindows,
                                         observability::ObservabilityLog logger) {
  auto turn = co_await pastes.turn();
  if (!turn)
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  // Checked inside the turn: an earlier paste may have changed what is in front.
  auto frontmost = frontmostApplication();
  if (!frontmost || frontmost->processIdentifier != target.processIdentifier ||
      frontmost->bundleIdentifier != target.bundleIdentifier) {
    logger.error(targetChangedLine);
    co_return dictationFailure(DictationActionFailure::targetChanged);
  }
  // The window itself, read now: the copy the application came from may be
  // a moment old. The unnamed window (process 0) is still the target while
  // the reader names none; one it names now is another.
  if (frontWindows && (window || target.processIdentifier == 0)) {
    std::function<void(std::function<void(platform::FrontWindowRead)>)> reading =
        [frontWindows](std::function<void(platform::FrontWindowRead)> done) {
          frontWindows->read([done](const platform::FrontWindowRead &read) { done(read); });
        };
    auto read = co_await core::awaitCallback<platform::FrontWindowRead>(std::move(reading));
    if (!read) {
      // Where the bus is missing, the unnamed window is what it was
      // without a reader.
      const auto failure = frontWindows->lastFailure();
      if (window || !failure || failure->kind == platform::FrontWindowUnread::Kind::readingFailed) {
        logger.error(frontUnreadLine);
        co_return dictationFailure(DictationActionFailure::insertionUnverified);
      }
    } else if (window ? !*read || (*read)->window != *window : read->has_value()) {
      logger.error(targetChangedLine);
      co_return dictationFailure(DictationActionFailure::targetChanged);
    }
  }
  auto pasted = co_await pastes.paste(std::move(*turn), std::move(text), target.processIdentifier);
  if (!pasted || pasted->outcome != automation::PasteOutcome::pasted)
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  co_return "Text inserted in " + target.applicationName;
}

core::Task<InsertResult> failedInsertion(DictationActionFailure failure) { co_return dictationFailure(failure); }

} // namespace

MacFocusedTextController::MacFocusedTextController(FrontmostApplication frontmostApplication,
                                                   automation::PasteSequence &pastes,
                                                   platform::FrontWindowReader *frontWindows)
    : frontmostApplication_(std::move(frontmostApplication)), pastes_(pastes), frontWindows_(frontWindows) {}

MacFocusedTextController::FrontmostApplication MacFocusedTextController::workspaceFrontmost(platform::Workspace &workspace) {
  return [&workspace]() -> std::optional<platform::RunningApplication> {
    auto frontmost = workspace.frontmostApplication();
    if (frontmost || !workspace.untoldWindows())
      return frontmost;
    platform::RunningApplication untold;
    untold.bundleIdentifier = std::string();
    untold.localizedName = std::string(untoldFrontWindowName);
    return untold;
  };
}

core::Expected<dictation::MacDictationTarget, DictationActionError>
MacFocusedTextController::captureTarget(const core::Uuid &) {
  auto frontmost = frontmostApplication_();
  // The unnamed window in front (process 0) has no bundle identifier.
  const bool untold = frontmost && frontmost->processIdentifier == 0 && frontmost->bundleIdentifier;
  if (!frontmost || frontmost->isTerminated || !frontmost->bundleIdentifier ||
      (frontmost->bundleIdentifier->empty() && !untold)) {
    logger_.error(noTargetLine);
    return dictationFailure(DictationActionFailure::unavailable);
  }
  // Unnamed because the reader failed while the bus was there: the window
  // in front may be any, and the text would go wherever the focus is at
  // the end.
  if (untold && frontWindows_)
    if (auto failure = frontWindows_->lastFailure();
        failure && failure->kind == platform::FrontWindowUnread::Kind::readingFailed) {
      logger_.error(frontUnreadLine);
      return core::Unexpected(DictationActionError(DictationActionFailure::unavailable,
                                                   "the window in front cannot be told: " + failure->why));
    }
  // The window the reader found in front, where it is this application's.
  captured_.reset();
  if (frontWindows_)
    if (auto front = frontWindows_->lastRead(); front && front->processIdentifier == frontmost->processIdentifier &&
                                                front->applicationIdentifier == frontmost->bundleIdentifier)
      captured_ = CapturedWindow{frontmost->processIdentifier, *frontmost->bundleIdentifier, front->window};
  return dictation::MacDictationTarget{frontmost->processIdentifier, *frontmost->bundleIdentifier,
                                       frontmost->localizedName.value_or(*frontmost->bundleIdentifier),
                                       std::string(fieldName)};
}

core::Task<InsertResult> MacFocusedTextController::insertText(std::string text, core::Uuid,
                                                              dictation::MacDictationTarget target) {
  auto trimmedText = core::unicode::trimmed(text);
  if (trimmedText.empty())
    return failedInsertion(DictationActionFailure::noPendingTranscript);
  std::optional<std::string> window;
  if (captured_ && captured_->processIdentifier == target.processIdentifier &&
      captured_->bundleIdentifier == target.bundleIdentifier)
    window = captured_->window;
  return pasteIntoTarget(std::move(trimmedText), std::move(target), std::move(window), frontmostApplication_, pastes_,
                         frontWindows_, logger_);
}

} // namespace vesk::clients
