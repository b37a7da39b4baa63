#pragma once

// The window in front as the accessibility bus's applications tell it
// (FrontWindow.h), followed by the host's front-window program
// (vesk-nimbo-front-window, AtspiFrontWindowProgram.cpp), which links
// libatspi so that the host does not: the library runs its connections on
// GLib's global main context, which Qt's thread runs in the host.
//
// The program is started at the first reading and kept: it tells each
// window's word that it became active or no longer is, as it comes, and
// each application that leaves (FrontWindowReport.h). What those words
// mean is kept here, by the rule of FrontWindowRule.h, so that a program
// started again loses nothing of it. A reading that names a window answers
// from the rule once the program says it is in step (a "sync": every event
// the bus gave it before was told; readings that wait share one) and the
// window named answered whether it is still active and showing (an ask,
// beside the sync, waited for `front_window_ask_bounds::frontWindow`, and
// not again while its application is silent). A reading that names none,
// and a program's start, ask the program to walk the applications (all at
// once), naming those it need not wait for (silent past their bound, or
// since the host's open): one of them that answers later is told then.
//
// A walk, and a sync, is bounded as a whole (`readBound`, beside the
// program's own bound of each call to an application, and of the
// registry's listing and the walk, which end short of `readBound` with what
// they found): one that did not answer in time, or whose program failed
// the sync itself, ends the program (by its process id), and the reading
// fails, saying so (a program that ends of itself while a sync waits,
// killed or crashed, is started again at once, as between walks, and its
// walk answers the readings). Whatever it waits for, a reading ends within
// `readBound` of when it was asked. A program that ended is started again at the
// next reading; one that ends again before a walk was answered is started
// again only after a pause, a second at first, doubling to half a minute,
// so that a bus that is gone costs nothing while it stays gone. The bound
// and the pauses are counted on the main executor's clock, so that a slow
// program on a busy machine meets them as the host's loop sees it, and a
// test moves them.
//
// An ask (FrontWindow.h) is one line to the program, told back as soon as
// the application answers, ahead of a walk under way; the ask's bound is
// the main executor's, and an answer after it is dropped. An ask while no
// program runs (between programs, in a pause) is not made: `unasked`, at
// once; so too on a bus other than the ask's, and an ask whose program
// ends before it answered.
//
// A reading that failed is told apart by the bus, asked for its address
// again: not there, the reader waits for it (`busMissing`); there, the
// window in front cannot be told (`readingFailed`). A bus that starts
// after the reader found none, or another bus than the last program's,
// is a new bus: the applications that ran before it are not on it (their
// toolkits register once, at their start), which `onHealth` is told, and
// nothing said on the bus before holds.
//
// Threads: called on the main executor, but for `lastRead`, which answers
// from a copy on any thread (a workspace's reads may come from anywhere)
// and leaves its freshness to the main executor. The program is spoken to
// on a serial queue of the reader's own, made at the first reading through
// the factory it is given (a thread the system refuses fails that reading,
// and the next asks again); what it tells is posted to the main executor,
// which must outlive the reader. Destroying the reader ends the program and
// waits for the queue.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "platform/frontwindow/FrontWindow.h"

namespace vesk::platform {

class AtspiFrontWindowReader final : public FrontWindowReader {
public:
  static constexpr std::string_view programName = "vesk-nimbo-front-window";

  // Names a window's application on the reader's queue, from its process,
  // the name it gives itself and the GApplication id its window's path
  // carries; none when nothing names it.
  using Namer = std::function<std::optional<std::string>(pid_t processIdentifier, const std::string &name,
                                                         const std::optional<std::string> &applicationId)>;

  struct Options {
    std::filesystem::path program;
    // The accessibility bus's address, asked on the reader's queue each
    // time the program starts (the bus may have moved since), or why there
    // is none; the program is given it.
    std::function<core::Expected<std::string, std::string>()> busAddress;
    // The host's variables the program is not given (those it set for
    // itself alone).
    std::vector<std::string> environmentUnset;
    // Where its queue comes from: the host's factory (required).
    core::QueueFactory queues;
    Namer name;
    // The name the desktop entry `identifier` (as `name` gives it) gives
    // its application, by which a silent application is named as every
    // other answer names it; none: the name it gave itself.
    std::function<std::optional<std::string>(const std::string &identifier)> entryName;
    // Each call the program makes to an application.
    std::chrono::milliseconds callBound{250};
    std::chrono::milliseconds readBound{2000};
    std::chrono::milliseconds firstRetryDelay{1000};
    std::chrono::milliseconds longestRetryDelay{30'000};
    // What is known before the first reading: the bus's absence, where the
    // host found none at its start.
    std::optional<FrontWindowUnread> before;
    // Main executor, before the reading's answers: a reading whose failure
    // is of another kind than the one before's (made, the bus missing, the
    // reading failed), and the first reading made on a new bus (`newBus`).
    std::function<void(const std::optional<FrontWindowUnread> &failure, bool newBus)> onHealth;
    // Main executor: the applications that did not answer, which held the
    // window in front untold, were silent past their bound, and the window
    // in front is now the one nothing names (said once for each such end).
    std::function<void(const std::string &why)> onSilenceEnded;
  };

  AtspiFrontWindowReader(core::Executor &mainExecutor, Options options);
  ~AtspiFrontWindowReader() override;
  AtspiFrontWindowReader(const AtspiFrontWindowReader &) = delete;
  AtspiFrontWindowReader &operator=(const AtspiFrontWindowReader &) = delete;

  std::optional<FrontWindow> lastRead() override;
  std::optional<FrontWindowUnread> lastFailure() override;
  void read(Answer answer) override;
  void opened(pid_t processIdentifier, const std::optional<std::string> &applicationIdentifier) override;
  Subscription observe(Change change) override;
  void ask(const FrontWindowAsk &asked, AskAnswer answer) override;

  // The program's process while it runs, for tests; 0 when none runs.
  // Answered on the reader's queue, after what was asked of it before.
  pid_t programProcess();

  struct Worker;
  struct State;
  struct Told;

private:
  // Main executor: answers the readings that wait, or starts what they
  // wait for (a sync first, where the program is not known `inStep` with
  // them).
  void settle(bool inStep = false);
  void startWalk(bool start);
  // Main executor: ends the readings whose bound passed, and arms the
  // next's.
  void armWaitingBound();
  void startSync();
  // Asks the window named whether it is still active and showing, unless
  // an ask about it waits for its answer.
  void askFront(const FrontWindow &front);
  // Makes the queue where there is none, and sets the bound of what is
  // asked; false (the readings failed) where no queue could be made.
  bool ask();
  // Main executor: what the program told.
  void heard(const Told &told);
  // Main executor: the window in front for the copy and the observers.
  void noteFront();

  core::Executor &main_;
  Options options_;
  std::shared_ptr<State> state_;
  std::shared_ptr<core::AnswerPoster> toMain_;
  // Made with the queue, and ended on it before the queue goes.
  std::shared_ptr<Worker> worker_;
  std::unique_ptr<core::SerialQueue> queue_;
};

} // namespace vesk::platform
