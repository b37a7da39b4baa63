#pragma once

// The bytes of hook events that the host holds: read from an inbox's
// folder and not yet drained by the adapter. Each broker counts its own
// against a bound, and every broker's count is also counted against one
// bound for the whole host, so that neither one adapter's inboxes nor many
// adapters together make the host hold more than a few MiB of events.
//
// Both sides share the count: an inbox's queue takes room for an event
// before it reads the file (its size as fstat gives it), and the room is
// given back when the event leaves the host's memory (drained, dropped, or
// gone with its inbox or broker), on whichever thread that is. A file for
// which there is no room stays in its folder, neither read nor deleted;
// the inbox waits, and is resumed when room is given back.
//
// Threads: any; a mutex guards each count.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vesk::adapters {

class HookEventBytes {
public:
  // A broker's events at most: enough for a few of the largest events a
  // reply can carry (some 786 KB each) and for hundreds of real ones (a few
  // KB).
  static constexpr std::size_t brokerBound = 4 << 20;
  // Every broker's together: adapters each holding their bound would
  // otherwise add up with the number of adapters installed.
  static constexpr std::size_t hostBound = 16 << 20;

  // Room taken for one event; given back when it goes (or `shrink`s).
  class Held {
  public:
    Held() = default;
    Held(std::shared_ptr<HookEventBytes> count, std::size_t size) : count_(std::move(count)), size_(size) {}
    ~Held() { reset(); }
    Held(Held &&other) noexcept : count_(std::move(other.count_)), size_(other.size_) { other.size_ = 0; }
    Held &operator=(Held &&other) noexcept;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    std::size_t size() const { return size_; }
    // Gives back what is over `size`.
    void shrink(std::size_t size);
    void reset();

  private:
    std::shared_ptr<HookEventBytes> count_;
    std::size_t size_ = 0;
  };

  // The count of all brokers in this process, of `hostBound`.
  static std::shared_ptr<HookEventBytes> host();
  // A broker's count of `bound`, also counted in `whole` when given.
  static std::shared_ptr<HookEventBytes> make(std::size_t bound,
                                              std::shared_ptr<HookEventBytes> whole = nullptr);

  // Room for `size` bytes here and in the whole; none when either has no
  // room, and then `resume` is called once room is given back there (on
  // the thread that gives it back).
  static std::optional<Held> take(const std::shared_ptr<HookEventBytes> &count, std::size_t size,
                                  const std::function<void()> &resume);
  // Whether an event of `size` bytes could ever have room.
  bool couldHold(std::size_t size) const;

  std::size_t bound() const { return bound_; }
  std::size_t held() const;
  // The most held at once so far.
  std::size_t peak() const;

  HookEventBytes(std::size_t bound, std::shared_ptr<HookEventBytes> whole)
      : bound_(bound), whole_(std::move(whole)) {}

private:
  bool takeHere(std::size_t size, const std::function<void()> &resume);
  void giveBack(std::size_t size);

  const std::size_t bound_;
  const std::shared_ptr<HookEventBytes> whole_;
  mutable std::mutex lock_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  // Told once, when room is next given back.
  std::vector<std::function<void()>> waiting_;
};

} // namespace vesk::adapters
