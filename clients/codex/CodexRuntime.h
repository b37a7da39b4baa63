#pragma once

// The Codex runtime ships inside the ChatGPT desktop application; the host
// finds it there and reads its version before running it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "automation/CommandRunner.h"
#include "clients/codex/CodexAppServerError.h"
#include "core/Task.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

inline constexpr std::string_view codexApplicationBundleIdentifier = "com.openai.codex";
inline constexpr std::string_view codexRuntimeRelativePath = "Contents/Resources/codex";

// Decides whether the resolved runtime may be run. Where code signatures
// exist this checks the signature; this platform has none, so the default
// accepts every path.
using CodexRuntimeVerifier = std::function<bool(const std::filesystem::path &resolved)>;
bool acceptEveryCodexRuntime(const std::filesystem::path &resolved);

// The runtime's path with symbolic links resolved. `executableMissing` when
// the application is not installed, the file is not an executable regular
// file, it resolves outside the application's bundle, or `verify` refuses it.
CodexResult<std::filesystem::path> locateCodexRuntime(platform::Workspace &workspace,
                                                      const CodexRuntimeVerifier &verify);

// The version text from what `--version` printed: standard output then
// standard error, trimmed; "Unknown" when that is not UTF-8. A non-zero
// status is `processFailed`.
CodexResult<std::string> codexRuntimeVersion(const automation::CommandResult &result);

// Runs `executable --version` with an empty environment, no input, 5 s and
// 64 KiB of output. The runner's own failures arrive as `automationFailed`.
// `runner` must outlive the task.
core::Task<CodexResult<std::string>> readCodexRuntimeVersion(automation::CommandRunner &runner,
                                                             std::filesystem::path executable);

} // namespace vesk::clients
