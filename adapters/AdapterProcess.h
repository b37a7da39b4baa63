#pragma once

// Runs one installed adapter's executable as a child and speaks the line
// protocol with it: the launch in a fixed environment, the host's requests
// with a time limit each, the checks on what comes back, the adapter's
// notifications and technique requests, the head of its standard error,
// and the report of its end.
//
// The host trusts an adapter only while it keeps to the protocol: a
// time-out, a message it cannot accept, an oversized line or a caller that
// stops waiting ends the child (SIGTERM, and SIGKILL to its group after the
// channel's grace) and fails every waiting request; only an error response
// leaves it running, and a failed write fails that request alone.
//
// The process is an actor on the serial queue its owner gives it: its state
// is touched only there, its operations are tasks that hop there and back,
// and the state and exit callbacks run there. Each launch's channel runs on
// that queue as well: its pipes are read and written there. Each launch is a generation
// with a channel of its own: output, standard error and the exit of an
// older launch never reach the current one (the old child is still
// reaped), and each launch starts with empty buffers. Channels are released
// on the queue, never on the main executor, since releasing one may wait
// for its child.
//
// Its parts are units of their own, each tested without a child where it
// can be: the launch's plan and start (AdapterLaunch.h), a line of output
// or a result read as what it asks (AdapterOutput.h), the requests waiting
// for their answers (AdapterWaitingRequests.h), the pace of states
// (AdapterStatePacing.h), what a write comes to (AdapterInputWrites.h),
// the replies to technique requests (AdapterTechniqueReplies.h) and the
// realtime inputs waiting (AdapterRealtimeInputs.h).
//
// Time limits follow `deadlines` (the main executor in the program, a
// manual one in tests), on the monotonic clock: a limit that spans a sleep
// of the computer fires up to its length late.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/AdapterLineReader.h"
#include "adapters/AdapterProcessError.h"
#include "adapters/AdapterRPCMessage.h"
#include "adapters/AdapterRealtimeInputs.h"
#include "adapters/AdapterSandbox.h"
#include "adapters/AdapterStatePacing.h"
#include "adapters/AdapterWaitingRequests.h"
#include "adapters/InstalledAdapter.h"
#include "adapters/TechniqueHandler.h"
#include "automation/StdioProcessChannel.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "domain/ClientAction.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ClientValue.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::adapters {

struct AdapterProcessDependencies {
  AdapterProcessDependencies(core::SerialQueue &processQueue, core::Executor &mainExecutor,
                             core::Executor &deadlineClock)
      : queue(processQueue), main(mainExecutor), deadlines(deadlineClock) {}

  // The process's serial queue; it must outlive the process. The child's
  // channel runs on it too, so that a reply reaches the process without a
  // hop between threads.
  core::SerialQueue &queue;
  // Where technique requests are handed to the handler.
  core::Executor &main;
  // The clock of every time limit and of the channel's grace after SIGTERM.
  core::Executor &deadlines;
  // What the adapter's own reads are kept from, in a sandbox where the
  // system allows one; none runs it unconfined.
  std::optional<AdapterConfinement> confinement;
  // The queue's owner where it is shared: a process whose last owner is a
  // task finishing after the manager went keeps its queue until it is gone
  // and its release (the channels, an unconfined adapter's leftovers) has
  // run there.
  std::shared_ptr<core::SerialQueue> queueOwner;
};

class AdapterProcess : public std::enable_shared_from_this<AdapterProcess> {
public:
  using StateHandler = std::function<void(const domain::ClientStateSnapshot &)>;
  // Told of a state with `delivered`, to be called once (from any thread)
  // when its owner has taken it. Until then the child's output is not read
  // on, and further states that come in the output already read replace
  // one another: an adapter that floods its states holds one delivery and
  // one waiting state, and waits on its pipe.
  using PacedStateHandler = std::function<void(const domain::ClientStateSnapshot &, core::Work delivered)>;
  // The launch the exit belongs to (1 for the first) and "Adapter exited
  // with status " followed by its exit code or the number of the signal
  // that ended it.
  using ExitHandler = std::function<void(std::uint64_t generation, const std::string &description)>;
  // Why realtime input was not sent: at most one call for each write of
  // the inputs, and one when the adapter has taken nothing for
  // `realtimeStallLimit`, until it takes a write again.
  using RealtimeFailureHandler = std::function<void(const AdapterProcessError &)>;
  // Told when the host ends a launch for what the adapter did (a time-out,
  // a message it cannot accept, an oversized line), with the error whose
  // detail names the method and what was wrong; before that launch's exit.
  using FaultHandler = std::function<void(std::uint64_t generation, const AdapterProcessError &)>;

