/*
 * Runs a command as a child process in its own process group, feeds it optional input and gathers
 * its output under one size limit. A run is checked and given its time limit on the caller's
 * thread, then posted to a serial queue, where it launches the child and starts watching its exit
 * and pipes. Those handlers share the run's state without locks because they all run on that
 * queue, and each ending meets in tryFinish, which answers the completion. Timers and stop
 * requests come from other threads and get in through the mailbox, which the destructor closes
 * before it abandons what is left.
 */
#include "automation/CommandRunner.h"

#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <sys/types.h>

#include "automation/ChildProcess.h"
#include "core/EventLoop.h"
#include "core/QueueFactory.h"

namespace vesk::automation {

namespace {

constexpr const char *invalidRequestText = "The command request is invalid";
constexpr std::size_t readChunk = 65'536;

// The file check is a snapshot taken at the time of the call: the program can still vanish before
// the launch, which then fails with launchFailed instead.
bool isValid(const CommandRequest &request) {
  return request.timeout > 0 && request.timeout <= CommandRunner::maximumTimeout &&
         request.maximumOutputBytes >= 1 &&
         request.maximumOutputBytes <= CommandRunner::maximumOutputLimit &&
         isPassableToChild(request.arguments, request.environment) &&
         isExecutableFile(request.executable);
}

} // namespace

struct CommandRunner::Core {
  // The runner's queue, made by its first run: none while the system
  // refuses its thread, which each run asks for again (a shortage passes).
  std::unique_ptr<core::SerialQueue> queue;
  // Where time limits are armed: the queue itself unless the runner was
  // given an executor; set before the first run.
  core::Executor *deadlines = nullptr;
  std::shared_ptr<QueueMailbox> mailbox;
  std::set<std::shared_ptr<Run>> active; // touched on the queue only
  // Guards the making of the queue, as runs may be asked for from several threads at once.
  std::mutex making;
  core::QueueFactory makeQueue;

  // The queue, made if it is not there yet; the system's refusal else.
  core::Expected<core::SerialQueue *, core::ThreadRefused> madeQueue() {
    std::lock_guard lock(making);
    if (!queue) {
      auto made = makeQueue("com.tarnel.vesknimbo.automation.command-runner");
      if (!made)
        return core::Unexpected(made.error());
      queue = std::move(*made);
      // Made together with the queue: the destructor tests the queue alone before it uses the
      // mailbox.
      mailbox = std::make_shared<QueueMailbox>(*queue);
      if (!deadlines)
        deadlines = queue.get();
    }
    return queue.get();
  }
};

// One run. Everything below happens on the runner's queue; timers and the
// stop token reach it through the mailbox.
struct CommandRunner::Run : std::enable_shared_from_this<Run> {
  using Descriptor = asio::posix::stream_descriptor;
  struct Stream {
    std::optional<Descriptor> pipe;
    // A pending read writes in here, so the run must outlive it; each read handler holds a shared
    // pointer for that.
    std::array<char, readChunk> buffer{};
    bool done = false;
  };

  // A plain pointer is enough, as the destructor drains the queue before the core goes.
  Core *core = nullptr;
  CommandCompletion completion;
  std::size_t maximumBytes = 0;
  std::vector<std::uint8_t> input;
  bool hasInput = false;
  std::size_t inputWritten = 0;

  pid_t pid = -1; // also the process group's id; reserved until reaped
  std::optional<Descriptor> exitWatch;
  std::optional<Descriptor> inputPipe;
  Stream out;
  Stream err;
  // Index 0 is standard output, 1 standard error; maximumBytes covers the two together.
  std::vector<std::uint8_t> kept[2];
  bool exceeded = false;
  bool terminated = false;

  std::optional<int> status;
  std::optional<AutomationError> failure;   // the time limit or a cancellation
  std::optional<AutomationError> readError; // a pipe read that failed
  bool graceOver = false;
  // Set once, before the descriptors are reset: handlers that arrive later test it first and
  // leave.
  bool finished = false;
  core::TimerHandle deadlineTimer;
  std::optional<std::stop_callback<std::function<void()>>> stopCallback;

