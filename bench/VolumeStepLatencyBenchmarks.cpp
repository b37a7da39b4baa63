// One step of the volume dial as the phone feels it: from the controller's
// frame to the change a subscriber of the sound server is told of. The
// running host program as a user runs it (on a display with openbox, its
// window shown and its icon in a tray, bench/UserDesktop.h), with no
// desktop entries and with a user's 2,000, against two references of the
// same step, each a process of its own (bench/VolumeStepReference.cpp):
// the bare step of a threaded-main-loop libpulse client (the frame read
// with SSL_read, the sink read, the stepped volume written from that
// reading), and the same step followed by the bytes the host sends for it
// (the state and the action's result with 2,000 entries, some 950 KB) over
// TLS-PSK. The host's ratio to the second reference is its own overhead;
// its ratio to the bare one, shown beside it, also holds what the two
// frames the protocol asks for cost.
//
// The controller is the benchmark's own TLS-PSK client (the "phone": the
// key the controller tool paired with), which sends each turn and reads
// what comes back without decoding it, as a phone does on a processor of
// its own; the subscriber is a thread of the benchmark's. Each target
// takes 60 steps in turn, a pause after each, so that load that comes and
// goes falls on all alike, and the processors are pinned (when there are
// six or more to pin to): the sound server on one, the programs and the
// references on the same two, the benchmark's phone and subscriber (and
// the controller tool and the subscriber's process, when they are used)
// on two more. Pinning reserves nothing: the load printed
// beside the figures is the machine's.
//
// Goals: the program with 2,000 entries within 1.2 times the second
// reference at p50, and the program with none within 1.5 times the bare
// one; the core loop's processor time for a step, outside the encoding and
// sending of the state and answer that carry the whole catalogue, within
// 1.1 times with 2,000 entries what it is with none.
//
// Where the time goes, for each target alike: the probe loaded into each
// process (ProgramProbe.cpp) notes the SSL_read that returned the frame,
// and the sink read and volume write asked of the sound server, so a step
// is cut into: the frame sent to its read, the read to the sink read asked
// for, that reading's round trip to the write asked for, and the write to
// the change told. With each read come what the reading thread (the
// host's core loop) has spent so far: its processor time, of that its TLS
// writes' and socket sends', the bytes written, and the bytes its memcpy
// and memmove calls moved (the frames' copies); the probe's own clock
// reads around each TLS write and send it times are counted and their cost
// taken out. The sound server's processor time, per step and within each
// step, is read from its threads' scheduler statistics, and what each
// target keeps open on the server is listed.
//
// To set this harness beside another: VESK_BENCH_PINNED=0 pins nothing,
// VESK_BENCH_PHONE_DECODES=1 and VESK_BENCH_SOUND_MODULES=user as below.
// VESK_BENCH_PHONE=tool makes the phone the controller tool
// (vesk-nimbo-controller connect, for the programs and the references
// alike), a process on the phone's processors: each turn a payload line
// written to its standard input (the step's start, so the frame sent to
// its read then holds the tool's own taking and sending of the line), and
// every envelope it prints, decoded and encoded again as a JSON line, read
// from a pipe. VESK_BENCH_SUBSCRIBER=process makes the subscriber a process
// of its own on the same processors (the reference program's "subscribe":
// the same libpulse client, printing when libpulse handed it each change,
// the time the change is taken at; the line's way through the pipe is
// printed beside); VESK_BENCH_SUBSCRIBER=pactl makes it `pactl subscribe`,
// a change taken where the benchmark read its line. The two may be set
// together.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "bench/ProgramProbe.h"
#include "bench/PulseContextReady.h"
#include "bench/UserDesktop.h"
#include "bench/VolumeStepSupport.h"
#include "core/JsonCoding.h"
#include "core/Time.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/DeviceHello.h"
#include "link/ControllerClient.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/testing/PulseAudioServer.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"
#include "wire/ControllerProtocolVersion.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::bench::volume_step_latency_benchmarks {

namespace {

using LatencyClock = std::chrono::steady_clock;

constexpr int latencyRounds = 10;
constexpr int stepsPerRound = 60;
// The desktop entries of a user's catalogue.
constexpr int userApplications = 2000;
// After each step, so that what it set off (the host's reading of the sink
// its change brings, 20 ms on) is over before the next.
constexpr auto stepPause = std::chrono::milliseconds(30);
constexpr auto changeBound = std::chrono::seconds(2);
// The controller tool's credential store keeps keys under this service.
constexpr const char *toolKeyService = "com.tarnel.vesknimbo.controller";

std::int64_t latencyNanoseconds(LatencyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double microsecondsBetween(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1000.0; }

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3)
    return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// The harness's knobs, to set it beside another: VESK_BENCH_PHONE_DECODES=1
// has the phone decode each frame it reads, as the controller tool does;
// VESK_BENCH_SOUND_MODULES=user loads into the sound server the modules a
// user's session runs beside the sink (its idle suspension and the
// device, stream and card restore databases); VESK_BENCH_PHONE=tool makes
// the phone the controller tool itself (ToolPhone); VESK_BENCH_SUBSCRIBER=
// process or pactl puts the subscriber in a process of its own
// (SubscriberProcess).
bool knob(const char *name, const char *value) {
  const char *set = std::getenv(name);
  return set && std::string(set) == value;
}

// VESK_BENCH_PHONE=tool: the phone is the controller tool.
bool toolPhone() { return knob("VESK_BENCH_PHONE", "tool"); }

double loadNow() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : 0;
}

// ---- Processors ----------------------------------------------------------

using Processors = std::vector<int>;

// The sound server on one processor, the programs and references on the
// same two, the benchmark's phone and subscriber on two more; none pinned
// when fewer than six are allowed.
struct ProcessorPlan {
  Processors sound, programs, bench;
  bool pinned() const { return !sound.empty(); }

  static ProcessorPlan make() {
    // VESK_BENCH_PINNED=0 runs all where the scheduler puts them, as a
    // user's desktop does.
    if (const char *pinned = std::getenv("VESK_BENCH_PINNED"); pinned && std::string(pinned) == "0")
      return {};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
      return {};
    Processors listed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &allowed))
        listed.push_back(cpu);
    if (listed.size() < 6)
      return {};
    // The first is left to whatever else runs (the displays, the builds).
    return {{listed[1]}, {listed[2], listed[3]}, {listed[4], listed[5]}};
  }
};

