#include "platform/frontwindow/AtspiFrontWindowReader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/EventLoop.h"
#include "platform/files/UniqueFd.h"
#include "platform/frontwindow/FrontWindowAskBounds.h"
#include "platform/frontwindow/FrontWindowReport.h"
#include "platform/frontwindow/FrontWindowRule.h"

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

namespace front_window_told {

// What the program told, made ready for the main executor on the queue
// (the windows named there).
struct ProgramSaid {
  std::string owner;
  FrontWindow window;
  bool active = false;
};
struct ProgramGone {
  std::string owner;
};
// The program answered a sync: all it was given before was told.
struct ProgramSynced {};
struct ProgramWalked {
  std::vector<std::pair<std::string, FrontWindow>> active;
  std::vector<FrontWindowRule::Silent> silent;
};
// An application the walk did not wait for answered later.
struct ProgramHeard {
  std::string owner;
  std::vector<FrontWindow> active;
};
// The program started (on a new bus or not), or it ended or could not
// start, with why (told apart by the bus).
struct ProgramStarted {
  bool newBus = false;
};
// An ask's answer, or why it was not made.
struct ProgramAnswered {
  std::uint64_t number = 0;
  FrontWindowAnswer answer;
};
// `syncing`: it was ended for a sync it did not answer within its bound
// (rather than ending of itself, before or after it was asked).
struct ProgramEnded {
  FrontWindowUnread why;
  bool syncing = false;
};

} // namespace front_window_told

struct AtspiFrontWindowReader::Told : std::variant<front_window_told::ProgramSaid, front_window_told::ProgramGone, front_window_told::ProgramWalked, front_window_told::ProgramHeard, front_window_told::ProgramSynced, front_window_told::ProgramStarted, front_window_told::ProgramEnded, front_window_told::ProgramAnswered> {
  using variant::variant;
};

// Main executor only, apart from `copy`.
struct AtspiFrontWindowReader::State {
  FrontWindowRule rule;
  std::optional<FrontWindow> last;
  std::optional<FrontWindowUnread> failure;
  // `last`, for a reader on another thread.
  std::mutex copyLock;
  std::optional<FrontWindow> copy;
  // The program runs (started, and not told ended); a walk or a sync is
  // under way, with its number and bound; the program runs on a bus new
  // to it, not yet told `onHealth`.
  bool running = false;
  bool walking = false;
  bool syncing = false;
  std::uint64_t asks = 0;
  core::TimerHandle bound;
  bool newBus = false;
  // How many programs in a row ended before a walk of theirs answered,
  // and when the next may start.
  int endedInRow = 0;
  std::chrono::milliseconds retryDelay{0};
  std::optional<core::Instant> startAfter;
  FrontWindowUnread lastFailure;
  // The readings that wait, each until its bound (`readBound` from when it
  // was asked), and whether a settle is posted.
  struct Waiting {
    Answer answer;
    core::Instant until;
  };
  std::vector<Waiting> waiting;
  core::TimerHandle waitingBound;
  bool settlePosted = false;
  // The window named asked at the readings, where its answer has not
  // come: which window, the ask's number, and whether the readings wait
  // for it.
  struct FrontAsk {
    std::string window;
    std::uint64_t number = 0;
    bool waited = true;
  };
  std::optional<FrontAsk> frontAsk;
  std::uint64_t frontAsks = 0;
  std::uint64_t nextObserver = 1;
  std::map<std::uint64_t, Change> observers;
  // The asks not answered yet, by number, each with its bound.
  struct Asking {
    AskAnswer answer;
    core::TimerHandle bound;
  };
  std::uint64_t nextAsk = 1;
  std::map<std::uint64_t, Asking> asking;
};

// The program and the descriptors it is spoken to through: the reader's
// queue only.
struct AtspiFrontWindowReader::Worker {
  using Tell = std::function<void(Told told)>;

