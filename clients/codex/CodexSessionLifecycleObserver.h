#pragma once

// Follows the session logs of the Codex threads shown in the task slots and
// reports each thread's phase as its log grows; reads a thread's latest
// assistant turn on request, again only once the log changed. A walk of the
// sessions folder that found no log for a thread is not repeated until a
// folder it entered changed. All state lives on the observer's own serial
// queue; reports come through the callback on that queue, and the caller
// hops them to its own thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/codex/CodexAssistantTurn.h"
#include "clients/codex/CodexSessionLifecycle.h"
#include "core/EventLoop.h"
#include "core/Task.h"
#include "core/Time.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::clients {

// Follows the session logs of the slot threads on its own queue, as the
// Codex service uses it; reports come on that queue.
class CodexSessionObserving {
public:
  // The thread id, its phase, and whether this is the first report since
  // following the thread began.
  using Callback = std::function<void(const std::string &threadID, const CodexObservedPhase &phase, bool first)>;
  virtual ~CodexSessionObserving() = default;
  virtual void setCallback(Callback callback) = 0;
  virtual void observe(std::vector<std::string> threadIDs) = 0;
  // Queued behind what the observer is doing; returns at once. Nothing
  // the observer reads after it runs is reported.
  virtual void stopAll() = 0;
  // The newest assistant turn of the thread's log, read on the observer's
  // queue; none when the thread has no log (or the observer reads none).
  virtual core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
  latestAssistantTurn(std::string threadID);
};

class CodexSessionLifecycleObserver final : public CodexSessionObserving {
public:

  struct Options {
    // Bounds a line in the backward readings and in the tail of a followed
    // log; chunk sizes are each reading's own.
    std::size_t maximumLineBytes = CodexSessionLogReading::defaultMaximumLineBytes;
    // Seams for tests, called on the queue: each walk of the sessions
    // folder; each log the walk looks at; the moment between taking a log's
    // size and watching it.
    std::function<void()> onWalk;
    std::function<void(const std::filesystem::path &log)> onWalkEntry;
    std::function<void(const std::filesystem::path &log)> afterSizeTaken;
    // Called on the queue once for each line skipped for its length.
    std::function<void(const std::string &threadID, std::uint64_t lineBytes)> onLineSkipped;
    // Tells a folder or log changed just now (looked at again next time,
    // whatever its stamp) from one at rest.
    core::WallClock wallClock = core::systemWallClock();
  };

  static constexpr const char *queueLabel = "com.tarnel.vesknimbo.codex-session-observer";

  // "~/.codex/sessions".
  static std::filesystem::path defaultSessionsDirectory();

  // Reads nothing until asked; reads on `queue`, a serial queue of its own
  // that its owner made.
  CodexSessionLifecycleObserver(std::unique_ptr<core::SerialQueue> queue, std::filesystem::path sessionsURL,
                                Options options);
  CodexSessionLifecycleObserver(std::unique_ptr<core::SerialQueue> queue, std::filesystem::path sessionsURL)
      : CodexSessionLifecycleObserver(std::move(queue), std::move(sessionsURL), Options{}) {}
  // Ends every watch and the queue; must not run on the queue.
  ~CodexSessionLifecycleObserver() override;
  CodexSessionLifecycleObserver(const CodexSessionLifecycleObserver &) = delete;
  CodexSessionLifecycleObserver &operator=(const CodexSessionLifecycleObserver &) = delete;

  void setCallback(Callback callback) override;
  // Makes the followed set equal to `threadIDs`.
  void observe(std::vector<std::string> threadIDs) override;
  // Stops following every thread and drops the callback, on the queue; the
  // logs found stay known, so following them again needs no walk.
  void stopAll() override;
  // None when the thread has no log.
  core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
  latestAssistantTurn(std::string threadID) override;

  core::SerialQueue &queue() { return *queue_; }

  struct State;

private:
  std::unique_ptr<core::SerialQueue> queue_;
  std::shared_ptr<State> state_;
};

} // namespace vesk::clients