cpu_set_t setOf(const Processors &processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : processors)
    CPU_SET(cpu, &set);
  return set;
}

std::string describe(const Processors &processors) {
  std::string text;
  for (int cpu : processors)
    text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

// Every thread the process has now; threads they start later follow them.
void pinProcess(pid_t pid, const Processors &processors) {
  if (processors.empty() || pid <= 0)
    return;
  const cpu_set_t set = setOf(processors);
  std::error_code ignored;
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored))
    ::sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof set, &set);
}

void pinThisThread(const Processors &processors) {
  if (processors.empty())
    return;
  const cpu_set_t set = setOf(processors);
  ::sched_setaffinity(0, sizeof set, &set);
}

// The processor time all of a process's threads have had so far, in
// nanoseconds (the scheduler's own count, not the clock ticks of stat).
std::int64_t processNanoseconds(pid_t pid) {
  std::int64_t total = 0;
  std::error_code ignored;
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream statistics(task.path() / "schedstat");
    std::int64_t onProcessor = 0;
    if (statistics >> onProcessor)
      total += onProcessor;
  }
  return total;
}

// What one read of a thread's processor clock costs the thread, in
// microseconds: the probe reads it twice around each SSL_write and socket
// send it times (a system call, not the vDSO's), so a target that makes
// many small ones (the host's TLS stream writes a record at a time) pays
// the probe more. The median of blocks of reads.
double threadClockReadMicroseconds() {
  auto read = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  };
  constexpr int reads = 2000;
  std::vector<double> blocks;
  for (int block = 0; block < 21; ++block) {
    const std::int64_t started = read();
    for (int index = 0; index < reads; ++index)
      benchmark::DoNotOptimize(read());
    blocks.push_back(static_cast<double>(read() - started) / (reads + 1) / 1000.0);
  }
  return volumeStepPercentile(blocks, 0.5);
}

// ---- Children whose output the benchmark reads ----------------------------

// A program of the benchmark's (the controller tool, a subscriber) run with
// its standard input a pipe the benchmark writes to, and its standard
// output and error pipes read on threads of the benchmark's: each line is
// handed over with when the read that ended it returned. ProgramProcess
// records every line instead, and the controller tool prints two of
// 475 KB a step. Ended by SIGTERM when this goes.
class PipedChild {
public:
  using OnLine = std::function<void(std::string_view line, std::int64_t read)>;

  // None when the program could not be started.
  static std::unique_ptr<PipedChild> start(std::vector<std::string> arguments,
                                           std::vector<std::string> environment, OnLine onOutput,
                                           OnLine onError) {
    int input[2], output[2], errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
      return nullptr;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      closeBoth(input);
      return nullptr;
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
      closeBoth(input);
      closeBoth(output);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::vector<char *> argv, envp;
    for (auto &argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto &entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    if (spawned != 0) {
      ::close(input[1]);
      ::close(output[0]);
      ::close(errors[0]);
      return nullptr;
    }
    std::unique_ptr<PipedChild> child(new PipedChild());
    child->pid_ = pid;
    child->input_ = input[1];
    child->outputReader_ = std::thread(readLines, output[0], std::move(onOutput));
    child->errorReader_ = std::thread(readLines, errors[0], std::move(onError));
    return child;
  }

  ~PipedChild() {
    if (input_ >= 0)
      ::close(input_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The pipes end with the program.
    outputReader_.join();
    errorReader_.join();
  }
  PipedChild(const PipedChild &) = delete;
  PipedChild &operator=(const PipedChild &) = delete;

  pid_t pid() const { return pid_; }

  // The line and its newline, whole; when the write began, or none when
  // the program no longer reads.
  std::optional<std::int64_t> writeLine(const std::string &line) {
    const std::string text = line + "\n";
    const std::int64_t at = latencyNanoseconds(LatencyClock::now());
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t put = ::write(input_, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        return std::nullopt;
      done += static_cast<std::size_t>(put);
    }
    return at;
  }

private:
  PipedChild() = default;

  static void closeBoth(int (&ends)[2]) {
    ::close(ends[0]);
    ::close(ends[1]);
  }

  // Until the end of `fd`; a last line without its newline is handed over
  // too.
  static void readLines(int fd, OnLine onLine) {
    std::vector<char> chunk(1 << 16);
    std::string line;
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      const std::int64_t at = latencyNanoseconds(LatencyClock::now());
      const char *begin = chunk.data();
      const char *end = begin + got;
      while (begin < end) {
        const auto *newline =
            static_cast<const char *>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
        if (!newline) {
          line.append(begin, end);
          break;
        }
        line.append(begin, newline);
        onLine(line, at);
        line.clear();
        begin = newline + 1;
      }
    }
    if (!line.empty())
      onLine(line, latencyNanoseconds(LatencyClock::now()));
    onLine({}, -1);
    ::close(fd);
  }

  pid_t pid_ = 0;
  int input_ = -1;
  std::thread outputReader_;
  std::thread errorReader_;
};

// A child's environment: its own home, and what is given.
std::vector<std::string> childEnvironment(const std::filesystem::path &home, std::vector<std::string> more = {}) {
  std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin",
                                          "LANG=C"};
  environment.insert(environment.end(), more.begin(), more.end());
  return environment;
}

// ---- The phone -------------------------------------------------------------

// The controller: it sends the dial's turns and counts the frames that
// come back by their payload's type.
class Phone {
public:
  virtual ~Phone() = default;

  // Sends a turn of the dial by `delta`; when it went out, or none when the
  // connection failed.
  virtual std::optional<std::int64_t> turn(std::int64_t delta) = 0;

  // Frames whose payload is a client state, and an action's result, read
  // so far.
  std::uint64_t states() const { return states_.load(); }
  std::uint64_t results() const { return results_.load(); }

  bool waitForStates(std::uint64_t atLeast) { return waitFor(states_, atLeast); }
  bool waitForResults(std::uint64_t atLeast) { return waitFor(results_, atLeast); }

