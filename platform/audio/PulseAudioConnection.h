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
// that the server refuses later is put right by reading the sink again. Everything here may
// be called from any thread but the connection's own (the work given to
// `post` is the exception: it runs on it).
//
// Lifetime: held by shared_ptr. Dropping the last owner stops the thread
// and disconnects.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"

struct pa_context;
struct pa_io_event;
struct pa_operation;
struct pa_threaded_mainloop;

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
  };
  struct State {
    bool connected = false;
    std::optional<Sink> defaultSink;
    std::string defaultSourceName;
    // The default source first, then the server's order.
    std::vector<Source> sources;
  };

  // Connects to `server` (empty: the one libpulse finds, $PULSE_SERVER
  // first; a server is never started for us) and waits, a few seconds at
  // most, until the first copy of the state is there. Fails with a
  // sentence: "no sound server" when none answers.
  static core::Expected<std::shared_ptr<PulseAudioConnection>, std::string> open(const std::string &server = {});

  ~PulseAudioConnection();
  PulseAudioConnection(const PulseAudioConnection &) = delete;
  PulseAudioConnection &operator=(const PulseAudioConnection &) = delete;

  // Where the server answers, as libpulse names it ("/run/user/1000/pulse/native").
  const std::string &serverName() const { return serverName_; }

  State state() const;

  // Queued; false when there is no such sink now (or no connection).
  // `volume` is 0 to 1 of the server's 100%; the channels keep their
  // balance.
  bool setSinkVolume(std::uint32_t sinkIndex, double volume);
  bool setSinkMute(std::uint32_t sinkIndex, bool muted);

  // Waits until every write queued before the call has been answered by the
  // server (or the connection has gone). For tests and benchmarks.
  void settle();

  // Queues `work` to the connection's thread, in order, also after the
  // server has gone (the work then finds the context failed). Work still
  // queued when the connection ends runs on the ending thread, before the
  // context goes. For the parts of the audio backends that own a server
  // object of their own (a recording stream).
  void post(std::function<void(pa_context &context)> work);

private:
  PulseAudioConnection();
  core::Expected<void, std::string> connect(const std::string &server);

  // On the connection's thread.
  void onContextState();
  void onEvent(unsigned facility, std::uint32_t index);
  void readServer();
  void readDefaultSink();
  void readSources();
  void writeAnswered(bool succeeded);
  void issueWrite(pa_operation *operation);
  static void onWriteAnswer(pa_context *context, int succeeded, void *self);
  void markLoaded(unsigned part);
  void runPosted();

  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  int wakeFd_ = -1;
  pa_io_event *wakeEvent_ = nullptr;
  std::string serverName_;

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
  // Writes queued and not yet answered, and how many were ever queued: a
  // sink reading asked for before the latest write is out of date when it
  // comes, and is dropped (the write's own change event reads it again).
  std::uint64_t pendingWrites_ = 0;
  std::uint64_t writesQueued_ = 0;
};

} // namespace vesk::platform
