#include "platform/audio/PulseAudioConnection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <utility>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <pulse/volume.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

// The parts of the first reading.
constexpr unsigned serverPart = 1;
constexpr unsigned sinkPart = 2;
constexpr unsigned sourcesPart = 4;

// A server that accepts the connection answers its first questions in
// milliseconds; one that does not answer in this long is taken as absent
// rather than holding up the host's start.
constexpr auto connectionDeadline = std::chrono::seconds(5);

constexpr const char *noServer = "no sound server";
constexpr const char *threadRefused = "the system refused a new thread for the sound server's connection";

// A server that restarts is back within a second or two; one that stays
// away is tried less and less often, so an absent server costs next to
// nothing.
constexpr std::chrono::milliseconds firstRetryDelay(500);
constexpr std::chrono::milliseconds longestRetryDelay(10'000);

// A server that takes the connection but never finishes its handshake (one
// killed, or hung, while it starts) would hold a try in its connecting
// states for good, and with it every later one: past this bound the try is
// given up, and the next one follows as after a failed one.
constexpr std::chrono::milliseconds connectBound(5'000);

// Every volume step brings a change event of the sink. Reading the sink
// again for each would put a round trip on the server ahead of the dial's
// next step; our own writes are in the copy already, so one reading this
// long after the first event covers a whole burst, and another program's
// change still shows well within the Mac state's next refresh.
constexpr std::chrono::milliseconds sinkReadingDelay(20);

timeval after(std::chrono::milliseconds delay) {
  timeval at{};
  pa_gettimeofday(&at);
  pa_timeval_add(&at, static_cast<pa_usec_t>(std::chrono::microseconds(delay).count()));
  return at;
}

void releaseOperation(pa_operation *operation) {
  if (operation)
    pa_operation_unref(operation);
}

double fraction(pa_volume_t volume) {
  return static_cast<double>(volume) / static_cast<double>(PA_VOLUME_NORM);
}

// A reading's record lives until its last answer; a reading the context
// drops unanswered (the server gone) is freed when it is dropped.
template <typename Reading> void keepUntilAnswered(pa_operation *operation, Reading *reading) {
  pa_operation_set_state_callback(
      operation,
      [](pa_operation *dropped, void *data) {
        if (pa_operation_get_state(dropped) == PA_OPERATION_CANCELLED)
          delete static_cast<Reading *>(data);
      },
      reading);
  pa_operation_unref(operation);
}

// A sink reading and the number of writes queued when it was asked for.
struct SinkReading {
  PulseAudioConnection *connection;
  std::uint64_t writesQueued;
};

struct SourcesReading {
  PulseAudioConnection *connection;
  std::vector<PulseAudioConnection::Source> sources;
};

} // namespace

// A step on its way: queued, then read, then written.
struct PulseAudioConnection::Step {
  double delta = 0;
  bool mute = false;
  WriteAnswer answered;
  // The context it was queued for; a step never crosses to the next.
  std::uint64_t generation = 0;
  // Whether the reading brought the sink.
  bool read = false;
};

PulseAudioConnection::PulseAudioConnection() : retryDelay_(firstRetryDelay) {}

core::Expected<std::shared_ptr<PulseAudioConnection>, std::string>
PulseAudioConnection::open(const std::string &server, WhenAbsent absent) {
  auto connection = std::shared_ptr<PulseAudioConnection>(new PulseAudioConnection());
  connection->server_ = server;
  auto connected = connection->connect(absent);
  if (!connected)
    return core::Unexpected(std::move(connected).error());
  return connection;
}

core::Expected<void, std::string> PulseAudioConnection::connect(WhenAbsent absent) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_)
    return core::Unexpected(std::string(noServer));
  // Work is handed to the connection's thread through this descriptor, so
  // that no caller ever takes the main loop's lock (held while the thread
  // handles the server's answers).
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0)
    return core::Unexpected(std::string(noServer));
  auto *api = pa_threaded_mainloop_get_api(loop_);
  wakeEvent_ = api->io_new(
      api, wakeFd_, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api *, pa_io_event *, int descriptor, pa_io_event_flags_t, void *self) {
        std::uint64_t count = 0;
        (void)!::read(descriptor, &count, sizeof count);
        static_cast<PulseAudioConnection *>(self)->runPosted();
      },
      this);
  // Waiting for a server: a first try that fails takes the retry path of a
  // lost one.
  const bool keepTrying = absent == WhenAbsent::keepTrying;
  established_ = keepTrying;
  // The thread is not running yet: nothing else touches the context. An
  // absent server fails the first try at once (its state callback has then
  // scheduled the next); a context that cannot even be made is no absent
  // server to wait for.
  if (!startContext() && (!keepTrying || !context_))
    return core::Unexpected(std::string(noServer));
  if (pa_threaded_mainloop_start(loop_) < 0)
    return core::Unexpected(std::string(threadRefused));
  // libpulse's thread blocks every signal, faults among them, and a fault
  // in a blocked signal ends the process with no report at all: the
  // thread takes its own faults, so that a crash there is told like one
  // anywhere else (by the sanitizers' report, or the system's).
  post([this](pa_context &) {
    sigset_t faults;
    sigemptyset(&faults);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
      sigaddset(&faults, fault);
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    std::lock_guard lock(mutex_);
    threadRan_ = true;
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // libpulse takes the system's refusal of its thread (pthread_create's
  // error number, a positive one) for success: a thread refused is one
  // that never runs what is posted to it.
  if (!changed_.wait_for(lock, connectionDeadline, [this] { return threadRan_; }))
    return core::Unexpected(std::string(threadRefused));
  const bool settled =
      changed_.wait_for(lock, connectionDeadline, [this] { return failed_ || reconnecting_ || loading_ == 0; });
  if (keepTrying) {
    // Not there yet (or not answering yet): whatever comes first is told
    // as the server's return.
    if (loading_ != 0)
      reconnecting_ = true;
    return {};
  }
  if (!settled)
    return core::Unexpected("the sound server at " + (serverName_.empty() ? server_ : serverName_) +
                            " did not answer");
  if (failed_)
    return core::Unexpected(std::string(noServer));
  established_ = true;
  return {};
}

bool PulseAudioConnection::startContext() {
  // A context that has failed cannot connect again: each try has a new one.
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "VESK Nimbo Host");
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    loading_ = serverPart | sinkPart | sourcesPart;
  }
  if (!context_)
    return false;
  pa_context_set_state_callback(
      context_, [](pa_context *, void *self) { static_cast<PulseAudioConnection *>(self)->onContextState(); }, this);
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context *, pa_subscription_event_type_t type, std::uint32_t index, void *self) {
        static_cast<PulseAudioConnection *>(self)->onEvent(type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK, index);
      },
      this);
  // Never start a server of our own: an absent one is reported as such.
  if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return false;
  auto *api = pa_threaded_mainloop_get_api(loop_);
  const timeval at = after(connectBound);
  if (connectTimer_)
    api->time_restart(connectTimer_, &at);
  else
    connectTimer_ = api->time_new(
        api, &at,
        [](pa_mainloop_api *, pa_time_event *, const timeval *, void *self) {
          static_cast<PulseAudioConnection *>(self)->connectTimedOut();
        },
        this);
  return true;
}