  void start(const CommandRequest &request, std::stop_token stop);
  void readFrom(Stream &stream, int index);
  void writeInput();
  void waitForExit();
  void append(int index, const char *bytes, std::size_t size);
  void signalGroup(int number);
  void endWithin(AutomationError reason);
  static void scheduleEnd(std::weak_ptr<Run> weak, std::weak_ptr<QueueMailbox> mailbox,
                          core::Executor *deadlines, AutomationError reason);
  void endGrace();
  void tryFinish();
  void abandon();
};

void CommandRunner::Run::start(const CommandRequest &request, std::stop_token stop) {
  // For failures up to the launch, when there is no child to signal or reap. The completion is
  // called last, once the run has left `active`.
  auto fail = [this](AutomationError error) {
    finished = true;
    deadlineTimer.cancel();
    auto done = std::move(completion);
    core->active.erase(shared_from_this());
    done(core::Unexpected(std::move(error)));
  };
  if (stop.stop_requested())
    return fail(AutomationError(AutomationFailure::cancelled, "The command was cancelled"));

  auto outPipe = makePipe();
  auto errPipe = makePipe();
  std::optional<Pipe> inPipe;
  if (!outPipe)
    return fail(AutomationError(AutomationFailure::launchFailed, outPipe.error().detail,
                                outPipe.error().errorNumber));
  if (!errPipe)
    return fail(AutomationError(AutomationFailure::launchFailed, errPipe.error().detail,
                                errPipe.error().errorNumber));
  // Input that is present but empty still gets a pipe, closed at once by writeInput; with no input
  // the child reads /dev/null.
  if (hasInput) {
    auto made = makePipe();
    if (!made)
      return fail(AutomationError(AutomationFailure::launchFailed, made.error().detail,
                                  made.error().errorNumber));
    inPipe = std::move(*made);
  }

  ChildLaunch launch;
  launch.executable = request.executable;
  launch.arguments = request.arguments;
  launch.environment = request.environment;
  launch.standardInput = inPipe ? inPipe->readEnd.get() : -1;
  launch.standardOutput = outPipe->writeEnd.get();
  launch.standardError = errPipe->writeEnd.get();
  // Lets signalGroup reach the processes the command starts as well, unless they leave the group.
  launch.ownProcessGroup = true;
  auto child = launchChild(launch);
  if (!child)
    return fail(std::move(child).error());

  // The child holds its own copies; ours must go so that end of file comes.
  outPipe->writeEnd.reset();
  errPipe->writeEnd.reset();
  // While we held a read end, writing to a child that had closed its input would fill the pipe
  // instead of failing with EPIPE.
  if (inPipe)
    inPipe->readEnd.reset();

  auto &context = core->queue->context();
  pid = child->pid;
  exitWatch.emplace(context, child->exitDescriptor.release());
  out.pipe.emplace(context, outPipe->readEnd.release());
  err.pipe.emplace(context, errPipe->readEnd.release());
  if (inPipe) {
    inputPipe.emplace(context, inPipe->writeEnd.release());
    std::error_code ignored;
    // writeInput calls write directly, so a full pipe has to give EAGAIN; a blocking write would
    // stall the queue and every run on it.
    inputPipe->native_non_blocking(true, ignored);
  }

  // If stop was requested since the check at the top, constructing the callback calls it right
  // here, so the request is not lost.
  stopCallback.emplace(std::move(stop), std::function<void()>([weak = weak_from_this(),
                                                                mailbox = std::weak_ptr(core->mailbox),
                                                                deadlines = core->deadlines] {
                         scheduleEnd(weak, mailbox, deadlines,
                                     AutomationError(AutomationFailure::cancelled,
                                                     "The command was cancelled"));
                       }));

  waitForExit();
  readFrom(out, 0);
  readFrom(err, 1);
  if (inputPipe)
    writeInput();
}

// Takes the status without reaping, so the process and group ids stay reserved and signalGroup
// cannot hit a stranger while output is still being read.
void CommandRunner::Run::waitForExit() {
  exitWatch->async_wait(Descriptor::wait_read, [self = shared_from_this()](std::error_code error) {
    if (self->finished || error)
      return;
    self->status = endedStatus(self->exitWatch->native_handle());
    if (!self->status)
      return self->waitForExit();
    self->tryFinish();
  });
}

void CommandRunner::Run::readFrom(Stream &stream, int index) {
  stream.pipe->async_read_some(
      asio::buffer(stream.buffer),
      [self = shared_from_this(), &stream, index](std::error_code error, std::size_t size) {
        if (self->finished)
          return;
        if (error) {
          // The first read error is kept for the result. The stream counts as done either way, or
          // the run would wait for an end of file that never comes.
          if (error != asio::error::eof && !self->readError)
            self->readError = systemFailure(error.value());
          stream.done = true;
          return self->tryFinish();
        }
        self->append(index, stream.buffer.data(), size);
        self->readFrom(stream, index);
      });
}

// Writes until the pipe is full, then waits for room and comes back, with inputWritten keeping the
// place. Of 100,000 bytes the first call offers 65,536; if 4,096 are taken, the next starts at
// byte 4,096.
void CommandRunner::Run::writeInput() {
  while (inputWritten < input.size()) {
    std::size_t size = std::min(input.size() - inputWritten, readChunk);
    ssize_t written = writeWithoutSigpipe(inputPipe->native_handle(), input.data() + inputWritten, size);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      inputPipe->async_wait(Descriptor::wait_write, [self = shared_from_this()](std::error_code error) {
        if (!self->finished && !error)
          self->writeInput();
      });
      return;
    }
    if (written < 0)
      break; // a child that stops reading its input is its own business
    inputWritten += static_cast<std::size_t>(written);
  }
  // Closing our end is what gives the child its end of file.
  inputPipe.reset();
}

