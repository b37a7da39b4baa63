#pragma once

// One connection to a PulseAudio-protocol sound server (PulseAudio itself,
// or PipeWire's pulse server), shared by the audio output and the audio
// inputs of this computer's desktop.
//
// Threads: libpulse's threaded main loop runs the connection on a thread of
// its own. Change events (the server's defaults, sinks, sources) keep a
// copy of what the host reads synchronously current, so no read waits on
// the server; a write changes the copy at once and is queued to the server
// (a burst of volume keys therefore steps from the value the last key set,
// not from a reading that is still on its way) without taking the main
// loop's lock, which the thread holds while it handles answers. A write
// that the server refuses later is put right by reading the sink again.
// A sink's change events are read once, a few milliseconds after the first
// (each write brings one, and reading at once would hold up the next
// write behind a round trip). Everything here may be called from any
// thread but the connection's own (the work given to `post` is the
// exception: it runs on it).
//
// A server that goes away (the user's sound server restarting) leaves the
// copy as an absent one: no output device, no microphone, writes refused.
// The thread then connects again on its own, after 0.5 s, doubling to 10 s
// between tries, and on success takes the whole state afresh. A connection
// opened to keep trying does the same for a server that is not there yet
// (a host started at login before the user's sound server).
//
// Lifetime: held by shared_ptr. Dropping the last owner stops the thread
// and disconnects.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/Expected.h"

struct pa_context;
struct pa_time_event;
struct pa_io_event;
struct pa_operation;
struct pa_threaded_mainloop;
struct pa_sink_info;

namespace vesk::platform {

class PulseAudioConnection : public std::enable_shared_from_this<PulseAudioConnection> {
public:
  // The default sink as last read. Volume is the loudest channel's, as a
  // fraction of the server's 100%.
  struct Sink {
    std::uint32_t index = 0;
    std::string name;
    double volume = 0;
    bool muted = false;
  };
  // A source that records sound (monitors of sinks are left out).
  struct Source {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    friend bool operator==(const Source &, const Source &) = default;
  };
  struct State {
    bool connected = false;
    // The server was there and went away; none has answered since.
    bool wentAway = false;
    std::optional<Sink> defaultSink;
    std::string defaultSourceName;
    // The default source first, then the server's order.
    std::vector<Source> sources;
  };

  enum class ServerChange {
    // The connection broke; the copy answers as with no server.
    lost,
    // Connected again, and the copy read afresh; or connected again and
    // gone before the copy was read whole, told just before that `lost`.
    back,
  };

  // What `open` does when no server answers.
  enum class WhenAbsent {
    // Fails.
    fail,
    // Answers with a connection that has no server yet and looks for one
    // as after a loss; the first server found is reported as `back`.
    keepTrying,
  };

  // Connects to `server` (empty: the one libpulse finds, $PULSE_SERVER
  // first; a server is never started for us) and waits, a few seconds at
  // most, until the first copy of the state is there (with `keepTrying`,
  // no longer than the first try takes to fail). Fails with a sentence:
  // "no sound server" when none answers and `fail` was asked for.
  static core::Expected<std::shared_ptr<PulseAudioConnection>, std::string>
  open(const std::string &server = {}, WhenAbsent absent = WhenAbsent::fail);

  ~PulseAudioConnection();
  PulseAudioConnection(const PulseAudioConnection &) = delete;
  PulseAudioConnection &operator=(const PulseAudioConnection &) = delete;

  // Where the server answers, as libpulse names it ("/run/user/1000/pulse/native");
  // empty before one answered. Any thread.
  std::string serverName() const {
    std::lock_guard lock(mutex_);
    return serverName_;
  }

  State state() const;
  // Why no server answers now, in the host's words ("the sound server went
  // away", "no sound server yet; looking for one"); none while one does.
  std::optional<std::string> unavailableReason() const;
  // The default sink alone, for the volume's hot path.
  std::optional<Sink> defaultSink() const;

  // Queued; false when there is no such sink now (or no connection).
  // `volume` is 0 to 1 of the server's 100%; the channels keep their
  // balance.
  // `answered`, when given, hears the server's answer to the write on the
  // connection's thread: whether it was taken, and else the server's reason.
  // A write that never reached the server (it went first) is not answered.
  using WriteAnswer = std::function<void(bool taken, const std::string &reason)>;
  bool setSinkVolume(std::uint32_t sinkIndex, double volume, WriteAnswer answered = {});
  bool setSinkMute(std::uint32_t sinkIndex, bool muted, WriteAnswer answered = {});

