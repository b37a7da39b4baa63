#include "automation/PasteSequence.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "automation/InputInjector.h"
#include "automation/PasteboardTransaction.h"

namespace vesk::automation {

// The turns of one process. Confined to the main executor.
class PasteQueue : public std::enable_shared_from_this<PasteQueue> {
public:
  using Grant = std::function<void(PasteTurn)>;

  explicit PasteQueue(core::Executor &mainExecutor) : main_(mainExecutor) {}

  core::Executor &mainExecutor() { return main_; }

  void enqueue(Grant grant) {
    waiting_.push_back(std::move(grant));
    grantWaiting();
  }

  void release() {
    held_ = false;
    grantWaiting();
  }

private:
  void grantWaiting() {
    // A waiter that was cancelled drops the turn it is granted, which
    // releases it again from inside the grant: the loop below hands it on,
    // instead of a recursion as deep as the cancelled waiters.
    if (granting_)
      return;
    granting_ = true;
    while (!held_ && !waiting_.empty()) {
      Grant grant = std::move(waiting_.front());
      waiting_.pop_front();
      held_ = true;
      grant(PasteTurn(shared_from_this()));
    }
    granting_ = false;
  }

  core::Executor &main_;
  bool held_ = false;
  bool granting_ = false;
  std::deque<Grant> waiting_;
};

PasteTurn &PasteTurn::operator=(PasteTurn &&other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

PasteTurn::~PasteTurn() { release(); }

void PasteTurn::release() {
  auto queue = std::exchange(queue_, nullptr);
  if (!queue)
    return;
  // A turn may end where its holder's frame ends, off the main executor.
  if (queue->mainExecutor().isCurrent())
    queue->release();
  else
    queue->mainExecutor().post([queue] { queue->release(); });
}

namespace {

// Puts the user's contents back, unless somebody wrote to the pasteboard
// after the host's text, on every way out of a paste once its text is on
// the pasteboard (and on the primary selection, for a paste that reads
// that): also when a stop ends the paste during its settle or its check and
// its frame is released without resuming, so a cancelled paste does not
// leave its text in place of the user's contents.
class PendingPasteRestore {
public:
  explicit PendingPasteRestore(core::Executor &mainExecutor) : main_(mainExecutor) {}
  PendingPasteRestore(const PendingPasteRestore &) = delete;
  PendingPasteRestore &operator=(const PendingPasteRestore &) = delete;
  ~PendingPasteRestore() { run(); }

  // `snapshot`'s pasteboard now holds the text, written at that count.
  void add(PasteboardTransaction snapshot, std::int64_t writtenChangeCount) {
    written_.emplace_back(std::move(snapshot), writtenChangeCount);
  }

  // Forgets what it would restore: the words stay.
  bool release() { return !std::exchange(written_, {}).empty(); }

  // True when the first pasteboard (the one pasted from) was written back
  // here and now.
  bool run() {
    auto written = std::exchange(written_, {});
    if (written.empty())
      return false;
    if (main_.isCurrent())
      return restoreAll(written);
    main_.post([written = std::move(written)] { restoreAll(written); });
    return false;
  }

private:
  using Written = std::vector<std::pair<PasteboardTransaction, std::int64_t>>;
  static bool restoreAll(const Written &written) {
    bool first = false;
    for (std::size_t index = 0; index < written.size(); ++index) {
      const bool wrote = written[index].first.restore(written[index].second);
      if (index == 0)
        first = wrote;
    }
    return first;
  }

  core::Executor &main_;
  Written written_;
};

InjectedKeyStroke pasteStroke(platform::PasteKey key) {
  InjectedKeyStroke stroke;
  switch (key) {
  case platform::PasteKey::commandV:
    stroke.keyCode = PasteSequence::pasteKeyCode;
    stroke.command = true;
    break;
  case platform::PasteKey::commandShiftV:
    stroke.keyCode = PasteSequence::pasteKeyCode;
    stroke.command = true;
    stroke.shift = true;
    break;
  case platform::PasteKey::shiftInsert:
    stroke.keyCode = PasteSequence::insertKeyCode;
    stroke.shift = true;
    break;
  }
  return stroke;
}

core::AwaitCallback<PasteTurn>::Begin joinPasteQueue(std::shared_ptr<PasteQueue> queue) {
  return [queue](core::AwaitCallback<PasteTurn>::Callback grant) { queue->enqueue(std::move(grant)); };
}

// The mark of the desktop's clipboard watch; none where nothing hands the
// clipboard on.
core::Task<std::optional<std::uint64_t>> watchClipboard(platform::InputEventService &events) {
  auto begin = [&events](core::AwaitCallback<std::optional<std::uint64_t>>::Callback ready) {
    events.watchClipboard(std::move(ready));
  };
  co_return co_await core::awaitCallback<std::optional<std::uint64_t>>(std::move(begin));
}

core::Task<bool> clipboardTaken(platform::InputEventService &events, std::uint64_t mark) {
  auto begin = [&events, mark](core::AwaitCallback<bool>::Callback taken) {
    events.awaitClipboardTaken(mark, PasteSequence::handOffBound, std::move(taken));
  };
  co_return co_await core::awaitCallback<bool>(std::move(begin));
}

// Whether the desktop took the input posted so far.
core::Task<bool> desktopTookInput(platform::InputEventService &events) {
  auto begin = [&events](core::AwaitCallback<bool>::Callback taken) {
    events.awaitPosted([taken = std::move(taken)](platform::DesktopAnswer answer) { taken(bool(answer)); });
  };
  co_return co_await core::awaitCallback<bool>(std::move(begin));
}

// Puts the user's contents back. Where the desktop hands the clipboard on,
// the turn passes on only once it took them back (at most `handOffBound`):
// else the next paste, whose mark is taken before its own text is set,
// would take this restore's hand-off, arriving late, for its own, and send
// its key while the desktop still offers the user's contents.
core::Task<void> restoreHandedOn(platform::InputEventService &events, PendingPasteRestore &restore,
                                 bool handsOn) {
  std::optional<std::uint64_t> before;
  if (handsOn) {
    auto watch = watchClipboard(events);
    auto watched = co_await std::move(watch);
    if (watched)
      before = *watched;
  }
  if (restore.run() && before) {
    auto taken = clipboardTaken(events, *before);
    (void)co_await std::move(taken);
  }
}

// The reads of the boards a paste wrote, from its write on. Straight from
// the windows (X11), every read counts, by the target's process where it
// is named. Where the desktop hands the clipboard on (GNOME), the desktop
// reads each new owner itself as it takes it, with no paste made: a read
// before the key was posted is the desktop's; so is the first read after
// it that comes before the desktop answered the key, where none came
// before the key (the desktop's read late); any other is the window's. A
// read after the bound is late (`onLate`).
class PasteReads : public std::enable_shared_from_this<PasteReads> {
public:
  // None where no board tells its reads.
  static std::shared_ptr<PasteReads> watch(const std::vector<platform::Pasteboard *> &boards,
                                           std::int32_t readerProcess, bool desktopReads) {
    auto reads = std::make_shared<PasteReads>();
    reads->readerProcess_ = readerProcess;
    reads->desktopReads_ = desktopReads;
    bool told = false;
    for (auto *board : boards)
      if (board->tellsReads()) {
        told = true;
        reads->arm(*board);
      }
    return told ? reads : nullptr;
  }

  // Main executor: the key was posted, and the desktop answered it.
  void keyPosted() {
    std::lock_guard guard(lock_);
    keyPosted_ = true;
  }
  void keyAnswered() {
    std::lock_guard guard(lock_);
    answered_ = true;
  }

  // Any thread: `board` was read.
  void read(platform::Pasteboard &board) {
    core::AwaitCallback<bool>::Callback waiting;
    std::function<void()> late;
    {
      std::lock_guard guard(lock_);
      if (read_)
        return;
      bool desktops = false;
      if (desktopReads_ && !keyPosted_) {
        ++readsBeforeKey_;
        desktops = true;
      } else if (desktopReads_ && !answered_ && readsBeforeKey_ == 0 && !passedOver_) {
        passedOver_ = true;
        desktops = true;
      }
      if (desktops) {
        // Its next read may be the window's.
        armLater_.push_back(&board);
      } else {
        read_ = true;
        waiting = std::move(waiting_);
        late = std::move(late_);
      }
    }
    rearm();
    if (waiting)
      waiting(true);
    if (late)
      late();
  }

  // True once read, false after `bound`.
  core::Task<bool> awaitRead(core::Executor &mainExecutor, core::Nanoseconds bound) {
    auto begin = [self = shared_from_this(), &mainExecutor, bound](core::AwaitCallback<bool>::Callback done) {
      mainExecutor.postAfter(bound, [done] { done(false); });
      {
        std::lock_guard guard(self->lock_);
        if (!self->read_) {
          self->waiting_ = std::move(done);
          return;
        }
      }
      done(true);
    };
    co_return co_await core::awaitCallback<bool>(std::move(begin));
  }

  // Called once, from any thread, for a read after the bound (at once
  // where one came as the bound ended).
  void onLate(std::function<void()> late) {
    {
      std::lock_guard guard(lock_);
      if (!read_) {
        late_ = std::move(late);
        return;
      }
    }
    late();
  }

private:
  // Held by the board until it is read or the host writes it again, so
  // that a late read still finds its words.
  void arm(platform::Pasteboard &board) {
    auto read = [self = shared_from_this(), &board] { self->read(board); };
    if (readerProcess_ > 0)
      board.onNextReadBy(readerProcess_, std::move(read));
    else
      board.onNextRead(std::move(read));
  }
  void rearm() {
    std::vector<platform::Pasteboard *> boards;
    {
      std::lock_guard guard(lock_);
      boards.swap(armLater_);
    }
    for (auto *board : boards)
      arm(*board);
  }

  std::int32_t readerProcess_ = 0;
  bool desktopReads_ = false;
  std::mutex lock_;
  bool read_ = false;
  bool keyPosted_ = false;
  bool answered_ = false;
  int readsBeforeKey_ = 0;
  bool passedOver_ = false;
  std::vector<platform::Pasteboard *> armLater_;
  core::AwaitCallback<bool>::Callback waiting_;
  std::function<void()> late_;
};

core::Task<PasteTurn> awaitPasteTurn(core::Executor &mainExecutor, std::shared_ptr<PasteQueue> queue) {
  co_await core::resumeOn(mainExecutor);
  auto begin = joinPasteQueue(std::move(queue));
  PasteTurn turn = co_await core::awaitCallback<PasteTurn>(std::move(begin));
  co_return std::move(turn);
}

} // namespace

struct UnreadPaste::State : std::enable_shared_from_this<UnreadPaste::State> {
  using Written = std::vector<std::pair<PasteboardTransaction, std::int64_t>>;
  enum class Phase { waiting, read, taken, dropped };

  State(core::Executor &mainExecutor, platform::InputEventService &events, std::shared_ptr<PasteQueue> queue,
        bool handsOn, Written written)
      : main(mainExecutor), events(events), queue(std::move(queue)), handsOn(handsOn), written(std::move(written)) {}

  // Main executor: the words were read after the bound.
  void lateRead();
  void drop();

  // The user's contents kept for `board`, where it still holds the words;
  // what is kept is the next paste's from then on.
  std::optional<PasteboardTransaction> keptFor(platform::Pasteboard &board) {
    for (auto &[snapshot, count] : written)
      if (snapshot.pasteboard == &board && board.changeCount() == count)
        return snapshot;
    return std::nullopt;
  }

  core::Executor &main;
  platform::InputEventService &events;
  std::shared_ptr<PasteQueue> queue;
  bool handsOn;
  Written written;
  Phase phase = Phase::waiting;
  std::function<void()> onRead;
};

namespace {

// Puts back what `kept` holds in a turn of the queue, then tells the late
// read where `tell`.
core::Task<void> restoreInTurn(std::shared_ptr<UnreadPaste::State> self, UnreadPaste::State::Written kept,
                               bool tell) {
  {
    auto turn = co_await awaitPasteTurn(self->main, self->queue);
    PendingPasteRestore restore(self->main);
    for (auto &[snapshot, count] : kept)
      restore.add(std::move(snapshot), count);
    auto restored = restoreHandedOn(self->events, restore, self->handsOn);
    (void)co_await std::move(restored);
  }
  if (tell && self->onRead)
    std::exchange(self->onRead, nullptr)();
}

} // namespace

void UnreadPaste::State::lateRead() {
  if (phase != Phase::waiting)
    return;
  phase = Phase::read;
  core::start(main, restoreInTurn(shared_from_this(), std::exchange(written, {}), true),
              [](core::TaskResult<void>) {});
}

void UnreadPaste::State::drop() {
  if (phase != Phase::waiting)
    return;
  phase = Phase::dropped;
  core::start(main, restoreInTurn(shared_from_this(), std::exchange(written, {}), false),
              [](core::TaskResult<void>) {});
}

void UnreadPaste::onRead(std::function<void()> read) { state_->onRead = std::move(read); }
bool UnreadPaste::wasRead() const { return state_->phase == State::Phase::read; }
void UnreadPaste::drop() { state_->drop(); }

namespace {

struct PasteRequest {
  std::string text;
  std::int32_t processIdentifier = 0;
  PasteCheck check;
  // Words left unread before, pasted again.
  std::shared_ptr<UnreadPaste> again;
  // Only put there: no key.
  bool withKey = true;
};

core::Task<PasteResult> pasteInTurn(core::Executor &mainExecutor, platform::Pasteboard &pasteboard,
                                    platform::InputEventService &events, PasteKeys keys,
                                    std::shared_ptr<PasteQueue> queue, std::optional<PasteTurn> turn,
                                    PasteRequest request) {
  co_await core::resumeOn(mainExecutor);
  if (!turn) {
    auto begin = joinPasteQueue(queue);
    turn.emplace(co_await core::awaitCallback<PasteTurn>(std::move(begin)));
  }
  const std::int32_t processIdentifier = request.processIdentifier;
  std::shared_ptr<UnreadPaste::State> again = request.again ? request.again->state() : nullptr;
  // Read late meanwhile: that read was the paste.
  if (again && again->phase == UnreadPaste::State::Phase::read) {
    turn.reset();
    co_return PasteResult{PasteOutcome::readLate, false, nullptr};
  }

  const platform::PasteKey key =
      keys.workspace ? keys.workspace->pasteKey(processIdentifier) : platform::PasteKey::commandV;
  // The desktop that hands the clipboard on is watched before the text is
  // set, so that the owner it takes is seen.
  auto watch = watchClipboard(events);
  auto watched = co_await std::move(watch);
  const std::optional<std::uint64_t> mark = watched ? *watched : std::nullopt;
  // Again after the wait: a late read may have come meanwhile. Words
  // given up are pasted as new ones.
  if (again && again->phase == UnreadPaste::State::Phase::read) {
    turn.reset();
    co_return PasteResult{PasteOutcome::readLate, false, nullptr};
  }
  if (again && again->phase != UnreadPaste::State::Phase::waiting)
    again = nullptr;
  std::vector<platform::Pasteboard *> written{&pasteboard};
  if (key == platform::PasteKey::shiftInsert && keys.primarySelection)
    written.push_back(keys.primarySelection);
  PendingPasteRestore restore(mainExecutor);
  UnreadPaste::State::Written kept;
  for (platform::Pasteboard *board : written) {
    // Where the words left before are still there, the user's contents
    // kept with them are what goes back, not the words.
    std::optional<PasteboardTransaction> keptSnapshot = again ? again->keptFor(*board) : std::nullopt;
    auto snapshot = keptSnapshot ? std::move(*keptSnapshot) : PasteboardTransaction::capture(*board);
    PasteboardWrite write = snapshot.writeText(request.text);
    if (!write.textSet) {
      // The host's own clearing has already emptied this one, so the
      // user's contents go back whatever the change count says.
      snapshot.restore(std::nullopt);
      restore.run();
      turn.reset();
      co_return PasteResult{PasteOutcome::textNotSet, false, nullptr};
    }
    restore.add(snapshot, write.changeCount);
    kept.emplace_back(std::move(snapshot), write.changeCount);
  }
  if (again) {
    // The words are written again: what was kept goes with this paste.
    again->phase = UnreadPaste::State::Phase::taken;
    again->written.clear();
  }
  // Words left where nobody reads them, as an unread paste, with the
  // reads that would count.
  auto leaveUnread = [&](std::shared_ptr<PasteReads> reads) {
    auto state = std::make_shared<UnreadPaste::State>(mainExecutor, events, queue, mark.has_value(), std::move(kept));
    (void)restore.release();
    if (reads)
      reads->onLate([state, &mainExecutor] { mainExecutor.post([state] { state->lateRead(); }); });
    return PasteResult{PasteOutcome::unread, false, std::make_shared<UnreadPaste>(std::move(state))};
  };
  // Straight from the windows (no hand-off), by the target's process where
  // the desktop names it; the desktop that hands the clipboard on reads
  // for whichever window asks.
  const std::int32_t reader = mark ? 0 : processIdentifier;
  std::shared_ptr<PasteReads> reads = PasteReads::watch(written, reader, mark.has_value());

  if (mark) {
    auto handOff = clipboardTaken(events, *mark);
    auto handedOn = co_await std::move(handOff);
    if (request.withKey && (!handedOn || !*handedOn)) {
      auto restored = restoreHandedOn(events, restore, true);
      (void)co_await std::move(restored);
      turn.reset();
      co_return PasteResult{PasteOutcome::notHandedOn, false, nullptr};
    }
  }
  if (!request.withKey) {
    // No key: the desktop's own read of the new owner is passed over as
    // for a key it has not answered.
    if (reads)
      reads->keyPosted();
    auto left = leaveUnread(std::move(reads));
    turn.reset();
    co_return left;
  }

  // The window in front that the desktop does not name (process 0) takes
  // the key through the focus.
  const auto target = processIdentifier > 0 ? AutomationTarget::process(processIdentifier) : AutomationTarget::global();
  bool keyTaken = InputInjector::postKeyStroke(events, pasteStroke(key), target);
  if (keyTaken && reads)
    reads->keyPosted();
  if (keyTaken) {
    auto posted = desktopTookInput(events);
    auto took = co_await std::move(posted);
    keyTaken = took && *took;
    if (keyTaken && reads)
      reads->keyAnswered();
  }
  if (!keyTaken) {
    auto restored = restoreHandedOn(events, restore, mark.has_value());
    (void)co_await std::move(restored);
    turn.reset();
    co_return PasteResult{PasteOutcome::keyNotPosted, false, nullptr};
  }
  co_await core::delay(PasteSequence::settleDelay);
  if (reads) {
    auto read = reads->awaitRead(mainExecutor, PasteSequence::readBound - PasteSequence::settleDelay);
    auto wasRead = co_await std::move(read);
    if (!wasRead || !*wasRead) {
      // Not read in time: the words stay for the user, not the contents
      // from before them.
      auto left = leaveUnread(std::move(reads));
      turn.reset();
      co_return left;
    }
  }
  bool verified = false;
  if (request.check) {
    // The text is still on the pasteboard while the check reads back.
    core::Task<bool> readBack = request.check();
    core::TaskResult<bool> confirmed = co_await std::move(readBack);
    verified = confirmed && *confirmed;
  }
  auto restored = restoreHandedOn(events, restore, mark.has_value());
  (void)co_await std::move(restored);
  turn.reset();
  co_return PasteResult{PasteOutcome::pasted, verified, nullptr};
}

} // namespace

PasteSequence::PasteSequence(core::Executor &mainExecutor, platform::Pasteboard &pasteboard,
                             platform::InputEventService &events, PasteKeys keys)
    : main_(mainExecutor), pasteboard_(pasteboard), events_(events), keys_(keys),
      queue_(std::make_shared<PasteQueue>(mainExecutor)) {}

PasteSequence::~PasteSequence() = default;

std::optional<PasteTurn> PasteSequence::heldTurn(PasteTurn turn) {
  std::optional<PasteTurn> held;
  if (turn.queue_)
    held.emplace(std::move(turn));
  return held;
}

core::Task<PasteTurn> PasteSequence::turn() { return awaitPasteTurn(main_, queue_); }

core::Task<PasteResult> PasteSequence::paste(std::string text, std::int32_t processIdentifier,
                                             PasteCheck check) {
  return pasteInTurn(main_, pasteboard_, events_, keys_, queue_, std::nullopt,
                     PasteRequest{std::move(text), processIdentifier, std::move(check), nullptr, true});
}

core::Task<PasteResult> PasteSequence::paste(PasteTurn turn, std::string text,
                                             std::int32_t processIdentifier, PasteCheck check) {
  return pasteInTurn(main_, pasteboard_, events_, keys_, queue_, heldTurn(std::move(turn)),
                     PasteRequest{std::move(text), processIdentifier, std::move(check), nullptr, true});
}

core::Task<PasteResult> PasteSequence::pasteAgain(PasteTurn turn, std::shared_ptr<UnreadPaste> unread,
                                                  std::string text, std::int32_t processIdentifier) {
  return pasteInTurn(main_, pasteboard_, events_, keys_, queue_, heldTurn(std::move(turn)),
                     PasteRequest{std::move(text), processIdentifier, {}, std::move(unread), true});
}

core::Task<PasteResult> PasteSequence::leave(PasteTurn turn, std::string text, std::int32_t processIdentifier,
                                             std::shared_ptr<UnreadPaste> again) {
  return pasteInTurn(main_, pasteboard_, events_, keys_, queue_, heldTurn(std::move(turn)),
                     PasteRequest{std::move(text), processIdentifier, {}, std::move(again), false});
}

} // namespace vesk::automation