  // Its process when it is one of its own, else 0.
  virtual pid_t pid() const { return 0; }

protected:
  // Counts one frame's document (or the controller tool's line of one);
  // whoever waits is told by notifyCounted.
  void count(std::string_view document) {
    // Quotes inside texts are escaped, so these stand only as the type.
    if (document.find(R"("type":"clientActionResult")") != std::string_view::npos)
      ++results_;
    else if (document.find(R"("type":"clientState")") != std::string_view::npos)
      ++states_;
  }
  void notifyCounted() {
    std::lock_guard guard(countedLock_);
    counted_.notify_all();
  }
  void close() {
    closed_ = true;
    notifyCounted();
  }
  bool closed() const { return closed_.load(); }

private:
  bool waitFor(const std::atomic<std::uint64_t> &counter, std::uint64_t atLeast) {
    std::unique_lock guard(countedLock_);
    return counted_.wait_for(guard, changeBound, [&] { return counter.load() >= atLeast || closed_.load(); }) &&
           counter.load() >= atLeast;
  }

  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> states_{0}, results_{0};
  std::mutex countedLock_;
  std::condition_variable counted_;
};

// The benchmark's own: a TLS-PSK client (TLS 1.2, the link's suite) that
// sends frames and, on a thread of its own, reads what comes back and
// counts the frames, without decoding them. One lock keeps the two threads
// from using the connection at once, as OpenSSL asks.
class TlsPhone : public Phone {
public:
  static std::unique_ptr<TlsPhone> connect(std::uint16_t port, std::string identity, platform::SecretBytes key,
                                           bool decodes = false) {
    std::unique_ptr<TlsPhone> phone(new TlsPhone(std::move(identity), std::move(key)));
    phone->decodes_ = decodes;
    if (!phone->open(port))
      return nullptr;
    return phone;
  }

  ~TlsPhone() override {
    stopping_ = true;
    if (reader_.joinable())
      reader_.join();
    if (ssl_)
      SSL_free(ssl_);
    if (fd_ >= 0)
      ::close(fd_);
    if (context_)
      SSL_CTX_free(context_);
  }
  TlsPhone(const TlsPhone &) = delete;
  TlsPhone &operator=(const TlsPhone &) = delete;

  std::optional<std::int64_t> turn(std::int64_t delta) override { return send(volumeDialFrame(delta)); }

  // Sends the frame whole; when it went to SSL_write, or none when the
  // connection failed.
  std::optional<std::int64_t> send(const wire::FrameBytes &frame) {
    std::lock_guard guard(sslLock_);
    const std::int64_t at = latencyNanoseconds(LatencyClock::now());
    std::size_t done = 0;
    while (done < frame.size()) {
      const int put = SSL_write(ssl_, frame.data() + done, static_cast<int>(frame.size() - done));
      if (put > 0) {
        done += static_cast<std::size_t>(put);
        continue;
      }
      const int error = SSL_get_error(ssl_, put);
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
        return std::nullopt;
      pollfd ready{fd_, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&ready, 1, 100);
    }
    return at;
  }

private:
  TlsPhone(std::string identity, platform::SecretBytes key) : identity_(std::move(identity)), key_(std::move(key)) {}

  static unsigned int clientKey(SSL *ssl, const char *, char *identity, unsigned int maximumIdentity,
                                unsigned char *psk, unsigned int maximum) {
    auto *self = static_cast<TlsPhone *>(SSL_get_app_data(ssl));
    if (self->identity_.size() + 1 > maximumIdentity || self->key_.size() > maximum)
      return 0;
    std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
    std::memcpy(psk, self->key_.data(), self->key_.size());
    return static_cast<unsigned int>(self->key_.size());
  }

  bool open(std::uint16_t port) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context_, "PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_client_callback(context_, clientKey);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      return false;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ssl_ = SSL_new(context_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1)
      return false;
    // Reads and writes from here on wait in poll, not in OpenSSL, so that
    // neither holds the lock while it waits.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { read(); });
    return true;
  }

  void read() {
    std::vector<std::uint8_t> chunk(1 << 16);
    while (!stopping_ && !closed()) {
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, 50);
      for (;;) {
        int got = 0;
        int error = SSL_ERROR_NONE;
        {
          std::lock_guard guard(sslLock_);
          got = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
          if (got <= 0)
            error = SSL_get_error(ssl_, got);
        }
        if (got > 0) {
          take(chunk.data(), static_cast<std::size_t>(got));
          continue;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
          close();
        break;
      }
    }
    notifyCounted();
  }

  // Cuts frames at their length and counts them by their payload's type.
  void take(const std::uint8_t *data, std::size_t size) {
    pending_.insert(pending_.end(), data, data + size);
    std::size_t at = 0;
    bool counted = false;
    while (pending_.size() - at >= 4) {
      const std::size_t length = (std::size_t{pending_[at]} << 24) | (std::size_t{pending_[at + 1]} << 16) |
                                 (std::size_t{pending_[at + 2]} << 8) | std::size_t{pending_[at + 3]};
      if (pending_.size() - at - 4 < length)
        break;
      const std::string_view document(reinterpret_cast<const char *>(pending_.data() + at + 4), length);
      // A phone that decodes what comes, as the controller tool does, on
      // the benchmark's processors.
      if (decodes_)
        benchmark::DoNotOptimize(wire::decodeEnvelope(document));
      count(document);
      at += 4 + length;
      counted = true;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    if (counted)
      notifyCounted();
  }

  std::string identity_;
  platform::SecretBytes key_;
  bool decodes_ = false;
  SSL_CTX *context_ = nullptr;
  SSL *ssl_ = nullptr;
  int fd_ = -1;
  std::mutex sslLock_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::vector<std::uint8_t> pending_;
};

// The controller tool (vesk-nimbo-controller connect), a process of its own
// on the phone's processors, as a user's harness drives the host: each turn
// a payload line written to its standard input, and every envelope it
// prints (one JSON line each, the state and the result 475 KB each with
// 2,000 entries) read from a pipe and counted. The turn's time is when its
// line was written: the frame sent to its read holds the tool's own taking
// of the line, its decoding and its send.
class ToolPhone : public Phone {
public:
  // Connected as `deviceID` with the key kept in `store`; none when the tool
  // did not connect.
  static std::unique_ptr<ToolPhone> connect(const std::filesystem::path &home, const std::filesystem::path &store,
                                            std::uint16_t port, const std::string &deviceID, std::string &failure) {
    std::unique_ptr<ToolPhone> phone(new ToolPhone());
    auto *self = phone.get();
    phone->tool_ = PipedChild::start(
        {vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store.string(), "connect", "127.0.0.1",
         std::to_string(port), deviceID},
        childEnvironment(home),
        [self](std::string_view line, std::int64_t read) {
          if (read < 0) {
            self->close();
            return;
          }
          self->count(line);
          self->notifyCounted();
        },
        [self](std::string_view line, std::int64_t read) {
          {
            std::lock_guard guard(self->errorsLock_);
            if (read < 0)
              self->errorsEnded_ = true;
            else
              self->errors_.emplace_back(line);
          }
          self->errorsChanged_.notify_all();
        });
    if (!phone->tool_) {
      failure = "the controller tool could not be started";
      return nullptr;
    }
    std::unique_lock guard(phone->errorsLock_);
    const bool connected = phone->errorsChanged_.wait_for(guard, std::chrono::seconds(30), [&] {
      return phone->errorsEnded_ ||
             std::any_of(phone->errors_.begin(), phone->errors_.end(),
                         [](const std::string &line) { return line.starts_with("connected as "); });
    }) && !phone->errorsEnded_;
    if (!connected) {
      failure = "the controller tool did not connect" +
                (phone->errors_.empty() ? std::string() : ": " + phone->errors_.back());
      return nullptr;
    }
    return phone;
  }

