#include "VESK_Nimbo_Helper/app/HostStop.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "VESK_Nimbo_Helper/app/HostConsole.h"
#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "core/Error.h"
#include "core/Threads.h"

// GCC and clang tell a sanitized build apart differently.
#if defined(__SANITIZE_ADDRESS__)
#define VESK_HOST_STOP_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VESK_HOST_STOP_LEAK_CHECK 1
#endif
#endif
#ifdef VESK_HOST_STOP_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vesk::host {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nanosecondsOf(Clock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
}

// What the signal pipe carries: SIGTERM, SIGINT or SIGHUP came, or a stop
// began elsewhere and the watchdog is to look at its deadline again.
constexpr char signalByte = 's';
constexpr char interruptByte = 'i';
constexpr char hangUpByte = 'h';
constexpr char deadlineByte = 'd';
// The core has stopped with nothing left under way: the process ends now.
constexpr char endByte = 'e';

// The signal handler's: the pipe's write end, and when the first signal
// came (steady clock, nanoseconds; 0 for none), which the stop counts from.
int signalPipeWrite = -1;
std::atomic<std::int64_t> signalledAt{0};

extern "C" void beginStopOnSignal(int number) {
  const int saved = errno;
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
    std::int64_t none = 0;
    signalledAt.compare_exchange_strong(none, std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
  }
  const char byte = number == SIGHUP ? hangUpByte : number == SIGINT ? interruptByte : signalByte;
  (void)!::write(signalPipeWrite, &byte, 1);
  errno = saved;
}

// A write to a pipe whose reader went returns EPIPE after this.
extern "C" void takeBrokenPipe(int) {}

// The process's stop. Made on first use and never destroyed: the
// watchdog's thread reads it until the process ends, its exit included.
struct Stop {
  int pipeRead = -1;
  // The process's deadline (steady clock, nanoseconds; 0 before the stop).
  std::atomic<std::int64_t> deadline{0};
  // The status an end at the deadline takes: read there without a lock,
  // which a thread the deadline cuts short might hold.
  std::atomic<int> statusAtEnd{stopCutShortStatus};
  // Whether the core has stopped (or returned) by then.
  std::atomic<bool> coreEnded{false};
  // Set as the process exits, with the status it exits with.
  std::atomic<bool> exiting{false};
  std::atomic<int> exitStatus{0};

  // What the stop was doing last on the core's thread and on Qt's, for
  // the watchdog to name.
  std::atomic<const char *> coreStage{"the core's loop"};
  std::atomic<const char *> qtStage{nullptr};

  std::string underWay() const {
    std::string text = coreStage.load();
    if (const char *qt = qtStage.load())
      text += std::string("; on Qt's thread, ") + qt;
    return text;
  }

  std::mutex mutex;
  std::condition_variable coreChanged;
  std::optional<Clock::time_point> began;
  std::optional<StopCause> cause;
  StopTargets targets;
  std::optional<int> coreStatus;

  // The journal's queue, under a lock of its own that the watchdog waits
  // for only within its bound.
  std::timed_mutex journalMutex;
  core::Executor *journal = nullptr;

  void askTargets() {
    if (targets.stopCore)
      targets.stopCore(*cause);
    // Qt's thread is the one that ended when the display went.
    if (targets.quitQt && *cause != StopCause::displayLost)
      targets.quitQt();
  }
};

Stop &processStop() {
  static Stop *const stop = new Stop();
  return *stop;
}

// "2.5 s", as every other text of the host says a time.
std::string secondsText(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  std::string text = std::to_string(count / 1000);
  if (const auto tenths = (count % 1000) / 100; tenths != 0)
    text += "." + std::to_string(tenths);
  return text + " s";
}

// Lets the journal's queue finish what it was handed, for at most `bound`.
void drainJournal(std::chrono::milliseconds bound) {
  auto &stop = processStop();
  const auto until = Clock::now() + bound;
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  {
    // Under the lock, so that the queue cannot go meanwhile; a task the
    // queue drops as it goes breaks the promise, which ends the wait too.
    std::unique_lock lock(stop.journalMutex, std::defer_lock);
    if (!lock.try_lock_until(until) || !stop.journal)
      return;
    stop.journal->post([drained] { drained->set_value(); });
  }
  done.wait_until(until);
}