  static constexpr core::Nanoseconds stopTimeout = std::chrono::seconds(2);

  static std::shared_ptr<AdapterProcess> make(InstalledAdapter installed, std::filesystem::path dataDirectory,
                                              std::shared_ptr<TechniqueHandler> handler,
                                              AdapterProcessDependencies dependencies);
  ~AdapterProcess();
  AdapterProcess(const AdapterProcess &) = delete;
  AdapterProcess &operator=(const AdapterProcess &) = delete;

  const InstalledAdapter &installed() const { return installed_; }

  // Replace the callback, on the queue after everything posted before.
  void setStateHandler(StateHandler handler);
  void setStateHandler(PacedStateHandler handler);
  void setExitHandler(ExitHandler handler);
  void setRealtimeFailureHandler(RealtimeFailureHandler handler);
  void setFaultHandler(FaultHandler handler);

  // Checks the approval and the bundle's digest, launches, and sends
  // "adapter.initialize" and "adapter.start" (5 s each).
  core::Task<AdapterProcessResult<void>> start();
  core::Task<AdapterProcessResult<domain::ClientStateSnapshot>>
  refresh(std::optional<observability::ObservabilityTraceContext> trace = std::nullopt);
  core::Task<AdapterProcessResult<domain::ClientActionResult>>
  execute(domain::ClientAction action, core::Uuid requestID,
          std::optional<observability::ObservabilityTraceContext> trace = std::nullopt);
  core::Task<AdapterProcessResult<domain::ClientAsset>>
  asset(domain::ClientAssetRequest request, std::optional<observability::ObservabilityTraceContext> trace = std::nullopt);
  // Sends realtime input without waiting for anything, from any thread, at
  // the cost of a lock: the inputs that come while a write of them is under
  // way are written together in the next, one write for all, so a flood
  // costs the queue a turn per write, not per input. Any other line the
  // host writes later goes behind the inputs waiting, so the adapter reads
  // them in the order they were sent. Failures go to the realtime failure
  // handler.
  void sendRealtime(domain::ClientRealtimeAction action,
                    std::optional<observability::ObservabilityTraceContext> trace = std::nullopt);
  core::Task<AdapterProcessResult<domain::ClientValue>> captureDictationTarget(core::Uuid requestID);
  core::Task<AdapterProcessResult<domain::ClientValue>> prepareTranscript(std::string transcript,
                                                                          domain::ClientValue target,
                                                                          core::Uuid requestID);
  core::Task<AdapterProcessResult<void>> deliverTranscript(std::string transcript, domain::ClientValue target,
                                                           std::optional<domain::ClientValue> preparation,
                                                           core::Uuid requestID);
  // The general request: sends it and waits for its answer, the time limit,
  // the child's end or stop.
  core::Task<AdapterProcessResult<domain::ClientValue>>
  request(std::string method, std::optional<domain::ClientValue> params, core::Nanoseconds timeout,
          std::optional<observability::ObservabilityTraceContext> trace = std::nullopt);
  // Sends a notification; answered once the child has taken it, or with
  // why not (a child that closed its input fails it).
  core::Task<AdapterProcessResult<void>>
  notify(std::string method, std::optional<domain::ClientValue> params,
         std::optional<observability::ObservabilityTraceContext> trace = std::nullopt);
  // Asks a running adapter to stop ("adapter.stop", 2 s, unanswered or
  // not), ends the child and fails every waiting request with
  // `terminated`; does not wait for the child's exit, which is reported.
  // Gives the latest launch's generation (0 before the first): every
  // launch up to it has ended or been told to, so its owner can tell the
  // exits it caused from any later launch's.
  core::Task<std::uint64_t> stop();
  // The head of the standard error of the running child, or of the last
  // one; invalid UTF-8 as U+FFFD.
  core::Task<std::string> standardErrorText();
  // The tail of the same (its last 4 KiB), where a crash leaves its last
  // words.
  core::Task<std::string> standardErrorTail();

private:
  AdapterProcess(InstalledAdapter installed, std::filesystem::path dataDirectory,
                 std::shared_ptr<TechniqueHandler> handler, AdapterProcessDependencies dependencies);

