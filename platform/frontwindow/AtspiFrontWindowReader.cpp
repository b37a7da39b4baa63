#include "platform/frontwindow/AtspiFrontWindowReader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/EventLoop.h"
#include "platform/files/UniqueFd.h"
#include "platform/frontwindow/FrontWindowReport.h"

extern char **environ;

namespace vesk::platform {

namespace {

std::string seconds(std::chrono::milliseconds bound) {
  const auto count = bound.count();
  if (count % 1000 == 0)
    return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

std::string systemError(int code) { return std::strerror(code); }

} // namespace

// What one reading came to, beside its answer.
struct AtspiFrontWindowReader::Reading {
  FrontWindowRead read;
  // Why it failed, by the bus's presence; none when it was made (an
  // application that did not answer it leaves the reader well).
  std::optional<FrontWindowUnread> failure;
  // The first reading made on a new bus.
  bool newBus = false;
};

// Main executor only, apart from `copy`.
struct AtspiFrontWindowReader::State {
  std::optional<FrontWindow> last;
  std::optional<FrontWindowUnread> failure;
  // `last`, for a reader on another thread.
  std::mutex copyLock;
  std::optional<FrontWindow> copy;
  // When the last reading began.
  std::optional<core::Instant> lastBegan;
  bool reading = false;
  // The reading under way's number, and its bound: counted on the main
  // executor's clock, as is every wait of the reader's.
  std::uint64_t asked = 0;
  core::TimerHandle bound;
  // The answers of the reading under way, and those that wait for the next.
  std::vector<Answer> current;
  std::vector<Answer> next;
  std::uint64_t nextObserver = 1;
  std::map<std::uint64_t, Change> observers;
};

// The program and the descriptors it is spoken to through: the reader's
// queue only. Its times are the main executor's, as each ask carries it:
// the reader's bound and pauses follow one clock, which a test moves.
struct AtspiFrontWindowReader::Worker {
  using Done = std::function<void(Reading reading)>;

  Worker(const Options &options)
      : options(options),
        busWasMissing(options.before && options.before->kind == FrontWindowUnread::Kind::busMissing) {}

  Options options;
  pid_t program = 0;
  UniqueFd toProgram;
  std::unique_ptr<asio::posix::stream_descriptor> fromProgram;
  asio::streambuf received{maximumReportBytes + 1};
  // The reading under way, which its answer, its bound or the end answers
  // once.
  std::uint64_t asked = 0;
  Done done;
  // When the reading under way was asked.
  core::Instant askedAt{};
  // After a failure that ended the program, the next start waits.
  std::optional<core::Instant> startAfter;
  std::chrono::milliseconds retryDelay{0};
  FrontWindowUnread lastFailure;
  // The bus the last program was given; whether it was found missing since
  // (or before the first), and whether the next reading made is the first
  // on a new bus; how many buses were read on, the one now the last.
  std::string lastAddress;
  bool busWasMissing = false;
  bool newBus = false;
  std::uint64_t buses = 0;
  // The hung applications the last report named, and when it came.
  std::vector<FrontWindowReportHung> hung;
  core::Instant hungReported{};

  static Reading failure(const FrontWindowUnread &why) { return Reading{core::Unexpected(why), why, false}; }