  // A step of the default sink's volume by `delta` (a fraction of the
  // server's 100%), within 0 and 1, or its mute turned over, as the
  // desktop's own keys do. Each is worked out on the connection's thread
  // from the sink as the server has it then: the sink is read, and the
  // write follows the reading, so a change another program made a moment
  // ago (its change event heard or not) is stepped from rather than undone.
  // Steps are taken one after another, each reading the write of the one
  // before. False when there is no default sink now (or no connection).
  bool stepSinkVolume(double delta, WriteAnswer answered = {});
  bool toggleSinkMute(WriteAnswer answered = {});

  // Waits until every write queued before the call has been answered by the
  // server (or the connection has gone). For tests and benchmarks.
  void settle();

  // Queues `work` to the connection's thread, in order, also after the
  // server has gone (the work then finds the context failed). Work still
  // queued when the connection ends runs on the ending thread, before the
  // context goes. For the parts of the audio backends that own a server
  // object of their own (a recording stream).
  void post(std::function<void(pa_context &context)> work);

  // `hook` hears of each loss of the server and each return, posted to
  // `executor` (which must outlive the connection), in order. A later call
  // replaces the hook.
  void onServerChange(core::Executor &executor, std::function<void(ServerChange)> hook);
  // `hook` hears, posted to `executor` (which must outlive the connection),
  // each time the sources read differ from the ones before: a microphone
  // plugged in or out, renamed, or made the default; the server's loss and
  // return too. A later call replaces the hook.
  void onSourcesChange(core::Executor &executor, std::function<void()> hook);

private:
  PulseAudioConnection();
  core::Expected<void, std::string> connect(WhenAbsent absent);

  // On the connection's thread.
  bool startContext();
  void scheduleRetry();
  void retry();
  void reportServerChange(ServerChange change);
  void reportSourcesChange();
  void onContextState();
  void onEvent(unsigned facility, std::uint32_t index);
  void readServer();
  void readDefaultSink();
  void readDefaultSinkSoon();
  void readSources();
  void writeAnswered(bool succeeded);
  bool beginWrite(std::uint64_t generation);
  struct PendingWrite;
  void issueWrite(pa_operation *operation, PendingWrite *pending);
  static void onWriteAnswer(pa_context *context, int succeeded, void *pending);
  void markLoaded(unsigned part);
  void runPosted();
  struct Step;
  void takeNextStep();
  // Loop thread: a try still connecting at its bound is given up.
  void connectTimedOut();
  void stepRead(Step &step, const pa_sink_info *info);
  void stepEnded();
  bool queueStep(double delta, bool mute, WriteAnswer answered);

  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  int wakeFd_ = -1;
  pa_io_event *wakeEvent_ = nullptr;
  pa_time_event *retryTimer_ = nullptr;
  // Bounds the latest try's handshake.
  pa_time_event *connectTimer_ = nullptr;
  pa_time_event *sinkReadingTimer_ = nullptr;
  bool sinkReadingDue_ = false;
  // As asked for; empty for libpulse's own search.
  std::string server_;
  std::string serverName_;
  // The wait before the next try, while the server is away.
  std::chrono::milliseconds retryDelay_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_;
  std::string defaultSinkName_;
  // The default sink's channel volumes, so that a write keeps their balance.
  std::vector<std::uint32_t> channels_;
  // Work for the connection's thread, handed over through `wakeFd_`.
  std::deque<std::function<void(pa_context &)>> posted_;
  // What the first reading still lacks (server, sink, sources).
  unsigned loading_ = 0;
  bool failed_ = false;
  // Whether the connection's thread has run what was first posted to it.
  bool threadRan_ = false;
  // Whether the first connection has been made (or is to be waited for): a
  // loss after it is retried, a failure before it fails the opening.
  bool established_ = false;
  // Whether the server has been lost and the next complete reading is its
  // return.
  bool reconnecting_ = false;
  // Counts the contexts made: a write queued for one is never sent on the
  // next, whose sinks are not the same.
  std::uint64_t generation_ = 0;
  core::Executor *hookExecutor_ = nullptr;
  std::function<void(ServerChange)> hook_;
  core::Executor *sourcesExecutor_ = nullptr;
  std::function<void()> sourcesHook_;
  // Writes queued and not yet answered, and how many were ever queued: a
  // sink reading asked for before the latest write is out of date when it
  // comes, and is dropped (the write's own change event reads it again).
  std::uint64_t pendingWrites_ = 0;
  std::uint64_t writesQueued_ = 0;
  // The connection's thread's: steps waiting for their reading, and
  // whether the first of them is being read.
  std::deque<std::unique_ptr<Step>> steps_;
  bool stepReading_ = false;
};

} // namespace vesk::platform
