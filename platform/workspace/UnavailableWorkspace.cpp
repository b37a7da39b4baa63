/*
 * Answers opens and front readings for a workspace without applications, by posting each answer to
 * the main executor so that the caller has returned before it arrives.
 */
#include "platform/workspace/UnavailableWorkspace.h"

#include <utility>

namespace vesk::platform {

UnavailableWorkspace::UnavailableWorkspace(core::Executor &mainExecutor, std::string reason)
    : mainExecutor_(mainExecutor), reason_(std::move(reason)) {}

void UnavailableWorkspace::openApplication(const std::filesystem::path &, const OpenConfiguration &,
                                           OpenApplicationCompletion completion) {
  // As the interface says, the completion never comes during the call.
  mainExecutor_.post([completion = std::move(completion), reason = reason_] {
    if (completion)
      completion(core::Unexpected(WorkspaceError(WorkspaceFailure::openFailed, reason)));
  });
}

void UnavailableWorkspace::readFront(FrontAnswer answer) {
  mainExecutor_.post([answer = std::move(answer)] { answer(FrontReading::nothingInFront()); });
}

} // namespace vesk::platform
