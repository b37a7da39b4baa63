#pragma once

// Keeps an observer registered with a platform service (a workspace or
// Accessibility notification); dropping or cancelling it removes the
// observer, after which its handler is never called again.

#include <functional>
#include <utility>

namespace vesk::platform {

class Subscription {
public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription &&other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription &operator=(Subscription &&other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  ~Subscription() { cancel(); }

  bool isActive() const { return cancel_ != nullptr; }
  void cancel() {
    if (auto cancelling = std::exchange(cancel_, nullptr))
      cancelling();
  }

private:
  std::function<void()> cancel_;
};

} // namespace vesk::platform
