#include "VESK_Nimbo_Helper/window/QtExecutor.h"

#include <chrono>

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace vesk::host::window {

// Qt's event queue, reached through a receiver made on Qt's thread: what is
// posted to it runs there, in order. Only the answer poster posts to it,
// so once that is closed the receiver can go, and the work still queued
// for it with it.
class QtEventQueue final : public core::Executor {
public:
  explicit QtEventQueue(std::thread::id thread) : thread_(thread) {}

  void post(core::Work task) override {
    QMetaObject::invokeMethod(receiver_.get(), std::move(task), Qt::QueuedConnection);
  }
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    post([this, delay, cancelled, task = std::move(task)]() mutable {
      arm(delay, [cancelled, task = std::move(task)] {
        if (!cancelled->load())
          task();
      });
    });
    return core::TimerHandle(cancelled);
  }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_; }
  core::Instant now() const override { return std::chrono::steady_clock::now(); }

  // On Qt's thread: runs `task` there after `delay`, unless the receiver
  // has gone by then.
  void arm(core::Nanoseconds delay, core::Work task) {
    if (!receiver_)
      return;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, core::Nanoseconds{0}));
    QTimer::singleShot(static_cast<int>(milliseconds.count()), receiver_.get(), std::move(task));
  }
  // On Qt's thread, once nothing posts any more.
  void dropReceiver() { receiver_.reset(); }

private:
  std::thread::id thread_;
  std::unique_ptr<QObject> receiver_ = std::make_unique<QObject>();
};

struct QtExecutor::State {
  explicit State(std::thread::id thread) : queue(thread) {}
  QtEventQueue queue;
  core::AnswerPoster answers{&queue};
};

QtExecutor::QtExecutor()
    : state_(std::make_shared<State>(std::this_thread::get_id())), thread_(std::this_thread::get_id()) {}

QtExecutor::~QtExecutor() { close(); }

void QtExecutor::close() {
  state_->answers.close();
  state_->queue.dropReceiver();
}

void QtExecutor::post(core::Work task) { state_->answers.post(std::move(task)); }

std::function<void(core::Work)> QtExecutor::poster() const {
  return [state = state_](core::Work task) { state->answers.post(std::move(task)); };
}

core::TimerHandle QtExecutor::postAfter(core::Nanoseconds delay, core::Work task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Armed on Qt's thread by posted work, which is dropped once closed.
  post([state = std::weak_ptr<State>(state_), delay, cancelled, task = std::move(task)]() mutable {
    if (auto alive = state.lock())
      alive->queue.arm(delay, [cancelled, task = std::move(task)] {
        if (!cancelled->load())
          task();
      });
  });
  return core::TimerHandle(cancelled);
}

bool QtExecutor::isCurrent() const { return std::this_thread::get_id() == thread_; }

core::Instant QtExecutor::now() const { return std::chrono::steady_clock::now(); }

} // namespace vesk::host::window
