#include "automation/StdioProcessChannel.h"

#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>

#include "automation/ChildProcess.h"
#include "core/EventLoop.h"
#include "core/Unicode.h"

namespace vesk::automation {

namespace {

constexpr const char *invalidRequestText = "The stdio process request is invalid";
constexpr const char *unavailableWriteText = "The stdio write is unavailable or too large";

} // namespace

// One launched child, from start until its termination is reported.
struct StdioProcessChannel::Session : std::enable_shared_from_this<Session> {
  using Descriptor = asio::posix::stream_descriptor;

  Core *core = nullptr;
  StdioOutputHandler output;
  StdioTerminationHandler termination;
  pid_t pid = -1; // reserved until reaped, so signalling it never hits a stranger

  // Touched on the queue only.
  std::optional<Descriptor> outPipe;
  std::optional<Descriptor> errPipe;
  std::optional<Descriptor> exitWatch;
  std::array<char, 65'536> outBuffer{};
  std::array<char, 65'536> errBuffer{};
  bool outDone = false;
  bool errDone = false;
  std::optional<int> status;
  bool drainOver = false;
  bool reported = false;

  void begin(UniqueFd out, UniqueFd err, UniqueFd exit);
  void readOutput();
  void readError();
  void waitForExit();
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

  core::SerialQueue queue{"com.tarnel.vesknimbo.automation.stdio"};
  core::Executor *deadlines = nullptr;
  std::shared_ptr<QueueMailbox> mailbox = std::make_shared<QueueMailbox>(queue);

  mutable std::mutex lock;
  // Guarded by `lock`.
  std::shared_ptr<Session> session; // from start until the report
  std::shared_ptr<UniqueFd> input;  // the write end of the child's input
  std::string stderrData;
};

void StdioProcessChannel::Session::begin(UniqueFd out, UniqueFd err, UniqueFd exit) {
  auto &context = core->queue.context();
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
    if (size > 0)
      self->output(core::Data(std::vector<std::uint8_t>(self->outBuffer.begin(),
                                                        self->outBuffer.begin() + size)));
    self->readOutput();
  });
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

void StdioProcessChannel::Session::tryReport() {
  if (reported || !status || !((outDone && errDone) || drainOver))
    return;
  reported = true;
  std::string text;
  {
    std::lock_guard guard(core->lock);
    text = core::unicode::trimmed(core::unicode::fromScalars(core::unicode::scalars(core->stderrData)));
    if (core->session.get() == this) {
      core->session.reset();
      core->input.reset();
    }
  }
  // Reaped only once stop() can no longer find it, so its signal never
  // reaches a process that reuses the id.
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
  reported = true;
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
  reap(pid);
  exitWatch.reset();
  outPipe.reset();
  errPipe.reset();
}

StdioProcessChannel::StdioProcessChannel(std::filesystem::path executable,
                                         std::vector<std::string> arguments,
                                         std::map<std::string, std::string> environment,
                                         std::optional<std::filesystem::path> currentDirectory,
                                         std::int64_t maximumStderrBytes)
    : core_(std::make_shared<Core>()) {
  core_->executable = std::move(executable);
  core_->arguments = std::move(arguments);
  core_->environment = std::move(environment);
  core_->currentDirectory = std::move(currentDirectory);
  core_->maximumStderrBytes = maximumStderrBytes;
  core_->deadlines = &core_->queue;
}

StdioProcessChannel::StdioProcessChannel(std::filesystem::path executable,
                                         std::vector<std::string> arguments,
                                         std::map<std::string, std::string> environment,
                                         std::optional<std::filesystem::path> currentDirectory,
                                         std::int64_t maximumStderrBytes, core::Executor &deadlines)
    : StdioProcessChannel(std::move(executable), std::move(arguments), std::move(environment),
                          std::move(currentDirectory), maximumStderrBytes) {
  core_->deadlines = &deadlines;
}

StdioProcessChannel::~StdioProcessChannel() {
  core_->mailbox->close();
  // The signal and the abandonment happen in one turn of the queue, so that
  // the child's end cannot be reported in between: a channel that is gone
  // calls nothing.
  core_->queue.post([core = core_.get()] {
    std::shared_ptr<Session> session;
    {
      std::lock_guard guard(core->lock);
      session = std::move(core->session);
      // As in stop(): signalled before its input closes.
      if (session && session->pid > 0)
        ::kill(-session->pid, SIGTERM);
      core->input.reset();
    }
    if (session)
      session->abandon();
  });
  core_->queue.sync();
  // Handlers aborted by the clean-up above were queued behind it.
  core_->queue.sync();
}

std::string StdioProcessChannel::executablePath() const { return core_->executable.string(); }

bool StdioProcessChannel::isRunning() const {
  std::lock_guard guard(core_->lock);
  return core_->session != nullptr;
}

AutomationResult<void> StdioProcessChannel::start(StdioOutputHandler output,
                                                  StdioTerminationHandler termination) {
  Core &core = *core_;
  if (core.maximumStderrBytes < 1 || core.maximumStderrBytes > maximumStderrLimit ||
      !isPassableToChild(core.arguments, core.environment) || !isExecutableFile(core.executable) ||
      (core.currentDirectory && core.currentDirectory->native().find('\0') != std::string::npos))
    return automationFailure(AutomationFailure::invalidRequest, invalidRequestText);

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
    core.input.reset();
    core.stderrData.clear();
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
  // Its own group, so that stop reaches the descendants it starts as well.
  launch.ownProcessGroup = true;
  auto child = launchChild(launch);
  if (!child)
    return release(std::move(child).error());

  {
    std::lock_guard guard(core.lock);
    session->pid = child->pid;
    core.input = std::make_shared<UniqueFd>(std::move(in->writeEnd));
  }
  core.queue.post([session, outRead = std::make_shared<UniqueFd>(std::move(out->readEnd)),
                   errRead = std::make_shared<UniqueFd>(std::move(err->readEnd)),
                   exit = std::make_shared<UniqueFd>(std::move(child->exitDescriptor))] {
    session->begin(std::move(*outRead), std::move(*errRead), std::move(*exit));
  });
  // The child's ends of the pipes close here, when `in`, `out` and `err` go.
  return {};
}

AutomationResult<void> StdioProcessChannel::write(std::string_view bytes) {
  std::shared_ptr<UniqueFd> input;
  if (bytes.size() <= maximumWriteBytes) {
    std::lock_guard guard(core_->lock);
    input = core_->input;
  }
  if (!input)
    return automationFailure(AutomationFailure::invalidRequest, unavailableWriteText);
  // Outside the lock: a child that is slow to read blocks this writer only.
  // The shared descriptor stays open until the write is done, even if the
  // child ends meanwhile.
  while (!bytes.empty()) {
    ssize_t written = writeWithoutSigpipe(input->get(), bytes.data(), bytes.size());
    if (written < 0)
      return core::Unexpected(systemFailure(errno));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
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
      ::kill(-core_->session->pid, SIGTERM);
      target = core_->session;
    }
    core_->input.reset();
  }
  if (target.expired())
    return;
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