// With a limit of 10 and 4 + 3 bytes kept, 5 more leave room for 3: those are kept and the group
// gets SIGTERM. Exactly 3 more would fit without exceeding. Later bytes are still read but
// dropped, so a child that is shutting down does not block on a full pipe.
void CommandRunner::Run::append(int index, const char *bytes, std::size_t size) {
  if (size == 0 || exceeded)
    return;
  std::size_t used = kept[0].size() + kept[1].size();
  std::size_t room = maximumBytes > used ? maximumBytes - used : 0;
  std::size_t taken = std::min(room, size);
  kept[index].insert(kept[index].end(), bytes, bytes + taken);
  if (size > room) {
    exceeded = true;
    signalGroup(SIGTERM);
  }
}

void CommandRunner::Run::signalGroup(int number) {
  // The negative id addresses the group. Before the launch pid is -1, and negating that would
  // signal process 1.
  if (pid > 0)
    ::kill(-pid, number);
}

void CommandRunner::Run::endWithin(AutomationError reason) {
  // The first reason stands: a time limit that passes after a cancellation does not change the
  // answer.
  if (finished || failure)
    return;
  failure = std::move(reason);
  signalGroup(SIGTERM);
}

// Runs on whichever thread the timer or stop request uses, so it touches no run state itself. The
// weak pointers let a grace timer outlast its run and then do nothing.
void CommandRunner::Run::scheduleEnd(std::weak_ptr<Run> weak, std::weak_ptr<QueueMailbox> mailbox,
                                     core::Executor *deadlines, AutomationError reason) {
  auto box = mailbox.lock();
  if (!box)
    return;
  // The grace is armed here, on the caller's thread, so that it counts from
  // this moment on the deadlines' clock.
  deadlines->postAfter(killGrace, [weak, mailbox] {
    if (auto later = mailbox.lock())
      later->post([weak] {
        if (auto run = weak.lock())
          run->endGrace();
      });
  });
  box->post([weak, reason = std::move(reason)]() mutable {
    if (auto run = weak.lock())
      run->endWithin(std::move(reason));
  });
}

void CommandRunner::Run::endGrace() {
  if (finished)
    return;
  signalGroup(SIGKILL);
  // A descendant that left the group may still hold a pipe; the run does
  // not wait for it any longer.
  graceOver = true;
  // If the exit has not been seen yet this does nothing; the SIGKILL brings it about, and
  // waitForExit then finishes without waiting for the pipes.
  tryFinish();
}

