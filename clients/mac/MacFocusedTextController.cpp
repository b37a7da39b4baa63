#include "clients/mac/MacFocusedTextController.h"

#include <utility>

#include "core/Unicode.h"

namespace vesk::clients {

namespace {

using domain::DictationActionError;
using domain::DictationActionFailure;
using CaptureResult = core::Expected<dictation::MacDictationTarget, DictationActionError>;
using InsertResult = core::Expected<std::string, DictationActionError>;

constexpr std::uint32_t noTargetLine = 54;
constexpr std::uint32_t targetChangedLine = 79;
constexpr std::uint32_t frontUnreadLine = 80;

core::Unexpected<DictationActionError> dictationFailure(DictationActionFailure failure) {
  return core::Unexpected(DictationActionError(failure));
}

// A reading of the window in front, as a task awaits it.
std::function<void(std::function<void(platform::FrontReading)>)> readingBy(MacFrontReader readFront) {
  return [readFront = std::move(readFront)](std::function<void(platform::FrontReading)> done) {
    readFront([done = std::move(done)](const platform::FrontReading &read) { done(read); });
  };
}

core::Task<CaptureResult> capture(MacFrontReader readFront,
                                  std::shared_ptr<std::optional<MacFrontmostTarget>> captured,
                                  observability::ObservabilityLog logger) {
  captured->reset();
  auto begin = readingBy(readFront);
  const auto reading = co_await core::awaitCallback<platform::FrontReading>(std::move(begin));
  auto target = frontmostTarget(reading);
  if (!target) {
    // Where the window in front cannot be told, the text would go wherever
    // the focus is at the end.
    if (target.error().cannotBeTold) {
      logger.error(frontUnreadLine);
      co_return core::Unexpected(DictationActionError(DictationActionFailure::unavailable, target.error().sentence));
    }
    logger.error(noTargetLine);
    co_return dictationFailure(DictationActionFailure::unavailable);
  }
  *captured = *target;
  co_return dictation::MacDictationTarget{target->processIdentifier, target->bundleIdentifier, target->applicationName,
                                          std::string(MacFocusedTextController::fieldName)};
}

// Holds copies of what it needs and a reference to the paste sequence,
// which outlives it.
core::Task<InsertResult> pasteIntoTarget(std::string text, dictation::MacDictationTarget target,
                                         std::optional<MacFrontmostTarget> frozen, MacFrontReader readFront,
                                         automation::PasteSequence &pastes, observability::ObservabilityLog logger) {
  auto turn = co_await pastes.turn();
  if (!turn)
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  // Read inside the turn: an earlier paste may have changed what is in
  // front, and any copy of it may be a moment old.
  auto begin = readingBy(readFront);
  const auto reading = co_await core::awaitCallback<platform::FrontReading>(std::move(begin));
  auto now = frontmostTarget(reading);
  if (!now && now.error().cannotBeTold) {
    logger.error(frontUnreadLine);
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  }
  // The window too, where the target was frozen here with its window.
  const bool same = now && now->processIdentifier == target.processIdentifier &&
                    now->bundleIdentifier == target.bundleIdentifier &&
                    (frozen ? now->named == frozen->named && now->window == frozen->window
                            : now->named == !target.bundleIdentifier.empty());
  if (!same) {
    logger.error(targetChangedLine);
    co_return dictationFailure(DictationActionFailure::targetChanged);
  }
  auto pasted = co_await pastes.paste(std::move(*turn), std::move(text), now->named ? now->processIdentifier : 0);
  if (!pasted || pasted->outcome != automation::PasteOutcome::pasted)
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  co_return "Text inserted in " + target.applicationName;
}

core::Task<InsertResult> failedInsertion(DictationActionFailure failure) { co_return dictationFailure(failure); }

} // namespace

MacFocusedTextController::MacFocusedTextController(MacFrontReader readFront, automation::PasteSequence &pastes)
    : readFront_(std::move(readFront)), pastes_(pastes) {}

core::Task<CaptureResult> MacFocusedTextController::captureTarget(const core::Uuid &) {
  return capture(readFront_, captured_, logger_);
}

core::Task<InsertResult> MacFocusedTextController::insertText(std::string text, core::Uuid,
                                                              dictation::MacDictationTarget target) {
  auto trimmedText = core::unicode::trimmed(text);
  if (trimmedText.empty())
    return failedInsertion(DictationActionFailure::noPendingTranscript);
  // The window frozen with this target, where it is the one last frozen.
  std::optional<MacFrontmostTarget> frozen;
  if (*captured_ && (*captured_)->processIdentifier == target.processIdentifier &&
      (*captured_)->bundleIdentifier == target.bundleIdentifier)
    frozen = **captured_;
  return pasteIntoTarget(std::move(trimmedText), std::move(target), std::move(frozen), readFront_, pastes_, logger_);
}

} // namespace vesk::clients