  using Answer = AdapterWaitingRequests::Answer;
  using Waiter = AdapterWaitingRequests::Waiter;
  struct Outcome {
    Answer answer;
    std::uint64_t generation = 0; // the launch that was asked
  };

  static core::Task<AdapterProcessResult<void>> startOnQueue(std::shared_ptr<AdapterProcess> self);
  // `onTimeout` is what every waiter fails with when this request's time
  // runs out: a stop's own request that goes unanswered ends the others
  // as the stop they are.
  static core::Task<Outcome> requestOnQueue(std::shared_ptr<AdapterProcess> self, std::string method,
                                            std::optional<domain::ClientValue> params, core::Nanoseconds timeout,
                                            std::optional<observability::ObservabilityTraceContext> trace,
                                            AdapterProcessFailure onTimeout = AdapterProcessFailure::timeout);
  static core::Task<AdapterProcessResult<domain::ClientValue>>
  checkedRequest(std::shared_ptr<AdapterProcess> self, std::string method, std::optional<domain::ClientValue> params,
                 core::Nanoseconds timeout, std::optional<observability::ObservabilityTraceContext> trace);
  // A request whose result `read` makes the record it expects; a result
  // that does not read ends the launch that answered.
  template <class Record>
  static core::Task<AdapterProcessResult<Record>>
  recordRequest(std::shared_ptr<AdapterProcess> self, std::string method, std::optional<domain::ClientValue> params,
                core::Nanoseconds timeout, std::optional<observability::ObservabilityTraceContext> trace,
                std::function<AdapterProcessResult<Record>(const domain::ClientValue &)> read);