  pid_t pid() const override { return tool_->pid(); }

  std::optional<std::int64_t> turn(std::int64_t delta) override {
    const auto line = vesk::json::encode(
        wire::ControllerWirePayload(wire::ControllerWirePayload::ClientAction{vesk::bench::volumeDialAction(delta)}),
        vesk::json::Style::plain);
    if (!line)
      return std::nullopt;
    return tool_->writeLine(*line);
  }

private:
  ToolPhone() = default;

  std::mutex errorsLock_;
  std::condition_variable errorsChanged_;
  std::vector<std::string> errors_;
  bool errorsEnded_ = false;
  // Last: it ends, and its readers with it, before what they write to.
  std::unique_ptr<PipedChild> tool_;
};

// ---- The subscriber ------------------------------------------------------

// A subscriber of the sound server's sinks: when it was told of each change
// (and when the benchmark read that, for one in another process).
class Subscriber {
public:
  struct Change {
    std::int64_t told = 0;
    std::int64_t read = 0;
  };

  virtual ~Subscriber() = default;

  // The first change told at `from` or later; none within the bound.
  std::optional<Change> firstFrom(std::int64_t from) {
    std::unique_lock guard(lock_);
    std::optional<Change> found;
    changed_.wait_for(guard, changeBound, [&] {
      for (const auto &change : changes_)
        if (change.told >= from) {
          found = change;
          return true;
        }
      return false;
    });
    return found;
  }

