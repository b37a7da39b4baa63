#include "automation/StdioProcessChannel.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "automation/ChildProcess.h"
#include "core/EventLoop.h"
#include "core/QueueFactory.h"
#include "core/Unicode.h"

namespace vesk::automation {

namespace {

constexpr const char *invalidStdioRequestText = "The stdio process request is invalid";
constexpr const char *unavailableWriteText = "The stdio write is unavailable or too large";

AutomationError queueFullError() {
  return AutomationError(AutomationFailure::outputLimitExceeded,
                         "The stdio process does not read what is written to it");
}
AutomationError stoppedError() {
  return AutomationError(AutomationFailure::cancelled, "The stdio process was stopped before the write");
}
AutomationError endedError() {
  return AutomationError(AutomationFailure::targetUnavailable, "The stdio process ended before the write");
}

} // namespace

// One launched child, from start until its termination is reported.
struct StdioProcessChannel::Session : std::enable_shared_from_this<Session> {
  using Descriptor = asio::posix::stream_descriptor;

  struct PendingWrite {
    std::string bytes;
    std::size_t done = 0;
    StdioWriteCompletion completion;
  };

  Core *core = nullptr;
  StdioOutputHandler output;
  StdioTerminationHandler termination;
  pid_t pid = -1; // reserved until reaped, so signalling it never hits a stranger
  // Guarded by the core's lock: the bytes of writes accepted and not yet
  // taken by the child, and whether more are accepted.
  std::size_t queuedWriteBytes = 0;
  bool acceptsWrites = false;
  // Set by stop(): the child's end that follows its signal is the stop's
  // doing, so the writes it fails report the stop, not a broken pipe.
  bool stopRequested = false;

  // Touched on the queue only.
  std::optional<Descriptor> inPipe;
  std::optional<Descriptor> outPipe;
  std::optional<Descriptor> errPipe;
  std::optional<Descriptor> exitWatch;
  std::thread::id queueThread;
  std::array<char, 65'536> outBuffer{};
  std::array<char, 65'536> errBuffer{};
  std::deque<PendingWrite> writes;
  std::uint64_t takenBytes = 0; // by the child, in all
  bool waitingToWrite = false;
  std::optional<AutomationError> inputClosedBy;
  std::size_t outputBacklog = 0; // bytes handed out and not yet released
  bool outputPaused = false;
  bool outDone = false;
  bool errDone = false;
  std::optional<int> status;
  bool drainOver = false;
  bool reported = false;
  bool abandoned = false; // by the channel's release: nothing is called any more

  void begin(UniqueFd in, UniqueFd out, UniqueFd err, UniqueFd exit);
  void readOutput();
  std::shared_ptr<void> outputLease(std::size_t size);
  void outputReleased(std::size_t size);
  void readError();
  void waitForExit();
  void enqueueWrite(PendingWrite write);
  void flushWrites();
  void writeTaken(std::size_t size);
  void closeInput(const AutomationError &reason, bool complete = true);
  bool stopped();
  void tryReport();
  void endGrace();
  void abandon();
};

struct StdioProcessChannel::Core {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> currentDirectory;
  std::int64_t maximumStderrBytes = 0;
  Launcher launcher;
  bool endsGroupAtExit = false;

  // stop's SIGTERM: to the child's group, or where its launcher says.
  void terminate(pid_t pid) const {
    if (launcher.terminate)
      launcher.terminate(pid);
    else
      ::kill(-pid, SIGTERM);
  }

  // The channel's own queue, unless its owner gave one; none, and why, when
  // the system refused its thread.
  std::unique_ptr<core::SerialQueue> ownQueue;
  std::optional<core::ThreadRefused> refused;
  core::SerialQueue *queue = nullptr;
  core::Executor *deadlines = nullptr;
  std::shared_ptr<QueueMailbox> mailbox;

