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

// Words kept to send, and what the output says of them. Main executor.
struct MacFocusedTextController::KeptWords {
  // The words' own unread paste: behind their key, which owns the
  // clipboard, or left with no key. None where they are held back.
  std::shared_ptr<automation::UnreadPaste> paste;
  // Kept in the host alone, on no clipboard: an earlier key owned it.
  bool held = false;
  std::string sentence;
  std::function<void()> onRead;
  std::function<void(const std::string &line)> notice;

  bool any() const { return paste || held; }
  void forget() {
    paste.reset();
    held = false;
  }
  void say(const std::string &line) const {
    if (notice)
      notice(line);
  }
  // Kept from now on; forgotten, and said, once read late.
  void keep(std::shared_ptr<automation::UnreadPaste> unread, const std::shared_ptr<KeptWords> &self,
            const std::string &applicationName) {
    forget();
    paste = std::move(unread);
    sentence = applicationName + " did not read the dictated text within " +
               std::to_string(dictation::DictationService::unreadBoundSeconds) +
               " s; it is left on the clipboard and kept to send again";
    paste->onRead([weak = std::weak_ptr<KeptWords>(self), read = std::weak_ptr<automation::UnreadPaste>(paste)] {
      auto kept = weak.lock();
      // Words no longer kept (dropped, others kept since) tell nothing.
      if (!kept || !kept->paste || kept->paste != read.lock())
        return;
      kept->paste.reset();
      if (kept->onRead)
        kept->onRead();
    });
  }
  // Held back while `owner`'s key is unread.
  void hold(const automation::UnreadPaste &owner) {
    forget();
    held = true;
    sentence = owner.name() + " has not read the dictated words pasted before; these are kept to send once it has";
  }
};

