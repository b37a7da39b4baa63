#include "VESK_Nimbo_Helper/window/QtExecutor.h"

#include <chrono>

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace vesk::host::window {

struct QtExecutor::State {
  std::mutex mutex;
  // The receiver of the posted work; none once closed.
  std::unique_ptr<QObject> context = std::make_unique<QObject>();
};

QtExecutor::QtExecutor() : state_(std::make_shared<State>()), thread_(std::this_thread::get_id()) {}

QtExecutor::~QtExecutor() { close(); }

void QtExecutor::close() {
  std::unique_ptr<QObject> context;
  {
    std::lock_guard lock(state_->mutex);
    context = std::move(state_->context);
  }
  // Work already queued for it is dropped with it.
}

namespace {

template <class State>
void postTo(State &state, core::Work task) {
  std::lock_guard lock(state.mutex);
  if (!state.context)
    return;
  QMetaObject::invokeMethod(state.context.get(), std::move(task), Qt::QueuedConnection);
}

} // namespace

void QtExecutor::post(core::Work task) { postTo(*state_, std::move(task)); }

std::function<void(core::Work)> QtExecutor::poster() const {
  return [state = state_](core::Work task) { postTo(*state, std::move(task)); };
}

core::TimerHandle QtExecutor::postAfter(core::Nanoseconds delay, core::Work task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto milliseconds =
      static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, core::Nanoseconds{0})).count());
  post([state = std::weak_ptr<State>(state_), milliseconds, cancelled, task = std::move(task)]() mutable {
    auto alive = state.lock();
    if (!alive || !alive->context)
      return;
    QTimer::singleShot(milliseconds, alive->context.get(), [cancelled, task = std::move(task)] {
      if (!cancelled->load())
        task();
    });
  });
  return core::TimerHandle(cancelled);
}

bool QtExecutor::isCurrent() const { return std::this_thread::get_id() == thread_; }

core::Instant QtExecutor::now() const { return std::chrono::steady_clock::now(); }

} // namespace vesk::host::window
