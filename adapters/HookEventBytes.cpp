/*
 * Takes room at a broker's count first and then at the whole, and gives it back along the same
 * chain. A take that succeeds yields a Held, which returns the bytes when it shrinks or goes; one
 * that fails leaves its resume callback at the count that was full.
 */
#include "adapters/HookEventBytes.h"

#include <algorithm>
#include <utility>

namespace vesk::adapters {

HookEventBytes::Held &HookEventBytes::Held::operator=(Held &&other) noexcept {
  if (this != &other) {
    reset();
    count_ = std::move(other.count_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void HookEventBytes::Held::shrink(std::size_t size) {
  if (!count_ || size >= size_)
    return;
  // With 100 bytes held, shrink(60) gives 40 back to the broker's count and 40 to the whole's.
  const std::size_t over = size_ - size;
  size_ = size;
  for (HookEventBytes *count = count_.get(); count; count = count->whole_.get())
    count->giveBack(over);
}

void HookEventBytes::Held::reset() {
  if (count_)
    shrink(0);
  count_.reset();
}

std::shared_ptr<HookEventBytes> HookEventBytes::host() {
  static const auto whole = std::make_shared<HookEventBytes>(hostBound, nullptr);
  return whole;
}

std::shared_ptr<HookEventBytes> HookEventBytes::make(std::size_t bound, std::shared_ptr<HookEventBytes> whole) {
  return std::make_shared<HookEventBytes>(bound, std::move(whole));
}

std::optional<HookEventBytes::Held> HookEventBytes::take(const std::shared_ptr<HookEventBytes> &count,
                                                         std::size_t size, const std::function<void()> &resume) {
  if (!count->takeHere(size, resume))
    return std::nullopt;
  // When only the whole is full, the bytes just counted here are returned, as no Held will exist
  // to do it.
  if (count->whole_ && !count->whole_->takeHere(size, resume)) {
    count->giveBack(size);
    return std::nullopt;
  }
  return Held(count, size);
}

bool HookEventBytes::couldHold(std::size_t size) const {
  return size <= bound_ && (!whole_ || whole_->couldHold(size));
}

std::size_t HookEventBytes::held() const {
  std::lock_guard guard(lock_);
  return held_;
}

std::size_t HookEventBytes::peak() const {
  std::lock_guard guard(lock_);
  return peak_;
}

bool HookEventBytes::takeHere(std::size_t size, const std::function<void()> &resume) {
  std::lock_guard guard(lock_);
  // The min keeps the unsigned subtraction from wrapping. With a bound of 100 and 60 held, 40
  // still fits and 41 does not.
  if (size <= bound_ - std::min(held_, bound_)) {
    held_ += size;
    peak_ = std::max(peak_, held_);
    return true;
  }
  // Under the lock: room given back after this look tells it.
  if (resume)
    waiting_.push_back(resume);
  return false;
}

void HookEventBytes::giveBack(std::size_t size) {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard guard(lock_);
    held_ -= std::min(size, held_);
    told.swap(waiting_);
  }
  // Called after the lock is released, since a resume may call take again and the mutex is not
  // recursive.
  for (auto &resume : told)
    resume();
}

} // namespace vesk::adapters