void PulseAudioConnection::connectTimedOut() {
  if (!context_)
    return;
  const auto state = pa_context_get_state(context_);
  if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
    return;
  // Ends the try: its state callback takes the path of a failed one.
  pa_context_disconnect(context_);
}

void PulseAudioConnection::scheduleRetry() {
  auto *api = pa_threaded_mainloop_get_api(loop_);
  const timeval at = after(retryDelay_);
  retryDelay_ = std::min(retryDelay_ * 2, longestRetryDelay);
  if (retryTimer_) {
    api->time_restart(retryTimer_, &at);
    return;
  }
  retryTimer_ = api->time_new(
      api, &at, [](pa_mainloop_api *, pa_time_event *, const timeval *, void *self) {
        static_cast<PulseAudioConnection *>(self)->retry();
      },
      this);
}

void PulseAudioConnection::retry() {
  if (startContext())
    return;
  // A context that failed at once has scheduled the next try from its state
  // callback; one that could not even be made waits its turn here.
  if (!context_ || PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
    scheduleRetry();
}

void PulseAudioConnection::onServerChange(core::Executor &executor, std::function<void(ServerChange)> hook) {
  std::lock_guard lock(mutex_);
  hookExecutor_ = &executor;
  hook_ = std::move(hook);
}

void PulseAudioConnection::onSourcesChange(core::Executor &executor, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  sourcesExecutor_ = &executor;
  sourcesHook_ = std::move(hook);
}

void PulseAudioConnection::reportSourcesChange() {
  std::lock_guard lock(mutex_);
  if (!sourcesExecutor_ || !sourcesHook_)
    return;
  sourcesExecutor_->post([hook = sourcesHook_] { hook(); });
}

void PulseAudioConnection::reportServerChange(ServerChange change) {
  // The one place the host hears of the server going and coming back.
  std::lock_guard lock(mutex_);
  if (!hookExecutor_ || !hook_)
    return;
  hookExecutor_->post([hook = hook_, change] { hook(change); });
}

PulseAudioConnection::~PulseAudioConnection() {
  if (!loop_)
    return;
  pa_threaded_mainloop_stop(loop_);
  // The thread has gone: what it had not run yet (a capture's end) runs
  // here, with the context still there.
  if (context_)
    runPosted();
  // Steps still waiting are dropped unanswered, as unsent writes are.
  steps_.clear();
  auto *api = pa_threaded_mainloop_get_api(loop_);
  if (retryTimer_)
    api->time_free(retryTimer_);
  if (connectTimer_)
    api->time_free(connectTimer_);
  if (sinkReadingTimer_)
    api->time_free(sinkReadingTimer_);
  if (wakeEvent_)
    api->io_free(wakeEvent_);
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_free(loop_);
}

PulseAudioConnection::State PulseAudioConnection::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> PulseAudioConnection::unavailableReason() const {
  std::lock_guard lock(mutex_);
  if (state_.connected)
    return std::nullopt;
  return std::string(state_.wentAway ? "the sound server went away" : "no sound server yet; looking for one");
}

std::optional<PulseAudioConnection::Sink> PulseAudioConnection::defaultSink() const {
  std::lock_guard lock(mutex_);
  return state_.defaultSink;
}

void PulseAudioConnection::onContextState() {
  switch (pa_context_get_state(context_)) {
  case PA_CONTEXT_READY: {
    {
      std::lock_guard lock(mutex_);
      if (const char *name = pa_context_get_server(context_))
        serverName_ = name;
      state_.connected = true;
    }
    retryDelay_ = firstRetryDelay;
    releaseOperation(pa_context_subscribe(
        context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SOURCE),
        nullptr, nullptr));
    readServer();
    break;
  }
  case PA_CONTEXT_FAILED:
  case PA_CONTEXT_TERMINATED: {
    bool lost = false;
    bool cutShort = false;
    bool retrying = false;
    bool hadSources = false;
    {
      std::lock_guard lock(mutex_);
      // The server has gone: no output device, no microphone, and no write
      // will be answered. (Its recordings' streams fail with the context.)
      lost = state_.connected;
      // One that answered again and went before its state was read whole:
      // the copy showed it meanwhile (a sink, a volume to step), so its
      // return is told, and its loss after it.
      cutShort = lost && reconnecting_;
      hadSources = !state_.sources.empty();
      const bool wentAway = state_.wentAway || lost;
      state_ = State{};
      state_.wentAway = wentAway;
      defaultSinkName_.clear();
      channels_.clear();
      pendingWrites_ = 0;
      retrying = established_;
      if (!established_)
        failed_ = true;
      else
        reconnecting_ = true;
      changed_.notify_all();
    }
    // A reading still due was for the server that has gone.
    if (sinkReadingDue_) {
      pa_threaded_mainloop_get_api(loop_)->time_restart(sinkReadingTimer_, nullptr);
      sinkReadingDue_ = false;
    }
    if (cutShort)
      reportServerChange(ServerChange::back);
    if (lost)
      reportServerChange(ServerChange::lost);
    if (hadSources)
      reportSourcesChange();
    if (retrying)
      scheduleRetry();
    break;
  }
  default:
    break;
  }
}