[[noreturn]] void endAtDeadline() {
  auto &stop = processStop();
  const bool exiting = stop.exiting;
  const int status = exiting ? stop.exitStatus.load() : stop.statusAtEnd.load();
  if (!exiting) {
    if (!stop.coreEnded)
      sayError("The core did not stop within " + secondsText(stopBudget.watchdog) +
               " of the stop's start; still under way: " + stop.underWay());
    else
      sayError("Still under way at the stop's deadline: " + stop.underWay());
  }
  sayLine(stopDeadlineLine);
  drainJournal(stopBudget.processEnds - stopBudget.watchdog);
  endProcess(status);
}

// The watchdog: reads the signal pipe until a stop begins, then waits for
// its deadline (a signal still read meanwhile) and ends the process there.
void watch() {
  auto &stop = processStop();
  for (;;) {
    int timeout = -1;
    if (const auto deadline = stop.deadline.load(); deadline != 0) {
      const auto left = deadline - nanosecondsOf(Clock::now());
      if (left <= 0)
        break;
      timeout = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, INT_MAX));
    }
    pollfd readable{stop.pipeRead, POLLIN, 0};
    if (::poll(&readable, 1, timeout) <= 0)
      continue;
    // The first signal read names the cause.
    std::optional<StopCause> signalled;
    bool ending = false;
    char bytes[16];
    for (ssize_t count; (count = ::read(stop.pipeRead, bytes, sizeof bytes)) > 0;)
      for (ssize_t index = 0; index < count; ++index) {
        ending = ending || bytes[index] == endByte;
        if (!signalled && bytes[index] == signalByte)
          signalled = StopCause::signal;
        else if (!signalled && bytes[index] == interruptByte)
          signalled = StopCause::interrupt;
        else if (!signalled && bytes[index] == hangUpByte)
          signalled = StopCause::hangUp;
      }
    if (signalled)
      beginStop(*signalled);
    if (ending)
      endProcess(stop.statusAtEnd);
  }
  endAtDeadline();
}

} // namespace

std::string_view stopJournalCode(StopCause cause) { return observability::hostStop(cause).code; }

bool stopAskedFor(StopCause cause) { return observability::hostStop(cause).askedFor; }

void endProcess(int status) {
  // The console's lines are written by its own threads, which `_exit`
  // does not wait for: they get until the stop's end (a quarter of a
  // second without a stop) to write what waits, and a reader that takes
  // nothing holds the end no longer than the console's stall bound, unless
  // a kept line waits ("Stopped."), which is waited for to that end. No
  // stdio stream is flushed: the host writes none, and a stream's lock
  // may be held by a thread blocked in a write to a reader that stopped
  // reading.
  auto &stop = processStop();
  const auto deadline = stop.deadline.load();
  (void)hostConsole().finish(deadline != 0 ? Clock::time_point(std::chrono::nanoseconds(deadline)) -
                                                 stopBudget.watchdog + stopBudget.processEnds
                                           : Clock::now() + (stopBudget.processEnds - stopBudget.watchdog));
#ifdef VESK_HOST_STOP_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0)
    status = leaksFoundStatus;
#endif
  ::_exit(status);
}

core::Expected<void, std::string> catchStopSignals() {
  static std::mutex catching;
  static bool caught = false;
  std::lock_guard lock(catching);
  if (caught)
    return {};
  // Ignored SIGCHLD is kept across exec (a launcher or supervisor may
  // start the host so): the kernel would then reap the host's children
  // itself, and a wait for one's end would find none to say how it ended.
  struct sigaction childDefault {};
  childDefault.sa_handler = SIG_DFL;
  sigemptyset(&childDefault.sa_mask);
  sigaction(SIGCHLD, &childDefault, nullptr);
  auto &stop = processStop();
  if (stop.pipeRead < 0) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
      return core::Unexpected("no pipe for the stop's signals (" + core::systemErrorText(errno) + ")");
    stop.pipeRead = ends[0];
    signalPipeWrite = ends[1];
  }
  // Handled, never blocked: a blocked mask would pass through exec to every
  // child a library starts, which then could not be stopped by SIGTERM; a
  // handler is reset there. What a handler writes stays in the pipe until
  // the watchdog reads it.
  struct sigaction action {};
  action.sa_handler = beginStopOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  struct sigaction brokenPipe {};
  brokenPipe.sa_handler = takeBrokenPipe;
  sigemptyset(&brokenPipe.sa_mask);
  brokenPipe.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &brokenPipe, nullptr);
  caught = true;
  return {};
}