  mutable std::mutex lock;
  // Guarded by `lock`.
  std::shared_ptr<Session> session; // from start until the report
  std::string stderrData;
  // The last bytes of standard error: up to twice the tail's length, cut
  // back to it when over, so each byte is moved at most once more.
  std::string stderrTail;
};

void StdioProcessChannel::Session::begin(UniqueFd in, UniqueFd out, UniqueFd err, UniqueFd exit) {
  auto &context = core->queue->context();
  queueThread = std::this_thread::get_id();
  // Input that stop closed before this turn stays closed.
  if (!inputClosedBy)
    inPipe.emplace(context, in.release());
  outPipe.emplace(context, out.release());
  errPipe.emplace(context, err.release());
  exitWatch.emplace(context, exit.release());
  readOutput();
  readError();
  waitForExit();
}

void StdioProcessChannel::Session::readOutput() {
  outPipe->async_read_some(asio::buffer(outBuffer), [self = shared_from_this()](
                                                        std::error_code error, std::size_t size) {
    if (self->reported)
      return;
    if (error) {
      self->outDone = true;
      return self->tryReport();
    }
    if (size > 0) {
      self->outputBacklog += size;
      self->output(StdioOutputChunk{
          core::Data(std::vector<std::uint8_t>(self->outBuffer.begin(), self->outBuffer.begin() + size)),
          self->outputLease(size)});
    }
    if (self->reported)
      return;
    // Read on only while the consumer keeps up; the child meanwhile waits
    // on its full pipe.
    if (self->outputBacklog >= maximumOutputBacklogBytes) {
      self->outputPaused = true;
      return;
    }
    self->readOutput();
  });
}

std::shared_ptr<void> StdioProcessChannel::Session::outputLease(std::size_t size) {
  std::weak_ptr<Session> weak = shared_from_this();
  return std::shared_ptr<void>(nullptr, [weak, mailbox = std::weak_ptr(core->mailbox), thread = queueThread,
                                         size](void *) {
    // Released on the queue (a handler that did not keep the chunk): at
    // once. From elsewhere: posted there, unless the channel is gone.
    if (std::this_thread::get_id() == thread) {
      if (auto session = weak.lock())
        session->outputReleased(size);
      return;
    }
    if (auto box = mailbox.lock())
      box->post([weak, size] {
        if (auto session = weak.lock())
          session->outputReleased(size);
      });
  });
}

void StdioProcessChannel::Session::outputReleased(std::size_t size) {
  outputBacklog -= std::min(size, outputBacklog);
  if (!outputPaused || reported || outputBacklog >= maximumOutputBacklogBytes)
    return;
  outputPaused = false;
  readOutput();
}

void StdioProcessChannel::Session::readError() {
  errPipe->async_read_some(asio::buffer(errBuffer), [self = shared_from_this()](
                                                        std::error_code error, std::size_t size) {
    if (self->reported)
      return;
    if (error) {
      self->errDone = true;
      return self->tryReport();
    }
    {
      std::lock_guard guard(self->core->lock);
      auto &kept = self->core->stderrData;
      auto limit = static_cast<std::size_t>(self->core->maximumStderrBytes);
      if (kept.size() < limit)
        kept.append(self->errBuffer.data(), std::min(size, limit - kept.size()));
      auto &tail = self->core->stderrTail;
      tail.append(self->errBuffer.data(), size);
      if (tail.size() > 2 * standardErrorTailBytes)
        tail.erase(0, tail.size() - standardErrorTailBytes);
    }
    self->readError();
  });
}

void StdioProcessChannel::Session::waitForExit() {
  exitWatch->async_wait(Descriptor::wait_read, [self = shared_from_this()](std::error_code error) {
    if (self->reported || error)
      return;
    self->status = endedStatus(self->exitWatch->native_handle());
    if (!self->status)
      return self->waitForExit();
    // Not reaped yet, so the group id still names this child's group.
    if (self->core->endsGroupAtExit)
      ::kill(-self->pid, SIGTERM);
    // Output written just before the exit may still be in the pipe; read
    // it to the end, but not for ever if a descendant holds the pipe open.
    std::weak_ptr<Session> weak = self;
    std::weak_ptr<QueueMailbox> mailbox = self->core->mailbox;
    self->core->deadlines->postAfter(outputDrainAfterExit, [weak, mailbox] {
      if (auto box = mailbox.lock())
        box->post([weak] {
          if (auto session = weak.lock()) {
            session->drainOver = true;
            session->tryReport();
          }
        });
    });
    self->tryReport();
  });
}

void StdioProcessChannel::Session::enqueueWrite(PendingWrite write) {
  // Queued before a release on the owner's queue that ran first.
  if (abandoned)
    return writeTaken(write.bytes.size());
  if (inputClosedBy) {
    writeTaken(write.bytes.size());
    if (write.completion)
      write.completion(core::Unexpected(*inputClosedBy));
    return;
  }
  writes.push_back(std::move(write));
  if (!waitingToWrite)
    flushWrites();
}

// Writes as much as the pipe takes now, oldest first; a write is completed
// only once its last byte is in, and the next one starts only then, so
// writes never interleave.
void StdioProcessChannel::Session::flushWrites() {
  while (!writes.empty() && inPipe) {
    PendingWrite &front = writes.front();
    while (front.done < front.bytes.size()) {
      ssize_t written = writeWithoutSigpipe(inPipe->native_handle(), front.bytes.data() + front.done,
                                            front.bytes.size() - front.done);
      if (written > 0) {
        front.done += static_cast<std::size_t>(written);
        takenBytes += static_cast<std::uint64_t>(written);
        continue;
      }
      if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        int failure = errno;
        return closeInput(stopped() ? stoppedError() : systemFailure(failure));
      }
      // The pipe is full: on when the child has read some of it.
      waitingToWrite = true;
      inPipe->async_wait(Descriptor::wait_write, [self = shared_from_this()](std::error_code error) {
        self->waitingToWrite = false;
        if (!error && !self->inputClosedBy)
          self->flushWrites();
      });
      return;
    }
    PendingWrite finished = std::move(front);
    writes.pop_front();
    writeTaken(finished.bytes.size());
    if (finished.completion)
      finished.completion({});
  }
}

