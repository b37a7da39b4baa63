#pragma once

// Runs the Codex runtime in app-server mode as a child and speaks to it over
// its standard streams, one compact JSON object per line: the handshake,
// numbered requests matched to their answers, time limits, the server's
// notifications and requests passed on as events, and the report of an
// unexpected exit.
//
// The client is an actor on the serial queue it is given: its state is
// touched only there, its operations are tasks that hop onto the queue, and
// the channel's output and exit report are posted to it in the order the
// channel delivered them, holding the client weakly. Time limits follow the
// `deadlines` executor's clock (a ManualExecutor in tests), as the channel's
// own do.
//
// Each launch is a generation: the exit report of a process that has been
// stopped or replaced is ignored, so it cannot clear its successor or fail
// its callers. A handshake that fails stops the process it launched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "automation/CommandRunner.h"
#include "automation/StdioProcessChannel.h"
#include "clients/codex/CodexAppServerError.h"
#include "clients/codex/CodexAppServerLineReader.h"
#include "clients/codex/CodexAppServerMessages.h"
#include "clients/codex/CodexRuntime.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "domain/ClientValue.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

// What start found and launched.
struct CodexRuntimeInfo {
  std::string executablePath;
  std::string version;
  friend bool operator==(const CodexRuntimeInfo &, const CodexRuntimeInfo &) = default;
};

// Things worth a line in the log that reach no caller.
struct CodexAppServerDiagnostic {
  enum class Kind {
    lineTooLong,      // a line over the limit was skipped
    staleExitReport,  // the exit of a stopped or replaced process was ignored
  };
  Kind kind;
  std::string detail;
  friend bool operator==(const CodexAppServerDiagnostic &, const CodexAppServerDiagnostic &) = default;
};

struct CodexAppServerClientDependencies {
  CodexAppServerClientDependencies(platform::Workspace &workspaceService, core::Executor &clientQueue,
                                   core::Executor &deadlineClock)
      : workspace(workspaceService), queue(clientQueue), deadlines(deadlineClock) {}

  // Asked for the application's location from the client's queue; the
  // lookup only reads the table of installed applications.
  platform::Workspace &workspace;
  // The client's serial queue. It must outlive the client.
  core::Executor &queue;
  // The clock of every time limit (requests, the version read, the
  // channel's grace after stop). It must outlive the client.
  core::Executor &deadlines;
  CodexRuntimeVerifier verifyRuntime = acceptEveryCodexRuntime;
  std::size_t maximumLineBytes = CodexAppServerLineReader::defaultMaximumLineBytes;
  // Called on the client's queue; must return quickly.
  std::function<void(const CodexAppServerDiagnostic &)> onDiagnostic;
};

