#pragma once

// One installed adapter as a client of the host: it owns the adapter's
// process, keeps the snapshot the controllers see for the adapter's client,
// and turns what the process reports (snapshots, replies, errors, the
// child's exit) into client states and action results.
//
// Threads: the runtime lives on the main executor. Its fields, its
// callbacks and every task it starts run there; each call into the process
// hops to the process's queue and back. The process's state and exit
// reports are posted to the main executor and hold the runtime weakly, as
// does the refresh task, the only task kept (for coalescing, and for stop
// and restart to cancel). The other tasks hold the runtime until they end.
//
// Launches: each launch of the child is a generation of the process. An
// exit of a launch the host itself stopped (stop, restart) is no failure;
// every other exit is recorded as "Adapter exited with status " and the
// status; a launch the host ended for a fault (a time-out, a message it
// cannot accept) fails with that fault, naming the method and what was
// wrong, and its exit adds nothing. Snapshots that reach the runtime while a stop is under way come
// from the launch being stopped and are dropped. Nothing relaunches an
// exited adapter by itself.
//
// Destroying the runtime does not stop the process: its owner stops it
// first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "adapters/AdapterProcess.h"
#include "adapters/AdapterProcessError.h"
#include "adapters/InstalledAdapter.h"
#include "adapters/TechniqueHandler.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ClientValue.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::adapters {

// The journal's code of a failure: "adapter." and its kind, and for a
// time-out or a protocol fault where it was (the method, and the key).
// Empty for a request the process's end failed: that end is journalled
// once, as the exit it was ("adapter.exited.7"), or not at all when the
// host stopped the process itself.
std::string adapterFailureCode(const AdapterProcessError &error);
// Journals an adapter's failure under `code`, as an identifier: the client
// id, ":" and the code (without its "where", or the code alone, when that
// is no identifier).
void journalAdapterFailure(const std::string &clientID, const std::string &code);

class ExternalAdapter : public std::enable_shared_from_this<ExternalAdapter> {
public:
  using StateCallback = std::function<void(const domain::ClientStateSnapshot &)>;
  using ActionResultCallback = std::function<void(const domain::ClientActionResult &)>;
  using Trace = std::optional<observability::ObservabilityTraceContext>;

  static constexpr const char *startingText = "Starting adapter";
  static constexpr const char *approvalRequiredText = "Full-trust approval required";
  static constexpr const char *restartingText = "Restarting adapter";
  static constexpr const char *wrongAdapterText = "Wrong adapter";

  // `broker` serves the adapter's technique requests; `dependencies` are
  // the process's (in the program the main executor is also the clock of
  // its time limits). Launches nothing.
  static std::shared_ptr<ExternalAdapter> make(InstalledAdapter installed, std::filesystem::path dataDirectory,
                                               std::shared_ptr<TechniqueHandler> broker,
                                               AdapterProcessDependencies dependencies);
  ~ExternalAdapter();
  ExternalAdapter(const ExternalAdapter &) = delete;
  ExternalAdapter &operator=(const ExternalAdapter &) = delete;

  const InstalledAdapter &installed() const { return installed_; }
  const domain::ClientManifest &manifest() const { return installed_.manifest.client; }
  const domain::ClientStateSnapshot &state() const { return state_; }
  // The executor the runtime lives on.
  core::Executor &mainExecutor() const { return main_; }
  // The text of the last failure; cleared by every accepted snapshot.
  const std::optional<std::string> &failureDetail() const { return failureDetail_; }
  // The tail of the adapter's standard error as it was just after the last
  // failure (at most 4 KiB; empty when it wrote none); cleared with the
  // failure. It comes a moment after the failure, told by `onChange`.
  const std::string &standardErrorTail() const { return standardErrorTail_; }

  // Told of every change of `state` or `failureDetail`, once both are set.
  std::function<void()> onChange;
  // Told as the runtime goes, on the thread of its last owner (the last of
  // its tasks to end: its stop's among them).
  std::function<void()> onEnded;
  // Told of every snapshot the runtime accepts or makes, except the
  // initial and the restart snapshot.
  StateCallback onState;
  // The result of each action handed to `perform`, in the order the replies
  // arrive.
  ActionResultCallback onActionResult;