  // Its process when it is one of its own, else 0.
  virtual pid_t pid() const { return 0; }

protected:
  void noted(std::int64_t told, std::int64_t read) {
    {
      std::lock_guard guard(lock_);
      changes_.push_back({told, read});
    }
    changed_.notify_all();
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Change> changes_;
};

// A libpulse client of the benchmark's own, on a thread of libpulse's
// threaded main loop, noting when the server tells of each change.
class SinkChanges : public Subscriber {
public:
  static std::unique_ptr<SinkChanges> open(const std::string &server) {
    std::unique_ptr<SinkChanges> observer(new SinkChanges());
    auto *loop = observer->loop_;
    pa_context_set_state_callback(
        observer->context_,
        [](pa_context *, void *data) { pa_threaded_mainloop_signal(static_cast<SinkChanges *>(data)->loop_, 0); },
        observer.get());
    pa_context_set_subscribe_callback(
        observer->context_,
        [](pa_context *, pa_subscription_event_type_t type, std::uint32_t, void *data) {
          const auto at = latencyNanoseconds(LatencyClock::now());
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
              (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
          static_cast<SinkChanges *>(data)->noted(at, at);
        },
        observer.get());
    if (pa_context_connect(observer->context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return nullptr;
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return nullptr;
    }
    const bool ready = vesk::bench::waitForContextReady(loop, observer->context_);
    if (ready)
      pa_operation_unref(pa_context_subscribe(observer->context_, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
    pa_threaded_mainloop_unlock(loop);
    if (!ready)
      return nullptr;
    return observer;
  }

  ~SinkChanges() override {
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

private:
  SinkChanges()
      : loop_(pa_threaded_mainloop_new()),
        context_(pa_context_new(pa_threaded_mainloop_get_api(loop_), "volume step observer")) {}

  pa_threaded_mainloop *loop_;
  pa_context *context_;
};

// A subscriber in a process of its own, on the phone's processors, its
// lines read from a pipe: the reference program's (the same libpulse
// client, which prints when libpulse handed it each change), or `pactl
// subscribe` (libpulse's plain main loop; a change is taken as told when
// the benchmark read its line).
class SubscriberProcess : public Subscriber {
public:
  enum class Kind { reference, pactl };

  static std::unique_ptr<SubscriberProcess> start(Kind kind, const std::filesystem::path &home,
                                                  const std::string &server) {
    std::unique_ptr<SubscriberProcess> subscriber(new SubscriberProcess());
    auto *self = subscriber.get();
    std::vector<std::string> arguments =
        kind == Kind::reference
            ? std::vector<std::string>{vesk::testing::buildPath("VESK_VOLUME_STEP_REFERENCE"), "subscribe", server}
            : std::vector<std::string>{"/usr/bin/pactl", "--server=" + server, "subscribe"};
    subscriber->child_ = PipedChild::start(
        std::move(arguments), childEnvironment(home),
        [self, kind](std::string_view line, std::int64_t read) {
          if (read < 0)
            return;
          if (kind == Kind::pactl) {
            if (line.starts_with("Event 'change' on sink #"))
              self->noted(read, read);
            return;
          }
          if (line == "Subscribed") {
            {
              std::lock_guard guard(self->readyLock_);
              self->ready_ = true;
            }
            self->readyChanged_.notify_all();
          } else if (line.starts_with("change ")) {
            self->noted(std::stoll(std::string(line.substr(7))), read);
          }
        },
        [](std::string_view line, std::int64_t read) {
          if (read >= 0)
            std::fprintf(stderr, "subscriber: %.*s\n", static_cast<int>(line.size()), line.data());
        });
    if (!subscriber->child_)
      return nullptr;
    // pactl says nothing once subscribed: the benchmark's first change,
    // which is awaited, says it instead.
    if (kind == Kind::reference) {
      std::unique_lock guard(subscriber->readyLock_);
      if (!subscriber->readyChanged_.wait_for(guard, std::chrono::seconds(30), [&] { return subscriber->ready_; }))
        return nullptr;
    }
    return subscriber;
  }

  pid_t pid() const override { return child_->pid(); }

private:
  SubscriberProcess() = default;

  std::mutex readyLock_;
  std::condition_variable readyChanged_;
  bool ready_ = false;
  // Last: it ends, and its readers with it, before what they write to.
  std::unique_ptr<PipedChild> child_;
};

// ---- What a step costs -----------------------------------------------------

// The Mac's state as the program sends it with every step, its catalogue
// of `applications` entries (and the host) as resources.
domain::ClientStateSnapshot macState(int applications) {
  std::vector<domain::ClientResource> resources;
  for (int index = 0; index <= applications; ++index) {
    domain::ClientResource resource;
    resource.id = index == applications ? "com.vesk.nimbo.host"
                                        : "org.example.application" + std::to_string(index) + ".desktop";
    resource.title = index == applications ? "VESK Nimbo Host" : "Application " + std::to_string(index);
    resource.subtitle = resource.id;
    resource.updatedAt = vesk::core::distantPast();
    resource.iconToken = resource.id + ":1767225600";
    resources.push_back(std::move(resource));
  }
  domain::ClientStateSnapshot state;
  state.clientID = domain::ClientID::mac();
  state.servicePhase = domain::ClientServicePhase::ready;
  state.detail = "Mac controls ready";
  state.resources = std::move(resources);
  return state;
}

wire::ControllerWirePayload answerWith(const domain::ClientStateSnapshot &state) {
  domain::ClientActionResult answer;
  answer.clientID = domain::ClientID::mac();
  answer.success = true;
  answer.detail = "Volume adjusted";
  answer.resultingState = state;
  return wire::ControllerWirePayload::ClientActionResult{answer};
}

// What encoding the step's state and its answer costs once the list's
// text is kept (each step, in parts as the link sends them) and the first
// time (once per catalogue and front application), in microseconds, the
// median of `rounds`.
struct EncodingCost {
  double kept = 0;
  double first = 0;
};

EncodingCost stateEncoding(int applications, int rounds) {
  const auto made = macState(applications);
  auto encodeBoth = [](const domain::ClientStateSnapshot &state) {
    const auto started = LatencyClock::now();
    for (const auto &payload : {wire::ControllerWirePayload(wire::ControllerWirePayload::ClientState{state}),
                                answerWith(state)})
      benchmark::DoNotOptimize(
          wire::encodeEnvelopeFrameParts({34, 0, vesk::core::Uuid::random(), {}, 1, std::nullopt, payload}));
    return std::chrono::duration<double, std::micro>(LatencyClock::now() - started).count();
  };
  std::vector<double> first, kept;
  for (int round = 0; round < rounds; ++round) {
    auto state = made;
    state.resources.edit(); // a list not written yet
    first.push_back(encodeBoth(state));
    kept.push_back(encodeBoth(state));
  }
  return {volumeStepPercentile(kept, 0.5), volumeStepPercentile(first, 0.5)};
}

// The bytes the host sends for one step with `applications` entries: the
// state and the action's result, as frames.
std::vector<std::uint8_t> stepReply(int applications) {
  const auto state = macState(applications);
  std::vector<std::uint8_t> bytes;
  for (const auto &payload :
       {wire::ControllerWirePayload(wire::ControllerWirePayload::ClientState{state}), answerWith(state)}) {
    auto frame = wire::encodeEnvelopeFrame({34, 0, vesk::core::Uuid::random(), vesk::core::systemWallClock()(), 1,
                                            std::nullopt, payload});
    bytes.insert(bytes.end(), frame->begin(), frame->end());
  }
  return bytes;
}

// ---- The targets -----------------------------------------------------------

struct StepTimes {
  std::vector<double> whole;
  // The frame sent to its read; the read to the sink read asked for; that
  // reading to the write asked for; the write to the change told.
  std::vector<double> sentToRead, readToSinkRead, sinkReading, writeToChange;
  // For a subscriber in a process of its own: from the change told it to
  // the benchmark's read of its line.
  std::vector<double> toldToRead;
  // The reading thread's share of a step, from its read to the next's: its
  // processor time, of that its TLS writes' and socket sends', the bytes it
  // wrote, and the bytes its copies moved.
  std::vector<double> threadCpu, writeCpu, sendCpu, writeBytes, copyBytes;
  // And its SSL_write calls and socket sends, which the probe times.
  std::vector<double> writeCalls, sendCalls;
  std::optional<probe::Noted> lastRead;
  // The sound server's processor time within each step, from the frame
  // sent to the change told and the answers read.
  std::vector<double> serverInStep;
  // The sound server's processor time over the target's steps.
  std::int64_t serverNanoseconds = 0;
  int serverSteps = 0;
};

// A host program on a desktop of its own, or a reference process, with the
// phone connected to it.
struct Target {
  std::string name;
  int applications = 0;
  // Whether it answers a step with frames (the state and the result).
  bool answers = false;
  vesk::testing::TemporaryDirectory home;
  std::unique_ptr<vesk::bench::UserDesktop> desktop;
  std::unique_ptr<probe::ProbeFile> probeFile;
  std::unique_ptr<vesk::host::testing::LinuxDesktopHost> program;
  std::unique_ptr<vesk::host::testing::ChildProcess> reference;
  std::unique_ptr<Phone> phone;
  StepTimes times;

  std::vector<std::string> probeEnvironment() const {
    return {std::string("LD_PRELOAD=") + vesk::testing::buildPath("VESK_PROGRAM_PROBE"), probeFile->fileVariable(),
            std::string(probe::markVariableName) + "=mac.systemVolume",
            // A sanitized program accepts the probe before its runtime.
            "ASAN_OPTIONS=verify_asan_link_order=0"};
  }

  pid_t pid() const { return program ? program->pid() : reference ? reference->pid() : 0; }

  // The host program, shown, paired through the controller tool, with the
  // phone connected under the tool's key; empty when it runs, else why not.
  std::string startProgram(int entries, const platform::testing::PulseAudioServer &sound, const char *build) {
    name = "host_" + std::to_string(entries);
    applications = entries;
    answers = true;
    auto made = vesk::bench::UserDesktop::start(entries);
    if (!made)
      return made.error();
    desktop = std::move(*made);
    probeFile = std::make_unique<probe::ProbeFile>(home.path());
    if (!probeFile->ready())
      return "the probe's file could not be made";
    auto fixtures = desktop->fixtures({.sound = &sound, .environment = probeEnvironment()});
    fixtures.program = build;
    program = std::make_unique<vesk::host::testing::LinuxDesktopHost>(home.path(), fixtures);
    if (!desktop->waitUntilShown(*program))
      return "the program did not show its window and catalogue";
    const std::string deviceID = "bench-volume";
    {
      const std::string code = program->waitForLine("Pairing code: ");
      const auto port = vesk::host::testing::portOf(program->waitForLine("Listening on port "));
      vesk::host::testing::ChildProcess tool({vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store",
                                              (home.path() / "tool").string(), "pair", "127.0.0.1",
                                              std::to_string(port), code, deviceID, "Bench Phone"},
                                             home.path());
      if (!tool.waitForLineContaining({"\"pairingResult\"", "\"accepted\":true"}))
        return "the program did not pair";
    }
    const auto port = vesk::host::testing::portOf(program->waitForLine("Listening on port ", 2));
    auto key = platform::FileKeychain(home.path() / "tool").read(toolKeyService, deviceID);
    if (!key)
      return "the controller tool kept no key";
    if (toolPhone()) {
      // The tool says hello itself, under the name it paired with.
      std::string failure;
      auto tool = ToolPhone::connect(home.path(), home.path() / "tool", port, deviceID, failure);
      if (!tool)
        return failure;
      phone = std::move(tool);
    } else {
      const auto credential = vesk::link::ControllerClient::deviceCredential(deviceID, std::move(*key));
      auto own = TlsPhone::connect(port, credential.identity, credential.key, knob("VESK_BENCH_PHONE_DECODES", "1"));
      if (!own)
        return "the phone could not connect";
      domain::DeviceHello hello;
      hello.deviceID = deviceID;
      hello.deviceName = "Bench Phone";
      hello.protocolSupport = wire::ControllerProtocolVersion::supported;
      auto frame = wire::encodeEnvelopeFrame({34, 0, vesk::core::Uuid::random(), vesk::core::systemWallClock()(), 1,
                                              std::nullopt, wire::ControllerWirePayload::Hello{hello}});
      if (!own->send(*frame))
        return "the phone's hello was not sent";
      phone = std::move(own);
    }
    if (!phone->waitForStates(1))
      return "the program sent no state after the phone's hello";
    return {};
  }

  // A reference process; with `reply`, the bytes it sends after each step.
  std::string startReference(std::string named, const platform::testing::PulseAudioServer &sound,
                             const std::vector<std::uint8_t> *reply) {
    name = std::move(named);
    answers = reply != nullptr;
    probeFile = std::make_unique<probe::ProbeFile>(home.path());
    if (!probeFile->ready())
      return "the probe's file could not be made";
    const platform::SecretBytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string hex;
    for (auto byte : key) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", byte);
      hex += digits;
    }
    // The controller tool connects as a paired device does: the key kept
    // in its store, under the device's identity.
    const std::string deviceID = "bench-reference";
    std::string identity = deviceID;
    if (toolPhone()) {
      if (!platform::FileKeychain(home.path() / "tool").save(key, toolKeyService, deviceID))
        return "the controller tool's key could not be kept";
      identity = vesk::link::ControllerClient::deviceCredential(deviceID, key).identity;
    }
    std::vector<std::string> arguments = {vesk::testing::buildPath("VESK_VOLUME_STEP_REFERENCE"), sound.address(),
                                          platform::testing::PulseAudioServer::sinkName, identity, hex};
    if (reply) {
      const auto file = home.path() / "reply.bin";
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char *>(reply->data()), static_cast<std::streamsize>(reply->size()));
      arguments.push_back(file.string());
    }
    reference = std::make_unique<vesk::host::testing::ChildProcess>(arguments, home.path(), probeEnvironment());
    const auto port = vesk::host::testing::portOf(reference->waitForLine("Listening on port "));
    if (port == 0)
      return "the reference did not listen";
    if (toolPhone()) {
      std::string failure;
      phone = ToolPhone::connect(home.path(), home.path() / "tool", port, deviceID, failure);
      if (!phone)
        return failure;
      return {};
    }
    phone = TlsPhone::connect(port, identity, key, knob("VESK_BENCH_PHONE_DECODES", "1"));
    if (!phone)
      return "the phone could not connect to the reference";
    return {};
  }
};

// One step: the phone sends the turn, the subscriber sees the change, and
// the probe's notes in the target cut it.
bool step(Target &target, Subscriber &changes, std::int64_t delta, pid_t server) {
  auto &times = target.times;
  const std::int64_t serverBefore = processNanoseconds(server);
  const std::uint64_t notedBefore = target.probeFile->count();
  const std::uint64_t answeredBefore = target.phone->results();
  const auto sent = target.phone->turn(delta);
  if (!sent)
    return false;
  const auto changed = changes.firstFrom(*sent);
  if (!changed)
    return false;
  // The answer's frames are read before the next step, as a phone reads
  // them.
  if (target.answers && !target.phone->waitForResults(answeredBefore + 1))
    return false;
  times.serverInStep.push_back(static_cast<double>(processNanoseconds(server) - serverBefore) / 1000.0);
  std::optional<probe::Noted> read;
  std::optional<std::int64_t> sinkRead, volumeWrite;
  for (const auto &noted : target.probeFile->records(notedBefore)) {
    if (noted.kind == probe::Kind::markedRead && !read)
      read = noted;
    if (read && noted.at >= read->at) {
      if (noted.kind == probe::Kind::sinkRead && !sinkRead)
        sinkRead = noted.at;
      if (noted.kind == probe::Kind::sinkVolumeWrite && sinkRead && !volumeWrite)
        volumeWrite = noted.at;
    }
  }
  times.whole.push_back(microsecondsBetween(*sent, changed->told));
  times.toldToRead.push_back(microsecondsBetween(changed->told, changed->read));
  if (read && sinkRead && volumeWrite) {
    times.sentToRead.push_back(microsecondsBetween(*sent, read->at));
    times.readToSinkRead.push_back(microsecondsBetween(read->at, *sinkRead));
    times.sinkReading.push_back(microsecondsBetween(*sinkRead, *volumeWrite));
    times.writeToChange.push_back(microsecondsBetween(*volumeWrite, changed->told));
  }
  if (read && times.lastRead) {
    const auto &last = *times.lastRead;
    times.threadCpu.push_back(static_cast<double>(read->threadCpu - last.threadCpu) / 1000.0);
    times.writeCpu.push_back(static_cast<double>(read->writeCpu - last.writeCpu) / 1000.0);
    times.sendCpu.push_back(static_cast<double>(read->sendCpu - last.sendCpu) / 1000.0);
    times.writeBytes.push_back(static_cast<double>(read->writeBytes - last.writeBytes));
    times.copyBytes.push_back(static_cast<double>(read->copyBytes - last.copyBytes));
    times.writeCalls.push_back(static_cast<double>(read->writeCalls - last.writeCalls));
    times.sendCalls.push_back(static_cast<double>(read->sendCalls - last.sendCalls));
  }
  times.lastRead = read;
  return true;
}

void BM_VolumeStepAsThePhoneFeelsItAgainstTwoReferences(benchmark::State &state) {
  const ProcessorPlan plan = ProcessorPlan::make();
  const std::string loadAtStart = loadAverage();
  // The benchmark's own threads (the phone's readers, the subscriber's main
  // loop, the children's output readers) start from here.
  pinThisThread(plan.bench);
  auto sound = platform::testing::PulseAudioServer::start();
  if (!sound) {
    state.SkipWithError(sound.error().message.c_str());
    return;
  }
  pinProcess((*sound)->pid(), plan.sound);
  if (knob("VESK_BENCH_SOUND_MODULES", "user"))
    for (const char *module : {"module-device-restore", "module-stream-restore", "module-card-restore",
                               "module-default-device-restore", "module-suspend-on-idle"})
      if ((*sound)->run({"pactl", "load-module", module}).status != 0) {
        state.SkipWithError((std::string(module) + " could not be loaded").c_str());
        return;
      }
  vesk::testing::TemporaryDirectory subscriberHome;
  std::unique_ptr<Subscriber> changes;
  const char *subscriberKind = std::getenv("VESK_BENCH_SUBSCRIBER");
  const std::string subscriberIs = subscriberKind ? subscriberKind : "thread";
  if (subscriberIs == "process" || subscriberIs == "pactl")
    changes = SubscriberProcess::start(subscriberIs == "process" ? SubscriberProcess::Kind::reference
                                                                 : SubscriberProcess::Kind::pactl,
                                       subscriberHome.path(), (*sound)->address());
  else
    changes = SinkChanges::open((*sound)->address());
  if (!changes) {
    state.SkipWithError("the subscriber could not be made");
    return;
  }
  pinProcess(changes->pid(), plan.bench);
  // The first change is awaited: a subscriber that says nothing once
  // subscribed (pactl) is subscribed once it sees one.
  const std::int64_t beforeFirstChange = latencyNanoseconds(LatencyClock::now());
  (void)(*sound)->run({"pactl", "set-sink-volume", platform::testing::PulseAudioServer::sinkName, "32768"});
  if (!changes->firstFrom(beforeFirstChange)) {
    state.SkipWithError("the subscriber was not told of the first change");
    return;
  }
  // An earlier build of the program to measure in its place (before and
  // after a change), else this build's.
  const char *build = std::getenv("VESK_BENCH_HOST_PROGRAM");
  const auto reply = stepReply(userApplications);
  Target targets[4];
  Target &none = targets[0], &user = targets[1], &bare = targets[2], &sending = targets[3];
  for (auto [target, entries] : {std::pair{&none, 0}, std::pair{&user, userApplications}})
    if (auto failed = target->startProgram(entries, **sound, build); !failed.empty()) {
      state.SkipWithError((target->name + ": " + failed).c_str());
      return;
    }
  if (auto failed = bare.startReference("bare", **sound, nullptr); !failed.empty()) {
    state.SkipWithError(("bare: " + failed).c_str());
    return;
  }
  if (auto failed = sending.startReference("sending", **sound, &reply); !failed.empty()) {
    state.SkipWithError(("sending: " + failed).c_str());
    return;
  }
  for (auto &target : targets) {
    pinProcess(target.pid(), plan.programs);
    pinProcess(target.phone->pid(), plan.bench);
  }
  // What each keeps open on the server: its clients (the programs' and the
  // references' contexts, the subscriber's) and their streams.
  std::printf("\nOn the sound server (pids: host_0 %d, host_2000 %d, bare %d, sending %d):\n", none.pid(),
              user.pid(), bare.pid(), sending.pid());
  for (const char *listed : {"clients", "sink-inputs", "source-outputs", "modules"}) {
    const auto output = (*sound)->run({"pactl", "list", "short", listed});
    std::printf("%s:\n%s", listed, output.text.empty() ? "(none)\n" : output.text.c_str());
  }

  double loadSum = 0;
  int loadReadings = 0;
  unsigned next = 0;
  for (auto _ : state) {
    for (int round = 0; round < latencyRounds; ++round) {
      for (auto &target : targets) {
        const std::int64_t serverBefore = processNanoseconds((*sound)->pid());
        for (int index = 0; index < stepsPerRound; ++index) {
          if (!step(target, *changes, next++ % 2 == 0 ? 1 : -1, (*sound)->pid())) {
            state.SkipWithError((target.name + ": the step was not seen").c_str());
            return;
          }
          std::this_thread::sleep_for(stepPause);
        }
        target.times.serverNanoseconds += processNanoseconds((*sound)->pid()) - serverBefore;
        target.times.serverSteps += stepsPerRound;
        // A step's thread time is taken from its read to the next: the last
        // of a turn to the first of the next holds the others' turns.
        target.times.lastRead.reset();
      }
      loadSum += loadNow();
      ++loadReadings;
    }
  }
  for (auto &target : targets) {
    target.phone.reset();
    if (target.program && !target.program->quit()) {
      state.SkipWithError((target.name + ": the program did not end cleanly").c_str());
      return;
    }
  }

  auto p50 = [](const std::vector<double> &values) { return volumeStepPercentile(values, 0.5); };
  std::printf("\nVolume step as the phone feels it: from the frame sent to the subscriber's change, p50 in "
              "microseconds (%d steps each; load average %s at the start, %s at the end, %.1f on average)\n",
              latencyRounds * stepsPerRound, loadAtStart.c_str(), loadAverage().c_str(),
              loadSum / std::max(loadReadings, 1));
  std::printf("phone: %s; subscriber: %s\n",
              toolPhone() ? "the controller tool, its output read from a pipe (VESK_BENCH_PHONE=tool)"
                          : "the benchmark's own TLS-PSK client",
              subscriberIs == "process" ? "a process of its own, its time its own, its lines read from a pipe "
                                          "(VESK_BENCH_SUBSCRIBER=process)"
              : subscriberIs == "pactl" ? "pactl subscribe, its time where its lines were read from a pipe "
                                          "(VESK_BENCH_SUBSCRIBER=pactl)"
                                        : "a thread of the benchmark's");
  std::printf("processors: %s\n",
              plan.pinned() ? ("sound server " + describe(plan.sound) + ", programs and references " +
                               describe(plan.programs) + ", phone and subscriber " + describe(plan.bench))
                                  .c_str()
                            : "not pinned (VESK_BENCH_PINNED=0, or fewer than six allowed)");
  std::printf("%-10s %9s %9s | %10s %10s %10s %10s | %9s %9s %10s %10s %10s | %9s %9s\n", "target", "p50", "p99",
              "sent>read", "read>sink", "sink>write", "write>chg", "thread", "tls", "send", "bytes", "copied",
              "server", "in step");
  for (auto &target : targets) {
    const auto &times = target.times;
    const double server = static_cast<double>(times.serverNanoseconds) / std::max(times.serverSteps, 1) / 1000.0;
    std::printf("%-10s %9.0f %9.0f | %10.0f %10.0f %10.0f %10.0f | %9.0f %9.0f %10.0f %10.0f %10.0f | %9.0f %9.0f\n",
                target.name.c_str(), p50(times.whole), volumeStepPercentile(times.whole, 0.99), p50(times.sentToRead),
                p50(times.readToSinkRead), p50(times.sinkReading), p50(times.writeToChange), p50(times.threadCpu),
                p50(times.writeCpu), p50(times.sendCpu), p50(times.writeBytes), p50(times.copyBytes), server,
                p50(times.serverInStep));
    state.counters[target.name + "_p50_us"] = p50(times.whole);
    state.counters[target.name + "_p99_us"] = volumeStepPercentile(times.whole, 0.99);
    state.counters[target.name + "_sent_to_read_p50_us"] = p50(times.sentToRead);
    state.counters[target.name + "_read_to_sink_read_p50_us"] = p50(times.readToSinkRead);
    state.counters[target.name + "_sink_read_to_write_p50_us"] = p50(times.sinkReading);
    state.counters[target.name + "_write_to_change_p50_us"] = p50(times.writeToChange);
    state.counters[target.name + "_thread_cpu_per_step_p50_us"] = p50(times.threadCpu);
    state.counters[target.name + "_copied_bytes_per_step_p50"] = p50(times.copyBytes);
    state.counters[target.name + "_sound_server_cpu_per_step_us"] = server;
    state.counters[target.name + "_sound_server_cpu_in_step_p50_us"] = p50(times.serverInStep);
  }
  const double ownOverhead = p50(user.times.whole) / std::max(p50(sending.times.whole), 1e-9);
  const double framesCost = p50(user.times.whole) / std::max(p50(bare.times.whole), 1e-9);
  const double withoutEntries = p50(none.times.whole) / std::max(p50(bare.times.whole), 1e-9);
  const double referencesApart = p50(sending.times.whole) / std::max(p50(bare.times.whole), 1e-9);
  state.counters["host_2000_over_sending_p50"] = ownOverhead;
  state.counters["host_2000_over_bare_p50"] = framesCost;
  state.counters["host_0_over_bare_p50"] = withoutEntries;
  state.counters["sending_over_bare_p50"] = referencesApart;
  if (subscriberIs == "process") {
    std::printf("the subscriber's line, from its change told to the benchmark's read, p50 in microseconds:");
    for (auto &target : targets)
      std::printf(" %s %.0f", target.name.c_str(), p50(target.times.toldToRead));
    std::printf("\n");
  }
  std::printf("ratios at p50: host_2000 / sending %.2f (goal 1.2), host_0 / bare %.2f (goal 1.5); host_2000 / bare "
              "%.2f and sending / bare %.2f (what the two frames cost)\n",
              ownOverhead, withoutEntries, framesCost, referencesApart);

  // The core loop's share of a step outside the encoding, TLS writes and
  // socket sends of the state and the answer (measured in the program; the
  // encoding here, on a list of the same size kept as the program keeps
  // it): what the catalogue must not grow. The probe's own clock reads are
  // taken out: of the two around each call it times, about one read's cost
  // falls inside the call's time and one outside.
  const double clockRead = threadClockReadMicroseconds();
  std::printf("one read of the thread's processor clock: %.2f us (the probe's cost, taken out below)\n", clockRead);
  state.counters["thread_clock_read_us"] = clockRead;
  double outside[2] = {0, 0};
  for (int index = 0; index < 2; ++index) {
    const auto &times = targets[index].times;
    const auto encoding = stateEncoding(targets[index].applications, 50);
    const double writes = p50(times.writeCalls), sends = p50(times.sendCalls);
    const double thread = p50(times.threadCpu) - 2 * clockRead * (writes + sends);
    const double tls = p50(times.writeCpu) - clockRead * writes;
    const double send = p50(times.sendCpu) - clockRead * sends;
    outside[index] = thread - tls - send - encoding.kept;
    state.counters[targets[index].name + "_tls_write_cpu_per_step_p50_us"] = tls;
    state.counters[targets[index].name + "_socket_send_cpu_per_step_p50_us"] = send;
    state.counters[targets[index].name + "_tls_bytes_per_step_p50"] = p50(times.writeBytes);
    state.counters[targets[index].name + "_tls_writes_per_step_p50"] = writes;
    state.counters[targets[index].name + "_socket_sends_per_step_p50"] = sends;
    state.counters[targets[index].name + "_encoding_per_step_us"] = encoding.kept;
    state.counters[targets[index].name + "_encoding_first_us"] = encoding.first;
    state.counters[targets[index].name + "_core_outside_state_p50_us"] = outside[index];
    std::printf("%s: core loop %.0f us a step (%.0f with the probe's clock reads), of it TLS writes %.0f (%.0f "
                "calls), socket sends %.0f (%.0f calls), encoding %.0f (%.0f the first time): %.0f outside\n",
                targets[index].name.c_str(), thread, p50(times.threadCpu), tls, writes, send, sends, encoding.kept,
                encoding.first, outside[index]);
  }
  state.counters["core_outside_state_ratio"] = outside[1] / std::max(outside[0], 1e-9);
  std::printf("core loop outside the state, 2,000 entries / none: %.2f (goal 1.1)\n\n",
              outside[1] / std::max(outside[0], 1e-9));
  std::fflush(stdout);
}
BENCHMARK(BM_VolumeStepAsThePhoneFeelsItAgainstTwoReferences)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::volume_step_latency_benchmarks