class CodexAppServerClient : public std::enable_shared_from_this<CodexAppServerClient>,
                             private CodexAppServerLineReader::Sink {
public:
  using EventHandler = std::function<void(const CodexAppServerEvent &)>;

  static constexpr core::Nanoseconds handshakeTimeout = std::chrono::seconds(20);
  static constexpr std::int64_t maximumStderrBytes = 65'536;
  // Why a process is given up when it does not take what is written to it:
  // a request still unwritten at its time limit, or writes past the
  // channel's bound. Its callers fail with this, and it is reported as
  // ended, so its owner restarts it.
  static constexpr const char *stoppedReadingDetail = "The Codex App Server stopped reading its input";

  static std::shared_ptr<CodexAppServerClient> make(CodexAppServerClientDependencies dependencies);
  ~CodexAppServerClient() override;
  CodexAppServerClient(const CodexAppServerClient &) = delete;
  CodexAppServerClient &operator=(const CodexAppServerClient &) = delete;

  // Installed on the client's queue, after everything posted before; the
  // handler is called there, synchronously, and must return quickly.
  void setOnEvent(EventHandler handler);

  // Launches the runtime and performs the handshake; while a process runs,
  // returns its path with a freshly read version and sends nothing.
  core::Task<CodexResult<CodexRuntimeInfo>> start();
  // Sends one request and waits for its answer, the time limit, the
  // process's exit or stop. With `discardResult`, an answer whose head
  // passes the quick test completes with {} without being decoded. The
  // request is written without waiting for the child to read it; one the
  // child has still not taken at its time limit ends the process (see
  // stoppedReadingDetail).
  core::Task<CodexResult<domain::ClientValue>> request(std::string method, domain::ClientValue params,
                                                       bool discardResult, core::Nanoseconds timeout);
  // As `request`, for a question asked again and again whose answer is
  // mostly the same (the thread list at every refresh): an answer whose
  // text after its id is the one the same method and parameters got last
  // is not decoded again, and the value decoded then is handed out, the
  // same pointer.
  core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>
  requestKeepingAnswer(std::string method, domain::ClientValue params, core::Nanoseconds timeout);
  // Ends the process and fails every waiting caller with `terminated`.
  // Emits no event.
  core::Task<void> stop();

  CodexResult<std::filesystem::path> locateRuntime();
  core::Task<CodexResult<std::string>> runtimeVersion(std::filesystem::path executable);

private:
  explicit CodexAppServerClient(CodexAppServerClientDependencies dependencies);

  using Answer = CodexResult<domain::ClientValue>;
  using Waiter = std::function<void(Answer)>;
  // A request made with requestKeepingAnswer: its key (method and
  // parameters) and where its value goes; its answer then carries only
  // success.
  struct KeptRequest {
    std::string key;
    std::shared_ptr<std::shared_ptr<const domain::ClientValue>> value;
  };

  static core::Task<CodexResult<CodexRuntimeInfo>> startOnQueue(std::shared_ptr<CodexAppServerClient> self);
  static core::Task<Answer> requestOnQueue(std::shared_ptr<CodexAppServerClient> self, std::string method,
                                           domain::ClientValue params, bool discardResult,
                                           core::Nanoseconds timeout, std::optional<KeptRequest> kept = std::nullopt);
  static core::Task<CodexResult<std::shared_ptr<const domain::ClientValue>>>
  keptRequestOnQueue(std::shared_ptr<CodexAppServerClient> self, std::string method, domain::ClientValue params,
                     core::Nanoseconds timeout);
  static core::Task<void> stopOnQueue(std::shared_ptr<CodexAppServerClient> self);

  bool isRunning() const;
  CodexResult<void> launch(const std::filesystem::path &executable);
  void send(std::int64_t id, const std::string &method, const domain::ClientValue &params, bool discardResult,
            core::Nanoseconds timeout, Waiter waiter);
  // Hands the message to the channel; a refusal comes back at once, the
  // write's own outcome later through `written` on the client's queue
  // (only for the process it was written to).
  CodexResult<void> write(const domain::ClientValue &message,
                          std::function<void(automation::AutomationResult<void>)> written = nullptr);
  void requestWritten(std::uint64_t generation, std::int64_t id, automation::AutomationResult<void> result);
  void stoppedReading();
  void timeOut(std::int64_t id);
  void timeOutChecked(std::uint64_t generation, std::int64_t id, std::uint64_t takenBytes);
  void receive(std::uint64_t generation, std::string_view chunk);
  void processEnded(std::uint64_t generation, std::int32_t status, const std::string &standardError);
  void stopNow();
  void failEveryWaiter(const CodexAppServerError &error);
  void complete(std::int64_t id, Answer answer);
  // Completes a kept request whose answer's text is the one kept for it,
  // without decoding it; false for any other line.
  bool keptAnswerRepeated(std::string_view text);
  // Completes request `id` with its decoded result, keeping it first when
  // the request asked for that.
  void answered(std::int64_t id, std::string_view text, domain::ClientValue result);
  void emit(const CodexAppServerEvent &event);
  void diagnose(CodexAppServerDiagnostic::Kind kind, std::string detail);

  // CodexAppServerLineReader::Sink
  bool isDiscardedResult(std::int64_t id) override;
  void line(std::string_view text) override;
  void discardedResultEnded(std::int64_t id) override;
  void lineSkipped(std::size_t bytesHeld) override;

  platform::Workspace &workspace_;
  core::Executor &queue_;
  core::Executor &deadlines_;
  CodexRuntimeVerifier verifyRuntime_;
  std::function<void(const CodexAppServerDiagnostic &)> onDiagnostic_;
  automation::CommandRunner versionRunner_;

  EventHandler onEvent_;
  std::unique_ptr<automation::StdioProcessChannel> channel_;
  std::uint64_t generation_ = 0; // of channel_
  std::uint64_t launches_ = 0;
  // Stopped or replaced channels, kept until their exit is reported so that
  // their children are reaped without blocking the queue.
  std::map<std::uint64_t, std::unique_ptr<automation::StdioProcessChannel>> retiring_;
  CodexAppServerLineReader reader_;
  std::int64_t nextRequestID_ = 1;
  std::map<std::int64_t, Waiter> pending_;
  std::set<std::int64_t> discardedResultIDs_;
  // For requests made with requestKeepingAnswer: the last answer's text
  // after its id and its value, by method and parameters; and the waiting
  // ones.
  struct KeptAnswer {
    std::string text;
    std::shared_ptr<const domain::ClientValue> value;
  };
  static constexpr std::size_t maximumKeptAnswers = 16;
  std::map<std::string, KeptAnswer> keptAnswers_;
  std::map<std::int64_t, KeptRequest> keptRequests_;
  // Bytes written to the current process in all, and where each waiting
  // request's bytes end among them.
  std::uint64_t bytesWritten_ = 0;
  std::map<std::int64_t, std::uint64_t> requestEnds_;
};

} // namespace vesk::clients