  Worker(const Options &options, Tell tell)
      : options(options), tell(std::move(tell)),
        busWasMissing(options.before && options.before->kind == FrontWindowUnread::Kind::busMissing) {}

  Options options;
  Tell tell;
  pid_t program = 0;
  // Each program's number: what an ended one's reads say is not told.
  std::uint64_t generation = 0;
  UniqueFd toProgram;
  std::unique_ptr<asio::posix::stream_descriptor> fromProgram;
  asio::streambuf received{maximumReportBytes + 1};
  // The bus the last program was given; whether it was found missing since
  // (or before the first); how many buses were read on, the one now the
  // last.
  std::string lastAddress;
  bool busWasMissing = false;
  std::uint64_t buses = 0;
  // The program was asked a sync it has not answered.
  bool syncing = false;

  // Asks a walk, starting the program first where `start`; it does not
  // wait for the applications `notAwaited`.
  void walk(asio::io_context &context, bool start, const std::vector<std::string> &notAwaited) {
    if (start || !program) {
      if (auto started = this->start(context); !started) {
        tell(front_window_told::ProgramEnded{started.error()});
        return;
      }
    }
    std::string request = "walk";
    for (const auto &owner : notAwaited)
      request += " " + owner;
    request += "\n";
    // One line into a pipe the program reads as it comes: at most the
    // rule's applications' connections, some 16 KiB, which a blocking
    // write gives whole.
    if (::write(toProgram.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      ended("the front-window program ended");
  }

  // Asks the program to tell all it was given before it answers.
  void sync() {
    // Not running: its end is told already.
    if (!program)
      return;
    static constexpr char request[] = "sync\n";
    if (::write(toProgram.get(), request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
      ended("the front-window program ended");
      return;
    }
    syncing = true;
  }

  // One call to one application, numbered by the reader.
  void ask(std::uint64_t number, const FrontWindowAsk &asked) {
    auto unasked = [&](std::string why) {
      tell(front_window_told::ProgramAnswered{number, {FrontWindowAnswer::Kind::unasked, std::move(why), {}}});
    };
    if (!program)
      return unasked("the front-window program is not running");
    if (asked.bus != buses)
      return unasked("the accessibility bus is another one than the application's");
    if (asked.application.empty() || asked.application.size() > maximumOwnerBytes ||
        asked.application.find_first_of(" \n") != std::string::npos ||
        (asked.window && (asked.window->empty() || asked.window->size() > maximumNameBytes ||
                          asked.window->find_first_of(" \n") != std::string::npos)))
      return unasked("the application or its window is not one the bus names");
    const auto bound = std::clamp<std::chrono::milliseconds::rep>(asked.bound.count(), 1, 10'000);
    const std::string request = "ask " + std::to_string(number) + " " + std::to_string(bound) + " " +
                                asked.application + (asked.window ? " " + *asked.window : std::string()) + "\n";
    if (::write(toProgram.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      unasked("the front-window program ended");
      ended("the front-window program ended");
    }
  }

  // A walk's or a sync's bound passed on the main executor's clock.
  void timedOut() { ended("the accessibility bus did not answer within " + seconds(options.readBound), syncing); }

  // The program ended, or is ended for what it did: told once.
  void ended(const std::string &why, bool syncUnanswered = false) {
    if (!program)
      return;
    end();
    tell(front_window_told::ProgramEnded{told(why), syncUnanswered});
  }

  void readNext(std::uint64_t reading) {
    asio::async_read_until(*fromProgram, received, '\n',
                           [this, reading](const asio::error_code &error, std::size_t length) {
                             if (reading != generation || !program)
                               return;
                             if (error) {
                               ended(error == asio::error::not_found ? "the front-window program's answer is too long"
                                                                     : "the front-window program ended");
                               return;
                             }
                             std::string line(asio::buffers_begin(received.data()),
                                              asio::buffers_begin(received.data()) + length - 1);
                             received.consume(length);
                             if (answered(line))
                               readNext(reading);
                           });
  }

  FrontWindow named(const FrontWindowReportWindow &window) {
    FrontWindow front;
    front.processIdentifier = static_cast<pid_t>(window.processIdentifier);
    front.applicationName = window.application;
    front.window = window.owner + " " + window.path;
    front.title = window.title;
    front.bus = buses;
    if (options.name && front.processIdentifier > 0)
      front.applicationIdentifier = nameOf(front.processIdentifier, window.application,
                                           applicationIdFromPath(window.path));
    return front;
  }

  // The namer's answers, kept for the applications last named (it reads
  // the process's environment and the desktop's entries) until one
  // leaves: an application that tells of a new window every moment is
  // named once.
  std::map<std::tuple<pid_t, std::string, std::optional<std::string>>, std::optional<std::string>> names;
  static constexpr std::size_t maximumNames = 64;

  std::optional<std::string> nameOf(pid_t process, const std::string &name,
                                    const std::optional<std::string> &applicationId) {
    auto key = std::make_tuple(process, name, applicationId);
    if (auto found = names.find(key); found != names.end())
      return found->second;
    if (names.size() >= maximumNames)
      names.clear();
    auto named = options.name(process, name, applicationId);
    names.emplace(std::move(key), named);
    return named;
  }

  // A silent application's name, as every other answer names it: its
  // desktop entry's, else the name the program gave.
  std::string silentName(const FrontWindowReportSilent &silent) {
    if (options.name && options.entryName && silent.processIdentifier > 0)
      if (auto identifier = nameOf(static_cast<pid_t>(silent.processIdentifier), silent.application, std::nullopt))
        if (auto name = options.entryName(*identifier); name && !name->empty())
          return *name;
    return silent.application;
  }

  // One line told: whether the program goes on.
  bool answered(const std::string &line) {
    auto report = readFrontWindowReport(line);
    if (!report) {
      ended("the front-window program's answer cannot be read: " + report.error());
      return false;
    }
    if (report->failure) {
      // One that fails a sync it was asked (its own bound of it, say) has
      // not answered it.
      ended(*report->failure, syncing);
      return false;
    }
    if (report->said) {
      tell(front_window_told::ProgramSaid{report->said->window.owner, named(report->said->window),
                                          report->said->active});
    } else if (report->gone) {
      // Its process may be another application's later.
      names.clear();
      tell(front_window_told::ProgramGone{*report->gone});
    } else if (report->synced) {
      syncing = false;
      tell(front_window_told::ProgramSynced{});
    } else if (report->asked) {
      const auto &asked = *report->asked;
      using Kind = FrontWindowAnswer::Kind;
      const Kind kind = asked.answer == "answered" ? Kind::answered
                        : asked.answer == "refused" ? Kind::refused
                                                    : Kind::silent;
      tell(front_window_told::ProgramAnswered{static_cast<std::uint64_t>(asked.number),
                                              {kind, asked.error, asked.states}});
    } else if (report->walk) {
      front_window_told::ProgramWalked walked;
      for (const auto &window : report->walk->active)
        walked.active.emplace_back(window.owner, named(window));
      for (const auto &silent : report->walk->silent)
        walked.silent.push_back({silent.owner, silentName(silent)});
      tell(std::move(walked));
    } else if (report->heard) {
      front_window_told::ProgramHeard heard{report->heard->owner, {}};
      for (const auto &window : report->heard->active)
        heard.active.push_back(named(window));
      tell(std::move(heard));
    }
    return true;
  }

  // A failure, told apart by whether the bus is there now.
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

  core::Expected<void, FrontWindowUnread> start(asio::io_context &context) {
    end();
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
    // program's (its address names the bus itself).
    const bool anotherBus = busWasMissing || (!lastAddress.empty() && lastAddress != *address);
    std::vector<std::string> words{options.program.string(), std::to_string(options.callBound.count()),
                                   std::to_string(walkBound().count())};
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
    ++generation;
    if (anotherBus || buses == 0)
      ++buses;
    lastAddress = *address;
    busWasMissing = false;
    toProgram = std::move(inputWrite);
    fromProgram = std::make_unique<asio::posix::stream_descriptor>(context, outputRead.release());
    received.consume(received.size());
    tell(front_window_told::ProgramStarted{anotherBus});
    readNext(generation);
    return {};
  }

  // The program's walk ends short of the read bound by the calls it may
  // still make after it: those that name the windows it found.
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
    fromProgram.reset();
    toProgram.reset();
    syncing = false;
    if (program > 0) {
      ::kill(program, SIGKILL);
      while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
      }
      program = 0;
    }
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
    queue_->post([worker = worker_] { worker->end(); });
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
  // Where the rule needs a walk (or a program), one is begun; what it
  // finds comes to the observers.
  if (!state.walking && !state.syncing && !state.settlePosted &&
      (!state.running || state.rule.decide(main_.now()).kind == FrontWindowRule::Decision::Kind::ask))
    settle();
  return state.last;
}

std::optional<FrontWindowUnread> AtspiFrontWindowReader::lastFailure() { return state_->failure; }

void AtspiFrontWindowReader::read(Answer answer) {
  auto &state = *state_;
  state.waiting.push_back({std::move(answer), main_.now() + options_.readBound});
  if (state.waiting.size() == 1)
    armWaitingBound();
  if (state.settlePosted || state.walking || state.syncing)
    return;
  state.settlePosted = true;
  main_.post([this, weak = std::weak_ptr<State>(state_)] {
    if (auto shared = weak.lock()) {
      shared->settlePosted = false;
      settle();
    }
  });
}

void AtspiFrontWindowReader::opened(pid_t processIdentifier, const std::optional<std::string> &applicationIdentifier) {
  state_->rule.opened(processIdentifier, applicationIdentifier);
  noteFront();
}

namespace {

// Answers the ask numbered so, where it still waits: once.
void answerAsk(AtspiFrontWindowReader::State &state, std::uint64_t number, const FrontWindowAnswer &answered) {
  auto found = state.asking.find(number);
  if (found == state.asking.end())
    return;
  auto told = std::move(found->second.answer);
  found->second.bound.cancel();
  state.asking.erase(found);
  told(answered);
}

} // namespace

void AtspiFrontWindowReader::ask(const FrontWindowAsk &asked, AskAnswer answer) {
  auto &state = *state_;
  const std::uint64_t number = state.nextAsk++;
  auto &asking = state.asking[number];
  asking.answer = std::move(answer);
  const std::weak_ptr<State> weak = state_;
  if (!state.running || !queue_) {
    // Answered later, never during the call.
    main_.post([weak, number] {
      if (auto shared = weak.lock())
        answerAsk(*shared, number,
                  {FrontWindowAnswer::Kind::unasked, "the front-window program is not running", {}});
    });
    return;
  }
  asking.bound = main_.postAfter(asked.bound, [weak, number] {
    if (auto shared = weak.lock())
      answerAsk(*shared, number, {FrontWindowAnswer::Kind::silent, {}, {}});
  });
  queue_->post([worker = worker_.get(), number, asked] { worker->ask(number, asked); });
}

Subscription AtspiFrontWindowReader::observe(Change change) {
  const std::uint64_t id = state_->nextObserver++;
  state_->observers.emplace(id, std::move(change));
  return Subscription([weak = std::weak_ptr<State>(state_), id] {
    if (auto state = weak.lock())
      state->observers.erase(id);
  });
}

namespace {

// The window a decision names, for the copy and the observers.
std::optional<FrontWindow> windowOf(const FrontWindowRule::Decision &decision) {
  return decision.kind == FrontWindowRule::Decision::Kind::window ? decision.window : std::nullopt;
}

// What a decision answers a reading.
FrontWindowRead readingOf(const FrontWindowRule::Decision &decision) {
  if (decision.kind == FrontWindowRule::Decision::Kind::untold)
    return core::Unexpected(FrontWindowUnread{FrontWindowUnread::Kind::unanswered, decision.why});
  return windowOf(decision);
}

// Answers every reading that waits.
void answerAll(AtspiFrontWindowReader::State &state, const FrontWindowRead &read);

} // namespace

void AtspiFrontWindowReader::settle(bool inStep) {
  auto &state = *state_;
  if (state.walking || state.syncing)
    return;
  const auto now = main_.now();
  if (!state.running) {
    if (state.startAfter && now < *state.startAfter) {
      state.failure = state.lastFailure;
      answerAll(state, core::Unexpected(state.lastFailure));
      return;
    }
    startWalk(true);
    return;
  }
  const auto decision = state.rule.decide(now);
  using Kind = FrontWindowRule::Decision::Kind;
  // Where no window is named, a reading asks them all (a window that came
  // forward while its application was busy could not say so), as it does
  // while an application that may hold the window in front does not
  // answer.
  if (decision.kind == Kind::ask || (decision.kind != Kind::window && !state.waiting.empty())) {
    startWalk(false);
    return;
  }
  // The readings are answered once the program told all the bus gave it
  // before they were asked (a window that came forward just before), and
  // the window named answered whether it is still active and showing (a
  // window destroyed or hidden while active never says otherwise), or had
  // its time to.
  if (!state.waiting.empty() && !inStep) {
    startSync();
    askFront(*decision.window);
    return;
  }
  if (!state.waiting.empty() && state.frontAsk && state.frontAsk->waited &&
      state.frontAsk->window == decision.window->window)
    return;
  noteFront();
  answerAll(state, readingOf(decision));
}

void AtspiFrontWindowReader::startWalk(bool start) {
  auto &state = *state_;
  state.walking = true;
  if (start) {
    state.running = true;
    state.rule.started();
  }
  // Those whose silence holds nothing are not waited for: a terminal that
  // publishes nothing beside a hung application costs no call's bound.
  auto notAwaited = state.rule.notAwaited(main_.now());
  if (!ask())
    return;
  queue_->post([queue = queue_.get(), worker = worker_.get(), start, notAwaited = std::move(notAwaited)] {
    worker->walk(queue->context(), start, notAwaited);
  });
}

void AtspiFrontWindowReader::askFront(const FrontWindow &front) {
  auto &state = *state_;
  if (state.frontAsk && state.frontAsk->window == front.window)
    return;
  const auto owner = front.window.substr(0, front.window.find(' '));
  const auto asked = main_.now();
  const std::uint64_t number = ++state.frontAsks;
  // One silent already is not waited for again: its window stays named
  // for its bound all the same, and the ask tells when it answers.
  state.frontAsk = State::FrontAsk{front.window, number, !state.rule.silent(owner)};
  std::string name;
  if (options_.entryName && front.applicationIdentifier)
    name = options_.entryName(*front.applicationIdentifier).value_or("");
  ask(FrontWindowAsk::aboutWindow(front.window, front.bus, front_window_ask_bounds::frontWindow),
      [this, weak = std::weak_ptr<State>(state_), owner, window = front.window, number, asked,
       name](const FrontWindowAnswer &answer) {
        auto shared = weak.lock();
        if (!shared)
          return;
        if (shared->frontAsk && shared->frontAsk->number == number)
          shared->frontAsk.reset();
        using Answer = FrontWindowRule::Answer;
        switch (answer.kind) {
        case FrontWindowAnswer::Kind::answered:
          shared->rule.answered(owner, window,
                                answer.has(AccessibleState::active) && answer.has(AccessibleState::showing) &&
                                        !answer.has(AccessibleState::defunct)
                                    ? Answer::inFront
                                    : Answer::notInFront,
                                asked);
          break;
        case FrontWindowAnswer::Kind::refused:
          shared->rule.answered(owner, window, Answer::notInFront, asked);
          break;
        case FrontWindowAnswer::Kind::silent:
          shared->rule.answered(owner, window, Answer::unanswered, asked, name);
          break;
        case FrontWindowAnswer::Kind::unasked:
          // The program's end answers the readings itself.
          break;
        }
        noteFront();
        if (!shared->waiting.empty() && !shared->walking && !shared->syncing && !shared->settlePosted)
          settle(true);
      });
}

void AtspiFrontWindowReader::startSync() {
  state_->syncing = true;
  if (!ask())
    return;
  queue_->post([worker = worker_.get()] { worker->sync(); });
}

bool AtspiFrontWindowReader::ask() {
  auto &state = *state_;
  const std::uint64_t asked = ++state.asks;
  if (!queue_) {
    auto made = options_.queues("front window");
    if (!made) {
      main_.post([weak = std::weak_ptr<State>(state_), why = made.error().message()] {
        auto shared = weak.lock();
        if (!shared)
          return;
        shared->walking = false;
        shared->syncing = false;
        shared->running = false;
        shared->failure = FrontWindowUnread{FrontWindowUnread::Kind::readingFailed, why};
        answerAll(*shared, core::Unexpected(*shared->failure));
      });
      return false;
    }
    queue_ = std::move(*made);
    // What the program tells, on the main executor in the order told.
    worker_ = std::make_shared<Worker>(options_, [toMain = toMain_, weak = std::weak_ptr<State>(state_),
                                                  this](Told told) {
      toMain->post([this, weak, told = std::move(told)] {
        if (auto shared = weak.lock())
          heard(told);
      });
    });
  }
  // The bound is the main executor's: a program that does not answer in
  // time is ended on the queue, which tells its end.
  state.bound = main_.postAfter(options_.readBound, [queue = queue_.get(), worker = worker_.get(), asked,
                                                    weak = std::weak_ptr<State>(state_)] {
    auto shared = weak.lock();
    if (shared && (shared->walking || shared->syncing) && shared->asks == asked)
      queue->post([worker] { worker->timedOut(); });
  });
  return true;
}

void AtspiFrontWindowReader::armWaitingBound() {
  auto &state = *state_;
  state.waitingBound.cancel();
  if (state.waiting.empty())
    return;
  auto until = state.waiting.front().until;
  for (const auto &reading : state.waiting)
    until = std::min(until, reading.until);
  state.waitingBound = main_.postAfter(until - main_.now(), [this, weak = std::weak_ptr<State>(state_)] {
    auto shared = weak.lock();
    if (!shared)
      return;
    // Whatever it waits for (a program started again after its end, say),
    // a reading ends within its bound.
    const auto now = main_.now();
    std::vector<Answer> ended;
    std::erase_if(shared->waiting, [&](State::Waiting &reading) {
      if (reading.until > now)
        return false;
      ended.push_back(std::move(reading.answer));
      return true;
    });
    armWaitingBound();
    const FrontWindowRead failed = core::Unexpected(FrontWindowUnread{
        FrontWindowUnread::Kind::readingFailed,
        "the accessibility bus did not answer within " + seconds(options_.readBound)});
    for (auto &answer : ended)
      answer(failed);
  });
}

namespace {

void answerAll(AtspiFrontWindowReader::State &state, const FrontWindowRead &read) {
  state.waitingBound.cancel();
  for (auto &reading : std::exchange(state.waiting, {}))
    reading.answer(read);
}

} // namespace

void AtspiFrontWindowReader::heard(const Told &told) {
  auto &state = *state_;
  const auto now = main_.now();
  auto tellHealth = [&](const std::optional<FrontWindowUnread> &failure) {
    const bool changed = !failure != !state.failure || (failure && failure->kind != state.failure->kind);
    state.failure = failure;
    const bool newBus = !failure && std::exchange(state.newBus, false);
    if ((changed || newBus) && options_.onHealth)
      options_.onHealth(failure, newBus);
  };
  if (const auto *started = std::get_if<front_window_told::ProgramStarted>(&told)) {
    if (started->newBus) {
      state.rule.forget();
      state.newBus = true;
    }
  } else if (const auto *said = std::get_if<front_window_told::ProgramSaid>(&told)) {
    state.rule.said(said->owner, said->window, said->active);
  } else if (const auto *gone = std::get_if<front_window_told::ProgramGone>(&told)) {
    state.rule.gone(gone->owner);
  } else if (std::holds_alternative<front_window_told::ProgramSynced>(told)) {
    // In step: the readings that wait are answered from the rule now.
    if (std::exchange(state.syncing, false)) {
      state.bound.cancel();
      noteFront();
      settle(true);
      return;
    }
  } else if (const auto *walked = std::get_if<front_window_told::ProgramWalked>(&told)) {
    state.bound.cancel();
    state.walking = false;
    state.rule.walked(walked->active, walked->silent, now);
    state.endedInRow = 0;
    state.retryDelay = std::chrono::milliseconds(0);
    state.startAfter.reset();
    tellHealth(std::nullopt);
    answerAll(state, readingOf(state.rule.decide(now)));
  } else if (const auto *heardLate = std::get_if<front_window_told::ProgramHeard>(&told)) {
    state.rule.heardLate(heardLate->owner, heardLate->active);
  } else if (const auto *answered = std::get_if<front_window_told::ProgramAnswered>(&told)) {
    // Within its bound, else dropped.
    answerAsk(state, answered->number, answered->answer);
    return;
  } else if (const auto *ended = std::get_if<front_window_told::ProgramEnded>(&told)) {
    // Its asks are answered by none.
    std::vector<std::uint64_t> numbers;
    for (const auto &[number, asking] : state.asking)
      numbers.push_back(number);
    for (auto number : numbers)
      answerAsk(state, number, {FrontWindowAnswer::Kind::unasked, ended->why.why, {}});
    state.bound.cancel();
    state.running = false;
    // A sync the program did not answer (in time, or at all) is a walk not
    // answered; one it ended of itself meanwhile (killed, crashed) waits
    // for a program started again at once, as between walks, within the
    // readings' bound.
    const bool wasSyncing = std::exchange(state.syncing, false) && ended->syncing;
    const bool wasWalking = std::exchange(state.walking, false) || wasSyncing;
    state.lastFailure = ended->why;
    // A program that ended between walks (killed, or crashed) is started
    // again at the next reading; one that ended again before a walk of its
    // own answered waits its pause first.
    if (++state.endedInRow > 1 || wasWalking) {
      state.retryDelay = state.retryDelay.count() == 0 ? options_.firstRetryDelay
                                                       : std::min(state.retryDelay * 2, options_.longestRetryDelay);
      state.startAfter = now + state.retryDelay;
    }
    if (wasWalking) {
      tellHealth(ended->why);
      answerAll(state, core::Unexpected(ended->why));
    }
  }
  noteFront();
  if (!state.waiting.empty() && !state.walking && !state.syncing && !state.settlePosted)
    settle();
}

void AtspiFrontWindowReader::noteFront() {
  auto &state = *state_;
  if (!state.running)
    return;
  const auto now = main_.now();
  if (options_.onSilenceEnded)
    if (auto lapsed = state.rule.takeLapsed(now))
      options_.onSilenceEnded(*lapsed);
  const auto front = windowOf(state.rule.decide(now));
  const bool changed = !front != !state.last ||
                       (front && (front->window != state.last->window ||
                                  front->applicationIdentifier != state.last->applicationIdentifier));
  state.last = front;
  {
    std::lock_guard lock(state.copyLock);
    state.copy = front;
  }
  if (!changed)
    return;
  std::vector<std::uint64_t> ids;
  for (const auto &[id, observer] : state.observers)
    ids.push_back(id);
  // An observer may cancel any subscription, its own included.
  for (auto id : ids)
    if (auto found = state.observers.find(id); found != state.observers.end()) {
      auto observer = found->second;
      observer(front);
    }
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
