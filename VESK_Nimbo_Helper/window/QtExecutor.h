#pragma once

// The Qt thread as an executor: work posted from any thread runs on the
// thread that made it, in Qt's event loop, in order. Posts go through a
// core::AnswerPoster, the one guard of answers that come after their owner
// went: once closed (or destroyed) it takes nothing more and drops what is
// still queued, so the core loop may keep posting to it while Qt shuts
// down or after Qt's thread has gone.

#include <functional>
#include <memory>
#include <thread>

#include "core/Executor.h"

class QObject;

namespace vesk::host::window {

class QtExecutor final : public core::Executor {
public:
  // On the Qt thread, once the application object exists.
  QtExecutor();
  ~QtExecutor() override;
  QtExecutor(const QtExecutor &) = delete;
  QtExecutor &operator=(const QtExecutor &) = delete;

  void post(core::Work task) override;
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override;
  bool isCurrent() const override;
  core::Instant now() const override;

  // Drops what is queued and what is posted from now on; on the Qt thread.
  void close();
  // Posts as post() does, and may outlive the executor (then it drops the
  // work).
  std::function<void(core::Work)> poster() const;

private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread::id thread_;
};

} // namespace vesk::host::window
