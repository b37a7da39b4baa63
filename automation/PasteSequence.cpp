#include "automation/PasteSequence.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <signal.h>

#include "automation/InputInjector.h"
#include "automation/PasteboardTransaction.h"
#include "platform/frontwindow/FrontWindowAskBounds.h"

namespace vesk::automation {

// The turns of one process, and the one paste whose key, unread, owns the
// pasteboards. Confined to the main executor.
class PasteQueue : public std::enable_shared_from_this<PasteQueue> {
public:
  using Grant = std::function<void(PasteTurn)>;

  PasteQueue(core::Executor &mainExecutor, PasteKeys keys) : keys(keys), main_(mainExecutor) {}

  core::Executor &mainExecutor() { return main_; }

  void say(const std::string &line) {
    if (notice)
      notice(line);
  }

  PasteKeys keys;
  std::function<void(const std::string &line)> notice;
  // The unread key that owns the pasteboards, until it ends.
  std::shared_ptr<UnreadPaste::State> owner;
  // Unread pastes ended whose user's contents wait for their turn to go
  // back.
  std::vector<std::shared_ptr<UnreadPaste::State>> restoring;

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
// the windows (X11), every read by the target counts: by its window's X
// client where the workspace keys it so, else by its process where named.
// Where the desktop hands the clipboard on (GNOME), the desktop reads each
// new owner itself as it takes it, with no paste made: a read before the
// key was posted is the desktop's; so is the first read after it that
// comes before the desktop answered the key, where none came before the
// key (the desktop's read late); any other is a window's, and counts where
// `confirm` says so (the target's application answered, so that it may be
// the reader), or at once without one. A read after the bound is late
// (`onLate`).
class PasteReads : public std::enable_shared_from_this<PasteReads> {
public:
  // Asks, on the main executor, whether a window's read may be the
  // target's; answers there.
  using Confirm = std::function<void(std::function<void(bool counts)> answer)>;

  // None where no board tells its reads.
  static std::shared_ptr<PasteReads> watch(const std::vector<platform::Pasteboard *> &boards,
                                           platform::PasteboardReader reader, bool desktopReads,
                                           core::Executor &mainExecutor, Confirm confirm) {
    auto reads = std::make_shared<PasteReads>(mainExecutor);
    reads->reader_ = std::move(reader);
    reads->desktopReads_ = desktopReads;
    reads->confirm_ = std::move(confirm);
    bool told = false;
    for (auto *board : boards)
      if (board->tellsReads()) {
        told = true;
        reads->arm(*board);
      }
    return told ? reads : nullptr;
  }

  explicit PasteReads(core::Executor &mainExecutor) : main_(mainExecutor) {}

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
    bool desktops = false;
    bool confirming = false;
    {
      std::lock_guard guard(lock_);
      if (read_)
        return;
      if (desktopReads_ && !keyPosted_) {
        ++readsBeforeKey_;
        desktops = true;
      } else if (desktopReads_ && !answered_ && readsBeforeKey_ == 0 && !passedOver_) {
        passedOver_ = true;
        desktops = true;
      }
      confirming = !desktops && confirm_;
      // Its next read may be the window's, or the target's.
      if (desktops || confirming)
        armLater_.push_back(&board);
    }
    rearm();
    if (desktops)
      return;
    if (!confirming) {
      counted();
      return;
    }
    main_.post([self = shared_from_this()] {
      self->confirm_([self](bool counts) {
        if (counts)
          self->counted();
      });
    });
  }

