/*
 * Finds the runtime inside the installed application and asks it for its version. The lookup goes
 * from the bundle identifier to the application's folder and on to the candidate file, and hands
 * the path to the verifier after every other check has passed. The version read runs a given path
 * through the command runner and leaves the finished result to a separate function, which needs no
 * process. The two halves share no state: the caller carries the path from one to the other.
 */
#include "clients/codex/CodexRuntime.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "core/Unicode.h"

namespace vesk::clients {

namespace {

// Given a null buffer, realpath allocates the text, so it is copied and then freed here. A path
// that cannot be resolved gives no value.
std::optional<std::filesystem::path> resolved(const std::filesystem::path &path) {
  char *real = ::realpath(path.c_str(), nullptr);
  if (!real)
    return std::nullopt;
  std::filesystem::path result(real);
  std::free(real);
  return result;
}

// Compares text, so both paths must be resolved first. The character after the prefix must be a
// slash: "/a/App-x/f" starts with "/a/App", but has "-" at index 6 and lies outside. Equal paths
// do not count.
bool liesWithin(const std::filesystem::path &inner, const std::filesystem::path &outer) {
  const std::string &innerText = inner.native();
  const std::string &outerText = outer.native();
  return innerText.size() > outerText.size() && innerText.starts_with(outerText) &&
         (outerText.ends_with('/') || innerText[outerText.size()] == '/');
}

} // namespace

bool acceptEveryCodexRuntime(const std::filesystem::path &) { return true; }

CodexResult<std::filesystem::path> locateCodexRuntime(platform::Workspace &workspace,
                                                      const CodexRuntimeVerifier &verify) {
  auto application = workspace.urlForApplication(codexApplicationBundleIdentifier);
  if (!application)
    return codexFailure(CodexAppServerFailure::executableMissing);
  std::filesystem::path candidate = *application / codexRuntimeRelativePath;
  // The path as built must name an executable file; links are resolved only
  // after that.
  struct stat status {};
  // stat follows links, so a link to an executable file passes here. The regular-file test is
  // needed because access also grants X_OK on a searchable folder.
  if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      ::access(candidate.c_str(), X_OK) != 0)
    return codexFailure(CodexAppServerFailure::executableMissing);
  auto runtime = resolved(candidate);
  auto bundle = resolved(*application);
  // A link that leaves the application would let whatever it points at run
  // as the application's runtime.
  if (!runtime || !bundle || !liesWithin(*runtime, *bundle))
    return codexFailure(CodexAppServerFailure::executableMissing);
  // An empty verifier counts as consent.
  if (verify && !verify(*runtime))
    return codexFailure(CodexAppServerFailure::executableMissing);
  return *runtime;
}

CodexResult<std::string> codexRuntimeVersion(const automation::CommandResult &result) {
  if (result.terminationStatus != 0)
    return codexFailure(CodexAppServerFailure::processFailed,
                        "Could not read the bundled Codex runtime version");
  std::string joined(result.stdout.view());
  joined += result.stderr.view();
  if (!core::unicode::isValidUtf8(joined))
    return std::string("Unknown");
  return core::unicode::trimmed(joined);
}

core::Task<CodexResult<std::string>> readCodexRuntimeVersion(automation::CommandRunner &runner,
                                                             std::filesystem::path executable) {
  using Answer = automation::AutomationResult<automation::CommandResult>;
  automation::CommandRequest request;
  request.executable = std::move(executable);
  request.arguments = {"--version"};
  request.timeout = 5.0;
  request.maximumOutputBytes = 65'536;
  // The task's own stop token goes to the runner, so a stop request reaches the command.
  std::stop_token stop = co_await core::currentStopToken();
  std::function<void(std::function<void(Answer)>)> begin =
      [&runner, request, stop](std::function<void(Answer)> done) {
        runner.run(request, std::move(done), stop);
      };
  Answer answer = co_await core::awaitCallback<Answer>(std::move(begin));
  if (!answer)
    co_return core::Unexpected(CodexAppServerError(std::move(answer).error()));
  co_return codexRuntimeVersion(*answer);
}

} // namespace vesk::clients