void PulseAudioConnection::onEvent(unsigned facility, std::uint32_t) {
  switch (facility) {
  case PA_SUBSCRIPTION_EVENT_SERVER:
    // The defaults may have changed.
    readServer();
    break;
  case PA_SUBSCRIPTION_EVENT_SINK:
    readDefaultSinkSoon();
    break;
  case PA_SUBSCRIPTION_EVENT_SOURCE:
    readSources();
    break;
  default:
    break;
  }
}

void PulseAudioConnection::readServer() {
  releaseOperation(pa_context_get_server_info(
      context_,
      [](pa_context *, const pa_server_info *info, void *data) {
        auto *self = static_cast<PulseAudioConnection *>(data);
        bool sinkChanged = false;
        {
          std::lock_guard lock(self->mutex_);
          std::string sink = info && info->default_sink_name ? info->default_sink_name : "";
          sinkChanged = sink != self->defaultSinkName_ || (self->loading_ & sinkPart) != 0;
          self->defaultSinkName_ = std::move(sink);
          self->state_.defaultSourceName = info && info->default_source_name ? info->default_source_name : "";
        }
        if (sinkChanged)
          self->readDefaultSink();
        self->readSources();
        self->markLoaded(serverPart);
      },
      this));
}

void PulseAudioConnection::readDefaultSinkSoon() {
  if (sinkReadingDue_)
    return;
  sinkReadingDue_ = true;
  auto *api = pa_threaded_mainloop_get_api(loop_);
  const timeval at = after(sinkReadingDelay);
  if (sinkReadingTimer_) {
    api->time_restart(sinkReadingTimer_, &at);
    return;
  }
  sinkReadingTimer_ = api->time_new(
      api, &at,
      [](pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
        // The main loop disarms a timer before it runs it.
        auto *self = static_cast<PulseAudioConnection *>(data);
        self->sinkReadingDue_ = false;
        self->readDefaultSink();
      },
      this);
}