namespace {

// Whether the reading at the paste finds the target frozen at the start in
// front: its application, and its window where it was frozen with one.
bool sameWindow(const core::Expected<MacFrontmostTarget, MacFrontUnavailable> &now,
                const dictation::MacDictationTarget &target, const std::optional<MacFrontmostTarget> &frozen) {
  return now && now->processIdentifier == target.processIdentifier &&
         now->bundleIdentifier == target.bundleIdentifier &&
         (frozen ? now->named == frozen->named && now->window == frozen->window
                 : now->named == !target.bundleIdentifier.empty());
}

// Holds copies of what it needs and a reference to the paste sequence,
// which outlives it. A reading that cannot tell which window is in front
// (its application busy) is made again every `busyReadInterval`, within
// the paste's read bound; past it the words are left on the clipboard.
core::Task<InsertResult> pasteIntoTarget(std::string text, dictation::MacDictationTarget target,
                                         std::optional<MacFrontmostTarget> frozen, MacFrontReader readFront,
                                         automation::PasteSequence &pastes, observability::ObservabilityLog logger,
                                         std::shared_ptr<MacFocusedTextController::KeptWords> kept) {
  using automation::UnreadPaste;
  // Words kept from this dictation: a send.
  const bool sending = kept->any();
  // Their own key waits unread: a send posts nothing, and answers as that
  // key is read within the bound.
  if (kept->paste && kept->paste->ownsPasteboard()) {
    auto paste = kept->paste;
    auto waiting = paste->awaitEnd(automation::PasteSequence::readBound);
    auto ended = co_await std::move(waiting);
    if (ended && *ended == UnreadPaste::End::read) {
      if (kept->paste == paste)
        kept->forget();
      co_return "Text inserted in " + target.applicationName;
    }
    if (!ended || *ended == UnreadPaste::End::unread)
      co_return dictationFailure(DictationActionFailure::insertionUnverified);
    // Given up, or ended unread: pasted again as new words.
    kept->paste.reset();
    kept->held = true;
  }
  // Another key waits unread: new words wait in the host, and a send of
  // them waits for that key, within the bound.
  if (auto owner = pastes.owner()) {
    if (sending) {
      auto waiting = owner->awaitEnd(automation::PasteSequence::readBound);
      auto ended = co_await std::move(waiting);
      if (!ended || *ended == UnreadPaste::End::unread) {
        kept->hold(*owner);
        co_return dictationFailure(DictationActionFailure::insertionUnverified);
      }
    } else {
      kept->hold(*owner);
      co_return dictationFailure(DictationActionFailure::insertionUnverified);
    }
  }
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
  // Words left before with no key go out again with what was kept with
  // them.
  std::shared_ptr<UnreadPaste> before = kept->paste;
  kept->forget();
  auto now = frontmostTarget(reading);
  // The window the words go to, as the reading named it.
  automation::PasteTarget into{target.processIdentifier, frozen ? frozen->window : std::string(),
                               frozen ? frozen->keySeries : 0, target.applicationName};
  automation::PasteResult pasted;
  if (!now && now.error().cannotBeTold) {
    // Still busy: the text could go anywhere, so it is only left where
    // the target's paste would read it.
    logger.error(frontUnreadLine);
    auto leaving = pastes.leave(std::move(*turn), std::move(text), into, before);
    auto left = co_await std::move(leaving);
    if (!left)
      co_return dictationFailure(DictationActionFailure::insertionUnverified);
    pasted = std::move(*left);
  } else if (!sameWindow(now, target, frozen)) {
    // No key: the words are left on the clipboard for the user, not lost
    // with the dictation.
    logger.error(targetChangedLine);
    auto leaving = pastes.leave(std::move(*turn), std::move(text), into, before);
    auto left = co_await std::move(leaving);
    if (left && left->outcome == automation::PasteOutcome::unread)
      kept->say("The window changed before the words could be pasted; they are on the clipboard.");
    // Unless a key that went unread while this waited for its turn owns
    // the clipboard: then they are held in the host, as below, and a send
    // leaves them once that key was read or given up.
    if (!left || left->outcome != automation::PasteOutcome::heldBack)
      co_return dictationFailure(DictationActionFailure::targetChanged);
    pasted = std::move(*left);
  } else {
    // The window in front that the desktop does not name takes the key
    // through the focus.
    into.processIdentifier = now->named ? now->processIdentifier : 0;
    into.window = now->window;
    into.keySeries = now->keySeries;
    auto pasting = before ? pastes.pasteAgain(std::move(*turn), before, std::move(text), into)
                          : pastes.paste(std::move(*turn), std::move(text), into);
    auto result = co_await std::move(pasting);
    if (!result)
      co_return dictationFailure(DictationActionFailure::insertionUnverified);
    pasted = std::move(*result);
  }
  if (pasted.outcome == automation::PasteOutcome::unread && pasted.unread) {
    kept->keep(std::move(pasted.unread), kept, target.applicationName);
    co_return dictationFailure(DictationActionFailure::insertionUnverified);
  }
  // An earlier key came to own the clipboard meanwhile: kept to send.
  if (pasted.outcome == automation::PasteOutcome::heldBack) {
    if (auto owner = pastes.owner())
      kept->hold(*owner);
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
  // Words kept from an earlier dictation are no longer to send; a key of
  // theirs that waits unread keeps the clipboard, as its paste queue does.
  kept_->forget();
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

bool MacFocusedTextController::holdsUnreadWords() const {
  return kept_->held || (kept_->paste && !kept_->paste->wasRead());
}

std::string MacFocusedTextController::keptWordsSentence() const { return kept_->sentence; }

void MacFocusedTextController::onUnreadWordsRead(std::function<void()> read) { kept_->onRead = std::move(read); }

void MacFocusedTextController::dropUnreadWords() {
  auto paste = std::exchange(kept_->paste, nullptr);
  kept_->forget();
  if (paste && paste->drop())
    kept_->say("The dictated words stay on the clipboard for " + paste->name() +
               "'s paste, which it has not read yet; the earlier clipboard contents come back once it has, or " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                  automation::PasteSequence::giveUpBound)
                                  .count()) +
               " s after the paste");
}

void MacFocusedTextController::onNotice(std::function<void(const std::string &line)> notice) {
  kept_->notice = std::move(notice);
}

} // namespace vesk::clients
