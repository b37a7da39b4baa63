#pragma once

// What the probe library (ProgramProbe.cpp, loaded into the running host
// program through LD_PRELOAD) notes for a benchmark, in a file both map:
// each pointer motion the program hands to XTest, each TLS read that
// returns bytes holding a marker, and each sink reading and volume write it
// asks of the sound server, with when the thread that did it last woke
// from its event loop; with a marked read, what its thread has spent so
// far (its processor time, its TLS writes' and their bytes, its socket
// sends', the bytes its memcpy and memmove calls moved); with a motion, the X events the program has read so far. Times
// are CLOCK_MONOTONIC nanoseconds, the clock of std::chrono::steady_clock,
// so that they compare with what the benchmark's own observers note.
//
//   ProbeFile probe;
//   environment.push_back(probe.preloadVariable());
//   environment.push_back(probe.fileVariable());
//   ... probe.records(from) ...

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vesk::bench::probe {

inline constexpr const char *fileVariableName = "VESK_PROBE_FILE";
inline constexpr const char *markVariableName = "VESK_PROBE_MARK";

enum class Kind : std::uint32_t {
  // A pointer motion handed to XTest (x and y its root coordinates, or for
  // a relative motion its deltas).
  pointerMove = 1,
  // A TLS read whose bytes hold the marker.
  markedRead = 2,
  // The sound server asked for a sink by name, and a sink's volume set (the
  // calls that queue those requests).
  sinkRead = 3,
  sinkVolumeWrite = 4,
  // The first wake-up (an 8-byte write, an eventfd's) the thread of a
  // marked read wrote after it.
  wakeUpWritten = 5,
};

struct Record {
  // The record's index plus one, stored last.
  std::atomic<std::uint64_t> sequence;
  Kind kind;
  std::int32_t x;
  std::int32_t y;
  // Whether the motion was written on another thread than the event loop's
  // that made it (handed over): `woke` is then that loop's last wake-up.
  std::uint32_t handedOver;
  // When the thread (for a hand-over, the event loop's) last returned from
  // epoll_wait (for the sound server's requests: from poll); 0 when it
  // never did.
  std::int64_t woke;
  // When the call returned.
  std::int64_t at;
  // When the flush that followed a motion on the same thread returned; 0
  // when none did.
  std::int64_t flushed;
  // For a marked read: the processor time its thread has used so far, and
  // of that what its SSL_write calls took, and the bytes they wrote.
  std::int64_t threadCpu;
  std::int64_t writeCpu;
  std::int64_t writeBytes;
  // And what its socket sends took of its processor time.
  std::int64_t sendCpu;
  // And the bytes its memcpy and memmove calls moved (the frames' copies;
  // what the kernel copies is not among them).
  std::int64_t copyBytes;
  // And how many SSL_write calls and socket sends it made: each costs the
  // thread two reads of its processor clock here, a system call of about
  // a microsecond or more, which the benchmark takes out again.
  std::int64_t writeCalls;
  std::int64_t sendCalls;
  // For a pointer motion: the X events the program's connections (the
  // host's and Qt's) had read so far, all of them and those of the pointer
  // (motion, enter and leave, and XInput's), whoever selected them.
  std::int64_t xEvents;
  std::int64_t xPointerEvents;
};

inline constexpr std::size_t capacity = std::size_t{1} << 16;

struct Area {
  std::atomic<std::uint64_t> written;
  Record records[capacity];
};

// A plain copy of a record.
struct Noted {
  Kind kind;
  std::int32_t x;
  std::int32_t y;
  bool handedOver;
  std::int64_t woke;
  std::int64_t at;
  std::int64_t flushed;
  std::int64_t threadCpu;
  std::int64_t writeCpu;
  std::int64_t writeBytes;
  std::int64_t sendCpu;
  std::int64_t copyBytes;
  std::int64_t writeCalls;
  std::int64_t sendCalls;
  std::int64_t xEvents;
  std::int64_t xPointerEvents;
};

// The file the probe writes to, made and mapped here, removed when this
// goes.
class ProbeFile {
public:
  explicit ProbeFile(const std::filesystem::path &folder) : path_(folder / "probe.bin") {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      return;
    if (::ftruncate(fd, sizeof(Area)) == 0) {
      void *mapped = ::mmap(nullptr, sizeof(Area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED)
        area_ = static_cast<Area *>(mapped);
    }
    ::close(fd);
  }
  ~ProbeFile() {
    if (area_)
      ::munmap(area_, sizeof(Area));
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ProbeFile(const ProbeFile &) = delete;
  ProbeFile &operator=(const ProbeFile &) = delete;

  bool ready() const { return area_ != nullptr; }
  std::string fileVariable() const { return std::string(fileVariableName) + "=" + path_.string(); }

  // How many records were written so far.
  std::uint64_t count() const { return area_ ? area_->written.load(std::memory_order_acquire) : 0; }

  // The records written from the `from`th on (those still in the ring),
  // complete ones only.
  std::vector<Noted> records(std::uint64_t from) const {
    std::vector<Noted> noted;
    const std::uint64_t end = count();
    if (end > capacity && from < end - capacity)
      from = end - capacity;
    for (std::uint64_t index = from; index < end; ++index) {
      const Record &record = area_->records[index % capacity];
      if (record.sequence.load(std::memory_order_acquire) != index + 1)
        continue;
      noted.push_back(Noted{record.kind, record.x, record.y, record.handedOver != 0, record.woke, record.at,
                            record.flushed, record.threadCpu, record.writeCpu, record.writeBytes, record.sendCpu, record.copyBytes, record.writeCalls,
                            record.sendCalls, record.xEvents,
                            record.xPointerEvents});
    }
    return noted;
  }

private:
  std::filesystem::path path_;
  Area *area_ = nullptr;
};

} // namespace vesk::bench::probe