void PulseAudioConnection::readDefaultSink() {
  std::string name;
  std::uint64_t writes = 0;
  {
    std::lock_guard lock(mutex_);
    name = defaultSinkName_;
    writes = writesQueued_;
    if (name.empty()) {
      state_.defaultSink.reset();
      channels_.clear();
    }
  }
  if (name.empty()) {
    markLoaded(sinkPart);
    return;
  }
  auto *reading = new SinkReading{this, writes};
  auto *operation = pa_context_get_sink_info_by_name(
      context_, name.c_str(),
      [](pa_context *, const pa_sink_info *info, int last, void *data) {
        auto *request = static_cast<SinkReading *>(data);
        auto *self = request->connection;
        if (info) {
          std::lock_guard lock(self->mutex_);
          if (info->name != self->defaultSinkName_)
            return;
          const bool sameSink = self->state_.defaultSink && self->state_.defaultSink->index == info->index;
          // A reading asked for before the latest write would undo it in
          // the copy; the write's change event brings a newer one.
          if (!sameSink || request->writesQueued == self->writesQueued_) {
            Sink sink{info->index, info->name, fraction(pa_cvolume_max(&info->volume)), info->mute != 0};
            self->state_.defaultSink = std::move(sink);
            self->channels_.assign(info->volume.values, info->volume.values + info->volume.channels);
          }
          return;
        }
        if (last < 0) {
          // The default sink has gone (a server change event follows).
          std::lock_guard lock(self->mutex_);
          self->state_.defaultSink.reset();
          self->channels_.clear();
        }
        self->markLoaded(sinkPart);
        delete request;
      },
      reading);
  if (!operation) {
    delete reading;
    markLoaded(sinkPart);
    return;
  }
  keepUntilAnswered(operation, reading);
}

void PulseAudioConnection::readSources() {
  auto *reading = new SourcesReading{this, {}};
  auto *operation = pa_context_get_source_info_list(
      context_,
      [](pa_context *, const pa_source_info *info, int last, void *data) {
        auto *request = static_cast<SourcesReading *>(data);
        if (info) {
          // A sink's monitor records what is played, not a microphone.
          if (info->monitor_of_sink == PA_INVALID_INDEX)
            request->sources.push_back(
                Source{info->index, info->name ? info->name : "", info->description ? info->description : ""});
          return;
        }
        auto *self = request->connection;
        bool changed = false;
        if (last > 0) {
          std::lock_guard lock(self->mutex_);
          const auto &defaultName = self->state_.defaultSourceName;
          std::stable_partition(request->sources.begin(), request->sources.end(),
                                [&](const Source &source) { return source.name == defaultName; });
          changed = request->sources != self->state_.sources;
          self->state_.sources = std::move(request->sources);
        }
        if (changed)
          self->reportSourcesChange();
        self->markLoaded(sourcesPart);
        delete request;
      },
      reading);
  if (!operation) {
    delete reading;
    markLoaded(sourcesPart);
    return;
  }
  keepUntilAnswered(operation, reading);
}

void PulseAudioConnection::markLoaded(unsigned part) {
  bool back = false;
  {
    std::lock_guard lock(mutex_);
    if ((loading_ & part) == 0)
      return;
    loading_ &= ~part;
    if (loading_ != 0)
      return;
    changed_.notify_all();
    back = std::exchange(reconnecting_, false);
    if (back)
      state_.wentAway = false;
  }
  if (back)
    reportServerChange(ServerChange::back);
}