bool StdioProcessChannel::Session::stopped() {
  std::lock_guard guard(core->lock);
  return stopRequested;
}

void StdioProcessChannel::Session::writeTaken(std::size_t size) {
  std::lock_guard guard(core->lock);
  queuedWriteBytes -= std::min(size, queuedWriteBytes);
}

void StdioProcessChannel::Session::closeInput(const AutomationError &reason, bool complete) {
  if (inputClosedBy)
    return;
  inputClosedBy = reason;
  {
    std::lock_guard guard(core->lock);
    acceptsWrites = false;
  }
  // Closing the pipe ends the child's input and cancels a wait to write.
  inPipe.reset();
  auto failing = std::exchange(writes, {});
  for (auto &write : failing) {
    writeTaken(write.bytes.size());
    if (complete && write.completion)
      write.completion(core::Unexpected(reason));
  }
}

void StdioProcessChannel::Session::tryReport() {
  if (reported || !status || !((outDone && errDone) || drainOver))
    return;
  closeInput(stopped() ? stoppedError() : endedError());
  reported = true;
  std::string text;
  {
    std::lock_guard guard(core->lock);
    text = core::unicode::trimmed(core::unicode::fromScalars(core::unicode::scalars(core->stderrData)));
    if (core->session.get() == this)
      core->session.reset();
  }
  // Reaped only once stop() can no longer find it, so its signal never
  // reaches a process that reuses the id.
  if (core->endsGroupAtExit)
    ::kill(-pid, SIGKILL);
  reap(pid);
  exitWatch.reset();
  outPipe.reset();
  errPipe.reset();
  auto report = std::move(termination);
  output = nullptr;
  report(*status, std::move(text));
}

void StdioProcessChannel::Session::endGrace() {
  // Once reported, the child has been reaped and its group id may name
  // someone else's processes.
  if (reported)
    return;
  // The whole group: descendants that ignore SIGTERM and hold the output
  // open would otherwise keep the report waiting for the drain.
  ::kill(-pid, SIGKILL);
}

