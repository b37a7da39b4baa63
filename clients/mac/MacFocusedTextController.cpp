#include "clients/mac/MacFocusedTextController.h"

#include <utility>

#include "core/Unicode.h"
#include "dictation/DictationService.h"

namespace vesk::clients {

namespace {

using domain::DictationActionError;
using domain::DictationActionFailure;
using CaptureResult = core::Expected<dictation::MacDictationTarget, DictationActionError>;
using InsertResult = core::Expected<std::string, DictationActionError>;

constexpr std::uint32_t noTargetLine = 54;
constexpr std::uint32_t targetChangedLine = 79;
constexpr std::uint32_t frontUnreadLine = 80;

// The lines the dictation says of words not read give the paste's bound.
static_assert(automation::PasteSequence::readBound ==
              std::chrono::seconds(dictation::DictationService::unreadBoundSeconds));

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

} // namespace

// Words the target did not read in time, left on the clipboard and kept to
// send again. Main executor.
struct MacFocusedTextController::KeptWords {
  std::shared_ptr<automation::UnreadPaste> paste;
  std::function<void()> onRead;

  // Kept from now on; forgotten, and said, once read late.
  void keep(std::shared_ptr<automation::UnreadPaste> unread, const std::shared_ptr<KeptWords> &self) {
    paste = std::move(unread);
    paste->onRead([weak = std::weak_ptr<KeptWords>(self), read = std::weak_ptr<automation::UnreadPaste>(paste)] {
      auto kept = weak.lock();
      if (!kept || kept->paste != read.lock())
        return;
      kept->paste.reset();
      if (kept->onRead)
        kept->onRead();
    });
  }
};

namespace {

// Holds copies of what it needs and a reference to the paste sequence,
// which outlives it. A reading that cannot tell which window is in front
// (its application busy) is made again every `busyReadInterval`, within
// the paste's read bound; past it the words are left on the clipboard.
core::Task<InsertResult> pasteIntoTarget(std::string text, dictation::MacDictationTarget target,
                                         std::optional<MacFrontmostTarget> frozen, MacFrontReader readFront,
                                         automation::PasteSequence &pastes, observability::ObservabilityLog logger,
                                         std::shared_ptr<MacFocusedTextController::KeptWords> kept) {
  auto turn = co_await pastes.turn();
  if (!turn)
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  auto &clock = co_await core::currentExecutor();
  const core::Instant deadline = clock.now() + automation::PasteSequence::readBound;
  // Read inside the turn: an earlier paste may have changed what is in
  // front, and any copy of it may be a moment old.
  auto begin = readingBy(readFront);
  auto reading = co_await core::awaitCallback<platform::FrontReading>(std::move(begin));
  while (reading.kind == platform::FrontReading::Kind::cannotBeTold && clock.now() < deadline) {
    co_await core::delay(MacFocusedTextController::busyReadInterval);
    auto again = readingBy(readFront);
    reading = co_await core::awaitCallback<platform::FrontReading>(std::move(again));
  }
  // Words left before go out again with what was kept with them.
  std::shared_ptr<automation::UnreadPaste> before = std::exchange(kept->paste, nullptr);
  auto now = frontmostTarget(reading);
  automation::PasteResult pasted;
  if (!now && now.error().cannotBeTold) {
    // Still busy: the text could go anywhere, so it is only left where
    // the target's paste would read it.
    logger.error(frontUnreadLine);
    auto leaving = pastes.leave(std::move(*turn), std::move(text), target.processIdentifier, before);
    auto left = co_await std::move(leaving);
    if (!left)
      co_return dictationFailure(DictationActionFailure::insertionUnverified);
    pasted = std::move(*left);
  } else {
    // The window too, where the target was frozen here with its window.
    const bool same = now && now->processIdentifier == target.processIdentifier &&
                      now->bundleIdentifier == target.bundleIdentifier &&
                      (frozen ? now->named == frozen->named && now->window == frozen->window
                              : now->named == !target.bundleIdentifier.empty());
    if (!same) {
      if (before)
        kept->keep(std::move(before), kept);
      logger.error(targetChangedLine);
      co_return dictationFailure(DictationActionFailure::targetChanged);
    }
    const std::int32_t process = now->named ? now->processIdentifier : 0;
    auto pasting = before ? pastes.pasteAgain(std::move(*turn), before, std::move(text), process)
                          : pastes.paste(std::move(*turn), std::move(text), process);
    auto result = co_await std::move(pasting);
    if (!result)
      co_return dictationFailure(DictationActionFailure::insertionUnverified);
    pasted = std::move(*result);
  }
  if (pasted.outcome == automation::PasteOutcome::unread && pasted.unread) {
    kept->keep(std::move(pasted.unread), kept);
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  }
  // Words read late reached the window: that was their paste.
  if (pasted.outcome != automation::PasteOutcome::pasted && pasted.outcome != automation::PasteOutcome::readLate)
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  co_return "Text inserted in " + target.applicationName;
}

core::Task<InsertResult> failedInsertion(DictationActionFailure failure) { co_return dictationFailure(failure); }

} // namespace

MacFocusedTextController::MacFocusedTextController(MacFrontReader readFront, automation::PasteSequence &pastes)
    : readFront_(std::move(readFront)), pastes_(pastes), kept_(std::make_shared<KeptWords>()) {}

core::Task<CaptureResult> MacFocusedTextController::captureTarget(const core::Uuid &) {
  // Words kept from an earlier dictation that ended without them (its
  // target changed) stay on the clipboard, no longer to send.
  kept_->paste.reset();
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
  return pasteIntoTarget(std::move(trimmedText), std::move(target), std::move(frozen), readFront_, pastes_, logger_,
                         kept_);
}

bool MacFocusedTextController::holdsUnreadWords() const { return kept_->paste && !kept_->paste->wasRead(); }

void MacFocusedTextController::onUnreadWordsRead(std::function<void()> read) { kept_->onRead = std::move(read); }

void MacFocusedTextController::dropUnreadWords() {
  if (auto paste = std::exchange(kept_->paste, nullptr))
    paste->drop();
}

} // namespace vesk::clients
