#pragma once

// The program's lines on its standard output and error, written by a
// thread of their own so that no other thread ever waits on a reader.
//
// The host's output may be a terminal paused with Ctrl-S, or a pipe to a
// pager or `tee` that stopped reading: a write there blocks until the
// reader takes it. The core and the stop must never wait on that, so
// every line is handed to a writer thread, which may block, and which the
// process's end (`_exit`) does not wait for. Standard output and error
// stay as they were opened (never O_NONBLOCK: that flag belongs to the
// open file, which the shell, the terminal and the rest of a pipeline
// share). Nothing here takes a stdio lock.
//
// While nothing reads, the lines wait up to a bound
// (`HostConsole::maximumWaitingBytes` per destination); past it a line is
// left out and counted, and once the output moves again the count is
// written where the lines would have been ("12 lines left out here: ...").
// A kept line (the pairing code, "Cannot start: ...", "Stopped.") is never
// left out.
//
// Threads: `say` and `finish` are safe from any thread. A destination is
// one open file: standard output and error that are the same file (a
// terminal, `2>&1`) share one writer, so their lines keep their order.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vesk::host {

enum class ConsoleStream { output, error };
// Whether a reader that does not take the output may lose the line.
enum class ConsoleLine { droppable, kept };

class HostConsole {
public:
  // What waits for a reader, per destination, before lines are left out:
  // a few hundred lines, the host's whole start several times over.
  static constexpr std::size_t maximumWaitingBytes = 64 * 1024;

  // Writes to `output` and `error` (descriptors it does not own).
  HostConsole(int output, int error, std::size_t waitingBound = maximumWaitingBytes);
  // Lets go of the writers; a line being written is finished by its thread.
  ~HostConsole();
  HostConsole(const HostConsole &) = delete;
  HostConsole &operator=(const HostConsole &) = delete;

  // Hands a line over (a newline is added); never waits on the reader.
  void say(ConsoleStream stream, std::string line, ConsoleLine kind = ConsoleLine::droppable);
  // A writer that wrote nothing for this long has a reader that does not
  // read: `finish` waits for it no longer, unless a kept line waits. A
  // reader that reads takes a line in microseconds (a pipe takes 64 KiB
  // before its writer waits at all), and a writer woken late on a loaded
  // machine is far quicker than this.
  static constexpr std::chrono::milliseconds stallBound{500};

  // Waits until every line handed over is written, or until `until`, or,
  // while no kept line waits, until nothing was written for `stallBound`;
  // whether all were. A kept line ("Stopped.") is waited for until
  // `until`: a reader that comes back before then reads it. Where
  // the system refused the writer's thread, the calling thread writes what
  // waits, polling before each write so as never to block past those.
  bool finish(std::chrono::steady_clock::time_point until);

  // The text of `count` lines left out.
  static std::string leftOutLine(std::size_t count);

private:
  struct Destination;
  std::vector<std::shared_ptr<Destination>> destinations() const;

  // Standard error's is standard output's when they are the same file.
  std::shared_ptr<Destination> output_;
  std::shared_ptr<Destination> error_;
  int outputFd_;
  int errorFd_;
};

// The program's console on its standard output and error: made on first
// use and never destroyed (its writers run until the process ends).
HostConsole &hostConsole();

// Opens each of standard input, output and error that is closed on
// /dev/null: first thing in the program, before anything else is opened.
// A host started with `>&-` or `2>&-` would otherwise write its lines, the
// pairing code among them, into whatever it opened first as descriptor 1
// or 2 (the journal, the key file).
void openClosedStandardDescriptors();

// GLib's own messages (its warnings and criticals, GDBus's and dconf's
// among them) go through the console for the rest of the run, as Qt's do
// (HostLoops.cpp): written to standard error directly, they would hold
// the thread that said them (the bus thread) on a reader that does not
// read. A fatal one GLib writes itself, as it ends the process. Once, at
// the start, before any thread of GLib's runs.
void sayGLibMessagesOnTheConsole();

// The host's lines, through `hostConsole()`.
inline void sayLine(std::string line, ConsoleLine kind = ConsoleLine::droppable) {
  hostConsole().say(ConsoleStream::output, std::move(line), kind);
}
inline void sayError(std::string line, ConsoleLine kind = ConsoleLine::droppable) {
  hostConsole().say(ConsoleStream::error, std::move(line), kind);
}

} // namespace vesk::host