void StdioProcessChannel::Session::abandon() {
  if (reported)
    return;
  // A channel that is gone completes nothing.
  closeInput(stoppedError(), false);
  reported = true;
  abandoned = true;
  if (!status) {
    // Give the child the grace that stop() promised it, then make sure.
    pollfd entry{exitWatch->native_handle(), POLLIN, 0};
    int waited;
    do {
      waited = ::poll(&entry, 1,
                      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(killGrace).count()));
    } while (waited < 0 && errno == EINTR);
    if (waited <= 0)
      ::kill(-pid, SIGKILL);
  }
  if (core->endsGroupAtExit)
    ::kill(-pid, SIGKILL);
  reap(pid);
  exitWatch.reset();
  outPipe.reset();
  errPipe.reset();
}

StdioProcessChannel::StdioProcessChannel(std::filesystem::path executable,
                                         std::vector<std::string> arguments,
                                         std::map<std::string, std::string> environment,
                                         std::optional<std::filesystem::path> currentDirectory,
                                         std::int64_t maximumStderrBytes, const core::QueueFactory &makeQueue)
    : core_(std::make_shared<Core>()) {
  auto made = makeQueue("com.tarnel.vesknimbo.automation.stdio");
  if (made)
    core_->ownQueue = std::move(*made);
  else
    core_->refused = made.error();
  configure(std::move(executable), std::move(arguments), std::move(environment), std::move(currentDirectory),
            maximumStderrBytes, core_->ownQueue.get(), core_->ownQueue.get());
}

StdioProcessChannel::StdioProcessChannel(std::filesystem::path executable,
                                         std::vector<std::string> arguments,
                                         std::map<std::string, std::string> environment,
                                         std::optional<std::filesystem::path> currentDirectory,
                                         std::int64_t maximumStderrBytes, core::Executor &deadlines,
                                         const core::QueueFactory &makeQueue)
    : StdioProcessChannel(std::move(executable), std::move(arguments), std::move(environment),
                          std::move(currentDirectory), maximumStderrBytes, makeQueue) {
  core_->deadlines = &deadlines;
}

StdioProcessChannel::StdioProcessChannel(std::filesystem::path executable,
                                         std::vector<std::string> arguments,
                                         std::map<std::string, std::string> environment,
                                         std::optional<std::filesystem::path> currentDirectory,
                                         std::int64_t maximumStderrBytes, core::Executor &deadlines,
                                         core::SerialQueue &queue)
    : core_(std::make_shared<Core>()) {
  configure(std::move(executable), std::move(arguments), std::move(environment), std::move(currentDirectory),
            maximumStderrBytes, &deadlines, &queue);
}

void StdioProcessChannel::configure(std::filesystem::path executable, std::vector<std::string> arguments,
                                    std::map<std::string, std::string> environment,
                                    std::optional<std::filesystem::path> currentDirectory,
                                    std::int64_t maximumStderrBytes, core::Executor *deadlines,
                                    core::SerialQueue *queue) {
  core_->executable = std::move(executable);
  core_->arguments = std::move(arguments);
  core_->environment = std::move(environment);
  core_->currentDirectory = std::move(currentDirectory);
  core_->maximumStderrBytes = maximumStderrBytes;
  core_->queue = queue;
  core_->deadlines = deadlines;
  if (queue)
    core_->mailbox = std::make_shared<QueueMailbox>(*queue);
}

StdioProcessChannel::~StdioProcessChannel() {
  // Without a queue nothing ever started.
  if (!core_->queue)
    return;
  core_->mailbox->close();
  // The signal and the abandonment happen in one turn of the queue, so that
  // the child's end cannot be reported in between: a channel that is gone
  // calls nothing.
  auto abandon = [core = core_.get()] {
    std::shared_ptr<Session> session;
    {
      std::lock_guard guard(core->lock);
      session = std::move(core->session);
      // As in stop(): signalled before its input closes.
      if (session && session->pid > 0)
        core->terminate(session->pid);
    }
    if (session)
      session->abandon();
  };
  if (!core_->ownQueue && core_->queue->isCurrent()) {
    // Released on its owner's queue: abandoned in this turn. The handlers it
    // aborted and the writes queued before it run later on that queue and
    // find the session over; the core stays until they have run.
    abandon();
    core_->queue->post([core = core_] {});
    return;
  }
  if (!core_->ownQueue && core_->queue->context().stopped()) {
    // The owner's queue has ended (a task that held the channel was dropped
    // unrun as it went): nothing runs there any more, so the abandonment
    // happens here, and nothing queued there will run to find the core.
    abandon();
    return;
  }
  core_->queue->post(abandon);
  core_->queue->sync();
  // Handlers aborted by the clean-up above were queued behind it.
  core_->queue->sync();
}