bool stopSignalled() { return signalledAt.load() != 0; }

core::Expected<void, std::string> watchStopSignals() {
  static std::mutex starting;
  static bool watching = false;
  std::lock_guard lock(starting);
  if (watching)
    return {};
  if (auto caught = catchStopSignals(); !caught)
    return caught;
  auto watchdog = core::makeThread(watch);
  if (!watchdog)
    return core::Unexpected(watchdog.error().message());
  watchdog->detach();
  watching = true;
  return {};
}

void setStopTargets(StopTargets targets) {
  auto &stop = processStop();
  std::lock_guard lock(stop.mutex);
  stop.targets = std::move(targets);
  if (stop.began)
    stop.askTargets();
}

void beginStop(StopCause cause) {
  auto &stop = processStop();
  {
    // The targets are asked under the lock, so that the loops cannot clear
    // them (and end what they refer to) meanwhile.
    std::lock_guard lock(stop.mutex);
    if (stop.began)
      return;
    auto moment = Clock::now();
    if (const auto signalled = signalledAt.load();
        (cause == StopCause::signal || cause == StopCause::interrupt || cause == StopCause::hangUp) &&
        signalled != 0)
      moment = Clock::time_point(std::chrono::nanoseconds(signalled));
    stop.began = moment;
    stop.cause = cause;
    stop.deadline = nanosecondsOf(moment + stopBudget.watchdog);
    stop.askTargets();
  }
  const char byte = deadlineByte;
  if (signalPipeWrite >= 0)
    (void)!::write(signalPipeWrite, &byte, 1);
}

std::optional<std::chrono::steady_clock::time_point> stopBegan() {
  auto &stop = processStop();
  std::lock_guard lock(stop.mutex);
  return stop.began;
}

void noteCoreStopped() {
  auto &stop = processStop();
  std::lock_guard lock(stop.mutex);
  if (!stop.coreStatus)
    stop.statusAtEnd = 0;
  stop.coreEnded = true;
}

void endAfterCoreStopped() {
  noteCoreStopped();
  setStopStage(StopThread::core, "the process's end");
  const char byte = endByte;
  if (signalPipeWrite >= 0)
    (void)!::write(signalPipeWrite, &byte, 1);
  // The watchdog ends the process; this thread only waits for that.
  for (;;)
    ::pause();
}

void setStopJournal(core::Executor *journalQueue) {
  auto &stop = processStop();
  std::lock_guard lock(stop.journalMutex);
  stop.journal = journalQueue;
}

void setStopStage(StopThread thread, const char *stage) {
  (thread == StopThread::core ? processStop().coreStage : processStop().qtStage) = stage;
}

void noteCoreReturned(int status) {
  auto &stop = processStop();
  std::lock_guard lock(stop.mutex);
  stop.coreStage = "nothing: the core has returned";
  stop.coreStatus = status;
  stop.statusAtEnd = status;
  stop.coreEnded = true;
  stop.coreChanged.notify_all();
}

void followProcessExit() {
  // Registered last of all, so that it runs first as the process exits.
  static const bool following = ::on_exit(
                                    [](int status, void *) {
                                      auto &stop = processStop();
                                      stop.exitStatus = status;
                                      stop.exiting = true;
                                    },
                                    nullptr) == 0;
  (void)following;
}

void endOnceCoreReturned() {
  auto &stop = processStop();
  int status = 0;
  {
    std::unique_lock lock(stop.mutex);
    stop.coreChanged.wait(lock, [&] { return stop.coreStatus.has_value(); });
    status = *stop.coreStatus;
  }
  endProcess(status);
}

} // namespace vesk::host