  AdapterProcessResult<void> launch();
  void send(const std::string &id, const std::string &method, const std::optional<domain::ClientValue> &params,
            core::Nanoseconds timeout, const std::optional<observability::ObservabilityTraceContext> &trace,
            AdapterProcessFailure onTimeout, Waiter waiter);
  // A write's own outcome, with where its last byte lies in the launch's
  // input (`inputBytesWritten_` once it was queued).
  using LineWritten = std::function<void(automation::AutomationResult<void>, std::uint64_t end)>;
  // Encodes and hands one message to the channel; `written` reports the
  // write's own outcome later on the queue.
  AdapterProcessResult<void> write(const AdapterRPCMessage &message, LineWritten written = nullptr);
  // Hands bytes to the channel and counts them in the launch's input.
  automation::AutomationResult<void> writeInput(std::string bytes, LineWritten written);
  // Whether the adapter, in the sandbox, has closed its input without
  // reading up to `end`: a line it read before it closed its input may
  // still be answered. Outside the sandbox the write itself fails.
  bool closedInputBefore(std::uint64_t end);
  void requestWritten(std::uint64_t generation, const std::string &id, std::uint64_t end,
                      automation::AutomationResult<void> result);
  void timeOut(std::uint64_t generation, const std::string &id, const AdapterProcessError &error);
  void callerStopped(std::uint64_t generation, const std::string &id);
  void receive(std::uint64_t generation, automation::StdioOutputChunk chunk);
  void read(std::uint64_t generation, std::string_view chunk);
  void deliverState(domain::ClientStateSnapshot snapshot);
  void stateDelivered(std::uint64_t generation);
  // Forgets the current launch's output in progress and its states.
  void resetOutput();
  void handleLine(std::string_view line);
  void serveTechnique(std::string id, std::string method, std::optional<domain::ClientValue> params,
                      std::optional<observability::ObservabilityTraceContext> trace);
  void techniqueFinished(std::uint64_t generation, const std::string &id,
                         core::Expected<domain::ClientValue, automation::AutomationError> result);
  // The realtime writer (AdapterProcessRealtime.cpp).
  // Writes the realtime inputs waiting, unless a write of them is under way.
  void writeRealtime();
  // Queues the realtime inputs waiting ahead of the line about to be
  // written, whether or not a write of them is under way.
  void writeRealtimeAhead();
  // The lines of `inputs` in their writes; an input that cannot be sent is
  // told to the realtime failure handler.
  std::vector<std::string> realtimeLines(std::deque<AdapterRealtimeInput> inputs);
  // True when the last write was queued.
  bool writeRealtimeLines(std::vector<std::string> writes, LineWritten lastWritten);
  void realtimeStalled(std::uint64_t generation, std::uint64_t number);
  bool realtimeStillWriting(std::uint64_t generation, std::uint64_t number) const;
  // `taken`: the bytes the child had taken once the writes handed over
  // before the check were tried.
  void realtimeStallChecked(std::uint64_t generation, std::uint64_t number, std::uint64_t taken);
  void realtimeWritten(std::uint64_t generation, std::uint64_t end, automation::AutomationResult<void> result);
  void realtimeFailed(const AdapterProcessError &error);
  // Forgets the realtime inputs of a launch that ended.
  void resetRealtime();
  void processEnded(std::uint64_t generation, std::int32_t status);
  // Ends the child of `generation` if it is the current one.
  void endChild(std::uint64_t generation, const AdapterProcessError &error);
  void endChild(const AdapterProcessError &error);
  // The channel standard error is read from: the running one, else the
  // last launched while it is kept.
  const automation::StdioProcessChannel *latestChannel() const;

  const InstalledAdapter installed_;
  const std::filesystem::path dataDirectory_;
  const std::shared_ptr<TechniqueHandler> handler_;
  core::SerialQueue &queue_;
  core::Executor &main_;
  core::Executor &deadlines_;
  const std::optional<AdapterConfinement> confinement_;
  std::shared_ptr<core::SerialQueue> queueOwner_;
  // Launched unconfined where confinement was asked for: the host is a
  // subreaper, and ends what the adapter leaves it.
  bool adoptsOrphans_ = false;

  PacedStateHandler stateHandler_;
  ExitHandler exitHandler_;
  FaultHandler faultHandler_;
  std::unique_ptr<automation::StdioProcessChannel> channel_;
  // The running launch's sandbox, when it has one (queue only).
  std::shared_ptr<AdapterSandboxLaunch> sandbox_;
  std::uint64_t generation_ = 0; // of channel_
  // Bytes handed to the current launch's channel, in all (queue only).
  std::uint64_t inputBytesWritten_ = 0;
  std::uint64_t launches_ = 0;
  // Ended channels, kept until their end is reported so that their children
  // are reaped without blocking anyone.
  std::map<std::uint64_t, std::unique_ptr<automation::StdioProcessChannel>> retiring_;
  std::string lastStandardError_;
  std::string lastStandardErrorTail_;
  AdapterLineReader reader_;
  // The states of the current launch and the output held behind them.
  AdapterStatePacing pacing_;
  AdapterWaitingRequests pending_;
  // Realtime input: the inputs waiting are any thread's, under their lock;
  // the write under way is the queue's.
  RealtimeFailureHandler realtimeFailureHandler_;
  AdapterRealtimeInputs realtime_;
  std::uint64_t realtimeWritesBegun_ = 0; // queue only
  bool realtimeWriting_ = false;
  // Where the last byte of the realtime write under way lies in the
  // launch's input (queue only).
  std::uint64_t realtimeWriteEnd_ = 0;
  std::size_t techniquesServing_ = 0; // of the current launch
};

} // namespace vesk::adapters