void StdioProcessChannel::setLauncher(Launcher launcher) { core_->launcher = std::move(launcher); }

void StdioProcessChannel::setEndsGroupAtExit(bool ends) { core_->endsGroupAtExit = ends; }

std::string StdioProcessChannel::executablePath() const { return core_->executable.string(); }

bool StdioProcessChannel::isRunning() const {
  std::lock_guard guard(core_->lock);
  return core_->session != nullptr;
}

std::string StdioProcessChannel::standardError() const {
  std::lock_guard guard(core_->lock);
  return core_->stderrData;
}

std::string StdioProcessChannel::standardErrorTail() const {
  std::lock_guard guard(core_->lock);
  const std::string &tail = core_->stderrTail;
  return tail.size() > standardErrorTailBytes ? tail.substr(tail.size() - standardErrorTailBytes) : tail;
}

AutomationResult<void> StdioProcessChannel::start(StdioOutputHandler output,
                                                  StdioTerminationHandler termination) {
  Core &core = *core_;
  if (core.maximumStderrBytes < 1 || core.maximumStderrBytes > maximumStderrLimit ||
      !isPassableToChild(core.arguments, core.environment) || !isExecutableFile(core.executable) ||
      (core.currentDirectory && core.currentDirectory->native().find('\0') != std::string::npos))
    return automationFailure(AutomationFailure::invalidRequest, invalidStdioRequestText);
  if (core.refused)
    return automationFailure(AutomationFailure::creationFailed,
                             "The stdio process could not start: " + core.refused->message());

  auto session = std::make_shared<Session>();
  session->core = &core;
  session->output = std::move(output);
  session->termination = std::move(termination);
  {
    // Claimed before the launch, so two racing starts cannot both launch.
    std::lock_guard guard(core.lock);
    if (core.session)
      return automationFailure(AutomationFailure::invalidRequest,
                               "The stdio process is already running");
    core.session = session;
    core.stderrData.clear();
    core.stderrTail.clear();
  }
  auto release = [&](AutomationError error) -> AutomationResult<void> {
    std::lock_guard guard(core.lock);
    core.session.reset();
    return core::Unexpected(std::move(error));
  };
  auto asLaunchFailure = [](const AutomationError &error) {
    return AutomationError(AutomationFailure::launchFailed, error.detail, error.errorNumber);
  };

  auto in = makePipe();
  if (!in)
    return release(asLaunchFailure(in.error()));
  // Our end only (the child's end is another open file): written from the
  // queue without blocking it, so a child that stops reading holds its own
  // writes and nothing else.
  if (int flags = ::fcntl(in->writeEnd.get(), F_GETFL);
      flags < 0 || ::fcntl(in->writeEnd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return release(asLaunchFailure(systemFailure(errno)));
  auto out = makePipe();
  if (!out)
    return release(asLaunchFailure(out.error()));
  auto err = makePipe();
  if (!err)
    return release(asLaunchFailure(err.error()));

  ChildLaunch launch;
  launch.executable = core.executable;
  launch.arguments = core.arguments;
  launch.environment = core.environment;
  launch.currentDirectory = core.currentDirectory;
  launch.standardInput = in->readEnd.get();
  launch.standardOutput = out->writeEnd.get();
  launch.standardError = err->writeEnd.get();
  launch.passedDescriptor = core.launcher.passed.get();
  // Its own group, so that stop reaches the descendants it starts as well.
  launch.ownProcessGroup = true;
  auto child = launchChild(launch);
  // The child has its own copy; a status pipe's reader must see its end
  // when the launcher ends.
  core.launcher.passed.reset();
  if (!child)
    return release(std::move(child).error());

  {
    std::lock_guard guard(core.lock);
    session->pid = child->pid;
    session->acceptsWrites = true;
  }
  auto begin = [session, inWrite = std::make_shared<UniqueFd>(std::move(in->writeEnd)),
                outRead = std::make_shared<UniqueFd>(std::move(out->readEnd)),
                errRead = std::make_shared<UniqueFd>(std::move(err->readEnd)),
                exit = std::make_shared<UniqueFd>(std::move(child->exitDescriptor))] {
    session->begin(std::move(*inWrite), std::move(*outRead), std::move(*errRead), std::move(*exit));
  };
  // On the queue already (its owner's): begun at once, so that the channel
  // can be released in any later turn with its pipes in place.
  if (core.queue->isCurrent())
    begin();
  else
    core.queue->post(std::move(begin));
  // The child's ends of the pipes close here, when `in`, `out` and `err` go.
  return {};
}

AutomationResult<void> StdioProcessChannel::write(std::string bytes, StdioWriteCompletion completion) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(core_->lock);
    if (bytes.size() > maximumWriteBytes || !core_->session || !core_->session->acceptsWrites)
      return automationFailure(AutomationFailure::invalidRequest, unavailableWriteText);
    session = core_->session;
    // Checked before anything is queued: what is refused costs nothing.
    if (bytes.size() > maximumQueuedWriteBytes - session->queuedWriteBytes)
      return core::Unexpected(queueFullError());
    session->queuedWriteBytes += bytes.size();
  }
  core_->queue->post([session, write = std::make_shared<Session::PendingWrite>(
                                  Session::PendingWrite{std::move(bytes), 0, std::move(completion)})] {
    session->enqueueWrite(std::move(*write));
  });
  return {};
}

