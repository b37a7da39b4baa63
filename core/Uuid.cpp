#include "core/Uuid.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "core/Hex.h"
#include "core/Random.h"

namespace vesk::core {

namespace {

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Every message the host sends carries a fresh id, so ids are drawn from
// the kernel's secure source in batches instead of one call each. The
// bytes are the kernel's own, handed out once and wiped as they go; a
// forked child discards what its parent had drawn, so two processes never
// hand out the same id.
std::atomic<std::uint64_t> forkGeneration{0};

void countFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomBatch {
  static constexpr std::size_t size = 512;
  unsigned char bytes[size];
  std::size_t used = size;
  std::uint64_t generation = 0;

  ~RandomBatch() { explicitWipe(bytes, size); }

  static void explicitWipe(void *memory, std::size_t length) {
    std::memset(memory, 0, length);
    asm volatile("" : : "r"(memory) : "memory");
  }

  void take(unsigned char *out, std::size_t length) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, countFork); });
    std::uint64_t current = forkGeneration.load(std::memory_order_relaxed);
    if (generation != current || size - used < length) {
      fillSecureRandom(bytes, size);
      used = 0;
      generation = current;
    }
    std::memcpy(out, bytes + used, length);
    explicitWipe(bytes + used, length);
    used += length;
  }
};

} // namespace

Uuid Uuid::random() {
  thread_local RandomBatch batch;
  Uuid uuid;
  batch.take(uuid.bytes.data(), uuid.bytes.size());
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36)
    return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-')
        return std::nullopt;
      ++i;
      continue;
    }
    int high = hexDigitValue(text[i]);
    int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return uuid;
}

std::string Uuid::string() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

} // namespace vesk::core