  // Asks reading `ask`, begun at `now` on the main executor's clock.
  void read(asio::io_context &context, std::uint64_t ask, core::Instant now, Done answer) {
    asked = ask;
    askedAt = now;
    if (!program) {
      if (startAfter && now < *startAfter) {
        answer(failure(lastFailure));
        return;
      }
      if (auto started = start(context); !started) {
        failed(started.error());
        answer(failure(lastFailure));
        return;
      }
    }
    done = std::move(answer);
    static constexpr char request[] = "front\n";
    // One short line into an empty pipe: a reading is asked only once the
    // one before was answered.
    if (::write(toProgram.get(), request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
      finish(ask, readingFailed("the front-window program ended"), true);
      return;
    }
    asio::async_read_until(*fromProgram, received, '\n',
                           [this, ask](const asio::error_code &error, std::size_t length) {
                             if (error) {
                               finish(ask,
                                      readingFailed(error == asio::error::not_found
                                                        ? "the front-window program's answer is too long"
                                                        : "the front-window program ended"),
                                      true);
                               return;
                             }
                             std::string line(asio::buffers_begin(received.data()),
                                              asio::buffers_begin(received.data()) + length - 1);
                             received.consume(length);
                             answered(ask, line);
                           });
  }

  // The reading's bound passed on the main executor's clock.
  void timedOut(std::uint64_t ask) {
    finish(ask, readingFailed("the accessibility bus did not answer within " + seconds(options.readBound)), true);
  }

  static FrontWindowRead readingFailed(std::string why) {
    return core::Unexpected(FrontWindowUnread{FrontWindowUnread::Kind::readingFailed, std::move(why)});
  }

  void answered(std::uint64_t ask, const std::string &line) {
    auto report = readFrontWindowReport(line);
    if (!report) {
      finish(ask, readingFailed("the front-window program's answer cannot be read: " + report.error()), true);
      return;
    }
    if (report->failure) {
      finish(ask, readingFailed(*report->failure), false);
      return;
    }
    hung = std::move(report->hung);
    hungReported = askedAt;
    if (!report->front) {
      if (report->unanswered)
        finish(ask,
               core::Unexpected(FrontWindowUnread{FrontWindowUnread::Kind::unanswered,
                                                  *report->unanswered + " does not answer"}),
               false);
      else
        finish(ask, std::optional<FrontWindow>(), false);
      return;
    }
    const auto &window = *report->front;
    FrontWindow front;
    front.processIdentifier = static_cast<pid_t>(window.processIdentifier);
    front.applicationName = window.application;
    front.window = window.owner + " " + window.path;
    front.title = window.title;
    front.bus = buses;
    if (options.name)
      front.applicationIdentifier =
          options.name(front.processIdentifier, window.application, applicationIdFromPath(window.path));
    finish(ask, std::optional<FrontWindow>(std::move(front)), false);
  }

  // Answers the reading `ask` once; `endProgram` ends the program first
  // (it did not answer, or answered what cannot be read).
  void finish(std::uint64_t ask, FrontWindowRead read, bool endProgram) {
    if (ask != asked || !done)
      return;
    auto answer = std::exchange(done, nullptr);
    if (endProgram)
      end();
    // Made: whether or not every application answered it, the program is
    // well.
    if (read || read.error().kind == FrontWindowUnread::Kind::unanswered) {
      retryDelay = std::chrono::milliseconds(0);
      startAfter.reset();
      answer(Reading{std::move(read), std::nullopt, std::exchange(newBus, false)});
      return;
    }
    const auto why = told(read.error().why);
    if (!program)
      failed(why);
    answer(failure(why));
  }

  // A reading's failure, told apart by whether the bus is there now.
  FrontWindowUnread told(const std::string &why) {
    auto address = busAddress();
    if (!address) {
      busWasMissing = true;
      return {FrontWindowUnread::Kind::busMissing, address.error()};
    }
    return {FrontWindowUnread::Kind::readingFailed, why};
  }

  core::Expected<std::string, std::string> busAddress() {
    return options.busAddress ? options.busAddress()
                              : core::Expected<std::string, std::string>(
                                    core::Unexpected(std::string("the accessibility bus is not known")));
  }

  // A failure that left no program: the next start waits, longer each time.
  void failed(FrontWindowUnread why) {
    lastFailure = std::move(why);
    retryDelay = retryDelay.count() == 0 ? options.firstRetryDelay
                                         : std::min(retryDelay * 2, options.longestRetryDelay);
    startAfter = askedAt + retryDelay;
  }

  core::Expected<void, FrontWindowUnread> start(asio::io_context &context) {
    auto address = busAddress();
    if (!address) {
      busWasMissing = true;
      return core::Unexpected(FrontWindowUnread{FrontWindowUnread::Kind::busMissing, address.error()});
    }
    auto unstarted = [](int code) {
      return core::Unexpected(FrontWindowUnread{FrontWindowUnread::Kind::readingFailed,
                                                "the front-window program could not be started: " + systemError(code)});
    };
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
      return unstarted(errno);
    UniqueFd inputRead(input[0]), inputWrite(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0)
      return unstarted(errno);
    UniqueFd outputRead(output[0]), outputWrite(output[1]);

    // The host's environment, with the bus to read.
    std::vector<std::string> variables;
    for (char **entry = environ; *entry; ++entry) {
      const std::string_view variable(*entry);
      const auto name = variable.substr(0, variable.find('='));
      if (name != "AT_SPI_BUS_ADDRESS" &&
          std::find(options.environmentUnset.begin(), options.environmentUnset.end(), name) ==
              options.environmentUnset.end())
        variables.emplace_back(variable);
    }
    variables.push_back("AT_SPI_BUS_ADDRESS=" + *address);
    std::vector<char *> environment;
    for (auto &variable : variables)
      environment.push_back(variable.data());
    environment.push_back(nullptr);
    // The first bus found after none was, or another than the last
    // program's (its address names the bus itself): what a program before
    // found hung was on another bus.
    const bool anotherBus = busWasMissing || (!lastAddress.empty() && lastAddress != *address);
    if (anotherBus)
      hung.clear();
    std::vector<std::string> words{options.program.string(), std::to_string(options.callBound.count()),
                                   std::to_string(walkBound().count())};
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(askedAt - hungReported).count();
    for (const auto &application : hung) {
      words.push_back(application.owner);
      words.push_back(std::to_string(application.askAgainInMilliseconds - since));
      words.push_back(std::to_string(application.nextPauseMilliseconds));
    }
    std::vector<char *> arguments;
    for (auto &word : words)
      arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const std::string &path = words.front();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
    // What the library says of the applications it meets is no concern of
    // the host's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      return unstarted(spawned);
    program = pid;
    newBus = newBus || anotherBus;
    if (anotherBus || buses == 0)
      ++buses;
    lastAddress = *address;
    busWasMissing = false;
    toProgram = std::move(inputWrite);
    fromProgram = std::make_unique<asio::posix::stream_descriptor>(context, outputRead.release());
    received.consume(received.size());
    return {};
  }

  // The program's walk through the applications ends short of the read
  // bound by the calls it may still make after it: the one under way, and
  // one to describe the window it found.
  std::chrono::milliseconds walkBound() const {
    return std::max(options.callBound, options.readBound - 2 * options.callBound);
  }

  // Ends the program and lets go of its descriptors; waits for its end,
  // which a killed process reaches at once.
  void end() {
    if (fromProgram) {
      asio::error_code ignored;
      fromProgram->close(ignored);
    }
    toProgram.reset();
    if (program > 0) {
      ::kill(program, SIGKILL);
      while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
      }
      program = 0;
    }
  }