// A write on its way, alive until the server answers it or the operation
// is cancelled with the connection.
struct PulseAudioConnection::PendingWrite {
  PulseAudioConnection *connection;
  WriteAnswer answered;
};

bool PulseAudioConnection::setSinkVolume(std::uint32_t sinkIndex, double volume, WriteAnswer answered) {
  if (!(volume >= 0.0 && volume <= 1.0))
    return false;
  pa_cvolume channels;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!state_.connected || !state_.defaultSink || state_.defaultSink->index != sinkIndex)
      return false;
    pa_cvolume_init(&channels);
    channels.channels = static_cast<std::uint8_t>(std::clamp<std::size_t>(channels_.size(), 1, PA_CHANNELS_MAX));
    for (std::uint8_t channel = 0; channel < channels.channels; ++channel)
      channels.values[channel] = channel < channels_.size() ? channels_[channel] : PA_VOLUME_MUTED;
    pa_cvolume_scale(&channels, static_cast<pa_volume_t>(std::lround(volume * PA_VOLUME_NORM)));
    state_.defaultSink->volume = volume;
    channels_.assign(channels.values, channels.values + channels.channels);
    ++writesQueued_;
    ++pendingWrites_;
    generation = generation_;
  }
  post([this, generation, sinkIndex, channels, answered = std::move(answered)](pa_context &context) mutable {
    if (!beginWrite(generation))
      return;
    auto *pending = new PendingWrite{this, std::move(answered)};
    issueWrite(pa_context_set_sink_volume_by_index(&context, sinkIndex, &channels,
                                                   &PulseAudioConnection::onWriteAnswer, pending),
               pending);
  });
  return true;
}

bool PulseAudioConnection::setSinkMute(std::uint32_t sinkIndex, bool muted, WriteAnswer answered) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!state_.connected || !state_.defaultSink || state_.defaultSink->index != sinkIndex)
      return false;
    state_.defaultSink->muted = muted;
    ++writesQueued_;
    ++pendingWrites_;
    generation = generation_;
  }
  post([this, generation, sinkIndex, muted, answered = std::move(answered)](pa_context &context) mutable {
    if (!beginWrite(generation))
      return;
    auto *pending = new PendingWrite{this, std::move(answered)};
    issueWrite(pa_context_set_sink_mute_by_index(&context, sinkIndex, muted ? 1 : 0,
                                                 &PulseAudioConnection::onWriteAnswer, pending),
               pending);
  });
  return true;
}

bool PulseAudioConnection::stepSinkVolume(double delta, WriteAnswer answered) {
  if (!std::isfinite(delta))
    return false;
  return queueStep(delta, false, std::move(answered));
}

bool PulseAudioConnection::toggleSinkMute(WriteAnswer answered) { return queueStep(0, true, std::move(answered)); }

bool PulseAudioConnection::queueStep(double delta, bool mute, WriteAnswer answered) {
  auto step = std::make_shared<Step>();
  step->delta = delta;
  step->mute = mute;
  step->answered = std::move(answered);
  {
    std::lock_guard lock(mutex_);
    if (!state_.connected || !state_.defaultSink)
      return false;
    // Waited for by `settle` like any write; a sink reading already asked
    // for is older than the step.
    ++pendingWrites_;
    ++writesQueued_;
    step->generation = generation_;
  }
  post([this, step](pa_context &) {
    steps_.push_back(std::make_unique<Step>(std::move(*step)));
    takeNextStep();
  });
  return true;
}

void PulseAudioConnection::takeNextStep() {
  while (!stepReading_ && !steps_.empty()) {
    Step &step = *steps_.front();
    std::string name;
    bool current = false;
    {
      std::lock_guard lock(mutex_);
      name = defaultSinkName_;
      current = step.generation == generation_ && state_.connected;
    }
    pa_operation *operation = nullptr;
    if (current && !name.empty())
      operation = pa_context_get_sink_info_by_name(
          context_, name.c_str(),
          [](pa_context *, const pa_sink_info *info, int last, void *data) {
            auto *self = static_cast<PulseAudioConnection *>(data);
            if (self->steps_.empty())
              return;
            if (info) {
              self->stepRead(*self->steps_.front(), info);
              return;
            }
            (void)last;
            self->stepEnded();
          },
          this);
    if (!operation) {
      stepEnded();
      continue;
    }
    stepReading_ = true;
    // A reading the context drops (the server gone) ends its step unwritten.
    pa_operation_set_state_callback(
        operation,
        [](pa_operation *dropped, void *data) {
          if (pa_operation_get_state(dropped) == PA_OPERATION_CANCELLED)
            static_cast<PulseAudioConnection *>(data)->stepEnded();
        },
        this);
    pa_operation_unref(operation);
  }
}