void StdioProcessChannel::reportTakenBytes(std::function<void(std::uint64_t)> report) {
  if (!core_->mailbox)
    return report(0);
  // Posted behind the writes asked for before, which each try at once.
  core_->mailbox->post([core = core_.get(), report = std::move(report)] {
    std::shared_ptr<Session> session;
    {
      std::lock_guard guard(core->lock);
      session = core->session;
    }
    report(session ? session->takenBytes : 0);
  });
}

std::optional<std::uint64_t> StdioProcessChannel::inputBytesRead() const {
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(core_->lock);
    session = core_->session;
  }
  if (!session || !session->inPipe || session->inputClosedBy)
    return std::nullopt;
  // The pipe's own count, asked through its write end.
  int held = 0;
  if (::ioctl(session->inPipe->native_handle(), FIONREAD, &held) != 0 || held < 0)
    return std::nullopt;
  return session->takenBytes - std::min<std::uint64_t>(session->takenBytes, static_cast<std::uint64_t>(held));
}

void StdioProcessChannel::stop() {
  std::weak_ptr<Session> target;
  {
    std::lock_guard guard(core_->lock);
    if (core_->session && core_->session->pid > 0) {
      // Signalled under the lock: the child is reaped only after its session
      // has left the channel, so its group id cannot have been reused yet.
      // Signalled before its input closes, so that a child ending at end of
      // input still ends by the signal.
      core_->terminate(core_->session->pid);
      target = core_->session;
      // No write is accepted from here on; those waiting fail on the queue.
      core_->session->acceptsWrites = false;
      core_->session->stopRequested = true;
    }
  }
  if (target.expired())
    return;
  core_->mailbox->post([target] {
    if (auto session = target.lock())
      session->closeInput(stoppedError());
  });
  // Armed here, on the caller's thread, so the grace counts from this moment
  // on the deadlines' clock; the kill itself happens on the queue, where
  // the report and the reaping are decided.
  core_->deadlines->postAfter(killGrace, [target, mailbox = std::weak_ptr(core_->mailbox)] {
    if (auto box = mailbox.lock())
      box->post([target] {
        if (auto session = target.lock())
          session->endGrace();
      });
  });
}

} // namespace vesk::automation
