/*
 * Turns the runtime's task-based requests into the callback style of the client contract. The
 * asset request and the three dictation steps each build a task on the runtime and pass it, with
 * the caller's completion, to one helper, which starts it on the main executor and reports either
 * the value or the translated error. State publishing and the behaviour lookup bypass that helper
 * and are done when the call returns.
 */
#include "adapters/ExternalHostClientAdapter.h"

#include <algorithm>
#include <utility>

namespace vesk::adapters {

namespace {

// Runs the runtime's request from the main executor and hands its outcome
// to `completion` there, as the client contract's error.
template <class T, class Made>
void answer(ExternalAdapter &runtime, core::Task<AdapterProcessResult<T>> request,
            clients::AdapterCompletion<Made> completion) {
  // The callback owns the completion, so the caller may return before the task ends. Each path
  // below calls it exactly once.
  core::start(runtime.mainExecutor(), std::move(request),
              [completion = std::move(completion)](core::TaskResult<AdapterProcessResult<T>> outcome) {
                if (!outcome) {
                  // The runtime settles its own tasks; only a cancelled
                  // start ends here.
                  completion(core::Unexpected(ExternalHostClientAdapter::clientError(
                      AdapterProcessError(AdapterProcessFailure::cancelled))));
                  return;
                }
                // Two layers are unwrapped: the outer result says whether the task ran to its end,
                // the inner one whether the adapter's request succeeded.
                if (!*outcome) {
                  completion(core::Unexpected(ExternalHostClientAdapter::clientError(outcome->error())));
                  return;
                }
                // A void request, such as a transcript delivery, has no value to dereference.
                // Otherwise the value is moved out of both layers and converted to the
                // completion's type.
                if constexpr (std::is_void_v<T>)
                  completion({});
                else
                  completion(Made(std::move(**outcome)));
              });
}

} // namespace

clients::ClientRegistration
ExternalHostClientAdapter::registration(const std::shared_ptr<ExternalHostClientAdapter> &adapter) {
  clients::ClientRegistration made;
  made.adapter = adapter;
  made.dictationTarget = adapter;
  return made;
}

// Only the kind is translated: a request that ran out of time arrives as timeout, with its
// description as the detail.
domain::ClientActionError ExternalHostClientAdapter::clientError(const AdapterProcessError &error) {
  return domain::ClientActionError(ExternalAdapter::actionFailure(error), error.description());
}

// Ids must match in full; a manifest without behaviours supports nothing.
bool ExternalHostClientAdapter::supports(std::string_view behaviorID) const {
  const auto &behaviors = runtime_->manifest().behaviors;
  return std::any_of(behaviors.begin(), behaviors.end(),
                     [&](const domain::ControlBehaviorDescriptor &behavior) { return behavior.id == behaviorID; });
}

void ExternalHostClientAdapter::publishState() {
  // The callback may be unset or cleared with null, so it is tested before the call.
  if (runtime_->onState)
    runtime_->onState(runtime_->state());
}

void ExternalHostClientAdapter::asset(const domain::ClientAssetRequest &request,
                                      clients::AdapterCompletion<std::optional<domain::ClientAsset>> completion) {
  answer(*runtime_, runtime_->asset(request), std::move(completion));
}

void ExternalHostClientAdapter::captureDictationTarget(const core::Uuid &requestID,
                                                       clients::AdapterCompletion<domain::ClientValue> completion) {
  answer(*runtime_, runtime_->captureDictationTarget(requestID), std::move(completion));
}

void ExternalHostClientAdapter::prepareTranscript(const std::string &transcript, const domain::ClientValue &target,
                                                  const core::Uuid &requestID,
                                                  clients::AdapterCompletion<domain::ClientValue> completion) {
  answer(*runtime_, runtime_->prepareTranscript(requestID, transcript, target), std::move(completion));
}

void ExternalHostClientAdapter::deliverTranscript(const std::string &transcript, const domain::ClientValue &target,
                                                  const std::optional<domain::ClientValue> &preparation,
                                                  const core::Uuid &requestID,
                                                  clients::AdapterCompletion<void> completion) {
  answer(*runtime_, runtime_->deliverTranscript(requestID, transcript, target, preparation), std::move(completion));
}

} // namespace vesk::adapters