void PulseAudioConnection::stepRead(Step &step, const pa_sink_info *info) {
  if (step.read)
    return;
  step.read = true;
  pa_cvolume volume = info->volume;
  bool muted = info->mute != 0;
  double level = std::min(fraction(pa_cvolume_max(&info->volume)), 1.0);
  if (step.mute) {
    muted = !muted;
  } else {
    level = std::clamp(level + step.delta, 0.0, 1.0);
    pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
  }
  {
    std::lock_guard lock(mutex_);
    if (state_.defaultSink && state_.defaultSink->index == info->index) {
      // What the sink is about to be: the copy shows the step at once.
      state_.defaultSink->volume = step.mute ? fraction(pa_cvolume_max(&info->volume)) : level;
      state_.defaultSink->muted = muted;
      channels_.assign(volume.values, volume.values + volume.channels);
    }
    ++writesQueued_;
  }
  auto *pending = new PendingWrite{this, std::move(step.answered)};
  issueWrite(step.mute ? pa_context_set_sink_mute_by_index(context_, info->index, muted ? 1 : 0,
                                                           &PulseAudioConnection::onWriteAnswer, pending)
                       : pa_context_set_sink_volume_by_index(context_, info->index, &volume,
                                                             &PulseAudioConnection::onWriteAnswer, pending),
             pending);
}

void PulseAudioConnection::stepEnded() {
  if (steps_.empty())
    return;
  auto step = std::move(steps_.front());
  steps_.pop_front();
  stepReading_ = false;
  if (!step->read) {
    // Nothing was written: no answer will come for it.
    bool answerable = false;
    {
      std::lock_guard lock(mutex_);
      if (step->generation == generation_ && pendingWrites_ > 0)
        --pendingWrites_;
      answerable = step->generation == generation_ && state_.connected;
    }
    changed_.notify_all();
    if (answerable && step->answered)
      step->answered(false, "no default sink");
  }
  takeNextStep();
}

void PulseAudioConnection::onWriteAnswer(pa_context *context, int succeeded, void *data) {
  std::unique_ptr<PendingWrite> pending(static_cast<PendingWrite *>(data));
  pending->connection->writeAnswered(succeeded != 0);
  if (pending->answered)
    pending->answered(succeeded != 0, succeeded != 0 ? std::string() : pa_strerror(pa_context_errno(context)));
}

bool PulseAudioConnection::beginWrite(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Queued for a server that has gone since: its sink numbers mean nothing
  // to the one there now, and the loss has already cleared the count of
  // writes waiting.
  if (generation != generation_)
    return false;
  // A sink reading asked for between the queueing and now still shows the
  // server without this write.
  ++writesQueued_;
  return true;
}

void PulseAudioConnection::issueWrite(pa_operation *operation, PendingWrite *pending) {
  if (!operation) {
    std::unique_ptr<PendingWrite> unsent(pending);
    writeAnswered(false);
    if (unsent->answered)
      unsent->answered(false, pa_strerror(pa_context_errno(context_)));
    return;
  }
  keepUntilAnswered(operation, pending);
}

void PulseAudioConnection::writeAnswered(bool succeeded) {
  {
    std::lock_guard lock(mutex_);
    if (pendingWrites_ > 0)
      --pendingWrites_;
  }
  changed_.notify_all();
  // A refused write left the copy showing what the server does not have.
  if (!succeeded && pa_context_get_state(context_) == PA_CONTEXT_READY) {
    {
      std::lock_guard lock(mutex_);
      ++writesQueued_;
    }
    readDefaultSink();
  }
}

void PulseAudioConnection::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pendingWrites_ == 0 || !state_.connected; });
}

void PulseAudioConnection::post(std::function<void(pa_context &context)> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void PulseAudioConnection::runPosted() {
  // On the connection's thread (or after it has ended); the work may take
  // the copy's lock itself.
  for (;;) {
    std::function<void(pa_context &)> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty())
        return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work(*context_);
  }
}

} // namespace vesk::platform