// Called after each event that could be the last. Exit alone is not enough, as output may still
// sit in the pipes, nor is end of file, as a child can close its output and run on.
void CommandRunner::Run::tryFinish() {
  if (finished || !status || !((out.done && err.done) || graceOver))
    return;
  finished = true;
  deadlineTimer.cancel();
  // Destroying the callback waits for one that is running on another thread, so none is under way
  // afterwards.
  stopCallback.reset();
  // The id may be reused from here on; `finished`, set above, keeps endWithin and endGrace from
  // signalling it.
  reap(pid);
  exitWatch.reset();
  out.pipe.reset();
  err.pipe.reset();
  inputPipe.reset();

  // The reasons are ranked: a command that overran its output limit and then timed out reports the
  // timeout. A non-zero exit status is no failure here but part of the result.
  AutomationResult<CommandResult> result = [&]() -> AutomationResult<CommandResult> {
    if (failure)
      return core::Unexpected(std::move(*failure));
    if (readError)
      return core::Unexpected(std::move(*readError));
    if (exceeded)
      return automationFailure(AutomationFailure::outputLimitExceeded,
                               "Command output exceeded its limit");
    return CommandResult{*status, core::Data(std::move(kept[0])), core::Data(std::move(kept[1]))};
  }();
  auto done = std::move(completion);
  // Keeps the run alive after `active` lets go of its reference.
  auto self = shared_from_this();
  core->active.erase(self);
  done(std::move(result));
}

// Ends a run without calling its completion. A set exitWatch means a child that is not yet reaped;
// it is killed first so that the blocking reap soon returns.
void CommandRunner::Run::abandon() {
  finished = true;
  deadlineTimer.cancel();
  stopCallback.reset();
  if (exitWatch) {
    signalGroup(SIGKILL);
    reap(pid);
  }
  exitWatch.reset();
  out.pipe.reset();
  err.pipe.reset();
  inputPipe.reset();
}

CommandRunner::CommandRunner(core::QueueFactory makeQueue) : core_(std::make_shared<Core>()) {
  core_->makeQueue = std::move(makeQueue);
}

CommandRunner::CommandRunner(core::Executor &deadlines, core::QueueFactory makeQueue)
    : CommandRunner(std::move(makeQueue)) {
  // Only the address is kept, so the executor has to outlive the runner's use of it.
  core_->deadlines = &deadlines;
}

CommandRunner::~CommandRunner() {
  std::lock_guard lock(core_->making);
  if (!core_->queue)
    return;
  // Closed first, so that timers and stop requests arriving from now on are dropped instead of
  // posted to a queue that is going away.
  core_->mailbox->close();
  core_->queue->post([core = core_.get()] {
    for (const auto &run : core->active)
      run->abandon();
    core->active.clear();
  });
  core_->queue->sync();
  // Handlers aborted by the clean-up above were queued behind it.
  core_->queue->sync();
}

void CommandRunner::run(CommandRequest request, CommandCompletion completion,
                        std::stop_token stop) {
  auto queue = core_->madeQueue();
  if (!queue) {
    // Nothing can run it: answered at once, on the caller's thread.
    completion(automationFailure(AutomationFailure::creationFailed,
                                 "The command could not start: " + queue.error().message()));
    return;
  }
  // Answered through the queue, so that the completion does not run inside the caller's own call.
  if (!isValid(request)) {
    (*queue)->post([completion = std::move(completion)] {
      completion(automationFailure(AutomationFailure::invalidRequest, invalidRequestText));
    });
    return;
  }
  auto run = std::make_shared<Run>();
  run->core = core_.get();
  run->completion = std::move(completion);
  run->maximumBytes = static_cast<std::size_t>(request.maximumOutputBytes);
  if (request.input) {
    run->hasInput = true;
    run->input = std::move(request.input->bytes);
  }
  // The limit starts now and covers the launch and the input as well.
  std::weak_ptr<Run> weak = run;
  std::weak_ptr<QueueMailbox> mailbox = core_->mailbox;
  core::Executor *deadlines = core_->deadlines;
  // When the limit passes, the group gets SIGTERM, and SIGKILL once killGrace has passed too. The
  // timer holds the run weakly, so it does not keep a finished one alive.
  run->deadlineTimer = deadlines->postAfter(
      core::toNanoseconds(core::Seconds(request.timeout)), [weak, mailbox, deadlines] {
        Run::scheduleEnd(weak, mailbox, deadlines,
                         AutomationError(AutomationFailure::timeout, "The command timed out"));
      });
  (*queue)->post([core = core_.get(), run, request = std::move(request), stop = std::move(stop)] {
    // Listed before it starts, so that a failing start can remove it and the destructor finds any
    // run with a child.
    core->active.insert(run);
    run->start(request, stop);
  });
}

} // namespace vesk::automation