  // True once read, false after `bound`.
  core::Task<bool> awaitRead(core::Executor &mainExecutor, core::Nanoseconds bound) {
    auto begin = [self = shared_from_this(), &mainExecutor, bound](core::AwaitCallback<bool>::Callback done) {
      auto timer = std::make_shared<core::TimerHandle>(mainExecutor.postAfter(bound, [done] { done(false); }));
      {
        std::lock_guard guard(self->lock_);
        if (!self->read_) {
          self->waiting_ = [done, timer](bool read) {
            timer->cancel();
            done(read);
          };
          return;
        }
      }
      timer->cancel();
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
  // A read counted: told once.
  void counted() {
    core::AwaitCallback<bool>::Callback waiting;
    std::function<void()> late;
    {
      std::lock_guard guard(lock_);
      if (read_)
        return;
      read_ = true;
      waiting = std::move(waiting_);
      late = std::move(late_);
    }
    if (waiting)
      waiting(true);
    if (late)
      late();
  }

  // Held by the board until it is read or the host writes it again, so
  // that a late read still finds its words.
  void arm(platform::Pasteboard &board) {
    auto read = [self = shared_from_this(), &board] { self->read(board); };
    if (!reader_.window.empty() || reader_.processIdentifier > 0)
      board.onNextReadBy(reader_, std::move(read));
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

  core::Executor &main_;
  platform::PasteboardReader reader_;
  bool desktopReads_ = false;
  Confirm confirm_;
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
  enum class Phase { waiting, read, taken, dropped, givenUp, ended };

  State(core::Executor &mainExecutor, platform::InputEventService &events, std::shared_ptr<PasteQueue> queue,
        bool handsOn, Written written, PasteTarget target, std::optional<std::size_t> keyBoard)
      : main(mainExecutor), events(events), queue(std::move(queue)), handsOn(handsOn), written(std::move(written)),
        target(std::move(target)), keyBoard(keyBoard) {}

  // Main executor: the words were read after the bound.
  void lateRead();
  bool drop();
  // The key was not read within `giveUpBound`.
  void giveUp();
  // The ownership ends otherwise: the user's contents go back where
  // `restore` (the target went), else stay as another program left them.
  void end(bool restore);

  bool keyed() const { return keyBoard.has_value(); }
  // The board the key reads still holds the words.
  bool holdsTheWords() const {
    if (!keyBoard || *keyBoard >= written.size())
      return false;
    const auto &[snapshot, count] = written[*keyBoard];
    return snapshot.pasteboard->changeCount() == count;
  }
  // The user's contents kept for `board`, where it still holds the words;
  // what is kept is the next paste's from then on.
  std::optional<PasteboardTransaction> keptFor(platform::Pasteboard &board) {
    auto entry = keptEntry(board);
    if (entry == written.end())
      return std::nullopt;
    return entry->first;
  }
  // The same, no longer put back here: the caller's paste puts it back.
  std::optional<PasteboardTransaction> takeKeptFor(platform::Pasteboard &board) {
    auto entry = keptEntry(board);
    if (entry == written.end())
      return std::nullopt;
    auto snapshot = std::move(entry->first);
    written.erase(entry);
    return snapshot;
  }
  Written::iterator keptEntry(platform::Pasteboard &board) {
    return std::find_if(written.begin(), written.end(), [&board](const auto &entry) {
      return entry.first.pasteboard == &board && board.changeCount() == entry.second;
    });
  }
  // The name the output gives the target.
  std::string name() const {
    if (!target.name.empty())
      return target.name;
    if (queue->keys.workspace && target.processIdentifier > 0)
      if (auto application = queue->keys.workspace->runningApplication(target.processIdentifier))
        if (application->localizedName)
          return *application->localizedName;
    return "The window pasted into";
  }
  // Its phase now: the ownership ended, or not.
  End standing() const {
    switch (phase) {
    case Phase::waiting:
      return End::unread;
    case Phase::read:
      return End::read;
    case Phase::givenUp:
      return End::givenUp;
    default:
      return End::ended;
    }
  }

  core::Executor &main;
  platform::InputEventService &events;
  std::shared_ptr<PasteQueue> queue;
  bool handsOn;
  Written written;
  PasteTarget target;
  // The board the key reads, where a key waits: its words own the
  // pasteboards.
  std::optional<std::size_t> keyBoard;
  Phase phase = Phase::waiting;
  std::function<void()> onRead;
  core::TimerHandle giveUpTimer;
  // What waits for the ownership's end.
  std::vector<std::function<void()>> enders;

private:
  // Leaves the queue's ownership, and tells what waits.
  void finish() {
    giveUpTimer.cancel();
    if (queue->owner.get() == this)
      queue->owner.reset();
    for (auto &ended : std::exchange(enders, {}))
      ended();
  }
  void restore(bool tell);
};

namespace {

// Puts back what `kept` holds in `turn`, then tells the late read where
// `tell`.
core::Task<void> restoreInTurn(std::shared_ptr<UnreadPaste::State> self, UnreadPaste::State::Written kept,
                               bool tell, PasteTurn turn) {
  {
    PasteTurn held = std::move(turn);
    PendingPasteRestore restore(self->main);
    for (auto &[snapshot, count] : kept)
      restore.add(std::move(snapshot), count);
    auto restored = restoreHandedOn(self->events, restore, self->handsOn);
    (void)co_await std::move(restored);
  }
  if (tell && self->onRead)
    std::exchange(self->onRead, nullptr)();
}

// Whether the target of an unread key went: its X window's application
// (the workspace follows X windows), else its process, where the
// front-window reader named it (the accessibility bus's numbering is the
// host's).
bool targetGone(const PasteKeys &keys, const PasteTarget &target) {
  if (target.processIdentifier <= 0 || target.window.empty())
    return false;
  if (platform::x11WindowOfKey(target.window)) {
    if (!keys.workspace)
      return false;
    auto application = keys.workspace->runningApplication(target.processIdentifier);
    return !application || application->isTerminated;
  }
  return ::kill(target.processIdentifier, 0) != 0 && errno == ESRCH;
}

} // namespace

void UnreadPaste::State::restore(bool tell) {
  // In line at once, before a paste that the end of this one lets go on
  // (a send that waited for it): else that paste would capture the words
  // as the user's contents, and these would not go back over its own. A
  // paste in the turn held now takes them from `restoring` instead.
  queue->restoring.push_back(shared_from_this());
  queue->enqueue([self = shared_from_this(), tell](PasteTurn turn) {
    std::erase(self->queue->restoring, self);
    core::start(self->main, restoreInTurn(self, std::exchange(self->written, {}), tell, std::move(turn)),
                [](core::TaskResult<void>) {});
  });
}

void UnreadPaste::State::lateRead() {
  if (phase != Phase::waiting)
    return;
  phase = Phase::read;
  finish();
  restore(true);
}

bool UnreadPaste::State::drop() {
  if (phase != Phase::waiting)
    return false;
  // The key will read what the pasteboard holds when its window wakes.
  if (keyed())
    return true;
  phase = Phase::dropped;
  finish();
  restore(false);
  return false;
}

void UnreadPaste::State::giveUp() {
  if (phase != Phase::waiting)
    return;
  phase = Phase::givenUp;
  const bool holds = holdsTheWords();
  finish();
  if (!holds)
    return;
  queue->say(name() + " has not read the dictated words; if it wakes it may paste what the clipboard then holds");
  restore(false);
}

void UnreadPaste::State::end(bool restoring) {
  if (phase != Phase::waiting)
    return;
  phase = Phase::ended;
  finish();
  if (restoring)
    restore(false);
}

void UnreadPaste::onRead(std::function<void()> read) { state_->onRead = std::move(read); }
bool UnreadPaste::wasRead() const { return state_->phase == State::Phase::read; }
bool UnreadPaste::ownsPasteboard() const { return state_->keyed() && state_->phase == State::Phase::waiting; }
const PasteTarget &UnreadPaste::target() const { return state_->target; }
std::string UnreadPaste::name() const { return state_->name(); }
bool UnreadPaste::drop() { return state_->drop(); }

namespace {

// The queue's owner as it stands now: one whose key's pasteboard another
// program took, or whose target went, ends here.
std::shared_ptr<UnreadPaste::State> currentOwner(PasteQueue &queue) {
  auto owner = queue.owner;
  if (!owner)
    return nullptr;
  if (owner->phase != UnreadPaste::State::Phase::waiting) {
    queue.owner.reset();
    return nullptr;
  }
  if (!owner->holdsTheWords()) {
    owner->end(false);
    return nullptr;
  }
  if (targetGone(queue.keys, owner->target)) {
    owner->end(true);
    return nullptr;
  }
  return owner;
}

// The user's contents kept with words on `board` whose paste ended while
// a turn was held, their restore waiting behind it: the paste in that turn
// puts them back after its own.
std::optional<PasteboardTransaction> keptBehindThisTurn(PasteQueue &queue, platform::Pasteboard &board) {
  for (auto &ended : queue.restoring)
    if (auto kept = ended->takeKeptFor(board))
      return kept;
  return std::nullopt;
}

} // namespace

namespace {

// What `UnreadPaste::awaitEnd` waits with, of internal linkage, as its
// frame holds a lambda.
core::Task<UnreadPaste::End> awaitEndOf(std::shared_ptr<UnreadPaste::State> state, core::Nanoseconds bound) {
  if (state->keyed())
    (void)currentOwner(*state->queue);
  if (state->phase == UnreadPaste::State::Phase::waiting) {
    auto begin = [state, bound](core::AwaitCallback<bool>::Callback done) {
      auto timer = std::make_shared<core::TimerHandle>(state->main.postAfter(bound, [done] { done(false); }));
      state->enders.push_back([done, timer] {
        timer->cancel();
        done(true);
      });
    };
    (void)co_await core::awaitCallback<bool>(std::move(begin));
    if (state->keyed())
      (void)currentOwner(*state->queue);
  }
  co_return state->standing();
}

} // namespace

core::Task<UnreadPaste::End> UnreadPaste::awaitEnd(core::Nanoseconds bound) { return awaitEndOf(state_, bound); }

namespace {

struct PasteRequest {
  std::string text;
  PasteTarget target;
  PasteCheck check;
  // Words left unread before, pasted again.
  std::shared_ptr<UnreadPaste> again;
  // Only put there: no key.
  bool withKey = true;
};

// Asks the target's application, at each read the compositor makes for
// some window, whether it runs: only then may the read be its own.
PasteReads::Confirm confirmByAsking(platform::FrontWindowReader *reader, const PasteTarget &target) {
  if (!reader || target.window.empty() || platform::x11WindowOfKey(target.window))
    return {};
  const auto asked = platform::FrontWindowAsk::aboutWindow(target.window, target.keySeries,
                                                           platform::front_window_ask_bounds::pasteRead);
  return [reader, asked](std::function<void(bool counts)> answer) {
    reader->ask(asked, [answer = std::move(answer)](const platform::FrontWindowAnswer &answered) {
      answer(answered.kind == platform::FrontWindowAnswer::Kind::answered);
    });
  };
}

core::Task<PasteResult> pasteInTurn(core::Executor &mainExecutor, platform::Pasteboard &pasteboard,
                                    platform::InputEventService &events, PasteKeys keys,
                                    std::shared_ptr<PasteQueue> queue, std::optional<PasteTurn> turn,
                                    PasteRequest request) {
  co_await core::resumeOn(mainExecutor);
  if (!turn) {
    auto begin = joinPasteQueue(queue);
    turn.emplace(co_await core::awaitCallback<PasteTurn>(std::move(begin)));
  }
  const PasteTarget &target = request.target;
  const std::int32_t processIdentifier = target.processIdentifier;
  std::shared_ptr<UnreadPaste::State> again = request.again ? request.again->state() : nullptr;
  // Read late meanwhile: that read was the paste.
  if (again && again->phase == UnreadPaste::State::Phase::read) {
    turn.reset();
    co_return PasteResult{PasteOutcome::readLate, false, nullptr};
  }
  // A key not read yet waits in its window, and will read whatever the
  // pasteboard holds when the window wakes: nothing else goes out.
  if (auto owner = currentOwner(*queue)) {
    queue->say(owner->name() + " has not read the dictated words pasted before; nothing else is pasted until it has");
    turn.reset();
    co_return PasteResult{PasteOutcome::heldBack, false, nullptr};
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
    // kept with them are what goes back, not the words; so too for words
    // whose paste ended, their restore waiting behind this turn.
    std::optional<PasteboardTransaction> keptSnapshot = again ? again->keptFor(*board) : std::nullopt;
    if (!keptSnapshot)
      keptSnapshot = keptBehindThisTurn(*queue, *board);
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
  // reads that would count; behind a key posted at `keyAt`, the owner of
  // the pasteboards until it is read or given up.
  auto leaveUnread = [&](std::shared_ptr<PasteReads> reads, std::optional<core::Instant> keyAt) {
    std::optional<std::size_t> keyBoard;
    if (keyAt)
      keyBoard = kept.size() - 1;
    auto state = std::make_shared<UnreadPaste::State>(mainExecutor, events, queue, mark.has_value(), std::move(kept),
                                                      target, keyBoard);
    (void)restore.release();
    if (reads)
      reads->onLate([state, &mainExecutor] { mainExecutor.post([state] { state->lateRead(); }); });
    if (keyAt) {
      queue->owner = state;
      const auto left = PasteSequence::giveUpBound - (mainExecutor.now() - *keyAt);
      state->giveUpTimer = mainExecutor.postAfter(left, [weak = std::weak_ptr<UnreadPaste::State>(state)] {
        if (auto unread = weak.lock())
          unread->giveUp();
      });
    }
    return PasteResult{PasteOutcome::unread, false, std::make_shared<UnreadPaste>(std::move(state))};
  };
  // Whose reads count. An X window's client reads straight from the host,
  // on X11 and on XWayland alike: its reads alone. A Wayland window's come
  // through the compositor, which reads each new owner itself too: those
  // are passed over, and the others count where the target answers. With
  // no window named, by the target's process where no desktop hands the
  // clipboard on.
  const bool xWindow = platform::x11WindowOfKey(target.window).has_value();
  platform::PasteboardReader reader;
  if (xWindow)
    reader = {processIdentifier, target.window};
  else if (!mark)
    reader.processIdentifier = processIdentifier;
  std::shared_ptr<PasteReads> reads = PasteReads::watch(written, reader, mark.has_value() && !xWindow, mainExecutor,
                                                        mark ? confirmByAsking(keys.frontWindow, target) : nullptr);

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
    auto left = leaveUnread(std::move(reads), std::nullopt);
    turn.reset();
    co_return left;
  }

  // The window in front that the desktop does not name (process 0) takes
  // the key through the focus.
  const auto automationTarget =
      processIdentifier > 0 ? AutomationTarget::process(processIdentifier) : AutomationTarget::global();
  const core::Instant keyAt = mainExecutor.now();
  bool keyTaken = InputInjector::postKeyStroke(events, pasteStroke(key), automationTarget);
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
  if (reads) {
    // Answered at the read: nothing to settle where reads are told.
    auto read = reads->awaitRead(mainExecutor, PasteSequence::readBound);
    auto wasRead = co_await std::move(read);
    if (!wasRead || !*wasRead) {
      // Not read in time: the words stay for the key, which owns the
      // pasteboards until it is read, not the contents from before them.
      auto left = leaveUnread(std::move(reads), keyAt);
      turn.reset();
      co_return left;
    }
  } else {
    co_await core::delay(PasteSequence::settleDelay);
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
      queue_(std::make_shared<PasteQueue>(mainExecutor, keys)) {}

PasteSequence::~PasteSequence() {
  // The owner holds the queue: let go of each other.
  if (auto owner = std::exchange(queue_->owner, nullptr))
    owner->giveUpTimer.cancel();
}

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
                     PasteRequest{std::move(text), PasteTarget{processIdentifier, {}, 0, {}}, std::move(check),
                                  nullptr, true});
}

core::Task<PasteResult> PasteSequence::paste(PasteTurn turn, std::string text,
                                             std::int32_t processIdentifier, PasteCheck check) {
  return paste(std::move(turn), std::move(text), PasteTarget{processIdentifier, {}, 0, {}}, std::move(check));
}

core::Task<PasteResult> PasteSequence::paste(PasteTurn turn, std::string text, PasteTarget target, PasteCheck check) {
  return pasteInTurn(main_, pasteboard_, events_, keys_, queue_, heldTurn(std::move(turn)),
                     PasteRequest{std::move(text), std::move(target), std::move(check), nullptr, true});
}

core::Task<PasteResult> PasteSequence::pasteAgain(PasteTurn turn, std::shared_ptr<UnreadPaste> unread,
                                                  std::string text, PasteTarget target) {
  return pasteInTurn(main_, pasteboard_, events_, keys_, queue_, heldTurn(std::move(turn)),
                     PasteRequest{std::move(text), std::move(target), {}, std::move(unread), true});
}

core::Task<PasteResult> PasteSequence::leave(PasteTurn turn, std::string text, PasteTarget target,
                                             std::shared_ptr<UnreadPaste> again) {
  return pasteInTurn(main_, pasteboard_, events_, keys_, queue_, heldTurn(std::move(turn)),
                     PasteRequest{std::move(text), std::move(target), {}, std::move(again), false});
}

std::shared_ptr<UnreadPaste> PasteSequence::owner() {
  auto owner = currentOwner(*queue_);
  return owner ? std::make_shared<UnreadPaste>(std::move(owner)) : nullptr;
}

std::optional<std::string> PasteSequence::stopLine() {
  auto owner = currentOwner(*queue_);
  if (!owner)
    return std::nullopt;
  return owner->name() + " had not read the dictated words at the stop; they and the earlier clipboard contents "
                         "go with the host";
}

void PasteSequence::onNotice(std::function<void(const std::string &line)> notice) {
  queue_->notice = std::move(notice);
}

} // namespace vesk::automation
