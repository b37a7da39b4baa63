#pragma once

// The program's stop, one per process: every road into it (SIGINT or
// SIGTERM, SIGHUP as its terminal closes, the tray's Quit, Qt's loop
// ending by itself as the session ends, the display going away, the core returning from a
// start it could not make, from the core's own thread) calls `beginStop`,
// which notes the moment, journals why, arms the one watchdog and asks the
// core to stop; the budget it keeps is `stopBudget` (HostLoops.h), counted
// from that moment.
//
// Threads: a signal is read by the watchdog's own thread from the pipe its
// handler writes to, never by Qt's, which another X client can hold up (a
// server grab stops Qt's thread in its next request). `beginStop` and the
// rest are safe from any thread. The watchdog's thread lives until the
// process ends, and ends it: at once when the core has stopped with its
// grace complete (`endAfterCoreStopped`), or at the stop's deadline however
// far the rest of the stop got, naming what was still under way (the
// stop's stage) and giving the journal's queue what it was handed first,
// within a bound of its own. Its `_exit` is the last thing it does.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "VESK_Nimbo_Helper/HostStopLines.h"
#include "core/Executor.h"
#include "core/Expected.h"
#include "observability/HostStops.h"

namespace vesk::host {

// Why the stop began: SIGTERM (`signal`); SIGINT, Ctrl-C (`interrupt`);
// SIGHUP (the terminal the host was started from closed); the tray's
// Quit; Qt's loop ending by itself, with no stop asked (the desktop
// session ended); the display went away; the core returned from a start it
// could not make. Each cause's journal code and sentence are its row of
// observability/HostStops.h, which the Diagnostics page reads too.
using StopCause = observability::HostStopCause;

// The journal's identifier of a stop's cause ("host.stop.signal").
std::string_view stopJournalCode(StopCause cause);
// A stop someone asked for (a signal, the tray's Quit, the session's end)
// is no failure: it is journalled as an ordinary event of the host that
// succeeded. The display going away, and a start that could not be made,
// are not asked for.
bool stopAskedFor(StopCause cause);

// The status of a process ended by the watchdog before its core stopped
// (the journal's last events and the core's own end not done).
inline constexpr int stopCutShortStatus = 1;
// The status of a process whose end found leaks (sanitized builds only):
// LeakSanitizer's own when it runs alone; under AddressSanitizer its check
// at exit gives 1, as any other failure does.
inline constexpr int leaksFoundStatus = 23;

// Ends the process with `status` once the console has written what waits
// (`HostConsole`): at the latest at the stop's end, or once its reader has
// taken nothing for `HostConsole::stallBound` while no kept line
// ("Stopped.") waits. In a sanitized build LeakSanitizer's check runs first (an end at once would
// cut its check at exit short) and a leak it reports makes the status
// `leaksFoundStatus`.
[[noreturn]] void endProcess(int status);

// What a stop asks of the running program; set by the loops while they
// run. Each is called from the thread that began the stop.
struct StopTargets {
  // Asks the core loop to stop (it may not run yet), journalling `cause`
  // there first.
  std::function<void(StopCause cause)> stopCore;
  // Asks Qt's loop to quit.
  std::function<void()> quitQt;
};

// The program's first step: sets SIGCHLD to its default action (one
// inherited as ignored would have the kernel reap the host's children, so
// that no wait could tell how one ended) and installs the handlers of
// SIGINT, SIGTERM and SIGHUP, which note the first signal's moment and
// write to a pipe that the watchdog reads once it runs; why not when there
// is no pipe for the signals (a later call tries again). Handlers, not a
// blocked mask, which would pass through exec to every child a library
// starts. SIGPIPE gets a handler that does nothing: a write to an output
// whose reader went (the terminal closed) fails with EPIPE instead of
// ending the process before its stop is done. A handler, not SIG_IGN,
// which children would keep across exec. A signal that comes before the
// program's `main` runs (during exec and the libraries' loading) takes its
// default action whatever the program does.
core::Expected<void, std::string> catchStopSignals();
// Whether a stop signal has come (before the watchdog runs, that is before
// anything has started: the start ends "Stopped." there).
bool stopSignalled();
// Catches the signals as `catchStopSignals` does and starts the watchdog's
// thread, which reads what came meanwhile first, once per process; why not
// when there is no pipe for the signals or the system refused the thread
// (a later call tries again).
core::Expected<void, std::string> watchStopSignals();
// Set while the loops run; cleared (with an empty value) before what the
// targets refer to goes. A stop that began before they were set asks them
// as they are set.
void setStopTargets(StopTargets targets);
// The journal's queue, whose work the watchdog lets finish (within
// `stopBudget.processEnds - stopBudget.watchdog`) before it ends the
// process; cleared (nullptr) before the queue goes.
void setStopJournal(core::Executor *journalQueue);
// What the stop is doing now on the core's thread and on Qt's ("the
// stop's grace", "its window and tray going"), for the watchdog to name
// when its deadline comes; texts that live as long as the process.
enum class StopThread { core, qt };
void setStopStage(StopThread thread, const char *stage);

// Every road into the stop. The first call notes the moment (a signal's
// own moment, when it came by one), arms the watchdog to end the process by
// `stopBudget.processEnds` from then (its deadline at `stopBudget.watchdog`)
// and asks the targets; later calls do nothing. Any thread.
void beginStop(StopCause cause);
// When the stop began; none before it has.
std::optional<std::chrono::steady_clock::time_point> stopBegan();
// The core has stopped with everything of the user's saved ("Stopped."):
// an end at the deadline then takes status 0.
void noteCoreStopped();
// The core has stopped and nothing of the host's is left under way: the
// watchdog ends the process now, with status 0. The calling thread waits
// for that end and never returns (nothing it would take down next is
// needed, and none of it is to be half taken down while the process ends).
[[noreturn]] void endAfterCoreStopped();
// The core has returned `status`: an end at the deadline takes it.
void noteCoreReturned(int status);
// As the loops return: an exit under way when the deadline comes ends with
// the status it was exiting with (the program's own, or a test's).
void followProcessExit();
// Waits until the core has returned, then ends the process with its
// status; the watchdog ends it at the deadline if the core never returns.
// For a thread that must not return (Qt's, inside exit).
[[noreturn]] void endOnceCoreReturned();

} // namespace vesk::host