  // The reader goes: ends what runs, on the queue, while its context lives.
  void stop() {
    if (done) {
      auto answer = std::exchange(done, nullptr);
      end();
      answer(failure({FrontWindowUnread::Kind::readingFailed, "the host is stopping"}));
    }
    end();
    fromProgram.reset();
  }
};

AtspiFrontWindowReader::AtspiFrontWindowReader(core::Executor &mainExecutor, Options options)
    : main_(mainExecutor), options_(std::move(options)), state_(std::make_shared<State>()),
      toMain_(std::make_shared<core::AnswerPoster>(&mainExecutor)) {
  state_->failure = options_.before;
}

AtspiFrontWindowReader::~AtspiFrontWindowReader() {
  toMain_->close();
  if (queue_) {
    queue_->post([worker = worker_] { worker->stop(); });
    queue_->sync();
  }
  queue_.reset();
  worker_.reset();
}

std::optional<FrontWindow> AtspiFrontWindowReader::lastRead() {
  auto &state = *state_;
  if (!main_.isCurrent()) {
    // Asked off the main executor: the copy, and the freshness seen to
    // there.
    toMain_->post([this, weak = std::weak_ptr<State>(state_)] {
      if (weak.lock())
        lastRead();
    });
    std::lock_guard lock(state.copyLock);
    return state.copy;
  }
  if (!state.reading && (!state.lastBegan || main_.now() - *state.lastBegan >= options_.freshFor))
    begin();
  return state.last;
}

std::optional<FrontWindowUnread> AtspiFrontWindowReader::lastFailure() { return state_->failure; }

void AtspiFrontWindowReader::read(Answer answer) {
  auto &state = *state_;
  if (state.reading) {
    state.next.push_back(std::move(answer));
    return;
  }
  state.current.push_back(std::move(answer));
  begin();
}

Subscription AtspiFrontWindowReader::observe(Change change) {
  const std::uint64_t id = state_->nextObserver++;
  state_->observers.emplace(id, std::move(change));
  return Subscription([weak = std::weak_ptr<State>(state_), id] {
    if (auto state = weak.lock())
      state->observers.erase(id);
  });
}

void AtspiFrontWindowReader::begin() {
  auto &state = *state_;
  state.reading = true;
  state.lastBegan = main_.now();
  const std::uint64_t ask = ++state.asked;
  // Main executor: the reading's answer, then the next reading for those
  // that asked meanwhile.
  auto finished = [weak = std::weak_ptr<State>(state_), this](const Reading &reading) {
    auto shared = weak.lock();
    if (!shared)
      return;
    shared->bound.cancel();
    shared->reading = false;
    auto answers = std::exchange(shared->current, {});
    const auto &read = reading.read;
    // An application that did not answer leaves the reader as it was.
    const bool healthChanged = !reading.failure != !shared->failure ||
                               (reading.failure && reading.failure->kind != shared->failure->kind);
    shared->failure = reading.failure;
    if ((healthChanged || reading.newBus) && options_.onHealth)
      options_.onHealth(reading.failure, reading.newBus);
    std::optional<FrontWindow> front = read ? *read : std::nullopt;
    const bool changed = !front != !shared->last ||
                         (front && (front->window != shared->last->window ||
                                    front->applicationIdentifier != shared->last->applicationIdentifier));
    shared->last = front;
    {
      std::lock_guard lock(shared->copyLock);
      shared->copy = front;
    }
    if (changed) {
      std::vector<std::uint64_t> ids;
      for (const auto &[id, observer] : shared->observers)
        ids.push_back(id);
      // An observer may cancel any subscription, its own included.
      for (auto id : ids)
        if (auto found = shared->observers.find(id); found != shared->observers.end()) {
          auto observer = found->second;
          observer(front);
        }
    }
    for (auto &answer : answers)
      answer(read);
    if (!shared->reading && !shared->next.empty()) {
      shared->current = std::exchange(shared->next, {});
      begin();
    }
  };
  if (!queue_) {
    auto made = options_.queues("front window");
    if (!made) {
      main_.post([finished, why = made.error().message()] {
        finished(Worker::failure({FrontWindowUnread::Kind::readingFailed, why}));
      });
      return;
    }
    queue_ = std::move(*made);
    worker_ = std::make_shared<Worker>(options_);
  }
  // The bound is the main executor's: a program that does not answer in
  // time is ended on the queue, which answers the reading.
  state.bound = main_.postAfter(options_.readBound, [queue = queue_.get(), worker = worker_.get(), ask,
                                                    weak = std::weak_ptr<State>(state_)] {
    if (weak.lock())
      queue->post([worker, ask] { worker->timedOut(ask); });
  });
  queue_->post([queue = queue_.get(), worker = worker_.get(), toMain = toMain_, finished, ask, now = main_.now()] {
    worker->read(queue->context(), ask, now, [toMain, finished](Reading reading) {
      toMain->post([finished, reading = std::move(reading)] { finished(reading); });
    });
  });
}

pid_t AtspiFrontWindowReader::programProcess() {
  if (!queue_)
    return 0;
  std::atomic<pid_t> pid{0};
  queue_->post([worker = worker_.get(), &pid] { pid = worker->program; });
  queue_->sync();
  return pid;
}

} // namespace vesk::platform