  // Launches the adapter when it is approved.
  void start();
  // Cancels the refresh in flight and stops the process; the state stays.
  void stop();
  // The restart snapshot (no `onState`, the failure text kept), then stop
  // and launch again.
  void restart();
  // Asks the adapter for a snapshot, unless a refresh is in flight: then
  // this call and its trace are dropped.
  void refresh(Trace trace = std::nullopt);
  // Runs the action in the adapter; the result comes through
  // `onActionResult`. An action of another client is answered at once.
  void perform(domain::ClientAction action, core::Uuid requestID, Trace trace = std::nullopt);
  // Sends realtime input at once, without a task of its own; nothing comes
  // back, but a failure to send it is recorded.
  void sendRealtime(domain::ClientRealtimeAction action, Trace trace = std::nullopt);

  // These leave `state` and `failureDetail` alone; errors reach the caller
  // unchanged. The dictation steps keep nothing between them: the caller
  // holds the target and the preparation.
  core::Task<AdapterProcessResult<domain::ClientAsset>> asset(domain::ClientAssetRequest request,
                                                              Trace trace = std::nullopt);
  core::Task<AdapterProcessResult<domain::ClientValue>> captureDictationTarget(core::Uuid requestID);
  core::Task<AdapterProcessResult<domain::ClientValue>> prepareTranscript(core::Uuid requestID,
                                                                          std::string transcript,
                                                                          domain::ClientValue target);
  core::Task<AdapterProcessResult<void>> deliverTranscript(core::Uuid requestID, std::string transcript,
                                                           domain::ClientValue target,
                                                           std::optional<domain::ClientValue> preparation);

  // Takes a snapshot of the adapter's own client as it comes (a lower
  // sequence too) and clears the failure; another client's is dropped.
  void applySnapshot(const domain::ClientStateSnapshot &snapshot);
  // Records a failure: `failed` with the text, the rest of the state kept,
  // the sequence raised by one. The failure is journalled under `code` (an
  // identifier: the client id, ":" and the code; nothing when it is empty)
  // and the tail of standard error is read after it.
  void fail(const std::string &text, const std::string &code = "adapter.failed");

  // The failure code of an action that failed with `error`: an error
  // reply's code when it is a failure code exactly, else the kind's.
  static domain::ClientActionFailure actionFailure(const AdapterProcessError &error);

private:
  ExternalAdapter(InstalledAdapter installed, std::shared_ptr<AdapterProcess> process,
                  AdapterProcessDependencies dependencies);

  static core::Task<void> launch(std::shared_ptr<ExternalAdapter> self);
  static core::Task<void> stopThenRelaunch(std::shared_ptr<ExternalAdapter> self, bool relaunch);
  static core::Task<void> performInProcess(std::shared_ptr<ExternalAdapter> self, domain::ClientAction action,
                                           core::Uuid requestID, Trace trace);
  void realtimeFailed(const AdapterProcessError &error);
  // The cause to show for a failed request: its own, unless it only
  // follows from the failure shown (a request to an adapter that failed
  // and no longer runs meets "not running", which is no new cause and
  // does not replace the first).
  std::string causeToShow(const AdapterProcessError &error) const;

  void installHandlers();
  void cancelRefresh();
  void processFaulted(std::uint64_t generation, const AdapterProcessError &error);
  void processExited(std::uint64_t generation, const std::string &text);
  void publish(domain::ClientStateSnapshot snapshot, std::optional<std::string> failureDetail, bool tellState);

  const InstalledAdapter installed_;
  static core::Task<void> readStandardErrorTail(std::shared_ptr<ExternalAdapter> self, std::uint64_t failure);
  void journal(const std::string &code) const;

  const std::shared_ptr<AdapterProcess> process_;
  core::Executor &main_;
  core::Executor &queue_; // the process's
  domain::ClientStateSnapshot state_;
  std::optional<std::string> failureDetail_;
  std::string standardErrorTail_;
  // Raised by each failure and each accepted snapshot: a tail read after a
  // failure is kept only while no other came since.
  std::uint64_t failureNumber_ = 0;

  // The refresh in flight: its stop source, and its number, which tells
  // its completion whether it is still the one in flight.
  std::optional<std::stop_source> refreshStop_;
  std::uint64_t refreshNumber_ = 0;
  // Stops under way, and the latest launch the host has stopped: exits of
  // those launches are the host's own doing.
  std::uint64_t stopsUnderWay_ = 0;
  std::uint64_t stoppedThrough_ = 0;
  // The latest launch the host ended for a fault: its exit adds nothing.
  std::uint64_t faultedThrough_ = 0;
};

} // namespace vesk::adapters
